#pragma once
// The speed popup of the download details: the pair of speed sliders for one download's own limits.
// Opening loads the sliders from the download; OK sets the limits of the sliders the user moved, Cancel
// changes nothing.

#include "Core.DownloadManager.DownloadItem.h"
#include "Frames.Popup.Modal.h"

namespace Frames {

class TfrSpeedControl;

class TfrSpeedPopup : public TfrPopupModal {
public:
  explicit TfrSpeedPopup(QWidget* AParent);

  // Loads the sliders from ADownload's own limits; the answer goes to this download.
  void SetDownload(Core::IDownloadPtr AValue);
  const Core::IDownloadPtr& Download() const { return FDownload; }
  TfrSpeedControl& SpeedControl() const { return *FSpeedControl; }

private:
  Core::IDownloadPtr FDownload;
  TfrSpeedControl* FSpeedControl;

  void Apply();
};

}  // namespace Frames
