#pragma once
// A question with choices: check boxes and radio buttons stacked under it. When the user answers, with
// either button, the callback of every choice ticked at that moment runs before the answer's own handler.

#include <functional>
#include <map>
#include <vector>

#include "Frames.Confirm.h"

class QAbstractButton;
class QButtonGroup;

namespace Frames {

class TfrConfirmDecision : public TfrConfirm {
public:
  using TOnTicked = std::function<void()>;

  explicit TfrConfirmDecision(QWidget* AParent);

  QCheckBox& AddCheckBox(const QString& ACaption, bool ATicked, TOnTicked AOnTicked);
  // Radio buttons of one group exclude each other.
  QAbstractButton& AddRadioButton(const QString& ACaption, int AGroup, bool ATicked, TOnTicked AOnTicked);
  // Removes the choices.
  void Clear();
  int ElementsCount() const { return static_cast<int>(FElements.size()); }
  QAbstractButton& Element(int AIndex) const { return *FElements.at(AIndex).Button; }

protected:
  void BeforeAnswer() override;

private:
  struct TElement {
    QAbstractButton* Button;
    TOnTicked OnTicked;
  };
  std::vector<TElement> FElements;
  std::map<int, QButtonGroup*> FGroups;

  void Add(QAbstractButton* AButton, bool ATicked, TOnTicked AOnTicked);
};

}  // namespace Frames
