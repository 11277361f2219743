#pragma once
// The comment list of the download details: one row per comment of the download, newest first. Rows are
// made a slice at a time on the event loop and placed without a layout, so that however many comments
// peers have sent, a refill never holds the window up.

#include <vector>

#include <QLabel>
#include <QScrollArea>
#include <QTimer>

#include "Core.DownloadManager.DownloadItem.h"

namespace Frames {

class TfrComment;

class TfrComments : public QScrollArea {
public:
  static constexpr int TopMargin = 10;
  static constexpr int RightMargin = 8;
  static constexpr int EmptyLineHeight = 48;
  // How long one step of making rows may hold the UI thread.
  static constexpr int StepMSec = 15;

  explicit TfrComments(QWidget* AParent = nullptr);

  // Empties the list, then adds a row per comment of ADownload in the order of its Comments (none
  // without a download).
  void Refill(const Core::IDownloadPtr& ADownload);
  // The rows made so far, top to bottom.
  const std::vector<TfrComment*>& Items() const { return FItems; }
  // Whether rows are still to be made.
  bool IsFilling() const { return FTimer.isActive(); }
  // The line that stands in for the rows of a download without comments; hidden otherwise.
  const QLabel& EmptyLine() const { return *FEmpty; }

protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;

private:
  QWidget* FContainer = nullptr;
  QLabel* FEmpty = nullptr;
  std::vector<TfrComment*> FItems;
  std::vector<Core::ICommentPtr> FPending;  // the comments still without a row, in list order
  QTimer FTimer;

  void AddRows();
  void Place(size_t AFrom);
};

}  // namespace Frames
