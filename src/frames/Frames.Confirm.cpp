/*
 * Fills the popup's body top to bottom: the question, an optional italic comment, the Elements
 * layout for subclasses' choices, and the do-not-show-again box. Both texts are plain text wrapped
 * at 400 pixels.
 */
#include "Frames.Confirm.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Frames.Style.h"

namespace Frames {

namespace {

constexpr int TextWidth = 400;
constexpr const char* DontAskText = "Больше не показывать";

}  // namespace

TfrConfirm::TfrConfirm(QWidget* AParent)
    : TfrPopupModal(AParent),
      FConfirmText(new QLabel(this)),
      FComments(new QLabel(this)),
      FElements(new QVBoxLayout),
      FConfirmDontAsk(new QCheckBox(this)) {
  FConfirmText->setObjectName("lblConfirmText");
  FComments->setObjectName("lblComments");
  FConfirmDontAsk->setObjectName("chkConfirmDontAsk");
  SetStyleClass(FConfirmText, "section");
  SetStyleClass(FComments, "secondary");
  FComments->setStyleSheet("font-style: italic;");
  for (QLabel* label : {FConfirmText, FComments}) {
    label->setWordWrap(true);
    label->setFixedWidth(TextWidth);
    label->setTextFormat(Qt::PlainText);
  }
  FComments->hide();
  FElements->setSpacing(4);
  Body().addWidget(FConfirmText);
  Body().addWidget(FComments);
  // The layout stays empty here; subclasses add their controls to it, between the comment and the
  // check box.
  Body().addLayout(FElements);
  Body().addWidget(FConfirmDontAsk);
  FConfirmDontAsk->setText(Tr(DontAskText));
}

QString TfrConfirm::ConfirmText() const { return FConfirmText->text(); }

void TfrConfirm::SetConfirmText(const QString& AValue) { FConfirmText->setText(AValue); }

QString TfrConfirm::CommentText() const { return FComments->text(); }

void TfrConfirm::SetCommentText(const QString& AValue) {
  FComments->setText(AValue);
  FComments->setVisible(!AValue.isEmpty());
}

bool TfrConfirm::Remember() const { return FConfirmDontAsk->isChecked(); }

void TfrConfirm::SetRemember(bool AValue) { FConfirmDontAsk->setChecked(AValue); }

void TfrConfirm::changeEvent(QEvent* AEvent) {
  // Only the check box's caption is retranslated; the question and comment keep the texts the
  // caller set.
  if (AEvent->type() == QEvent::LanguageChange) FConfirmDontAsk->setText(Tr(DontAskText));
  TfrPopupModal::changeEvent(AEvent);
}

}  // namespace Frames
