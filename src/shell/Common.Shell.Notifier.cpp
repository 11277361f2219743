#include "Common.Shell.Notifier.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace Common::Shell {

namespace {

constexpr int IconSize = 64;
constexpr int ExpireDefault = -1;  // the service's own time

// The "image-data" hint: a raw RGBA picture, so that the notice has the program's icon without an
// installed icon theme entry.
struct TImageData {
  QImage Image;
};

QDBusArgument& operator<<(QDBusArgument& AArgument, const TImageData& AData) {
  const QImage& image = AData.Image;
  AArgument.beginStructure();
  AArgument << image.width() << image.height() << static_cast<int>(image.bytesPerLine()) << true << 8 << 4
            << QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
  AArgument.endStructure();
  return AArgument;
}

const QDBusArgument& operator>>(const QDBusArgument& AArgument, TImageData&) { return AArgument; }

QImage ProgramIcon() {
  QImage image(IconSize, IconSize, QImage::Format_RGBA8888);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  QSvgRenderer(QString(":/pictures/logo.svg")).render(&painter);
  return image;
}

// Without a bus address libdbus would try to launch a bus of its own: a desktop without a session bus has
// no notification service either.
bool HasSessionBus() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo(QDir(runtime).filePath("bus")).exists();
}

}  // namespace

}  // namespace Common::Shell

Q_DECLARE_METATYPE(Common::Shell::TImageData)

namespace Common::Shell {

TNotifier::TNotifier(QObject* AParent, TOnFallback AFallback) : QObject(AParent), FFallback(std::move(AFallback)) {
  qDBusRegisterMetaType<TImageData>();
}

void TNotifier::Notify(const QString& ATitle, const QString& AText) {
  if (!HasSessionBus() || !QDBusConnection::sessionBus().isConnected()) return Fallback(ATitle, AText);
  // A service that reads markup in the body is given the text escaped: a name from a torrent is plain text.
  Call("GetCapabilities", {}, [this, ATitle, AText](const QDBusMessage& AReply) {
    if (AReply.type() != QDBusMessage::ReplyMessage) return Fallback(ATitle, AText);
    const bool markup = AReply.arguments().value(0).toStringList().contains("body-markup");
    QVariantMap hints{{"image-data", QVariant::fromValue(TImageData{ProgramIcon()})}};
    if (!QGuiApplication::desktopFileName().isEmpty()) hints["desktop-entry"] = QGuiApplication::desktopFileName();
    const QVariantList arguments{QGuiApplication::applicationDisplayName(), 0u, QString(), ATitle,
                                 markup ? AText.toHtmlEscaped() : AText, QStringList(), hints, ExpireDefault};
    Call("Notify", arguments, [this, ATitle, AText](const QDBusMessage& ANotified) {
      if (ANotified.type() != QDBusMessage::ReplyMessage) Fallback(ATitle, AText);
    });
  });
}

void TNotifier::Call(const QString& AMethod, const QVariantList& AArguments, std::function<void(const QDBusMessage&)> AOnReply) {
  QDBusMessage call = QDBusMessage::createMethodCall(Service, "/org/freedesktop/Notifications", Service, AMethod);
  call.setArguments(AArguments);
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [AOnReply = std::move(AOnReply)](QDBusPendingCallWatcher* AWatcher) {
    AWatcher->deleteLater();
    AOnReply(AWatcher->reply());
  });
}

void TNotifier::Fallback(const QString& ATitle, const QString& AText) {
  if (FFallback) FFallback(ATitle, AText);
}

}  // namespace Common::Shell
