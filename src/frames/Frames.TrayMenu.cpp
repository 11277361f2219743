/*
 * Builds the tray frame and wires its two buttons to callbacks that the owner sets. Each click
 * goes through Run, which calls that button's action and then OnActionDone. SetCounts and
 * SetWindowVisible only store their values; the labels change when Retranslate runs, either from
 * UpdateActions after OnUpdate has had the chance to call those setters, or from a language
 * change.
 */
#include "Frames.TrayMenu.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Frames.SpeedControl.h"
#include "Frames.Style.h"

namespace Frames {

TfrTray::TfrTray(QWidget* AParent)
    : QWidget(AParent),
      FStatus(new QLabel(this)),
      FSpeedControl(new TfrSpeedControl(this)),
      FToggleVisible(new QPushButton(this)),
      FQuit(new QPushButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  SetStyleClass(FStatus, "section");
  FSpeedControl->SetCompact(true);
  layout->addWidget(FStatus);
  layout->addWidget(FSpeedControl);
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // Both buttons first get the secondary look and a fixed 28-px height; FQuit is then marked
  // primary, and its last SetStyleClass is the one that holds.
  for (QPushButton* button : {FToggleVisible, FQuit}) {
    SetStyleClass(button, "secondary");
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(28);
    button->setMaximumHeight(28);
  }
  SetStyleClass(FQuit, "primary");
  buttons->addWidget(FToggleVisible, 1);
  buttons->addWidget(FQuit);
  layout->addLayout(buttons);
  connect(FToggleVisible, &QPushButton::clicked, this, [this] { Run(FOnToggleVisible); });
  connect(FQuit, &QPushButton::clicked, this, [this] { Run(FOnQuit); });
  Retranslate();
}

// OnActionDone runs after every click, even when that button's own action is unset.
void TfrTray::Run(const TOnAction& AAction) {
  if (AAction) AAction(*this);
  if (FOnActionDone) FOnActionDone(*this);
}

void TfrTray::SetCounts(int32_t AActiveDownloadsCount, int32_t ADownloadsCount) {
  FActiveDownloadsCount = AActiveDownloadsCount;
  FDownloadsCount = ADownloadsCount;
}

// The table's text keeps "%d/%d" as one piece, which is swapped for the counts, for example "2/5"
// with 2 active of 5.
QString TfrTray::StatusText() const {
  return Tr("Активные загрузки: %d/%d")
      .replace("%d/%d", QString("%1/%2").arg(FActiveDownloadsCount).arg(FDownloadsCount));
}

void TfrTray::UpdateActions() {
  if (FOnUpdate) FOnUpdate(*this);
  Retranslate();
}

void TfrTray::Retranslate() {
  FStatus->setText(StatusText());
  // The suffix is added after Tr, so it is never translated.
  FToggleVisible->setText(Tr(FWindowVisible ? "Скрыть" : "Показать") + " Vimu torrent");
  FQuit->setText(Tr("Выход"));
}

void TfrTray::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

}  // namespace Frames
