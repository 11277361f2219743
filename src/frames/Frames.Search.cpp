/*
 * Overlays a search glyph and a clear button on a line edit that fills the widget, and places them
 * in resizeEvent. Each text change shows or hides the clear button. Unless Clear has set FSilent,
 * it also hands the text through TrimControls to OnChanging.
 */
#include "Frames.Search.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Frames.Style.h"

namespace Frames {

namespace {

constexpr int GlyphSize = 18;
constexpr int ClearSize = 24;
constexpr int Inset = 8;

}  // namespace

TfrSearch::TfrSearch(QWidget* AParent)
    : QWidget(AParent),
      FEdit(new QLineEdit(this)),
      FGlyph(CreateGlyph("search", GlyphSize, Colors::TextSecondary, this)),
      FClear(new QPushButton("close", this)) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // A left margin of 18 + 8 = 26 clears the glyph and a right margin of 24 clears the button, so
  // typed text never runs under them.
  FEdit->setTextMargins(GlyphSize + Inset, 0, ClearSize, 0);
  // Clicks on the glyph go through to the edit.
  FGlyph->setAttribute(Qt::WA_TransparentForMouseEvents);
  FClear->setProperty("small", true);
  SetStyleClass(FClear, "icon");
  FClear->setCursor(Qt::PointingHandCursor);
  FClear->hide();
  connect(FEdit, &QLineEdit::textChanged, this, [this] { TextChanged(); });
  // The edit's clear fires textChanged with FSilent unset, so OnChanging receives the empty text.
  connect(FClear, &QPushButton::clicked, this, [this] {
    FEdit->clear();
    FEdit->setFocus();
  });
  Retranslate();
}

QSize TfrSearch::sizeHint() const { return FEdit->sizeHint(); }

QString TfrSearch::Text() const { return FEdit->text(); }

void TfrSearch::Clear() {
  // FSilent only mutes OnChanging; TextChanged still runs and hides the clear button.
  FSilent = true;
  FEdit->clear();
  FSilent = false;
}

void TfrSearch::TextChanged() {
  FClear->setVisible(!FEdit->text().isEmpty());
  if (!FSilent && FOnChanging) FOnChanging(*this, TrimControls(FEdit->text()));
}

bool TfrSearch::DialogKey(QKeyEvent& AEvent) {
  // An empty box leaves Esc unhandled for the caller.
  if (AEvent.key() != Qt::Key_Escape || FEdit->text().isEmpty()) return false;
  if (!FEdit->hasFocus() && !FClear->hasFocus()) return false;
  FEdit->clear();
  return true;
}

void TfrSearch::Retranslate() { FEdit->setPlaceholderText(Tr("Поиск")); }

void TfrSearch::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

void TfrSearch::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  FEdit->setGeometry(rect());
  FGlyph->move(Inset, (height() - FGlyph->height()) / 2);
  FClear->move(width() - ClearSize - 4, (height() - ClearSize) / 2);
  FGlyph->raise();
  FClear->raise();
}

}  // namespace Frames
