/*
 * Sets up the look shared by the whole application and the path that literal Russian texts take to
 * the language table. ApplyStyle loads the Fusion style, a palette built from the Colors constants
 * and one style sheet whose rules are picked by the styleClass property that SetStyleClass sets.
 * InstallTranslator points Common's translate function at the core's and puts one TTranslator into
 * the framework's chain, so Tr, going through QCoreApplication::translate, reaches the table.
 * RetranslateAll then has every widget reload its texts. Until InstallTranslator has run, Tr
 * passes through no translator of this file.
 */
#include "Frames.Style.h"

#include <algorithm>

#include "Common.TimeUtils.h"
#include "language.h"

#include <QApplication>
#include <QPainter>
#include <QCoreApplication>
#include <QPalette>
#include <QStyle>
#include <QTranslator>
#include <QWidget>

namespace Frames {

namespace {

// A preference list handed whole to QFont::setFamilies by TextFont, so a later family serves only
// where an earlier one is missing.
const char* const TextFamilies[] = {"Inter", "Noto Sans", "DejaVu Sans"};

// One sheet for every window: classes are set with SetStyleClass and picked with [styleClass="..."]. Focus
// shows in the accent (a check box's or radio button's box, a primary button's lighter fill), never as the
// framework's square frame; menus leave room for a tick only where they have one ([checkable="true"]).
const char* const StyleSheet = R"(
QWidget { color: #ECEDEF; font-size: 13px; }
QWidget#window, QWidget[styleClass="page"] { background: #17181C; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QLabel[styleClass="title"] { font-size: 18px; font-weight: 600; }
QLabel[styleClass="section"] { font-size: 14px; font-weight: 500; color: #ECEDEF; }
QLabel[styleClass="secondary"] { font-size: 12px; color: #9EA3AD; }
QLabel[styleClass="error"] { font-size: 12px; color: #FF5252; }
QLabel[styleClass="link"] { font-size: 12px; color: #9EA3AD; text-decoration: underline; }
QLabel[styleClass="link"]:hover { color: #FF7D1A; }
QLabel[styleClass="update"] { font-size: 12px; color: rgba(255, 0, 0, 128); text-decoration: underline; }
QPushButton { border: none; border-radius: 8px; padding: 0 16px; min-height: 32px; font-size: 13px; font-weight: 500; }
QPushButton[styleClass="primary"] { background: #EF6C00; color: #FFFFFF; }
QPushButton[styleClass="primary"]:hover { background: #FF7D1A; }
QPushButton[styleClass="primary"]:disabled { background: #3A3D46; color: #5C616B; }
QPushButton[styleClass="secondary"] { background: transparent; color: #EF6C00; }
QPushButton[styleClass="secondary"]:hover { background: #2B2E36; color: #FF7D1A; }
QPushButton[styleClass="link"], QPushButton[styleClass="version"], QPushButton[styleClass="update"] {
  background: transparent; padding: 0 4px; min-height: 20px; font-size: 12px; font-weight: 400; color: #9EA3AD; }
QPushButton[styleClass="link"] { text-decoration: underline; }
QPushButton[styleClass="link"]:hover { color: #FF7D1A; }
QPushButton[styleClass="update"] { color: rgba(255, 0, 0, 128); text-decoration: underline; }
QPushButton[styleClass="tab"] { background: transparent; color: #9EA3AD; border-radius: 0; padding: 0 12px;
  min-height: 46px; border-bottom: 2px solid transparent; font-size: 14px; }
QPushButton[styleClass="tab"]:hover { color: #ECEDEF; }
QPushButton[styleClass="tab"][current="true"] { color: #ECEDEF; border-bottom: 2px solid #EF6C00; }
QPushButton[styleClass="tab"]:disabled { color: #5C616B; }
QPushButton[styleClass="icon"] { background: transparent; border-radius: 16px; padding: 0; min-width: 32px;
  max-width: 32px; min-height: 32px; max-height: 32px; font-family: "Material Icons"; font-size: 20px; color: #9EA3AD; }
QPushButton[styleClass="icon"]:hover { background: #2B2E36; color: #ECEDEF; }
QLineEdit, QSpinBox { background: #22242A; border: 1px solid #3A3D46; border-radius: 8px; padding: 0 10px;
  min-height: 32px; selection-background-color: #EF6C00; }
QLineEdit:focus, QSpinBox:focus { border-color: #EF6C00; }
QLineEdit[styleClass="big"] { min-height: 44px; font-size: 15px; padding: 0 16px; }
QPushButton[styleClass="primary"][big="true"] { min-height: 44px; font-size: 14px; padding: 0 24px; }
QSpinBox::up-button, QSpinBox::down-button { width: 0; border: none; }
QRadioButton, QCheckBox { spacing: 8px; min-height: 24px; }
QRadioButton::indicator, QCheckBox::indicator { width: 16px; height: 16px; }
QRadioButton::indicator { border-radius: 8px; border: 2px solid #5C616B; background: transparent; width: 12px; height: 12px; }
QRadioButton::indicator:checked { border: 2px solid #EF6C00; background: qradialgradient(cx:0.5, cy:0.5, radius:0.5,
  fx:0.5, fy:0.5, stop:0 #EF6C00, stop:0.45 #EF6C00, stop:0.55 transparent); }
QCheckBox::indicator { border-radius: 4px; border: 2px solid #5C616B; background: transparent; width: 12px; height: 12px; }
QCheckBox::indicator:checked { border: 2px solid #EF6C00; background: #EF6C00; image: url(:/pictures/check.svg); }
QPushButton[styleClass="icon"][small="true"] { min-width: 24px; max-width: 24px; min-height: 24px; max-height: 24px;
  border-radius: 12px; font-size: 16px; }
QLabel[styleClass="tray"] { font-size: 11px; color: #9EA3AD; }
QWidget[styleClass="card"] { background: #22242A; border-radius: 10px; }
QProgressBar { background: #3A3D46; border: none; border-radius: 2px; max-height: 4px; }
QProgressBar::chunk { background: #EF6C00; border-radius: 2px; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: #3A3D46; border-radius: 4px; min-height: 32px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical, QScrollBar::add-page:vertical,
QScrollBar::sub-page:vertical { background: none; height: 0; }
QToolTip { background: #22242A; color: #ECEDEF; border: 1px solid #3A3D46; }
QMenu { background: #22242A; border: 1px solid #3A3D46; border-radius: 8px; padding: 6px 0; }
QMenu::item { padding: 8px 20px; color: #ECEDEF; font-size: 13px; background: transparent; }
QMenu[checkable="true"]::item { padding-left: 32px; }
QMenu::item:selected { background: #2B2E36; }
QMenu::item:disabled { color: #5C616B; }
QMenu::separator { height: 1px; background: #3A3D46; margin: 4px 8px; }
QMenu::indicator { width: 14px; height: 14px; left: 10px; }
QMenu::indicator:checked { image: url(:/pictures/check.svg); }
QAbstractButton, QLabel { outline: none; }
QRadioButton::indicator:focus, QCheckBox::indicator:focus { border-color: #EF6C00; }
QPushButton[styleClass="primary"]:focus { background: #FF7D1A; }
)";

// The translate hook: a text the table does not change is left to the framework as it is.
class TTranslator : public QTranslator {
public:
  // Reports itself non-empty: the translator loads no file, and its texts come from the translate
  // function rather than a loaded table.
  bool isEmpty() const override { return false; }
  // Ignores the context, the disambiguation and the plural count. When the table leaves a text
  // unchanged it returns a null QString, which the framework takes as no translation, falling back
  // to the next translator or the source text itself.
  QString translate(const char*, const char* ASourceText, const char*, int) const override {
    const std::string text = Common::Translate(ASourceText);
    return text == ASourceText ? QString() : QString::fromStdString(text);
  }
};

// A function-local static, built on first use and alive until exit, so the pointer given to
// installTranslator stays valid for the whole run.
TTranslator& Translator() {
  static TTranslator translator;
  return translator;
}

}  // namespace

// Every text goes under one fixed context, which TTranslator ignores; the source text is read as
// UTF-8.
QString Tr(const char* ARussian) { return QCoreApplication::translate("Vimu", ARussian); }

QString Tr(const std::string& ARussian) { return Tr(ARussian.c_str()); }

// Fills left to right, each search starting just after the last inserted value, so a value that
// itself holds "%s" is never filled again. Values beyond the placeholders are dropped, and
// placeholders beyond the values stay. For example, "%s of %s" with {"3", "10"}: the first is
// found at 0, giving "3 of %s" and moving at to 1; the next is found at 5, giving "3 of 10".
QString Filled(QString AText, const QStringList& AValues) {
  qsizetype at = 0;
  for (const QString& value : AValues) {
    at = AText.indexOf("%s", at);
    if (at < 0) break;
    AText.replace(at, 2, value);
    at += value.size();
  }
  return AText;
}

// An empty stored choice means none was made, so the core's default decides; only the code "EN"
// counts as English.
bool IsEnglishShown() {
  const std::string language = Core::GetLanguage().empty() ? Core::GetDefaultLanguage() : Core::GetLanguage();
  return language == "EN";
}

// The English comes straight from the caller, bypassing the table; every other language takes the
// Russian through Tr.
QString TrOwn(const char* ARussian, const char* AEnglish) { return IsEnglishShown() ? QString::fromUtf8(AEnglish) : Tr(ARussian); }

// Makes Common::Translate, which TTranslator calls, go to Core::Translate, then puts the single
// TTranslator into the framework's chain.
void InstallTranslator() {
  Common::SetTranslateFunc(&Core::Translate);
  QCoreApplication::installTranslator(&Translator());
}

// Sent to the application object, which passes LanguageChange on to the widgets; their changeEvent
// handlers, such as TfrTray's, then call Retranslate.
void RetranslateAll() {
  QEvent event(QEvent::LanguageChange);
  QCoreApplication::sendEvent(qApp, &event);
}

// Sizes are in pixels, not points, so the same number gives the same height as the style sheet's
// px sizes.
QFont TextFont(int APixelSize, QFont::Weight AWeight) {
  QFont font;
  font.setFamilies(QStringList(std::begin(TextFamilies), std::end(TextFamilies)));
  font.setPixelSize(APixelSize);
  font.setWeight(AWeight);
  return font;
}

// Names only the icon family; a glyph is chosen by typing its ligature name as the text.
QFont GlyphFont(int APixelSize) {
  QFont font("Material Icons");
  font.setPixelSize(APixelSize);
  return font;
}

// Fills the whole rect in the divider colour, then the accent part from the left over it. AShare
// is clamped to 0..1 and the width truncated: a 200-px rect at 0.337 gets a 67-px accent bar, and
// at 1.5 it gets all 200.
void PaintWatchedLine(QPainter& APainter, const QRect& ARect, double AShare) {
  APainter.fillRect(ARect, Colors::Divider);
  APainter.fillRect(QRect(ARect.topLeft(), QSize(static_cast<int>(ARect.width() * std::clamp(AShare, 0.0, 1.0)), ARect.height())),
                    Colors::Accent);
}

// The palette covers what the style sheet's rules do not reach (views, placeholders, disabled
// text). The sheet is set last, and its rules take precedence over the palette wherever they
// match.
void ApplyStyle(QApplication& AApplication) {
  AApplication.setStyle("Fusion");
  AApplication.setFont(TextFont(13));
  QPalette palette;
  palette.setColor(QPalette::Window, Colors::Window);
  palette.setColor(QPalette::Base, Colors::Surface);
  palette.setColor(QPalette::AlternateBase, Colors::Raised);
  palette.setColor(QPalette::Button, Colors::Surface);
  palette.setColor(QPalette::Text, Colors::Text);
  palette.setColor(QPalette::WindowText, Colors::Text);
  palette.setColor(QPalette::ButtonText, Colors::Text);
  palette.setColor(QPalette::PlaceholderText, Colors::TextSecondary);
  palette.setColor(QPalette::Highlight, Colors::Accent);
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Link, Colors::Accent);
  // Only these three roles get separate disabled colours; the calls above, given no group, set
  // every group at once.
  palette.setColor(QPalette::Disabled, QPalette::Text, Colors::TextDisabled);
  palette.setColor(QPalette::Disabled, QPalette::WindowText, Colors::TextDisabled);
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, Colors::TextDisabled);
  AApplication.setPalette(palette);
  AApplication.setStyleSheet(StyleSheet);
}

// The glyph's name is the label's text, which the font's ligatures turn into one icon. The label's
// own sheet repeats the colour, family and size because the application sheet's QWidget rule (its
// colour and 13px size) would otherwise override setFont. HexArgb keeps the colour's alpha in the
// text. The box is 4 px larger than the glyph: 24 gives 28×28, centred.
QLabel* CreateGlyph(const QString& AName, int APixelSize, const QColor& AColor, QWidget* AParent) {
  auto* label = new QLabel(AName, AParent);
  label->setFont(GlyphFont(APixelSize));
  label->setStyleSheet(QString("color: %1; font-family: \"Material Icons\"; font-size: %2px;")
                           .arg(AColor.name(QColor::HexArgb))
                           .arg(APixelSize));
  label->setFixedSize(APixelSize + 4, APixelSize + 4);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// Drops every code unit up to 32 (controls and the space) at both ends and keeps those inside: "\t
// name \n" gives "name", and an all-blank text gives an empty one. Other white space, such as
// U+00A0, is kept.
QString TrimControls(const QString& AText) {
  qsizetype start = 0;
  qsizetype end = AText.size();
  while (start < end && AText[start].unicode() <= 32) ++start;
  while (end > start && AText[end - 1].unicode() <= 32) --end;
  return AText.mid(start, end - start);
}

// Setting the property alone does not restyle a widget that is already polished; unpolish then
// polish makes the sheet match the [styleClass=...] selectors again right away.
void SetStyleClass(QWidget* AWidget, const char* AClass) {
  AWidget->setProperty("styleClass", QString(AClass));
  AWidget->style()->unpolish(AWidget);
  AWidget->style()->polish(AWidget);
}

}  // namespace Frames
