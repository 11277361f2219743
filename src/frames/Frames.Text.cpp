/*
 * Keeps texts from outside harmless on screen. VisibleText walks a text by code point and swaps
 * each direction control for a visible mark. The label and tooltip helpers both go through it: the
 * label is forced to plain text, and the tooltip is HTML-escaped inside a paragraph.
 */
#include "Frames.Text.h"

#include <QLabel>
#include <QWidget>

namespace Frames {

namespace {

// The explicit directional formatting characters and the marks that can reorder their neighbours.
bool ReordersText(char32_t ACode) {
  // LRE through RLO (U+202A–202E), the isolates LRI through PDI (U+2066–2069), LRM, RLM and the
  // Arabic letter mark.
  return (ACode >= 0x202A && ACode <= 0x202E) || (ACode >= 0x2066 && ACode <= 0x2069) || ACode == 0x200E ||
         ACode == 0x200F || ACode == 0x061C;
}

}  // namespace

QString VisibleText(const QString& AText) {
  QString result;
  result.reserve(AText.size());
  // Walks UCS-4 code points so surrogate pairs stay whole. The hex is upper-cased and padded to
  // four digits, so 0x61C becomes "⟨U+061C⟩".
  for (const char32_t code : AText.toUcs4()) {
    if (ReordersText(code))
      result += QString::fromUtf8("⟨U+%1⟩").arg(QString::number(static_cast<uint>(code), 16).toUpper().rightJustified(4, u'0'));
    else
      result += QString::fromUcs4(&code, 1);
  }
  return result;
}

QString VisibleText(const std::string& AUtf8) { return VisibleText(QString::fromStdString(AUtf8)); }

void SetOutsideText(QLabel& ALabel, const QString& AText) {
  ALabel.setTextFormat(Qt::PlainText);
  ALabel.setText(VisibleText(AText));
}

QString OutsideToolTip(const QString& AText) {
  // An empty text stays empty, so no tooltip appears at all.
  if (AText.isEmpty()) return {};
  return "<p style='white-space:pre-wrap'>" + VisibleText(AText).toHtmlEscaped() + "</p>";
}

void SetOutsideToolTip(QWidget& AWidget, const QString& AText) { AWidget.setToolTip(OutsideToolTip(AText)); }

}  // namespace Frames
