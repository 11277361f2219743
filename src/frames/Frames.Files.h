#pragma once
// The file list of the download details: the download's files in file order, or those whose names match
// the filter, listed in batches of 50 with a batch entry after each. Files are listed on the event loop a
// slice at a time, and only the rows in view have an entry of their own (entries show another file as the
// list scrolls), so that a torrent of many thousand files never holds the window up. From the keyboard the
// arrow and page keys choose a file and Enter plays it.

#include <functional>
#include <memory>
#include <vector>

#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>

#include "Core.DownloadManager.DownloadItem.h"

namespace Frames {

class TfrFileItem;
class TfrShowMore;

// An enumeration of files: each call gives the next one, or none at the end.
class IFileIterator {
public:
  virtual ~IFileIterator() = default;
  virtual Core::IFilePtr Next() = 0;
};

using IFileIteratorPtr = std::shared_ptr<IFileIterator>;

class TfrFiles : public QScrollArea {
public:
  using TOnPlayFileClick = std::function<void(const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile)>;

  static constexpr int BatchSize = 50;
  // How long one step of filling may hold the UI thread before the event loop runs again.
  static constexpr int StepMSec = 15;
  static constexpr int RowSpacing = 4;
  static constexpr int RightMargin = 8;
  static constexpr int BottomMargin = 8;
  static constexpr int EmptyLineHeight = 48;

  // The files of another enumeration whose names match a mask.
  class TSearchIterator : public IFileIterator {
  public:
    // AMask: "*" any run of characters, "?" any one, "[...]" one character of the set (ranges as "a-z");
    // the mask and the names are compared lower-cased by the user's locale.
    TSearchIterator(IFileIteratorPtr AIterator, const QString& AMask);
    Core::IFilePtr Next() override;
    // Whether AName matches AMask exactly as given (no case folding).
    static bool Matches(QStringView AName, QStringView AMask);

  private:
    IFileIteratorPtr FIterator;
    QString FMask;
  };

  explicit TfrFiles(QWidget* AParent = nullptr);

  const Core::IDownloadPtr& Download() const { return FDownload; }
  // Stops filling, empties the list and remembers the download; RefreshInfo fills it.
  void SetDownload(Core::IDownloadPtr AValue);
  const QString& Filter() const { return FFilter; }
  // Stops filling, empties the list, remembers the filter and starts filling again.
  void SetFilter(const QString& AValue);
  const TOnPlayFileClick& OnPlayFileClick() const { return FOnPlayFileClick; }
  void SetOnPlayFileClick(TOnPlayFileClick AValue) { FOnPlayFileClick = std::move(AValue); }
  // "http://HOST:PORT" of the stream server; empty: the files have no links.
  void SetStreamBase(std::string AValue) { FStreamBase = std::move(AValue); }
  // The link of a file of the download on the stream server; empty without one.
  std::string StreamLink(const Core::IFilePtr& AFile) const;
  // Starts filling when the list is empty.
  void RefreshInfo();

  // The files listed so far, top to bottom.
  const std::vector<Core::IFilePtr>& Listed() const { return FListed; }
  // The entries of the rows in view, top to bottom.
  std::vector<TfrFileItem*> VisibleItems() const;
  // Scrolls a listed file into view and gives its entry; none when it is not listed.
  TfrFileItem* ItemOf(const Core::IFilePtr& AFile);
  // The batch entry at the end of the list, or none.
  TfrShowMore* ShowMore() const;
  // Whether entries are still being added (until the next batch entry or the end of the files).
  bool IsFilling() const { return FTimer.isActive(); }
  // The line that says the search found nothing; hidden otherwise.
  const QLabel& NothingFoundLine() const { return *FNothingFound; }
  // The file the keyboard has chosen, or none.
  Core::IFilePtr SelectedFile() const;
  // The list's keys; false for a key it does not take.
  bool ListKey(const QKeyEvent& AEvent);
  // The name of a file as the list shows and searches it: the last component of its full path.
  static QString FileName(const Core::IFile& AFile);
  // A row and the space below it.
  static int RowPitch();

protected:
  void resizeEvent(QResizeEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  void scrollContentsBy(int ADX, int ADY) override;

private:
  Core::IDownloadPtr FDownload;
  IFileIteratorPtr FListIteratorHolder;
  TOnPlayFileClick FOnPlayFileClick;
  std::string FStreamBase;
  QString FFilter;
  QTimer FTimer;
  QWidget* FContainer;
  std::vector<Core::IFilePtr> FListed;
  // Entries for the rows in view: row i is shown by FPool[i % FPool.size()].
  std::vector<TfrFileItem*> FPool;
  TfrShowMore* FShowMore;
  QLabel* FNothingFound;
  // The download's number of files when the running enumeration began: an empty list is filled again
  // only when it changed (a magnet download's metadata arrived), not on every refresh.
  int32_t FListedCount = -1;
  // The row the keyboard has chosen, or -1.
  ptrdiff_t FSelectedRow = -1;

  void Clear();
  void AddEntries();
  void AddShowMore();
  void ShowMoreClick();
  // Sizes the container to the rows and shows the rows in view.
  void Place();
  TfrFileItem& PoolItem(size_t ARow);
  void SelectRow(ptrdiff_t ARow);
};

}  // namespace Frames
