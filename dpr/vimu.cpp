// The program's entry. Only one instance runs per user and working folder: a later start hands its torrent
// files and magnet links to the running one and ends. The first instance builds the main window, whose
// construction is the whole start-up, and runs until the user quits. An exception that escapes the start-up
// or the message loop ends in the crash log and exit code 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QUrl>

#include "App.CrashLog.h"
#include "App.Instance.h"
#include "App.Signals.h"
#include "Common.Log.h"
#include "Core.h"
#include "Forms.Main.h"
#include "Frames.Style.h"
#include "VLC.Player.h"

namespace {

// Exceptions inside the running interface's event handlers are reported and the program goes on.
class TApplication : public QApplication {
public:
  using QApplication::QApplication;
  bool notify(QObject* AReceiver, QEvent* AEvent) override {
    try {
      return QApplication::notify(AReceiver, AEvent);
    } catch (const std::exception& error) {
      ZT_LOG(Window, Error, "an event's handler failed: ", error.what());
      return false;
    }
  }
};

// The log of this run and the one before: vimu.log in the working folder, moved to vimu.log.1 at 1 MiB, so
// that it never takes more than 2 MiB. VIMU_LOG=debug (info, warning, error, off) sets how much it says.
constexpr uint64_t LogFileBytes = 1024 * 1024;

void StartLog() {
  const std::filesystem::path folder = Core::TVimuCore::DefaultWorkingDirectory();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  Common::TLog& log = Common::Log();
  if (const char* level = std::getenv("VIMU_LOG"))
    if (const std::optional<Common::TLogLevel> parsed = Common::ParseLogLevel(level)) log.SetLevel(*parsed);
  log.SetSink(std::make_shared<Common::TFileLogSink>(folder / "vimu.log", LogFileBytes));
}

// How long a later start waits for a first instance whose listener does not answer (it may still be starting).
constexpr std::chrono::seconds HandoverPatience{120};
constexpr std::chrono::milliseconds HandoverRetry{50};

// A torrent source as the command line gives it, byte for byte: a file name need not be UTF-8. Desktops pass
// files as "file://" links, whose percent-escapes stand for bytes.
std::string Source(const char* AArgument) {
  const std::string argument = AArgument;
  if (!argument.starts_with("file://")) return argument;
  const QUrl url(QString::fromUtf8(argument));
  return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8()).toStdString();
}

// The running instance may have another current folder: paths of existing files go over absolute.
std::vector<std::string> Arguments(int argc, char* argv[]) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string source = Source(argv[i]);
    std::error_code error;
    const bool file = std::filesystem::exists(source, error);
    arguments.push_back(file ? std::filesystem::absolute(source, error).string() : source);
  }
  return arguments;
}

// Hands the arguments to the running instance; false when there is none (any more) and this start is the
// first instance. Raises when the running instance takes nothing for too long.
bool HandOver(App::TInstanceLock& ALock, const App::THandoverNames& ANames, const std::vector<std::string>& AArguments) {
  const auto deadline = std::chrono::steady_clock::now() + HandoverPatience;
  while (!ALock.TryAcquire()) {
    if (App::SendHandover(ANames, AArguments)) return true;
    if (std::chrono::steady_clock::now() > deadline)
      throw App::EInstanceException("The running instance does not take the arguments");
    std::this_thread::sleep_for(HandoverRetry);
  }
  return false;
}

int Run(int argc, char* argv[]) {
  const App::THandoverNames names = App::THandoverNames::For(Core::TVimuCore::DefaultWorkingDirectory());
  App::TInstanceLock lock(names.InstanceLock);
  const std::vector<std::string> arguments = Arguments(argc, argv);
  try {
    if (HandOver(lock, names, arguments)) return 0;
  } catch (const App::EInstanceException& error) {
    std::fprintf(stderr, "vimu: %s\n", error.what());
    return 1;
  }
  StartLog();
  TApplication application(argc, argv);
  QApplication::setApplicationName("Vimu torrent");
  QApplication::setApplicationDisplayName("Vimu torrent");
  QApplication::setDesktopFileName("vimu");
  Frames::ApplyStyle(application);
  Frames::InstallTranslator();
  // A termination signal during the start-up ends the program once the window is built, by the same quit.
  Forms::TfrmMain* running = nullptr;
  bool quitRequested = false;
  const App::TQuitSignals quitSignals([&running, &quitRequested] {
    if (running)
      running->Quit();
    else
      quitRequested = true;
  });
  Forms::TfrmMain window(arguments, &names);
  running = &window;
  if (quitRequested) return 0;
  window.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  VLC::TVLCPlayer::AddOwnModules();
  App::InstallCrashLogHandler();
  try {
    return Run(argc, argv);
  } catch (...) {
    App::WriteCrashLog(App::DescribeException(std::current_exception()));
    return 1;
  }
}
