#pragma once
// Popups over the pages: a rounded surface card with a soft shadow and, optionally, a callout that points at
// the control it belongs to.

#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace Frames {

class TPopup : public QWidget {
public:
  enum TCallout { cNone, cTop, cBottom };
  static constexpr int CalloutHeight = 8;
  static constexpr int Shadow = 12;

  TPopup(TCallout ACallout, QWidget* AParent);
  // The layout of the card's content.
  QVBoxLayout& Content() const { return *FContent; }
  // Shows the popup with the callout's tip at APoint (in the parent's coordinates), its right edge at
  // ARight when given; without a callout, centred in the parent.
  void PopupAt(QPoint ATip, int ARight = -1);
  void PopupCentred();
  TCallout Callout() const { return FCallout; }
  void SetCallout(TCallout AValue);
  // The callout's distance from the card's right edge.
  void SetCalloutOffset(int AValue) { FCalloutOffset = AValue; }

protected:
  void paintEvent(QPaintEvent* AEvent) override;
  // Sizes the card to its content as it is now.
  void FitContent();
  // The card's footer: the buttons at the right, the primary one last, as every question and notice has it.
  void AddFooter(QPushButton* APrimary, QPushButton* ASecondary = nullptr);

private:
  TCallout FCallout = cNone;
  int FCalloutOffset = 32;
  QVBoxLayout* FContent;
};

}  // namespace Frames

class QLabel;
class QProgressBar;
class QPushButton;

namespace Frames {

// The About box: the program's pictures, its version, a description and the support address.
class TfrAbout : public TPopup {
public:
  static constexpr const char* SupportEMail = "support@vimu.tv";

  explicit TfrAbout(QWidget* AParent);
  // Opens centred over the parent with the version line "Версия %s".
  void Open(const QString& AVersion);

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  QString FVersion;
  QLabel* FVersionLabel;
  QLabel* FDescription;
  QLabel* FContact;
  QLabel* FEMail;
  QPushButton* FOK;

  void Retranslate();
};

// The update popup: an orange mark, the message, the installer's progress and one button whose action the
// window sets.
class TfrUpdate : public TPopup {
public:
  explicit TfrUpdate(QWidget* AParent);
  void SetMessage(const QString& AValue);
  QString Message() const;
  void SetButtonText(const QString& AValue);
  QPushButton& Button() const { return *FButton; }
  void ShowButton(bool AValue);
  bool IsButtonShown() const;
  // A negative total hides the bar.
  void SetProgress(int64_t ADone, int64_t ATotal);
  bool IsProgressShown() const;

private:
  QLabel* FMessage;
  QProgressBar* FProgress;
  QPushButton* FButton;
};

}  // namespace Frames
