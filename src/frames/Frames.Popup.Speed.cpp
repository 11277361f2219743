#include "Frames.Popup.Speed.h"

#include <QVBoxLayout>

#include "Frames.SpeedControl.h"

namespace Frames {

namespace {

constexpr int ControlWidth = 300;

}  // namespace

TfrSpeedPopup::TfrSpeedPopup(QWidget* AParent) : TfrPopupModal(AParent), FSpeedControl(new TfrSpeedControl(this)) {
  SetShowCallout(true);
  FSpeedControl->setFixedWidth(ControlWidth);
  Body().addWidget(FSpeedControl);
  SetOnAnswer([this](int AResult) {
    if (AResult == mrOK) Apply();
  });
}

void TfrSpeedPopup::SetDownload(Core::IDownloadPtr AValue) {
  FDownload = std::move(AValue);
  if (!FDownload) return;
  FSpeedControl->SetDownloadLimit(FDownload->GetDownloadSpeedLimit());
  FSpeedControl->SetUploadLimit(FDownload->GetUploadSpeedLimit());
}

// A slider the user left alone keeps the download's limit as it is, also one the sliders cannot show.
void TfrSpeedPopup::Apply() {
  if (!FDownload) return;
  if (FSpeedControl->DownloadSlider().Moved()) FDownload->SetDownloadSpeedLimit(FSpeedControl->DownloadLimit());
  if (FSpeedControl->UploadSlider().Moved()) FDownload->SetUploadSpeedLimit(FSpeedControl->UploadLimit());
}

}  // namespace Frames
