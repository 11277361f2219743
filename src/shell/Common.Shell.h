#pragma once
// The desktop's handlers: links, folders and downloaded installers are opened by the program the desktop
// has for them, never run directly.

#include <QString>

namespace Common::Shell {

// Opens an http(s) or mailto link in the default program; false when the desktop has none.
bool OpenUrl(const QString& AUrl);
// Opens a local file or folder with the desktop's default handler.
bool OpenPath(const QString& APath);

}  // namespace Common::Shell
