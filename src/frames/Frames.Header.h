#pragma once
// The bar above the pages: the logo and one text tab per page. A click on a tab (or its shortcut, bound by
// the window) asks the window to change the page.

#include <array>
#include <functional>

#include <QWidget>

#include "Basic.Exceptions.h"

class QPushButton;

namespace Frames {

enum TButtonType { btHome = 0, btDownloads = 1, btPlayer = 2, btSettings = 3 };
inline constexpr int ButtonCount = 4;

class EUnknownButtonException : public Basic::Exception {
public:
  EUnknownButtonException() : Basic::Exception("Unknown button") {}
};

class TfrHeader : public QWidget {
public:
  using TOnSelect = std::function<void(TButtonType AOld, TButtonType ANew)>;
  static constexpr int Height = 48;

  explicit TfrHeader(QWidget* AParent = nullptr);

  void SetOnSelect(TOnSelect AValue) { FOnSelect = std::move(AValue); }
  // What a click or a shortcut does: tells the window the old and the new button.
  void Click(TButtonType AButton);
  // Marks the current button.
  void Mark(TButtonType AButton);
  TButtonType Current() const { return FCurrent; }
  void SetButtonEnabled(TButtonType AButton, bool AEnabled);
  bool IsButtonEnabled(TButtonType AButton) const;
  QPushButton* Button(TButtonType AButton) const { return FButtons[AButton]; }
  // The button's text, before translation.
  static const char* ButtonText(TButtonType AButton);
  // "Ctrl+1", "Ctrl+2", "Ctrl+3", "Ctrl+P".
  static const char* ButtonShortcut(TButtonType AButton);

protected:
  void changeEvent(QEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

private:
  std::array<QPushButton*, ButtonCount> FButtons{};
  TButtonType FCurrent = btHome;
  TOnSelect FOnSelect;

  void Retranslate();
};

}  // namespace Frames
