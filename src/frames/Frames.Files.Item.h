#pragma once
// A list entry that carries its own menu: the menu is made the first time it opens and then kept with its
// actions for the entry's life, and it opens from the entry's menu button (at the button's lower left
// corner) or by a right click. Each time it opens the entry prepares it (captions, ticks).

#include <QPointer>

#include "Frames.ListItem.h"

class QMenu;
class QPushButton;

namespace Frames {

class TfrPersistentItem : public TfrItem {
public:
  explicit TfrPersistentItem(QWidget* AParent = nullptr);

  // The menu, made on first use.
  QMenu& Menu();
  // Prepares the menu and opens it at the menu button's lower left corner.
  void OpenMenu();
  QPushButton& MenuButton() const { return *FMenuButton; }

protected:
  void ShowMenu(QPoint AGlobalPos) override;
  // Fills the menu, once.
  virtual void BuildMenu(QMenu& AMenu) = 0;
  // Brings the menu up to date before it opens.
  virtual void PrepareMenu() {}

private:
  QPushButton* FMenuButton;
  QPointer<QMenu> FMenu;
};

}  // namespace Frames
