#pragma once
// A row of stars showing a rating from 0 to the number of stars, in halves; when not read-only a click on a
// star sets the rating to that star's number. A read-only row is a figure: no hover, and a click on a star
// only reports it (OnStarClick).

#include <functional>

#include <QWidget>

namespace Frames {

class TfrRate : public QWidget {
public:
  enum TStar { sEmpty, sHalf, sFull };
  using TOnChange = std::function<void(TfrRate& ASender)>;
  using TOnStarClick = std::function<void(TfrRate& ASender, int AStar)>;

  explicit TfrRate(QWidget* AParent = nullptr);

  int StarsCount() const { return FStarsCount; }
  // Adds or removes stars at the right end; the value goes back to 0.
  void SetStarsCount(int AValue);
  float StarsValue() const { return FStarsValue; }
  void SetStarsValue(float AValue);
  bool IsReadOnly() const { return FIsReadOnly; }
  void SetReadOnly(bool AValue);
  int StarsHeight() const { return FStarsHeight; }
  void SetStarsHeight(int AValue);
  // Called after a click changed the value.
  void SetOnChange(TOnChange AValue) { FOnChange = std::move(AValue); }
  // Called on a click on star AStar (from 1) of a read-only row.
  void SetOnStarClick(TOnStarClick AValue) { FOnStarClick = std::move(AValue); }

  // How star AIndex (counted from 1) is drawn at AValue: full from AIndex on, half strictly between
  // AIndex - 1 and AIndex, else empty.
  static TStar StarAt(int AIndex, float AValue);
  TStar Star(int AIndex) const { return StarAt(AIndex, FStarsValue); }
  // The star (from 1) under a point, 0 for none.
  int StarUnder(QPoint APoint) const;

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void leaveEvent(QEvent* AEvent) override;

private:
  int FStarsCount = 0;
  float FStarsValue = 0;
  bool FIsReadOnly = true;
  int FStarsHeight = 16;
  int FHover = 0;  // the star under the mouse while the row takes clicks
  TOnChange FOnChange;
  TOnStarClick FOnStarClick;

  int StarPitch() const { return FStarsHeight + FStarsHeight / 8; }
  void UpdateGeometry();
};

}  // namespace Frames
