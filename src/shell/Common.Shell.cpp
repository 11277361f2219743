#include "Common.Shell.h"

#include <QDesktopServices>
#include <QUrl>

namespace Common::Shell {

bool OpenUrl(const QString& AUrl) { return QDesktopServices::openUrl(QUrl(AUrl, QUrl::StrictMode)); }

bool OpenPath(const QString& APath) { return QDesktopServices::openUrl(QUrl::fromLocalFile(APath)); }

}  // namespace Common::Shell
