#pragma once
// The pair of speed sliders (download and upload) of the tray menu and of a download's speed popup. A
// slider position p from 0 to 8 gives no limit at the far left (p ≤ 0.01), else 2^(p + 14) bytes per second:
// 16,384 to 4,194,304, doubling per unit.

#include <cstdint>
#include <functional>

#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace Frames {

// A flat slider with a real position from 0 to 8: a 4-pixel track, the accent fill up to the position and a
// 14-pixel round thumb. A press captures the mouse; moving with the button held sets the position.
class TSpeedSlider : public QWidget {
public:
  static constexpr double MaxPosition = 8;
  static constexpr int ThumbWidth = 14;

  explicit TSpeedSlider(QWidget* AParent = nullptr);
  double Position() const { return FPosition; }
  void SetPosition(double AValue);
  // Called on every change, by the mouse or by SetPosition.
  void SetOnChange(std::function<void()> AValue) { FOnChange = std::move(AValue); }
  // Whether the mouse has moved the slider since the last SetPosition.
  bool Moved() const { return FMoved; }
  // The position the pointer at AX gives.
  double PositionAt(int AX) const;

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
  double FPosition = 0;
  bool FMoved = false;
  std::function<void()> FOnChange;

  void Change(double AValue);
};

class TfrSpeedControl : public QWidget {
public:
  explicit TfrSpeedControl(QWidget* AParent = nullptr);

  // Small labels and no gap between the pairs, for the tray menu.
  void SetCompact(bool AValue);
  // In bytes per second, 0 for none.
  int32_t DownloadLimit() const { return LimitOf(FDownloadSpeed->Position()); }
  void SetDownloadLimit(int32_t AValue) { FDownloadSpeed->SetPosition(PositionOf(AValue)); }
  int32_t UploadLimit() const { return LimitOf(FUploadSpeed->Position()); }
  void SetUploadLimit(int32_t AValue) { FUploadSpeed->SetPosition(PositionOf(AValue)); }
  TSpeedSlider& DownloadSlider() const { return *FDownloadSpeed; }
  TSpeedSlider& UploadSlider() const { return *FUploadSpeed; }
  QString DownloadText() const;
  QString UploadText() const;

  static int32_t LimitOf(double APosition);
  static double PositionOf(int32_t ALimit);
  // "Ограничение скорости загрузки: %s" with the limit's text ("отсутствует" for none).
  static QString LimitText(const char* ARussianFormat, int32_t ALimit);

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  QVBoxLayout* FLayout;
  QLabel* FDownloadLabel;
  TSpeedSlider* FDownloadSpeed;
  QLabel* FUploadLabel;
  TSpeedSlider* FUploadSpeed;

  void Retranslate();
};

}  // namespace Frames
