#include "App.Signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "App.Instance.h"

namespace App {

namespace {

constexpr int QuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler: a signal handler can reach nothing but a value of static storage.
// One TQuitSignals exists at a time; it owns both ends.
volatile sig_atomic_t WriteEnd = -1;
int ReadEnd = -1;

void OnSignal(int ASignal) {
  const int saved = errno;
  const char number = static_cast<char>(ASignal);
  if (WriteEnd >= 0) (void)!write(WriteEnd, &number, 1);
  errno = saved;
}

void SetAction(void (*AHandler)(int), int AFlags) {
  struct sigaction action {};
  action.sa_handler = AHandler;
  action.sa_flags = AFlags;
  sigemptyset(&action.sa_mask);
  for (const int signal : QuitSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

TQuitSignals::TQuitSignals(std::function<void()> AOnQuit, QObject* AParent) : QObject(AParent), FOnQuit(std::move(AOnQuit)) {
  int ends[2];
  if (WriteEnd >= 0) throw EInstanceException("The termination signals are taken already");
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    throw EInstanceException(std::string("pipe: ") + std::strerror(errno));
  ReadEnd = ends[0];
  WriteEnd = ends[1];
  FNotifier = std::make_unique<QSocketNotifier>(ReadEnd, QSocketNotifier::Read);
  connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] { Drain(); });
  // SA_RESETHAND: a second signal, while the orderly quit runs, takes the default action.
  SetAction(&OnSignal, SA_RESTART | SA_RESETHAND);
}

TQuitSignals::~TQuitSignals() {
  SetAction(SIG_DFL, 0);
  FNotifier.reset();
  close(WriteEnd);
  close(ReadEnd);
  WriteEnd = -1;
  ReadEnd = -1;
}

void TQuitSignals::Drain() {
  char numbers[16];
  bool received = false;
  while (read(ReadEnd, numbers, sizeof numbers) > 0) received = true;
  if (received && FOnQuit) FOnQuit();
}

}  // namespace App
