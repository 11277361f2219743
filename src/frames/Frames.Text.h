#pragma once
// Texts that come from outside the program (a torrent's name, a file's name or path, a tracker's or a
// peer's words) shown as they are: never as markup, and with the characters that would reorder the text
// around them (right-to-left overrides, embeddings, isolates and marks) shown as visible marks instead of
// applied. A name like "evil\u202Evkm.exe" would otherwise read "evilexe.mkv".

#include <string>

#include <QString>

class QLabel;
class QWidget;

namespace Frames {

// AText with each reordering control character replaced by a visible mark ("⟨U+202E⟩").
QString VisibleText(const QString& AText);
QString VisibleText(const std::string& AUtf8);

// Shows AText (from outside) in ALabel as plain text, reordering characters made visible.
void SetOutsideText(QLabel& ALabel, const QString& AText);
// A tooltip that shows AText (from outside) as it is: tooltips take anything that looks like markup as
// rich text, so the text goes escaped inside a paragraph that keeps its spaces.
QString OutsideToolTip(const QString& AText);
void SetOutsideToolTip(QWidget& AWidget, const QString& AText);

}  // namespace Frames
