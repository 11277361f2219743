#pragma once
// The Home page: one text box for a torrent file's path or a magnet link, one button that opens a file or
// adds the text, a drop zone for torrent files, and a popup under the box for what went wrong.

#include <functional>

#include <QWidget>

#include "Core.Settings.h"
#include "Frames.Page.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace Frames {

class TPopup;

class TfrAddSeeding : public QWidget, public IPageFrame {
public:
  // Returns whether the text was added.
  using TOnAdd = std::function<bool(TfrAddSeeding& AFrame, const QString& AText)>;

  explicit TfrAddSeeding(QWidget* AParent = nullptr);

  void SetOnSelectFile(TOnAdd AValue) { FOnSelectFile = std::move(AValue); }
  void SetOnInsertMagnet(TOnAdd AValue) { FOnInsertMagnet = std::move(AValue); }
  // The setting EnableDHT decides whether magnet links are taken.
  void SetSettings(Core::ISettingsPtr AValue);
  void PopupError(const QString& AMessage);
  bool IsPopupVisible() const;
  QString PopupText() const;

  // "Открыть": the open-file dialog, then the chosen file.
  void Open();
  // "Добавить": the text box's text as a file or a magnet link.
  void Add();
  // The drop of a file.
  void DropFile(const QString& AFileName);
  // The text of "Добавить" without spaces and one pair of enclosing double quotes.
  static QString CleanText(const QString& AText);
  QLineEdit& Edit() const { return *FEdit; }
  QPushButton& Button() const { return *FButton; }
  // The row at the bottom of the page, for the window's labels.
  QHBoxLayout& Footer() const { return *FFooter; }
  QString Prompt() const;

  void RefreshInfo() override;
  bool DialogKey(QKeyEvent& AEvent) override;

protected:
  void changeEvent(QEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void dragEnterEvent(QDragEnterEvent* AEvent) override;
  void dragLeaveEvent(QDragLeaveEvent* AEvent) override;
  void dropEvent(QDropEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

private:
  TOnAdd FOnSelectFile;
  TOnAdd FOnInsertMagnet;
  Core::ISettingsPtr FSettings;
  QLabel* FTitle;
  QLineEdit* FEdit;
  QPushButton* FButton;
  QLabel* FHint;
  QHBoxLayout* FFooter;
  TPopup* FPopup;
  QLabel* FPopupText;
  QVariantAnimation* FDropFade;
  double FDropOpacity = 0;

  bool IsDHTEnabled() const;
  void Retranslate();
  void ButtonClick();
  void Fade(bool AIn);
  // Runs AOnAdd with AText and empties the box when it was added.
  void Submit(const TOnAdd& AOnAdd, const QString& AText);
  static QString TorrentOf(const QDropEvent& AEvent);
};

}  // namespace Frames
