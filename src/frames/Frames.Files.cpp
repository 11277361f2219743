/*
 * Fills and shows the file list. RefreshInfo builds an enumeration of the download's files,
 * wrapped in a mask filter when a filter is set, and starts a zero-interval timer. On each pass
 * AddEntries takes files for up to StepMSec ms and stops at every BatchSize-th file to show the
 * batch button. Place sizes the container to all listed rows but lays out pooled entries only for
 * the rows in view; it runs after each fill step, scroll, resize and selection. SetDownload and
 * SetFilter reset all of this through Clear.
 */
#include "Frames.Files.h"

#include <algorithm>
#include <filesystem>

#include <QElapsedTimer>
#include <QEvent>
#include <QLocale>
#include <QScrollBar>

#include "Bittorrent.StreamServer.h"
#include "Frames.Files.FileItem.h"
#include "Frames.Files.ShowMore.h"
#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

namespace {

// The download's files in file order.
class TFileListIterator : public IFileIterator {
public:
  explicit TFileListIterator(std::vector<Core::IFilePtr> AFiles) : FFiles(std::move(AFiles)) {}
  Core::IFilePtr Next() override { return FNext < FFiles.size() ? FFiles[FNext++] : nullptr; }

private:
  std::vector<Core::IFilePtr> FFiles;
  size_t FNext = 0;
};

// The end of the bracketed set that starts at AStart, or -1 when it is not closed.
qsizetype SetEnd(QStringView AMask, qsizetype AStart) {
  // The search starts at AStart + 2, so a "]" right after "[" belongs to the set. With AStart 0,
  // "[]a]" gives the set "]a", and "[ab]" finds index 3.
  const qsizetype end = AMask.indexOf(u']', AStart + 2);
  return end < 0 ? -1 : end;
}

bool InSet(QChar AChar, QStringView ASet) {
  for (qsizetype i = 0; i < ASet.size(); ++i) {
    // A "-" with a character on each side makes a range, compared by code unit. A "-" at the start
    // or end is taken as itself: "a-c" holds 'b', and "-a" holds '-'.
    if (i + 2 < ASet.size() && ASet[i + 1] == u'-') {
      if (ASet[i] <= AChar && AChar <= ASet[i + 2]) return true;
      i += 2;
    } else if (ASet[i] == AChar) {
      return true;
    }
  }
  return false;
}


QString NothingFoundText() { return TrOwn("Ничего не найдено", "Nothing found"); }

}  // namespace

TfrFiles::TSearchIterator::TSearchIterator(IFileIteratorPtr AIterator, const QString& AMask)
    : FIterator(std::move(AIterator)), FMask(QLocale().toLower(AMask)) {}

Core::IFilePtr TfrFiles::TSearchIterator::Next() {
  const QLocale locale;
  while (Core::IFilePtr file = FIterator->Next())
    if (Matches(locale.toLower(FileName(*file)), FMask)) return file;
  return nullptr;
}

// Walks name and mask once; on a mismatch after a "*" the star takes one more character and the walk
// resumes behind it.
bool TfrFiles::TSearchIterator::Matches(QStringView AName, QStringView AMask) {
  qsizetype name = 0, mask = 0, starMask = -1, starName = 0;
  while (name < AName.size()) {
    if (mask < AMask.size()) {
      const QChar c = AMask[mask];
      if (c == u'*') {
        starMask = mask++;
        starName = name;
        continue;
      }
      // A "[" with no closing "]" is not a set and is compared as a literal, so the mask "[a"
      // matches the name "[a".
      const qsizetype setEnd = c == u'[' ? SetEnd(AMask, mask) : -1;
      if (setEnd >= 0) {
        if (InSet(AName[name], AMask.sliced(mask + 1, setEnd - mask - 1))) {
          ++name;
          mask = setEnd + 1;
          continue;
        }
      } else if (c == u'?' || c == AName[name]) {
        ++name;
        ++mask;
        continue;
      }
    }
    // Trace for the name "ab.txt" and the mask "*.txt": '.' fails against 'a' and then 'b', and
    // each time starName moves on by one. At name index 2, ".txt" matches to the end and the mask
    // is used up.
    if (starMask < 0) return false;
    mask = starMask + 1;
    name = ++starName;
  }
  while (mask < AMask.size() && AMask[mask] == u'*') ++mask;
  return mask == AMask.size();
}

TfrFiles::TfrFiles(QWidget* AParent)
    : QScrollArea(AParent), FContainer(new QWidget), FShowMore(new TfrShowMore(FContainer)), FNothingFound(new QLabel(this)) {
  // Place sizes the container to the full list height itself, so the scroll area must not resize
  // it.
  setWidgetResizable(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidget(FContainer);
  FShowMore->hide();
  SetStyleClass(FNothingFound, "secondary");
  FNothingFound->setAlignment(Qt::AlignCenter);
  FNothingFound->setText(NothingFoundText());
  FNothingFound->hide();
  FShowMore->SetOnShowMoreClick([this](TfrShowMore&) { ShowMoreClick(); });
  // Interval 0: one step per pass of the event loop.
  FTimer.setInterval(0);
  connect(&FTimer, &QTimer::timeout, this, [this] { AddEntries(); });
}

std::string TfrFiles::StreamLink(const Core::IFilePtr& AFile) const {
  if (FStreamBase.empty() || !FDownload || !AFile) return {};
  const std::vector<Core::IFilePtr> files = FDownload->Files();
  const auto it = std::find(files.begin(), files.end(), AFile);
  if (it == files.end()) return {};
  const std::string path = AFile->GetFullPath();
  return Bittorrent::EngineStreamLink(FStreamBase, FDownload->InfoHash(), static_cast<int32_t>(it - files.begin()),
                                      path.substr(path.rfind('/') + 1));
}

QString TfrFiles::FileName(const Core::IFile& AFile) {
  return VisibleText(std::filesystem::path(AFile.GetFullPath()).filename().string());
}

int TfrFiles::RowPitch() { return TfrFileItem::RowHeight + RowSpacing; }

void TfrFiles::SetDownload(Core::IDownloadPtr AValue) {
  Clear();
  FDownload = std::move(AValue);
}

void TfrFiles::SetFilter(const QString& AValue) {
  Clear();
  FFilter = AValue;
  RefreshInfo();
}

void TfrFiles::Clear() {
  FTimer.stop();
  FListIteratorHolder.reset();
  FListedCount = -1;
  FListed.clear();
  FSelectedRow = -1;
  FShowMore->hide();
  verticalScrollBar()->setValue(0);
  Place();
}

void TfrFiles::RefreshInfo() {
  if (!FDownload || !FListed.empty()) return;
  const int32_t count = FDownload->FilesCount();
  // An enumeration already made for this file count is kept. A search that found nothing therefore
  // does not run again on every refresh.
  if (FListIteratorHolder && count == FListedCount) return;
  FListedCount = count;
  IFileIteratorPtr iterator = std::make_shared<TFileListIterator>(FDownload->Files());
  if (!FFilter.isEmpty()) iterator = std::make_shared<TSearchIterator>(std::move(iterator), FFilter);
  FListIteratorHolder = std::move(iterator);
  FTimer.start();
}

void TfrFiles::AddEntries() {
  QElapsedTimer clock;
  clock.start();
  bool more = true;
  // The time is checked before each file, so a pass that starts within StepMSec adds at least one
  // file.
  while (FDownload && FListIteratorHolder && clock.elapsed() < StepMSec) {
    const Core::IFilePtr file = FListIteratorHolder->Next();
    if (!file) {
      more = false;
      break;
    }
    FListed.push_back(file);
    // Every BatchSize-th file (50, 100, 150, ...) ends filling until the batch button is clicked.
    if (FListed.size() % BatchSize == 0) {
      AddShowMore();
      more = false;
      break;
    }
  }
  // Out of time with files left, the next pass of the event loop goes on.
  if (!more || !FDownload || !FListIteratorHolder) FTimer.stop();
  Place();
}

void TfrFiles::AddShowMore() {
  // Both counts are widened to signed 64 bits before subtracting. With 120 files and 50 listed,
  // rest is 70, more than 50, so the text is "Показать больше файлов". At 100 listed, rest is 20
  // and the text is "Показать все файлы".
  const int64_t rest = static_cast<int64_t>(FDownload->FilesCount()) - static_cast<int64_t>(FListed.size());
  FShowMore->SetText(rest <= BatchSize ? "Показать все файлы" : "Показать больше файлов");
  FShowMore->show();
}

TfrShowMore* TfrFiles::ShowMore() const { return FShowMore->isHidden() ? nullptr : FShowMore; }

void TfrFiles::ShowMoreClick() {
  FShowMore->hide();
  FTimer.start();
}

// Visible rows never outnumber the pool, so each row in view gets its own slot.
TfrFileItem& TfrFiles::PoolItem(size_t ARow) { return *FPool[ARow % FPool.size()]; }

void TfrFiles::Place() {
  const int pitch = RowPitch();
  const int width = viewport()->width();
  const int rowsHeight = static_cast<int>(FListed.size()) * pitch;
  const int showMoreHeight = FShowMore->isHidden() ? 0 : FShowMore->sizeHint().height();
  FContainer->resize(width, rowsHeight + showMoreHeight + BottomMargin);
  FShowMore->setGeometry(0, rowsHeight, width - RightMargin, showMoreHeight);
  // The rows in view, and one more for a row cut at each edge.
  const int top = verticalScrollBar()->value();
  // With pitch 60, top 130 and a 300 px viewport, first is 2 and last is 430 / 60 + 1 = 8. Rows 2
  // to 7 are placed, and row 2 is cut at the top.
  const size_t first = std::min(FListed.size(), static_cast<size_t>(top / pitch));
  const size_t last = std::min(FListed.size(), static_cast<size_t>((top + viewport()->height()) / pitch + 1));
  // The pool only grows. A 300 px viewport needs 300 / 60 + 2 = 7 entries, and a smaller viewport
  // later keeps them all.
  const size_t needed = static_cast<size_t>(viewport()->height() / pitch + 2);
  while (FPool.size() < needed) {
    auto* item = new TfrFileItem(FContainer);
    item->SetShowPath(true);
    item->SetOnPlayFileClick([this](const Core::IFilePtr& AFile) {
      if (FOnPlayFileClick) FOnPlayFileClick(FDownload, AFile);
    });
    item->SetOnStreamLink([this](const Core::IFilePtr& AFile) { return StreamLink(AFile); });
    FPool.push_back(item);
  }
  std::vector<bool> used(FPool.size(), false);
  for (size_t row = first; row < last; ++row) {
    TfrFileItem& item = PoolItem(row);
    used[row % FPool.size()] = true;
    if (item.Item() != FListed[row]) item.SetItem(FListed[row]);
    item.SetSelected(static_cast<ptrdiff_t>(row) == FSelectedRow);
    item.setGeometry(0, static_cast<int>(row) * pitch, width - RightMargin, TfrFileItem::RowHeight);
    item.show();
  }
  for (size_t i = 0; i < FPool.size(); ++i)
    if (!used[i]) FPool[i]->hide();
  FNothingFound->setGeometry(0, 0, width, EmptyLineHeight);
  // The line shows only when a filter's enumeration has finished with no match, never while
  // filling still runs.
  FNothingFound->setVisible(!FFilter.isEmpty() && FListIteratorHolder && FListed.empty() && !IsFilling());
}

void TfrFiles::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) FNothingFound->setText(NothingFoundText());
  QScrollArea::changeEvent(AEvent);
}

std::vector<TfrFileItem*> TfrFiles::VisibleItems() const {
  std::vector<TfrFileItem*> items;
  for (TfrFileItem* item : FPool)
    if (!item->isHidden()) items.push_back(item);
  // Pool order follows row modulo pool size, not screen position, so the entries are sorted by y.
  std::sort(items.begin(), items.end(), [](const TfrFileItem* A, const TfrFileItem* B) { return A->y() < B->y(); });
  return items;
}

TfrFileItem* TfrFiles::ItemOf(const Core::IFilePtr& AFile) {
  const auto found = std::find(FListed.begin(), FListed.end(), AFile);
  if (found == FListed.end()) return nullptr;
  const int row = static_cast<int>(found - FListed.begin());
  // Brings the row's middle into view with a margin of one row height. Place then runs at once, so
  // the returned slot already shows AFile.
  ensureVisible(0, row * RowPitch() + TfrFileItem::RowHeight / 2, 0, TfrFileItem::RowHeight);
  Place();
  return &PoolItem(static_cast<size_t>(row));
}

Core::IFilePtr TfrFiles::SelectedFile() const {
  return FSelectedRow >= 0 && static_cast<size_t>(FSelectedRow) < FListed.size() ? FListed[static_cast<size_t>(FSelectedRow)]
                                                                                 : nullptr;
}

bool TfrFiles::ListKey(const QKeyEvent& AEvent) {
  if (AEvent.modifiers() & ~Qt::KeypadModifier) return false;
  // A page is the number of whole rows that fit in the viewport, at least 1. A 300 px viewport
  // gives 300 / 60 = 5.
  const ptrdiff_t page = std::max(viewport()->height() / RowPitch(), 1);
  switch (AEvent.key()) {
    case Qt::Key_Down: SelectRow(FSelectedRow < 0 ? 0 : FSelectedRow + 1); return true;
    case Qt::Key_Up: SelectRow(FSelectedRow < 0 ? 0 : FSelectedRow - 1); return true;
    case Qt::Key_PageDown: SelectRow(std::max<ptrdiff_t>(FSelectedRow, 0) + page); return true;
    // PageUp with no chosen row gives -1 - page, which SelectRow clamps to row 0.
    case Qt::Key_PageUp: SelectRow(FSelectedRow - page); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (const Core::IFilePtr file = SelectedFile()) {
        ItemOf(file)->Play();
        return true;
      }
      return false;
    default: return false;
  }
}

void TfrFiles::SelectRow(ptrdiff_t ARow) {
  if (FListed.empty()) return;
  // A row out of range is clamped: in a 5-file list, row 7 becomes 4 and row -3 becomes 0.
  FSelectedRow = std::clamp<ptrdiff_t>(ARow, 0, static_cast<ptrdiff_t>(FListed.size()) - 1);
  ItemOf(FListed[static_cast<size_t>(FSelectedRow)]);  // scrolls it into view and places the rows
}

void TfrFiles::resizeEvent(QResizeEvent* AEvent) {
  QScrollArea::resizeEvent(AEvent);
  Place();
}

void TfrFiles::scrollContentsBy(int ADX, int ADY) {
  QScrollArea::scrollContentsBy(ADX, ADY);
  Place();
}

}  // namespace Frames
