#pragma once
// The base of the program's regular window: key shortcuts bound to predicates, a dialog-key step for the
// keys no shortcut took, callbacks that decide what minimise and close do, and the minimum client size.

#include <functional>
#include <map>

#include <QString>
#include <QWidget>

class QKeyEvent;

namespace Forms {

class TfrmPersistent : public QWidget {
public:
  using TPredicate = std::function<bool()>;
  using TWindowPredicate = std::function<bool(TfrmPersistent& AWindow)>;

  static constexpr int MinClientWidth = 950;
  static constexpr int MinClientHeight = 500;

  explicit TfrmPersistent(QWidget* AParent = nullptr);
  ~TfrmPersistent() override;

  // AKeyText in the form "Ctrl+Left"; an empty text is ignored. A key press whose predicate returns true is
  // consumed.
  void BindShortcut(const QString& AKeyText, TPredicate ACallBack);
  void UnbindShortcut(const QString& AKeyText);
  void UnbindShortcuts();

  // A true result consumes the minimise or the close.
  void SetOnSysMenuMinimize(TWindowPredicate AValue) { FOnSysMenuMinimize = std::move(AValue); }
  void SetOnSysMenuClose(TWindowPredicate AValue) { FOnSysMenuClose = std::move(AValue); }

  // The code a key press has as a shortcut: the key with its Shift, Ctrl and Alt state.
  static int ShortcutCode(const QKeyEvent& AEvent);
  static int ShortcutCode(const QString& AKeyText);

protected:
  // Keys that no shortcut consumed; true consumes the key.
  virtual bool DialogKey(QKeyEvent& AEvent);
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  void closeEvent(QCloseEvent* AEvent) override;

private:
  TWindowPredicate FOnSysMenuMinimize;
  TWindowPredicate FOnSysMenuClose;
  std::map<int, TPredicate> FShortcuts;
};

}  // namespace Forms
