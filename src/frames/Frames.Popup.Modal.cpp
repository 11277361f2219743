/*
 * Turns the popup into a question: a body layout above an OK/Cancel footer, and a hidden shade
 * made as a child of the parent so it can cover all of it. Open and OpenAt show the shade, then
 * the card; the buttons and DialogKey both end in DoAnswer. While open, a resize of the parent
 * refits the shade and re-centres the card, and hiding the popup hides the shade.
 */
#include "Frames.Popup.Modal.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "Frames.Style.h"

namespace Frames {

TfrPopupModal::TfrPopupModal(QWidget* AParent)
    : TfrPopup(AParent),
      FBody(new QVBoxLayout),
      FOK(new QPushButton("OK", this)),
      FCancel(new QPushButton(this)),
      FShade(new QWidget(AParent)) {
  FBody->setSpacing(8);
  Content().addLayout(FBody);
  Content().addSpacing(8);
  AddFooter(FOK, FCancel);
  FCancel->setText(Tr("Отмена"));
  connect(FOK, &QPushButton::clicked, this, [this] { DoAnswer(mrOK); });
  connect(FCancel, &QPushButton::clicked, this, [this] { DoAnswer(mrCancel); });
  // The shade takes the clicks meant for what lies under it while the question is open.
  FShade->setStyleSheet("background: rgba(0, 0, 0, 96);");
  FShade->setAttribute(Qt::WA_StyledBackground);
  FShade->hide();
  // AParent must not be null: it is dereferenced here, and it owns the shade.
  AParent->installEventFilter(this);
}

void TfrPopupModal::Shade() {
  FShade->setGeometry(parentWidget()->rect());
  FShade->show();
  FShade->raise();
}

void TfrPopupModal::Open() {
  // The shade is raised first so that the card, raised after it by the popup call, lies above it.
  Shade();
  PopupCentred();
  FOK->setFocus();
}

void TfrPopupModal::OpenAt(QPoint ATip, int ARight) {
  Shade();
  PopupAt(ATip, ARight);
  FOK->setFocus();
}

// A question with a pointer stays at the control it points at.
void TfrPopupModal::Place() {
  FShade->setGeometry(parentWidget()->rect());
  if (!ShowCallout()) move((parentWidget()->width() - width()) / 2, (parentWidget()->height() - height()) / 2);
}

void TfrPopupModal::DoAnswer(int AModalResult) {
  BeforeAnswer();
  // Hiding first removes the shade through hideEvent before OnAnswer runs.
  hide();
  if (FOnAnswer) FOnAnswer(AModalResult);
  AfterAnswer();
}

bool TfrPopupModal::DialogKey(QKeyEvent& AEvent) {
  // Keys with any modifier, and any key while the question is closed, are left to the caller.
  if (!isVisible() || AEvent.modifiers() != Qt::NoModifier) return false;
  switch (AEvent.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      DoAnswer(mrOK);
      return true;
    case Qt::Key_Escape:
      DoAnswer(mrCancel);
      return true;
    default:
      return false;
  }
}

void TfrPopupModal::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) FCancel->setText(Tr("Отмена"));
  TfrPopup::changeEvent(AEvent);
}

void TfrPopupModal::hideEvent(QHideEvent* AEvent) {
  FShade->hide();
  TfrPopup::hideEvent(AEvent);
}

bool TfrPopupModal::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == parentWidget() && AEvent->type() == QEvent::Resize && isVisible()) Place();
  return TfrPopup::eventFilter(AWatched, AEvent);
}

}  // namespace Frames
