#pragma once
// The look shared by every window and frame: the palette, the type, the style sheet, the icon glyphs and
// the translate hook for literal texts.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>

#include <string>

class QApplication;
class QPainter;
class QRect;
class QWidget;

namespace Frames {

namespace Colors {
inline const QColor Window{0x17, 0x18, 0x1C};
inline const QColor Surface{0x22, 0x24, 0x2A};
inline const QColor Raised{0x2B, 0x2E, 0x36};
inline const QColor Divider{0x3A, 0x3D, 0x46};
inline const QColor Text{0xEC, 0xED, 0xEF};
inline const QColor TextSecondary{0x9E, 0xA3, 0xAD};
inline const QColor TextDisabled{0x5C, 0x61, 0x6B};
inline const QColor Accent{0xEF, 0x6C, 0x00};
inline const QColor AccentHover{0xFF, 0x7D, 0x1A};
inline const QColor Running{0x99, 0xCC, 0x00};
inline const QColor Paused{0x98, 0x98, 0x98};
inline const QColor Star{0xFF, 0xC2, 0x33};
inline const QColor Error{0xFF, 0x52, 0x52};
}  // namespace Colors

// A Russian literal text in the chosen interface language (through the installed translator).
QString Tr(const char* ARussian);
QString Tr(const std::string& ARussian);
// The language table's text with each "%s" in turn taken by the next value.
QString Filled(QString AText, const QStringList& AValues);
// A text of the program's own that the language table has no row for: its English is given beside it.
QString TrOwn(const char* ARussian, const char* AEnglish);
// Whether the interface shows English (chosen, or the default without a choice).
bool IsEnglishShown();
// Installs the framework's translate hook: every text of the controls goes through the language table's
// translate function.
void InstallTranslator();
// Has every window translate its texts anew, after the chosen language changed.
void RetranslateAll();

// Loads the fonts, the palette and the style sheet into the application.
void ApplyStyle(QApplication& AApplication);

// The text font at a pixel size and weight.
QFont TextFont(int APixelSize, QFont::Weight AWeight = QFont::Normal);

// A label that shows one glyph of the icon font, by its ligature name ("play_arrow").
QLabel* CreateGlyph(const QString& AName, int APixelSize, const QColor& AColor, QWidget* AParent);
QFont GlyphFont(int APixelSize);
// How far into a file the viewer is: a thin line along the bottom of ARect, the watched share in the
// accent colour over the divider's.
void PaintWatchedLine(QPainter& APainter, const QRect& ARect, double AShare);

// The text without the characters up to the space character at both ends, as typed texts are taken.
QString TrimControls(const QString& AText);

// Marks a widget with a style class of the style sheet ("primary", "secondary", "title", ...).
void SetStyleClass(QWidget* AWidget, const char* AClass);

}  // namespace Frames
