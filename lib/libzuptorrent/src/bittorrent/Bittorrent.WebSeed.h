#pragma once
// Web seeds: HTTP servers that hold a torrent's files and serve byte ranges of them, or scripts that serve
// its pieces by index. A web seed is fetched from by a few connections, each a pool job that asks for a
// run of whole pieces, reads the answer as it streams in and hands each piece to the transfer as soon as
// it is whole; the pieces then take the peers' way (writer, hash check). TWebSeeds is the transfer's part
// that decides what each connection fetches and how failures count; it lives under the transfer's lock.
// The jobs take no lock of their own: they reach the transfer through IWebSeedHost, which takes its lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.ISeeding.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Tracker.HTTP.h"
#include "Common.TimeUtils.h"

namespace Common { class TThreadPool; }

namespace Bittorrent {

// Pieces First to Last, both included.
struct TPieceRun {
  int32_t First = 0;
  int32_t Last = -1;
  friend bool operator==(const TPieceRun&, const TPieceRun&) = default;
};

// One HTTP request of a run: a byte range of one file, a whole piece from a piece script (no range), or
// the zeros of a pad file (no address).
struct TWebSeedRequest {
  std::string URL;
  std::optional<THTTPClient::TByteRange> Range;
  uint64_t Length = 0;
  friend bool operator==(const TWebSeedRequest&, const TWebSeedRequest&) = default;
};

// The address of AFile at a web seed that serves files: ABase itself for a single-file torrent, unless it
// ends in '/'; otherwise ABase, a '/' if it lacks one, the torrent's name, and for a multi-file torrent the
// file's path, each element percent-encoded.
std::string WebSeedFileURL(const std::string& ABase, const IMetaFile& AMetafile, const IFileItem& AFile);
// The address of a piece at a piece script: "info_hash", "piece" and "ranges" (the whole piece) added to
// ABase's query.
std::string WebSeedPieceURL(const std::string& ABase, const Basic::TUniString& AInfoHash, int32_t APiece,
                            int32_t APieceSize);
// The requests that fetch ARun from ASource, in the order of the torrent's bytes.
std::vector<TWebSeedRequest> WebSeedRequests(const TWebSeedSource& ASource, const IMetaFile& AMetafile, TPieceRun ARun);

// How a connection's run ended.
struct TWebSeedOutcome {
  enum TKind {
    woDone,     // every piece delivered
    woStopped,  // aborted, or the transfer wanted no more of the run
    woFailed,   // tried again after a pause, dropped after too many failures
    woRefused,  // the server cannot serve us at all: dropped at once
    woBusy      // a piece script said to come back after RetryAfter seconds
  };
  TKind Kind = woDone;
  std::string Error;
  int64_t RetryAfter = 0;
};

// A run for one connection of one web seed, with all that its job needs outside the transfer's lock.
struct TWebSeedJob {
  int32_t Seed = 0;
  int32_t Slot = 0;
  TPieceRun Run;
  TWebSeedSource Source;
  IMetaFilePtr Metafile;
  Proxy::IProxyPtr Proxy;
  std::string LocalAddress;
  std::shared_ptr<std::atomic<bool>> Abort;
  // Counts the bytes as they arrive and waits as the speed limits ask; may be empty.
  ICounterAccessPtr Counter;
};

// The transfer as the connections' jobs see it; each call takes the transfer's lock.
class IWebSeedHost {
public:
  virtual ~IWebSeedHost() = default;
  // A whole piece fetched by the connection; false ends its run.
  virtual bool OnWebSeedPiece(const TWebSeedJob& AJob, int32_t APiece, const Basic::TUniString& AData) = 0;
  // The connection's run is over; the next run for it, if it has one now.
  virtual std::optional<TWebSeedJob> OnWebSeedRunEnd(const TWebSeedJob& AJob, const TWebSeedOutcome& AOutcome) = 0;
};

// Fetches the job's run, handing each whole piece to ADeliver (false from it stops the run). Blocks; bodies
// are read as they stream in, never held beyond the piece being assembled.
TWebSeedOutcome FetchWebSeedRun(const TWebSeedJob& AJob,
                                const std::function<bool(int32_t APiece, const Basic::TUniString& AData)>& ADeliver);

// Runs AJob on a pool job, and the runs the host hands it after, until the host has none.
void StartWebSeedJob(Common::TThreadPool& APool, std::weak_ptr<IWebSeedHost> AHost, TWebSeedJob AJob);

// What the transfer tells its web seeds about the pieces.
struct TWebSeedView {
  int32_t PiecesCount = 0;
  // Pieces a player waits for, newest range first, each range ascending.
  const std::vector<int32_t>* Required = nullptr;
  // Missing, wanted and not on its way to the disk.
  std::function<bool(int32_t APiece)> Wanted;
  // Being assembled from peers' blocks already.
  std::function<bool(int32_t APiece)> Started;
  Proxy::IProxyPtr Proxy;
  std::string LocalAddress;
  // The transfer's traffic: web seeds' bytes count in its speed and totals, under its limits.
  ICounterAccessPtr Counter;
};

class TWebSeeds {
public:
  // Connections per web seed. The first takes only pieces a player waits for, so that a seek is served at
  // once; while a player waits, the others too.
  static constexpr int32_t Connections = 3;
  // Failures in a row after which a web seed is dropped; the pause after each doubles from the first.
  static constexpr int32_t MaxFailures = 5;
  static constexpr int64_t FirstRetrySeconds = 1;
  static constexpr int64_t MaxRetryAfterSeconds = 600;
  // A run holds at most this many bytes (and at least one piece).
  static constexpr uint64_t MaxRunBytes = 4 * 1024 * 1024;
  static constexpr uint64_t MaxHoldBytes = 1024 * 1024;

  ~TWebSeeds();

  // False, changing nothing, for an unusable address, one known already, or one beyond MaxWebSeeds.
  bool Add(const TWebSeedSource& ASource);
  bool Empty() const { return FSeeds.empty(); }
  std::vector<TWebSeedState> States(Common::TTimePoint ANow) const;

  // Whether a connection holds APiece among the next MaxHoldBytes of its run and has delivered a piece (or
  // started) within a peer's request time-out: peers leave it to the web seed meanwhile, and take the
  // pieces further on.
  bool Holds(int32_t APiece, Common::TTimePoint ANow) const;
  // The runs that free connections start now.
  std::vector<TWebSeedJob> Start(const IMetaFilePtr& AMetafile, const TWebSeedView& AView, Common::TTimePoint ANow);
  // The next run of a connection that is free, if its seed is usable and has one now.
  std::optional<TWebSeedJob> Next(int32_t ASeed, int32_t ASlot, const IMetaFilePtr& AMetafile,
                                  const TWebSeedView& AView, Common::TTimePoint ANow);
  // The connection delivered APiece.
  void Delivered(const TWebSeedJob& AJob, int32_t APiece, uint64_t ASize, Common::TTimePoint ANow);
  // The connection's run is over: it is free, and the outcome counts for its seed.
  void EndRun(const TWebSeedJob& AJob, const TWebSeedOutcome& AOutcome, Common::TTimePoint ANow);
  // A piece on its way to the disk came from the job's web seed: its hash check decides on that seed
  // (Checked; a failure bans the seed for the transfer).
  void NoteWritten(int32_t APiece, const TWebSeedJob& AJob);
  void Checked(int32_t APiece, bool APassed);
  // A player's newest range: the connections fetching none of it give way (their runs stop, and they take
  // its pieces next).
  void YieldTo(const std::vector<int32_t>& AHead);
  // Every run stops (a pause, a stop, a deletion).
  void AbortAll();
  // Every run stops, and none starts again: the engine is going.
  void Close();

private:
  struct TSlot {
    bool Busy = false;
    TPieceRun Run;
    std::vector<int32_t> Pending;  // pieces of the run not delivered yet, ascending
    int32_t PieceLength = 0;
    Common::TTimePoint LastProgress{};
    std::shared_ptr<std::atomic<bool>> Abort;
  };
  struct TSeed {
    TWebSeedSource Source;
    TWebSeedState::TStatus Final = TWebSeedState::wsIdle;  // wsDropped or wsBanned once it is out
    std::string LastError;
    uint64_t Downloaded = 0;
    int32_t Failures = 0;
    Common::TTimePoint RetryAt{};
    TSlot Slots[Connections];
  };
  std::vector<TSeed> FSeeds;
  std::map<int32_t, int32_t> FWritten;  // piece on its way to the disk -> the seed that sent it
  bool FClosed = false;

  bool Usable(const TSeed& ASeed, Common::TTimePoint ANow) const;
  bool HeldByAny(int32_t APiece) const;
  std::optional<TPieceRun> Pick(int32_t ASlot, const IMetaFile& AMetafile, const TWebSeedView& AView) const;
  void Drop(TSeed& ASeed, TWebSeedState::TStatus AStatus, const std::string& AError);
};

}  // namespace Bittorrent
