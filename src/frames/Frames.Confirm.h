#pragma once
// A yes-or-no question: the question line, an italic description below it and "Больше не показывать".

#include "Frames.Popup.Modal.h"

class QCheckBox;
class QLabel;

namespace Frames {

class TfrConfirm : public TfrPopupModal {
public:
  explicit TfrConfirm(QWidget* AParent);

  QString ConfirmText() const;
  void SetConfirmText(const QString& AValue);
  // Empty, and then hidden, unless set.
  QString CommentText() const;
  void SetCommentText(const QString& AValue);
  // "Больше не показывать".
  bool Remember() const;
  void SetRemember(bool AValue);
  QCheckBox& RememberBox() const { return *FConfirmDontAsk; }

protected:
  // The place of the rows that subclasses add between the description and "Больше не показывать".
  QVBoxLayout& Elements() const { return *FElements; }
  void changeEvent(QEvent* AEvent) override;

private:
  QLabel* FConfirmText;
  QLabel* FComments;
  QVBoxLayout* FElements;
  QCheckBox* FConfirmDontAsk;
};

}  // namespace Frames
