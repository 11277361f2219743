#pragma once
// The comment list of the download details: one row per comment of the download, newest first, each as high
// as its text wrapped at the list's width. Only the rows in view have a widget of their own (widgets show
// another comment as the list scrolls), so that however many comments a download holds, the list costs the
// window a screenful of rows; the rows' heights are measured from their texts, and measured again when the
// width changes.

#include <vector>

#include <QLabel>
#include <QScrollArea>

#include "Core.DownloadManager.DownloadItem.h"

namespace Frames {

class TfrComment;

class TfrComments : public QScrollArea {
public:
  static constexpr int TopMargin = 10;
  static constexpr int RightMargin = 8;
  static constexpr int EmptyLineHeight = 48;

  explicit TfrComments(QWidget* AParent = nullptr);

  // Lists the comments of ADownload in the order of its Comments (none without a download).
  void Refill(const Core::IDownloadPtr& ADownload);
  // Every comment listed, top to bottom.
  const std::vector<Core::ICommentPtr>& Listed() const { return FListed; }
  // The rows in view, top to bottom.
  std::vector<TfrComment*> Items() const;
  // Where row ARow begins and ends in the list's content (above the scrolled part too).
  int RowTop(size_t ARow) const { return FOffsets[ARow]; }
  int RowBottom(size_t ARow) const { return FOffsets[ARow + 1]; }
  // The line that stands in for the rows of a download without comments; hidden otherwise.
  const QLabel& EmptyLine() const { return *FEmpty; }

protected:
  void resizeEvent(QResizeEvent* AEvent) override;
  void scrollContentsBy(int ADX, int ADY) override;
  void changeEvent(QEvent* AEvent) override;

private:
  QWidget* FContainer;
  QLabel* FEmpty;
  std::vector<Core::ICommentPtr> FListed;
  // Widgets for the rows in view: row i is shown by FPool[i % FPool.size()]; there are at least as many as
  // rows in view.
  std::vector<TfrComment*> FPool;
  // Where each row begins in the content, and after them where the last one ends: FListed.size() + 1 values.
  std::vector<int> FOffsets;
  // The row width that FOffsets were measured at.
  int FMeasuredWidth = -1;

  // Measures the rows at ARowWidth.
  void Measure(int ARowWidth);
  // Sizes the container to the rows and shows the rows in view.
  void Place();
  // The first row in view and the one after the last.
  std::pair<size_t, size_t> RowsInView() const;
};

}  // namespace Frames
