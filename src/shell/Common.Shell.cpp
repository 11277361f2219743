/*
 * Hands links, files and streams to QDesktopServices. For a stream, the playlist is written on the
 * thread pool and opened on the application object's thread.
 */
#include "Common.Shell.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QClipboard>
#include <QSaveFile>
#include <QThreadPool>
#include <QUrl>

namespace Common::Shell {

bool OpenUrl(const QString& AUrl) { return QDesktopServices::openUrl(QUrl(AUrl, QUrl::StrictMode)); }

bool OpenPath(const QString& APath) { return QDesktopServices::openUrl(QUrl::fromLocalFile(APath)); }

void OpenStream(const QString& AUrl, const QString& AName) {
  // One file per link, so that two players opened at once do not share one; the name says what it plays.
  const QString hash = QCryptographicHash::hash(AUrl.toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
  const QString path = QDir::temp().filePath("vimu-" + hash + ".m3u");
  QThreadPool::globalInstance()->start([AUrl, AName, path] {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    QString name = AName;
    // A line break in the name would end the #EXTINF line early.
    name.replace('\n', ' ').replace('\r', ' ');
    file.write(("#EXTM3U\n#EXTINF:-1," + name + "\n" + AUrl + "\n").toUtf8());
    // QSaveFile replaces the file only on commit; on failure nothing is opened.
    if (!file.commit()) return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [path] { OpenPath(path); }, Qt::QueuedConnection);
  });
}

void CopyText(const QString& AText) { QGuiApplication::clipboard()->setText(AText); }

}  // namespace Common::Shell
