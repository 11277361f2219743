/*
 * Lays out the comment editor in one row and hands each submission to OnSubmit. Submit empties
 * nothing itself; emptying is left to Clear.
 */
#include "Frames.Comments.Editor.h"

#include <cmath>

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "Frames.Rate.h"
#include "Frames.Style.h"

namespace Frames {

TfrCommentEditor::TfrCommentEditor(QWidget* AParent)
    : QWidget(AParent), FEdit(new QLineEdit(this)), FRate(new TfrRate(this)), FSubmit(new QPushButton("send", this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 8, 8, 0);
  layout->setSpacing(12);
  layout->addWidget(FEdit, 1);
  FRate->SetStarsCount(5);
  FRate->SetStarsHeight(18);
  FRate->SetReadOnly(false);
  layout->addWidget(FRate, 0, Qt::AlignVCenter);
  SetStyleClass(FSubmit, "icon");
  FSubmit->setCursor(Qt::PointingHandCursor);
  FSubmit->hide();
  layout->addWidget(FSubmit, 0, Qt::AlignVCenter);
  // The button follows the raw text, so it shows for spaces alone, while Submit still refuses
  // them.
  connect(FEdit, &QLineEdit::textChanged, this, [this] { FSubmit->setVisible(!FEdit->text().isEmpty()); });
  connect(FEdit, &QLineEdit::returnPressed, this, [this] { Submit(); });
  connect(FSubmit, &QPushButton::clicked, this, [this] { Submit(); });
  Retranslate();
}

void TfrCommentEditor::Submit() {
  const QString text = TrimControls(FEdit->text());
  if (text.isEmpty() || !FOnSubmit) return;
  // Fractional stars are cut toward zero: 3.7 is sent as 3.
  FOnSubmit(*this, text, static_cast<int>(std::trunc(FRate->StarsValue())));
}

void TfrCommentEditor::Clear() {
  FEdit->clear();
  FRate->SetStarsValue(0);
}

bool TfrCommentEditor::DialogKey(QKeyEvent& AEvent) {
  // With the box already empty, Esc is left to the caller.
  if (AEvent.key() != Qt::Key_Escape || FEdit->text().isEmpty()) return false;
  FEdit->clear();
  return true;
}

void TfrCommentEditor::Retranslate() { FEdit->setPlaceholderText(Tr("Оставьте свой комментарий")); }

void TfrCommentEditor::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

}  // namespace Frames
