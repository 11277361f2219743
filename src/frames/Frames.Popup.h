#pragma once
// The base of the questions that pages ask: a popup card with or without a pointer at the control it
// belongs to.

#include "Frames.Popups.h"

namespace Frames {

class TfrPopup : public TPopup {
public:
  explicit TfrPopup(QWidget* AParent);

  bool ShowCallout() const { return Callout() != cNone; }
  // With the pointer the card opens below the point it points at (PopupAt).
  void SetShowCallout(bool AValue) { SetCallout(AValue ? cTop : cNone); }
};

}  // namespace Frames
