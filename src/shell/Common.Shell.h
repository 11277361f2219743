#pragma once
// The desktop's handlers: links, folders and downloaded installers are opened by the program the desktop
// has for them, never run directly.

#include <QString>

namespace Common::Shell {

// Opens an http(s) or mailto link in the default program; false when the desktop has none.
bool OpenUrl(const QString& AUrl);
// Opens a local file or folder with the desktop's default handler.
bool OpenPath(const QString& APath);
// Opens the stream at AUrl in the desktop's default player: the desktop gives http links to a browser, so
// a playlist holding the link (named after AName, in the temporary folder) is what is opened. The file is
// written on Qt's thread pool and opened from the UI thread once it is there.
void OpenStream(const QString& AUrl, const QString& AName);
// Puts AText on the clipboard.
void CopyText(const QString& AText);

}  // namespace Common::Shell
