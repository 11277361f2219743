/*
 * Stacks choices in the base question's Elements layout and keeps each button with its callback.
 * Radio buttons share one QButtonGroup per group number, made on first use.
 */
#include "Frames.Confirm.Decision.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QRadioButton>
#include <QVBoxLayout>

namespace Frames {

TfrConfirmDecision::TfrConfirmDecision(QWidget* AParent) : TfrConfirm(AParent) {
  // The choices line up with "Больше не показывать" under them.
  Elements().setContentsMargins(0, 8, 0, 0);
}

void TfrConfirmDecision::Add(QAbstractButton* AButton, bool ATicked, TOnTicked AOnTicked) {
  // The radio button is already in its group here, so ticking it unticks the group's earlier
  // choice.
  AButton->setChecked(ATicked);
  Elements().addWidget(AButton);
  FElements.push_back({AButton, std::move(AOnTicked)});
}

QCheckBox& TfrConfirmDecision::AddCheckBox(const QString& ACaption, bool ATicked, TOnTicked AOnTicked) {
  auto* box = new QCheckBox(ACaption, this);
  Add(box, ATicked, std::move(AOnTicked));
  return *box;
}

QAbstractButton& TfrConfirmDecision::AddRadioButton(const QString& ACaption, int AGroup, bool ATicked,
                                                    TOnTicked AOnTicked) {
  auto* button = new QRadioButton(ACaption, this);
  QButtonGroup*& group = FGroups[AGroup];
  if (!group) group = new QButtonGroup(this);
  group->addButton(button);
  Add(button, ATicked, std::move(AOnTicked));
  return *button;
}

void TfrConfirmDecision::Clear() {
  for (const TElement& element : FElements) {
    Elements().removeWidget(element.Button);
    element.Button->hide();
    // deleteLater keeps the button valid until control returns to the event loop, so Clear can run
    // from one of these buttons' own callbacks.
    element.Button->deleteLater();
  }
  FElements.clear();
  for (auto& [group, buttons] : FGroups) buttons->deleteLater();
  FGroups.clear();
}

void TfrConfirmDecision::BeforeAnswer() {
  // A callback may change the choices (it may ask again): run those of the choices ticked now.
  std::vector<TOnTicked> ticked;
  for (const TElement& element : FElements)
    if (element.Button->isChecked() && element.OnTicked) ticked.push_back(element.OnTicked);
  for (const TOnTicked& onTicked : ticked) onTicked();
}

}  // namespace Frames
