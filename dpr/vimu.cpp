// The program's entry. Only one instance runs per user and working folder: a later start hands its torrent
// files and magnet links to the running one and ends. The first instance builds the main window, whose
// construction is the whole start-up, and runs until the user quits. An exception that escapes the start-up
// or the message loop ends in the crash log and exit code 1.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QUrl>

#include "App.CrashLog.h"
#include "App.Instance.h"
#include "Core.h"
#include "Forms.Main.h"
#include "Frames.Style.h"

namespace {

// Exceptions inside the running interface's event handlers are reported and the program goes on.
class TApplication : public QApplication {
public:
  using QApplication::QApplication;
  bool notify(QObject* AReceiver, QEvent* AEvent) override {
    try {
      return QApplication::notify(AReceiver, AEvent);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "vimu: %s\n", error.what());
      return false;
    }
  }
};

// A torrent source as the command line gives it: desktops pass files as "file://" links.
std::string Source(const char* AArgument) {
  const QString argument = QString::fromLocal8Bit(AArgument);
  return (argument.startsWith("file://") ? QUrl(argument).toLocalFile() : argument).toStdString();
}

// The running instance may have another current folder: paths of existing files go over absolute.
std::vector<std::string> HandoverArguments(int argc, char* argv[]) {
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
// first instance.
bool HandOver(App::TInstanceLock& ALock, const App::THandoverNames& ANames, const std::vector<std::string>& AArguments) {
  while (!ALock.TryAcquire()) {
    App::THandoverChannel channel(ANames);
    if (channel.Send(AArguments)) return true;
  }
  return false;
}

int Run(int argc, char* argv[]) {
  const App::THandoverNames names = App::THandoverNames::For(Core::TVimuCore::DefaultWorkingDirectory());
  App::TInstanceLock lock(names.InstanceLock);
  try {
    if (HandOver(lock, names, HandoverArguments(argc, argv))) return 0;
  } catch (const App::EArgumentTooLong& error) {
    std::fprintf(stderr, "vimu: %s\n", error.what());
    return 1;
  }
  TApplication application(argc, argv);
  QApplication::setApplicationName("Vimu torrent");
  QApplication::setApplicationDisplayName("Vimu torrent");
  QApplication::setDesktopFileName("vimu");
  Frames::ApplyStyle(application);
  Frames::InstallTranslator();
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromStdString(Source(argv[i]));
  Forms::TfrmMain window(arguments, &names);
  window.show();
  return QApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  App::InstallCrashLogHandler();
  try {
    return Run(argc, argv);
  } catch (...) {
    App::WriteCrashLog(App::DescribeException(std::current_exception()));
    return 1;
  }
}
