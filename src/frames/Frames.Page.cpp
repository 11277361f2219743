/*
 * Shows one line of secondary text in the middle. The untranslated text is kept so that each
 * language change translates it again.
 */
#include "Frames.Page.h"

#include <QEvent>
#include <QVBoxLayout>

#include "Frames.Style.h"

namespace Frames {

TfrPlaceholder::TfrPlaceholder(const char* ARussianText, QWidget* AParent)
    : QWidget(AParent), FText(ARussianText), FLabel(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(FLabel, 0, Qt::AlignCenter);
  SetStyleClass(FLabel, "secondary");
  FLabel->setText(Tr(FText));
}

void TfrPlaceholder::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) FLabel->setText(Tr(FText));
  QWidget::changeEvent(AEvent);
}

}  // namespace Frames
