#pragma once
// The search box over a download's files: a text box with the prompt "Поиск" while it is empty and a clear
// button while it is not. Every edit hands the trimmed text to OnChanging.

#include <functional>

#include <QWidget>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace Frames {

class TfrSearch : public QWidget {
public:
  using TOnChanging = std::function<void(TfrSearch& ASender, const QString& AText)>;

  explicit TfrSearch(QWidget* AParent = nullptr);

  void SetOnChanging(TOnChanging AValue) { FOnChanging = std::move(AValue); }
  // The text as typed.
  QString Text() const;
  // Empties the box without telling OnChanging.
  void Clear();
  // Esc empties the box while the box or its clear button has the focus; true when it took the key.
  bool DialogKey(QKeyEvent& AEvent);
  QLineEdit& Edit() const { return *FEdit; }
  QPushButton& ClearButton() const { return *FClear; }
  QSize sizeHint() const override;

protected:
  void changeEvent(QEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;

private:
  TOnChanging FOnChanging;
  QLineEdit* FEdit;
  QLabel* FGlyph;
  QPushButton* FClear;
  bool FSilent = false;

  void TextChanged();
  void Retranslate();
};

}  // namespace Frames
