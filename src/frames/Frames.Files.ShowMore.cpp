/*
 * Sets up the centred batch button and passes its click on to the list's handler. The Russian text
 * is kept so it can be translated again later.
 */
#include "Frames.Files.ShowMore.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>

#include "Frames.Style.h"

namespace Frames {

TfrShowMore::TfrShowMore(QWidget* AParent) : QWidget(AParent), FButton(new QPushButton(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 8);
  SetStyleClass(FButton, "secondary");
  FButton->setCursor(Qt::PointingHandCursor);
  layout->addWidget(FButton, 0, Qt::AlignHCenter);
  connect(FButton, &QPushButton::clicked, this, [this] { Click(); });
}

void TfrShowMore::SetText(const char* ARussian) {
  FText = ARussian;
  FButton->setText(Tr(FText));
}

QString TfrShowMore::Text() const { return FButton->text(); }

void TfrShowMore::Click() {
  // With no handler set, a click does nothing.
  if (FOnShowMoreClick) FOnShowMoreClick(*this);
}

void TfrShowMore::changeEvent(QEvent* AEvent) {
  // On a language change the stored Russian text is translated again, so Text() gives the new
  // wording.
  if (AEvent->type() == QEvent::LanguageChange) FButton->setText(Tr(FText));
  QWidget::changeEvent(AEvent);
}

}  // namespace Frames
