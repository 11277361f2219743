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
  verticalScrollBar()->setValue(0);
  Place();
}

std::pair<size_t, size_t> TfrComments::RowsInView() const {
  // The rows in view, and one more for a row cut at each edge.
  const int top = std::max(verticalScrollBar()->value() - TopMargin, 0);
  const size_t first = std::min(FListed.size(), static_cast<size_t>(top / TfrComment::RowHeight));
  const size_t last = std::min(FListed.size(), static_cast<size_t>((top + viewport()->height()) / TfrComment::RowHeight + 1));
  return {first, last};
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
  FContainer->resize(width, TopMargin + static_cast<int>(FListed.size()) * TfrComment::RowHeight);
  FEmpty->setGeometry(0, TopMargin, width, EmptyLineHeight);
  const auto needed = static_cast<size_t>(viewport()->height() / TfrComment::RowHeight + 2);
  while (!FListed.empty() && FPool.size() < needed) FPool.push_back(new TfrComment(FListed.front(), FContainer));
  const auto [first, last] = RowsInView();
  std::vector<bool> used(FPool.size(), false);
  for (size_t row = first; row < last; ++row) {
    TfrComment& item = *FPool[row % FPool.size()];
    used[row % FPool.size()] = true;
    if (item.Comment() != FListed[row]) item.SetComment(FListed[row]);
    item.setGeometry(0, TopMargin + static_cast<int>(row) * TfrComment::RowHeight, rowWidth, TfrComment::RowHeight);
    item.show();
  }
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
