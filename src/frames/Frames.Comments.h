#pragma once
// The comment list of the download details: one row per comment of the download, newest first.

#include <vector>

#include <QScrollArea>

#include "Core.DownloadManager.DownloadItem.h"

class QVBoxLayout;

namespace Frames {

class TfrComment;

class TfrComments : public QScrollArea {
public:
  static constexpr int TopMargin = 10;

  explicit TfrComments(QWidget* AParent = nullptr);

  // Empties the list, then adds a row per comment of ADownload in the order of its Comments (none
  // without a download).
  void Refill(const Core::IDownloadPtr& ADownload);
  void Clear();
  const std::vector<TfrComment*>& Items() const { return FItems; }

private:
  QWidget* FContainer;
  QVBoxLayout* FRows;
  std::vector<TfrComment*> FItems;
};

}  // namespace Frames
