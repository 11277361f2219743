#include "Frames.Comments.h"

#include <QVBoxLayout>

#include "Frames.Comments.Comment.h"

namespace Frames {

TfrComments::TfrComments(QWidget* AParent) : QScrollArea(AParent), FContainer(new QWidget), FRows(new QVBoxLayout(FContainer)) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FRows->setContentsMargins(0, TopMargin, 8, 8);
  FRows->setSpacing(0);
  FRows->addStretch(1);
  setWidget(FContainer);
}

void TfrComments::Clear() {
  for (TfrComment* item : FItems) delete item;
  FItems.clear();
}

void TfrComments::Refill(const Core::IDownloadPtr& ADownload) {
  FContainer->hide();
  Clear();
  if (ADownload)
    for (const Core::ICommentPtr& comment : ADownload->Comments()) {
      auto* item = new TfrComment(comment, FContainer);
      FRows->insertWidget(FRows->count() - 1, item);
      FItems.push_back(item);
    }
  FContainer->show();
}

}  // namespace Frames
