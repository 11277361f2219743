/*
 * Keeps play positions in a map by file index, guarded by one mutex. The constructor parses the
 * saved text, Get and Set read and change entries, and ToText writes them back in index order. Set
 * reports a real change through FOnChanged. ResumeTime, WatchedShare and InProgress judge a kept
 * position against the file's present size and the thresholds ResumeAfterMSec and WatchedToTheEnd.
 */
#include "Core.DownloadManager.PlayPositions.h"

#include <sstream>

namespace Core {

namespace {

// A file of more entries than this is not one the program wrote.
constexpr size_t MaxEntries = 100000;

bool Resumable(const TPlayPosition& AKept, uint64_t AFileSize) {
  // With a matching size, Time 600000 of Length 1000000 resumes, being at least 10000 and at most
  // 950000; Time 960000 does not.
  return AKept.FileSize == AFileSize && AKept.Time >= ResumeAfterMSec &&
         (AKept.Length <= 0 || static_cast<double>(AKept.Time) <= WatchedToTheEnd * static_cast<double>(AKept.Length));
}

}  // namespace

int64_t ResumeTime(const std::optional<TPlayPosition>& AKept, uint64_t AFileSize) {
  return AKept && Resumable(*AKept, AFileSize) ? AKept->Time : 0;
}

std::optional<double> WatchedShare(const std::optional<TPlayPosition>& AKept, uint64_t AFileSize) {
  if (!AKept || !Resumable(*AKept, AFileSize) || AKept->Length <= 0) return std::nullopt;
  return static_cast<double>(AKept->Time) / static_cast<double>(AKept->Length);
}

TPlayPositions::TPlayPositions(const std::string& AText) {
  std::istringstream lines(AText);
  std::string line;
  while (std::getline(lines, line) && FPositions.size() < MaxEntries) {
    std::istringstream fields(line);
    size_t index;
    TPlayPosition position;
    std::string rest;
    if (!(fields >> index >> position.FileSize >> position.Time >> position.Length >> position.SubtitleDelay) ||
        (fields >> rest) || position.Time < 0 || position.Length < 0)
      continue;
    FPositions[index] = position;
  }
}

std::optional<TPlayPosition> TPlayPositions::Get(size_t AIndex) const {
  std::lock_guard lock(FLock);
  const auto found = FPositions.find(AIndex);
  return found == FPositions.end() ? std::nullopt : std::optional(found->second);
}

void TPlayPositions::Set(size_t AIndex, const TPlayPosition& APosition) {
  std::function<void()> notify;
  {
    std::lock_guard lock(FLock);
    if (FPositions[AIndex] == APosition) return;
    FPositions[AIndex] = APosition;
    // The callback is copied under the lock and called after the lock is released, so a callback
    // that calls back into this object does not deadlock on FLock.
    notify = FOnChanged;
  }
  if (notify) notify();
}

// Episodes are watched in order: the last file in progress is the one the viewer is on.
std::optional<double> TPlayPositions::InProgress(const std::vector<uint64_t>& AFileSizes) const {
  std::lock_guard lock(FLock);
  // Walks indexes from highest to lowest; an index past AFileSizes, such as 5 with four sizes, is
  // skipped.
  for (auto kept = FPositions.rbegin(); kept != FPositions.rend(); ++kept)
    if (kept->first < AFileSizes.size())
      if (const std::optional<double> share = WatchedShare(kept->second, AFileSizes[kept->first])) return share;
  return std::nullopt;
}

bool TPlayPositions::Empty() const {
  std::lock_guard lock(FLock);
  return FPositions.empty();
}

std::string TPlayPositions::ToText() const {
  std::lock_guard lock(FLock);
  std::ostringstream text;
  for (const auto& [index, position] : FPositions)
    text << index << ' ' << position.FileSize << ' ' << position.Time << ' ' << position.Length << ' '
         << position.SubtitleDelay << "\r\n";
  return text.str();
}

void TPlayPositions::SetOnChanged(std::function<void()> AValue) {
  std::lock_guard lock(FLock);
  FOnChanged = std::move(AValue);
}

}  // namespace Core
