#pragma once
// What the main window asks of the frame that fills one of its pages.

#include <QLabel>
#include <QWidget>

#include "Core.DownloadManager.DownloadItem.h"

class QKeyEvent;

namespace Frames {

class IPageFrame {
public:
  virtual ~IPageFrame() = default;
  // Before the page is shown, and on every periodic refresh while it is the current page (UI thread).
  virtual void RefreshInfo() {}
  // A key that no shortcut took while the page is current; true consumes it.
  virtual bool DialogKey(QKeyEvent&) { return false; }
};

// The Downloads page also opens the details of one download.
class IDownloadsPage : public IPageFrame {
public:
  virtual void ShowDownload(const Core::IDownloadPtr& ADownload) = 0;
};

// A page whose frame is not there yet: one line of secondary text in the middle.
class TfrPlaceholder : public QWidget {
public:
  TfrPlaceholder(const char* ARussianText, QWidget* AParent = nullptr);

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  const char* FText;
  QLabel* FLabel;
};

}  // namespace Frames
