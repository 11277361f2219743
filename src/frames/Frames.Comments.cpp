/*
 * Keeps a virtual list. Refill takes the comments and resets the scroll; Measure turns row heights
 * into cumulative offsets. Place, run on every resize and scroll, sizes the container to the last
 * offset and binds pool widgets to the rows in view.
 */
#include "Frames.Comments.h"

#include <algorithm>

#include <QEvent>
#include <QScrollBar>

#include "Frames.Comments.Comment.h"
#include "Frames.Style.h"

namespace Frames {

namespace {

QString EmptyText() { return TrOwn("Комментариев пока нет", "No comments yet"); }

}  // namespace

TfrComments::TfrComments(QWidget* AParent)
    : QScrollArea(AParent), FContainer(new QWidget), FEmpty(new QLabel(EmptyText(), FContainer)) {
  setWidgetResizable(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  SetStyleClass(FEmpty, "secondary");
  FEmpty->setAlignment(Qt::AlignCenter);
  setWidget(FContainer);
  Refill(nullptr);
}

void TfrComments::Refill(const Core::IDownloadPtr& ADownload) {
  FListed = ADownload ? ADownload->Comments() : std::vector<Core::ICommentPtr>();
  FEmpty->setVisible(ADownload && FListed.empty());
  // Forces a remeasure, since new comments have other heights even at the same width.
  FMeasuredWidth = -1;
  verticalScrollBar()->setValue(0);
  Place();
}

void TfrComments::Measure(int ARowWidth) {
  FMeasuredWidth = ARowWidth;
  // Row 0 begins below TopMargin: rows 40 and 60 high give offsets 10, 50, 110.
  FOffsets.assign(1, TopMargin);
  if (!FListed.empty() && FPool.empty()) FPool.push_back(new TfrComment(FListed.front(), FContainer));
  for (const Core::ICommentPtr& comment : FListed) FOffsets.push_back(FOffsets.back() + FPool.front()->HeightFor(*comment, ARowWidth));
}

// The rows that reach into the viewport, a row cut at an edge included.
std::pair<size_t, size_t> TfrComments::RowsInView() const {
  const int top = verticalScrollBar()->value();
  const int bottom = top + viewport()->height();
  const auto rowEnds = std::next(FOffsets.begin());
  // With those offsets, top 0 and height 60, the row ends are 50 and 110. upper_bound gives row 0,
  // and lower_bound plus one gives 2, so rows 0 and 1 are in view.
  const auto first = std::upper_bound(rowEnds, FOffsets.end(), top);
  const auto last = std::lower_bound(rowEnds, FOffsets.end(), bottom);
  return {static_cast<size_t>(first - rowEnds), std::min(FListed.size(), static_cast<size_t>(last - rowEnds) + 1)};
}

std::vector<TfrComment*> TfrComments::Items() const {
  std::vector<TfrComment*> items;
  const auto [first, last] = RowsInView();
  for (size_t row = first; row < last; ++row) items.push_back(FPool[row % FPool.size()]);
  return items;
}

void TfrComments::Place() {
  const int width = viewport()->width();
  const int rowWidth = std::max(width - RightMargin, 0);
  if (rowWidth != FMeasuredWidth) Measure(rowWidth);
  FContainer->resize(width, FOffsets.back());
  FEmpty->setGeometry(0, TopMargin, width, EmptyLineHeight);
  const auto [first, last] = RowsInView();
  while (FPool.size() < last - first) FPool.push_back(new TfrComment(FListed.front(), FContainer));
  std::vector<bool> used(FPool.size(), false);
  for (size_t row = first; row < last; ++row) {
    TfrComment& item = *FPool[row % FPool.size()];
    used[row % FPool.size()] = true;
    if (item.Comment() != FListed[row]) item.SetComment(FListed[row]);
    item.setGeometry(0, FOffsets[row], rowWidth, FOffsets[row + 1] - FOffsets[row]);
    item.show();
  }
  // Unbound widgets are hidden, not deleted, for later reuse.
  for (size_t i = 0; i < FPool.size(); ++i)
    if (!used[i]) FPool[i]->hide();
}

void TfrComments::resizeEvent(QResizeEvent* AEvent) {
  QScrollArea::resizeEvent(AEvent);
  Place();
}

void TfrComments::scrollContentsBy(int ADX, int ADY) {
  QScrollArea::scrollContentsBy(ADX, ADY);
  Place();
}

void TfrComments::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) FEmpty->setText(EmptyText());
  QScrollArea::changeEvent(AEvent);
}

}  // namespace Frames
