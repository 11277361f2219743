#pragma once
// The batch entry at the end of a file list that is not complete yet: one button, "Показать больше файлов"
// or "Показать все файлы", whose click asks the list for the next batch.

#include <functional>

#include <QWidget>

class QPushButton;

namespace Frames {

class TfrShowMore : public QWidget {
public:
  using TOnShowMoreClick = std::function<void(TfrShowMore& ASender)>;

  explicit TfrShowMore(QWidget* AParent = nullptr);

  void SetOnShowMoreClick(TOnShowMoreClick AValue) { FOnShowMoreClick = std::move(AValue); }
  // The Russian text; it shows in the chosen language.
  void SetText(const char* ARussian);
  // The text as shown.
  QString Text() const;
  void Click();

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  TOnShowMoreClick FOnShowMoreClick;
  const char* FText = "";
  QPushButton* FButton;
};

}  // namespace Frames
