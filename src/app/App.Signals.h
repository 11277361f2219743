#pragma once
// The termination signals (SIGTERM, SIGINT, SIGHUP) as an ordinary quit: the handler only writes the signal's
// number into a pipe, and the event loop, reading the pipe, runs the quit callback, so that the program ends
// as it does from its menu (files written, the hand-over socket removed). A second signal of the same kind
// while the quit runs ends the program at once, as the default action does.

#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

namespace App {

class TQuitSignals : public QObject {
public:
  // Installs the handlers for the life of the object; AOnQuit runs on the thread of the event loop.
  explicit TQuitSignals(std::function<void()> AOnQuit, QObject* AParent = nullptr);
  // Restores the default actions.
  ~TQuitSignals() override;
  TQuitSignals(const TQuitSignals&) = delete;
  TQuitSignals& operator=(const TQuitSignals&) = delete;

private:
  std::function<void()> FOnQuit;
  std::unique_ptr<QSocketNotifier> FNotifier;

  void Drain();
};

}  // namespace App
