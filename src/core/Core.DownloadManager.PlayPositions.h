#pragma once
// Where the user stopped watching each file of a download, and the subtitle delay chosen for it: kept in
// the download's "positions" entry file, so that the next play of a file continues there.
//
// The entry's text has one line per file played: "INDEX SIZE TIME LENGTH DELAY", the file's place in the
// torrent, its size when it was played, the position and the length in milliseconds, and the subtitle
// delay in milliseconds. A line that does not read as that is skipped, so a damaged file loses only itself.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Core {

struct TPlayPosition {
  uint64_t FileSize = 0;
  int64_t Time = 0;
  int64_t Length = 0;
  int64_t SubtitleDelay = 0;
  friend bool operator==(const TPlayPosition&, const TPlayPosition&) = default;
};

// Less watched than this starts the file from the start next time.
inline constexpr int64_t ResumeAfterMSec = 10000;
// More watched than this share of the length counts as seen to the end.
inline constexpr double WatchedToTheEnd = 0.95;

// Where the next play of a file of AFileSize bytes starts, in milliseconds: where it stopped, unless it
// was watched for less than ResumeAfterMSec or past WatchedToTheEnd of its length, or the file changed
// since (its size differs); then 0, the start.
int64_t ResumeTime(const std::optional<TPlayPosition>& AKept, uint64_t AFileSize);
// How far into the file the viewer is, 0 to 1, for files that would continue where they stopped; nullopt
// for the others (a progress line shows for those only).
std::optional<double> WatchedShare(const std::optional<TPlayPosition>& AKept, uint64_t AFileSize);

class TPlayPositions {
public:
  TPlayPositions() = default;
  explicit TPlayPositions(const std::string& AText);

  std::optional<TPlayPosition> Get(size_t AIndex) const;
  bool Empty() const;
  // How far into the file the viewer is (WatchedShare) for the last file, by its place in the torrent,
  // that would continue where it stopped; AFileSizes are the files' present sizes by their places.
  // nullopt when none would.
  std::optional<double> InProgress(const std::vector<uint64_t>& AFileSizes) const;
  // Keeps APosition for the file AIndex and tells the owner, who writes the entry.
  void Set(size_t AIndex, const TPlayPosition& APosition);
  std::string ToText() const;
  // Called after each Set, on the setter's thread; it must not wait for anything.
  void SetOnChanged(std::function<void()> AValue);

private:
  mutable std::mutex FLock;
  std::map<size_t, TPlayPosition> FPositions;
  std::function<void()> FOnChanged;
};
using TPlayPositionsPtr = std::shared_ptr<TPlayPositions>;

}  // namespace Core
