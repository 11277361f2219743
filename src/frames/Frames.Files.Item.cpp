/*
 * Gives the entry a menu button and pops up the menu, which BuildMenu fills once on first use.
 */
#include "Frames.Files.Item.h"

#include <QMenu>
#include <QPushButton>

#include "Frames.Style.h"

namespace Frames {

TfrPersistentItem::TfrPersistentItem(QWidget* AParent) : TfrItem(AParent), FMenuButton(new QPushButton("more_vert", this)) {
  SetStyleClass(FMenuButton, "icon");
  FMenuButton->setCursor(Qt::PointingHandCursor);
  FMenuButton->setFocusPolicy(Qt::NoFocus);
  connect(FMenuButton, &QPushButton::clicked, this, [this] { OpenMenu(); });
}

QMenu& TfrPersistentItem::Menu() {
  if (!FMenu) {
    FMenu = new QMenu(this);
    BuildMenu(*FMenu);
  }
  return *FMenu;
}

void TfrPersistentItem::OpenMenu() { ShowMenu(FMenuButton->mapToGlobal(QPoint(0, FMenuButton->height()))); }

void TfrPersistentItem::ShowMenu(QPoint AGlobalPos) {
  QMenu& menu = Menu();
  // PrepareMenu runs on every opening, after the menu exists, so each popup shows the entry as it
  // is at that moment.
  PrepareMenu();
  menu.popup(AGlobalPos);
}

}  // namespace Frames
