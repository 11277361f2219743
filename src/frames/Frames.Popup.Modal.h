#pragma once
// A popup that asks: a footer with "OK" and "Отмена", a shade over the rest of its parent while it is open,
// and one answer per question.

#include <functional>

#include "Frames.Popup.h"

class QKeyEvent;
class QPushButton;

namespace Frames {

class TfrPopupModal : public TfrPopup {
public:
  enum TModalResult { mrOK = 1, mrCancel = 2 };
  using TOnAnswer = std::function<void(int AModalResult)>;

  explicit TfrPopupModal(QWidget* AParent);

  void SetOnAnswer(TOnAnswer AValue) { FOnAnswer = std::move(AValue); }
  // Shows the question centred over the parent, the rest of the parent shaded.
  void Open();
  // Shows the question with its pointer's tip at ATip and its card's right edge at ARight (in the parent's
  // coordinates), the rest of the parent shaded.
  void OpenAt(QPoint ATip, int ARight);
  // Answering runs the before-answer step, closes the popup, then runs OnAnswer and the after-answer step.
  void DoAnswer(int AModalResult);
  // Enter answers OK and Esc Cancel while the question is open; true when the key was taken.
  bool DialogKey(QKeyEvent& AEvent);

  QPushButton& OKButton() const { return *FOK; }
  QPushButton& CancelButton() const { return *FCancel; }

protected:
  // The question's own rows go here, above the footer.
  QVBoxLayout& Body() const { return *FBody; }
  virtual void BeforeAnswer() {}
  virtual void AfterAnswer() {}
  void changeEvent(QEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  QVBoxLayout* FBody;
  QPushButton* FOK;
  QPushButton* FCancel;
  QWidget* FShade;
  TOnAnswer FOnAnswer;

  void Place();
  void Shade();
};

}  // namespace Frames
