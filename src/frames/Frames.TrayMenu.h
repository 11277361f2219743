#pragma once
// The tray menu's content: the count of active downloads, the two speed sliders, and the show/hide and quit
// buttons.

#include <cstdint>
#include <functional>

#include <QWidget>

class QLabel;
class QPushButton;

namespace Frames {

class TfrSpeedControl;

class TfrTray : public QWidget {
public:
  using TOnAction = std::function<void(TfrTray& AFrame)>;

  explicit TfrTray(QWidget* AParent = nullptr);

  // Asks the window for the counts (OnUpdate) and refreshes the status line and the show/hide text.
  void UpdateActions();
  void SetOnUpdate(TOnAction AValue) { FOnUpdate = std::move(AValue); }
  void SetOnToggleVisible(TOnAction AValue) { FOnToggleVisible = std::move(AValue); }
  void SetOnQuit(TOnAction AValue) { FOnQuit = std::move(AValue); }
  // Called after any of the buttons ran.
  void SetOnActionDone(TOnAction AValue) { FOnActionDone = std::move(AValue); }

  void SetCounts(int32_t AActiveDownloadsCount, int32_t ADownloadsCount);
  void SetWindowVisible(bool AValue) { FWindowVisible = AValue; }
  TfrSpeedControl& SpeedControl() const { return *FSpeedControl; }
  QString StatusText() const;
  QPushButton& ToggleVisible() const { return *FToggleVisible; }
  QPushButton& Quit() const { return *FQuit; }

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  TOnAction FOnUpdate;
  TOnAction FOnToggleVisible;
  TOnAction FOnQuit;
  TOnAction FOnActionDone;
  int32_t FActiveDownloadsCount = 0;
  int32_t FDownloadsCount = 0;
  bool FWindowVisible = true;
  QLabel* FStatus;
  TfrSpeedControl* FSpeedControl;
  QPushButton* FToggleVisible;
  QPushButton* FQuit;

  void Retranslate();
  void Run(const TOnAction& AAction);
};

}  // namespace Frames
