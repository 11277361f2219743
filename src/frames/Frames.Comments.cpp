#include "Frames.Comments.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QEvent>

#include "Frames.Comments.Comment.h"
#include "Frames.Style.h"

namespace Frames {

namespace {

QString EmptyText() { return TrOwn("Комментариев пока нет", "No comments yet"); }

}  // namespace

TfrComments::TfrComments(QWidget* AParent) : QScrollArea(AParent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Interval 0: one step per pass of the event loop.
  FTimer.setInterval(0);
  connect(&FTimer, &QTimer::timeout, this, [this] { AddRows(); });
  Refill(nullptr);
}

// The rows go with their container at once.
void TfrComments::Refill(const Core::IDownloadPtr& ADownload) {
  FItems.clear();
  FContainer = new QWidget;
  FContainer->installEventFilter(this);
  FEmpty = new QLabel(EmptyText(), FContainer);
  SetStyleClass(FEmpty, "secondary");
  FEmpty->setAlignment(Qt::AlignCenter);
  setWidget(FContainer);
  FPending = ADownload ? ADownload->Comments() : std::vector<Core::ICommentPtr>();
  FEmpty->setVisible(ADownload && FPending.empty());
  std::reverse(FPending.begin(), FPending.end());  // taken from the back
  Place(0);
  if (!FPending.empty()) FTimer.start();
}

void TfrComments::AddRows() {
  QElapsedTimer clock;
  clock.start();
  const size_t first = FItems.size();
  while (!FPending.empty() && clock.elapsed() < StepMSec) {
    auto* item = new TfrComment(FPending.back(), FContainer);
    FPending.pop_back();
    FItems.push_back(item);
    item->show();
  }
  Place(first);
  if (FPending.empty()) FTimer.stop();
}

void TfrComments::Place(size_t AFrom) {
  const int width = std::max(FContainer->width() - RightMargin, 0);
  for (size_t i = AFrom; i < FItems.size(); ++i)
    FItems[i]->setGeometry(0, TopMargin + static_cast<int>(i) * TfrComment::RowHeight, width, TfrComment::RowHeight);
  FContainer->setMinimumHeight(TopMargin + static_cast<int>(FItems.size()) * TfrComment::RowHeight);
  FEmpty->setGeometry(0, TopMargin, width, EmptyLineHeight);
}

void TfrComments::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) FEmpty->setText(EmptyText());
  QScrollArea::changeEvent(AEvent);
}

bool TfrComments::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == FContainer && AEvent->type() == QEvent::Resize) Place(0);
  return QScrollArea::eventFilter(AWatched, AEvent);
}

}  // namespace Frames
