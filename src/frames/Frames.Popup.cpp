/*
 * Page popups start without a pointer; SetShowCallout adds one.
 */
#include "Frames.Popup.h"

namespace Frames {

TfrPopup::TfrPopup(QWidget* AParent) : TPopup(cNone, AParent) {}

}  // namespace Frames
