#pragma once
// The editor under the comment list: a text box with the prompt "Оставьте свой комментарий", a row of 5
// stars to set, and a submit button that shows only while there is text. Enter or the button submit a
// text that is not blank.

#include <functional>

#include <QWidget>

class QKeyEvent;
class QLineEdit;
class QPushButton;

namespace Frames {

class TfrRate;

class TfrCommentEditor : public QWidget {
public:
  using TOnSubmit = std::function<void(TfrCommentEditor& ASender, const QString& AText, int AStars)>;

  explicit TfrCommentEditor(QWidget* AParent = nullptr);

  void SetOnSubmit(TOnSubmit AValue) { FOnSubmit = std::move(AValue); }
  // Hands the trimmed text and the whole stars to OnSubmit, unless the text is blank.
  void Submit();
  // Empties the text box and sets the stars to 0.
  void Clear();
  // Esc empties the text box while it has text; true when it took the key.
  bool DialogKey(QKeyEvent& AEvent);
  QLineEdit& Edit() const { return *FEdit; }
  TfrRate& Rate() const { return *FRate; }
  QPushButton& SubmitButton() const { return *FSubmit; }

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  TOnSubmit FOnSubmit;
  QLineEdit* FEdit;
  TfrRate* FRate;
  QPushButton* FSubmit;

  void Retranslate();
};

}  // namespace Frames
