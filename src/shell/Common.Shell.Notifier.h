#pragma once
// Notices such as "Загрузка завершена" go to the desktop's notification service (the freedesktop
// Notifications interface on the session bus), which shows them in the desktop's own look with the program's
// icon. Where there is no such service, or it refuses the notice, the fallback given shows it instead.

#include <functional>

#include <QObject>
#include <QString>
#include <QVariantList>

class QDBusMessage;

namespace Common::Shell {

class TNotifier : public QObject {
public:
  using TOnFallback = std::function<void(const QString& ATitle, const QString& AText)>;

  static constexpr const char* Service = "org.freedesktop.Notifications";

  TNotifier(QObject* AParent, TOnFallback AFallback);

  // Returns at once: the service answers later, and a failure then runs the fallback.
  void Notify(const QString& ATitle, const QString& AText);

private:
  TOnFallback FFallback;

  // Calls AMethod of the service without waiting; AOnReply gets its reply or error on this thread.
  void Call(const QString& AMethod, const QVariantList& AArguments, std::function<void(const QDBusMessage&)> AOnReply);
  void Fallback(const QString& ATitle, const QString& AText);
};

}  // namespace Common::Shell
