#include "Forms.Persistent.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QTimer>

namespace Forms {

TfrmPersistent::TfrmPersistent(QWidget* AParent) : QWidget(AParent) {
  setMinimumSize(MinClientWidth, MinClientHeight);
  // Key presses reach the focused child first; the filter sees them before any child does.
  qApp->installEventFilter(this);
}

TfrmPersistent::~TfrmPersistent() { qApp->removeEventFilter(this); }

int TfrmPersistent::ShortcutCode(const QKeyEvent& AEvent) {
  const Qt::KeyboardModifiers modifiers =
      AEvent.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
  int key = AEvent.key();
  // Enter on the keypad and Return are one key for shortcuts.
  if (key == Qt::Key_Enter) key = Qt::Key_Return;
  return QKeyCombination(modifiers, Qt::Key(key)).toCombined();
}

int TfrmPersistent::ShortcutCode(const QString& AKeyText) {
  QString text = AKeyText;
  text.replace("Enter", "Return");
  const QKeySequence sequence(text);
  return sequence.isEmpty() ? 0 : sequence[0].toCombined();
}

void TfrmPersistent::BindShortcut(const QString& AKeyText, TPredicate ACallBack) {
  if (AKeyText.isEmpty()) return;
  FShortcuts[ShortcutCode(AKeyText)] = std::move(ACallBack);
}

void TfrmPersistent::UnbindShortcut(const QString& AKeyText) { FShortcuts.erase(ShortcutCode(AKeyText)); }

void TfrmPersistent::UnbindShortcuts() { FShortcuts.clear(); }

bool TfrmPersistent::DialogKey(QKeyEvent&) { return false; }

bool TfrmPersistent::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() != QEvent::KeyPress) return false;
  auto* widget = qobject_cast<QWidget*>(AWatched);
  // Only keys meant for this window, taken where they arrive: at the focused widget or at the window.
  if (!widget || widget->window() != this || (widget != this && widget != QApplication::focusWidget())) return false;
  auto& key = static_cast<QKeyEvent&>(*AEvent);
  if (const auto found = FShortcuts.find(ShortcutCode(key)); found != FShortcuts.end() && found->second && found->second())
    return true;
  return DialogKey(key);
}

void TfrmPersistent::changeEvent(QEvent* AEvent) {
  QWidget::changeEvent(AEvent);
  if (AEvent->type() != QEvent::WindowStateChange || !isMinimized() || !FOnSysMenuMinimize) return;
  // The window manager finishes the minimise first; the answer is given after it.
  QTimer::singleShot(0, this, [this] {
    if (isMinimized() && FOnSysMenuMinimize && FOnSysMenuMinimize(*this)) setWindowState(windowState() & ~Qt::WindowMinimized);
  });
}

void TfrmPersistent::closeEvent(QCloseEvent* AEvent) {
  if (FOnSysMenuClose && FOnSysMenuClose(*this)) {
    AEvent->ignore();
    return;
  }
  QWidget::closeEvent(AEvent);
}

}  // namespace Forms
