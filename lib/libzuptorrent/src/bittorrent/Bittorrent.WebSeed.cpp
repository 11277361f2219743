/*
 * Fetches web seed runs over HTTP and decides which pieces each web seed connection fetches.
 * WebSeedRequests turns a run of pieces into requests: one per piece for piece scripts, otherwise
 * one byte range per file the run overlaps, with pad files turned into zeros. FetchWebSeedRun
 * sends them in order through one THTTPClient and streams each body into a TRunAssembler, which
 * hands every finished piece to the caller's callback. StartWebSeedJob runs this on a pool thread
 * and reaches the host through a weak pointer, so a host that is gone ends the loop. TWebSeeds
 * keeps slots per seed: Next fills a slot's Pending list and Abort flag, Delivered shrinks the
 * list, EndRun frees the slot and scores the outcome, and Checked bans a seed whose piece fails
 * its hash.
 */
#include "Bittorrent.WebSeed.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "Bittorrent.Seeding.Requests.h"
#include "Bittorrent.StreamServer.h"
#include "Common.Log.h"
#include "Common.ThreadPool.h"

namespace Bittorrent {

namespace {

// A server that ignores byte ranges answers with the whole file: bytes before the range are read and
// thrown away, up to this many; beyond, the web seed is dropped.
constexpr uint64_t MaxSkippedBytes = 16 * 1024 * 1024;
// What is kept of an error answer's body: a piece script's number of seconds to wait.
constexpr size_t MaxErrorBody = 64;
// Pad files are fed to the assembler in slices of this size from one reused buffer, not as one
// buffer of the pad's full length.
constexpr size_t ZeroChunk = 64 * 1024;

// Whether a Content-Range value ("bytes a-b/total") starts at AFirst.
bool RangeStartsAt(std::string_view AValue, uint64_t AFirst) {
  static constexpr std::string_view Unit = "bytes ";
  if (!AValue.starts_with(Unit)) return false;
  AValue.remove_prefix(Unit.size());
  uint64_t first = 0;
  // Example: "bytes 100-199/1000" with AFirst 100 reads 100 and stops at '-', so the result is
  // true. "bytes 100" leaves end at the value's end, so the result is false.
  const auto [end, error] = std::from_chars(AValue.data(), AValue.data() + AValue.size(), first);
  return error == std::errc() && end != AValue.data() + AValue.size() && *end == '-' && first == AFirst;
}

// Cuts the bytes of a run into its pieces, each handed on once whole.
class TRunAssembler {
public:
  using TDeliver = std::function<bool(int32_t APiece, const Basic::TUniString& AData)>;

  // FDeliver stores a reference, so ADeliver must outlive the assembler. FetchWebSeedRun meets
  // this because its own parameter outlives the assembler.
  TRunAssembler(const IMetaFile& AMetafile, TPieceRun ARun, const TDeliver& ADeliver)
      : FMetafile(AMetafile), FPiece(ARun.First), FDeliver(ADeliver) {}

  // False when the receiver wants no more.
  bool Add(std::string_view AData) {
    while (!AData.empty()) {
      // PieceSize is asked per piece, so a shorter last piece is completed at its own size.
      const auto size = static_cast<size_t>(FMetafile.PieceSize(FPiece));
      if (FBuffer.capacity() < size) FBuffer.reserve(size);
      // A chunk that spans a piece boundary is split across iterations. Example: with a 16384-byte
      // piece, 16000 bytes buffered and 1000 arriving, 384 bytes complete the piece and the other
      // 616 start the next one.
      const size_t take = std::min(size - FBuffer.size(), AData.size());
      FBuffer.append(AData.substr(0, take));
      AData.remove_prefix(take);
      // This only happens once AData is used up, so the loop ends with the partial piece kept for
      // the next Add.
      if (FBuffer.size() < size) continue;
      if (!FDeliver(FPiece, Basic::TUniString(FBuffer))) return false;
      FBuffer.clear();
      ++FPiece;
    }
    return true;
  }

private:
  const IMetaFile& FMetafile;
  int32_t FPiece;
  const TDeliver& FDeliver;
  std::string FBuffer;
};

// Builds a TWebSeedOutcome, giving the error text and retry delay defaults when they are not
// needed.
TWebSeedOutcome Outcome(TWebSeedOutcome::TKind AKind, std::string AError = {}, int64_t ARetryAfter = 0) {
  return {AKind, std::move(AError), ARetryAfter};
}

TWebSeedOutcome AddZeros(uint64_t ALength, TRunAssembler& AAssembler) {
  const std::string zeros(ZeroChunk, '\0');
  for (uint64_t left = ALength; left > 0;) {
    const auto take = static_cast<size_t>(std::min<uint64_t>(left, ZeroChunk));
    // A receiver that wants no more stops the zeros at once, the same as with a real body.
    if (!AAssembler.Add(std::string_view(zeros).substr(0, take))) return Outcome(TWebSeedOutcome::woStopped);
    left -= take;
  }
  return Outcome(TWebSeedOutcome::woDone);
}

// One request of a run: its bytes go to the assembler as they arrive.
TWebSeedOutcome FetchRequest(const THTTPClient& AClient, const TWebSeedRequest& ARequest, bool AByPiece,
                             const std::atomic<bool>& AAbort, ICounterAccess* ACounter, TRunAssembler& AAssembler) {
  // A pad request has no URL and is answered locally with zeros, with no HTTP request.
  if (ARequest.URL.empty()) return AddZeros(ARequest.Length, AAssembler);
  uint64_t received = 0;
  uint64_t skip = 0;
  bool checked = false;
  bool stopped = false;
  std::string refusal;
  std::string errorBody;
  // Returning false from the sink ends the stream. An error answer's body is kept only up to
  // MaxErrorBody bytes, and the stream stops once that much is held.
  const auto sink = [&](const THTTPClient::TAnswer& AAnswer, std::string_view AData) {
    if (ACounter) ACounter->Add(AData.size(), 0);
    if (AAnswer.Status < 200 || AAnswer.Status > 299) {
      errorBody.append(AData.substr(0, MaxErrorBody - errorBody.size()));
      return errorBody.size() < MaxErrorBody;
    }
    // The answer is checked once, on the first chunk, and only for ranged requests; piece-script
    // requests carry no range.
    if (!checked && ARequest.Range) {
      checked = true;
      if (AAnswer.Status == 200) {
        // The whole file: the range is cut out of it, if it starts early enough.
        if (ARequest.Range->first > MaxSkippedBytes) {
          refusal = Basic::Format("the server ignores byte ranges, and the range starts beyond %llu bytes",
                                  static_cast<unsigned long long>(MaxSkippedBytes));
          return false;
        }
        // Example: for range 1000-1999 answered with a 200 and the whole file, the first 1000
        // bytes are skipped and the next 1000 are taken.
        skip = ARequest.Range->first;
      } else if (!RangeStartsAt(AAnswer.ContentRange, ARequest.Range->first)) {
        refusal = "the server answered another byte range (" + AAnswer.ContentRange + ")";
        return false;
      }
    }
    // skip can be larger than one chunk, so it is used up across several calls.
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip, AData.size()));
    skip -= skipped;
    AData.remove_prefix(skipped);
    // Bytes past the request's length are ignored.
    const auto take = static_cast<size_t>(std::min<uint64_t>(ARequest.Length - received, AData.size()));
    received += take;
    if (take > 0 && !AAssembler.Add(AData.substr(0, take))) {
      stopped = true;
      return false;
    }
    // Returns false once Length bytes have arrived, so a server that sends the whole file is cut
    // off after the range.
    return received < ARequest.Length;
  };
  THTTPClient::TAnswer answer;
  try {
    answer = AClient.Stream(ARequest.URL, ARequest.Range, sink);
  } catch (const std::exception& error) {
    // A failure caused by the abort flag counts as a stop, so YieldTo and AbortAll do not add to
    // the seed's failures.
    if (AAbort.load()) return Outcome(TWebSeedOutcome::woStopped);
    return Outcome(TWebSeedOutcome::woFailed, error.what());
  }
  // A stop or refusal decides the outcome before the status, because the sink ended those streams
  // on purpose.
  if (stopped) return Outcome(TWebSeedOutcome::woStopped);
  if (!refusal.empty()) return Outcome(TWebSeedOutcome::woRefused, refusal);
  if (AByPiece && answer.Status == 503) {
    int64_t seconds = 0;
    // A 503 from a piece script whose body is a number, e.g. "30", becomes woBusy with RetryAfter
    // 30. A body that is not a number falls through to the status failure.
    const auto [end, error] = std::from_chars(errorBody.data(), errorBody.data() + errorBody.size(), seconds);
    if (error == std::errc() && seconds >= 0)
      return Outcome(TWebSeedOutcome::woBusy, Basic::Format("busy: come back in %lld s", static_cast<long long>(seconds)),
                     seconds);
  }
  if (answer.Status < 200 || answer.Status > 299)
    return Outcome(TWebSeedOutcome::woFailed, Basic::Format("HTTP status %ld", answer.Status));
  // A body that ended early counts as a failure, not a partial success.
  if (received < ARequest.Length)
    return Outcome(TWebSeedOutcome::woFailed,
                   Basic::Format("the server sent %llu of %llu bytes", static_cast<unsigned long long>(received),
                                 static_cast<unsigned long long>(ARequest.Length)));
  return Outcome(TWebSeedOutcome::woDone);
}

}  // namespace

// --- addresses -----------------------------------------------------------------------------------------

std::string WebSeedFileURL(const std::string& ABase, const IMetaFile& AMetafile, const IFileItem& AFile) {
  // A base ending in '/' names a folder, so even a single-file torrent gets its name appended to
  // it.
  const bool folder = !ABase.empty() && ABase.back() == '/';
  if (!AMetafile.MultiFile() && !folder) return ABase;
  std::string url = ABase + (folder ? "" : "/") + EncodeSegment(AMetafile.Name());
  if (!AMetafile.MultiFile()) return url;
  const std::string& path = AFile.FilePath();
  // Each '/'-separated element of the file path is encoded on its own. The last element uses npos
  // as its length, which substr limits to the path's end.
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    url += '/' + EncodeSegment(std::string_view(path).substr(start, slash - start));
    if (slash == std::string::npos) return url;
    start = slash + 1;
  }
}

std::string WebSeedPieceURL(const std::string& ABase, const Basic::TUniString& AInfoHash, int32_t APiece,
                            int32_t APieceSize) {
  // The query parameters are joined with '&' when the base already has a query. Example: for a
  // piece size of 262144 the result ends "ranges=0-262143".
  return ABase + (ABase.find('?') == std::string::npos ? "?" : "&") + "info_hash=" + TrackerURLEncode(AInfoHash) +
         "&piece=" + std::to_string(APiece) + "&ranges=0-" + std::to_string(APieceSize - 1);
}

std::vector<TWebSeedRequest> WebSeedRequests(const TWebSeedSource& ASource, const IMetaFile& AMetafile, TPieceRun ARun) {
  std::vector<TWebSeedRequest> result;
  // A piece script gets one request per piece, each with no byte range and the piece's size as its
  // length.
  if (ASource.ByPiece) {
    for (int32_t piece = ARun.First; piece <= ARun.Last; ++piece) {
      const int32_t size = AMetafile.PieceSize(piece);
      result.push_back({WebSeedPieceURL(ASource.URL, AMetafile.InfoHash(), piece, size), std::nullopt,
                        static_cast<uint64_t>(size)});
    }
    return result;
  }
  // [start, end) are the run's byte offsets in the torrent. Each file overlapping them gets the
  // overlap as a range relative to the file's start.
  const uint64_t start = AMetafile.PieceOffset(ARun.First);
  const uint64_t end = AMetafile.PieceOffset(ARun.Last) + static_cast<uint64_t>(AMetafile.PieceSize(ARun.Last));
  for (const IFileItemPtr& file : AMetafile.Files()) {
    const uint64_t fileEnd = file->FileOffset() + file->FileSize();
    // Empty files and files entirely outside the run are skipped.
    if (file->FileSize() == 0 || fileEnd <= start || file->FileOffset() >= end) continue;
    const uint64_t first = std::max(start, file->FileOffset());
    const uint64_t last = std::min(end, fileEnd);
    if (file->IsPad()) {
      result.push_back({{}, std::nullopt, last - first});
      continue;
    }
    // Example: 100-byte pieces and run 1..2 give bytes 100..300. A file at 0 of size 150 yields
    // range 100-149 (50 bytes), and a file at 150 of size 500 yields range 0-149 (150 bytes). The
    // assembler takes them in Files() order.
    result.push_back({WebSeedFileURL(ASource.URL, AMetafile, *file),
                      THTTPClient::TByteRange{first - file->FileOffset(), last - file->FileOffset() - 1}, last - first});
  }
  return result;
}

// --- fetching ------------------------------------------------------------------------------------------

TWebSeedOutcome FetchWebSeedRun(const TWebSeedJob& AJob,
                                const std::function<bool(int32_t APiece, const Basic::TUniString& AData)>& ADeliver) {
  // One client serves all requests of the run. The job's abort flag is handed to it so AbortAll
  // and YieldTo can interrupt a transfer in progress.
  THTTPClient client;
  client.EnableTLS();
  if (AJob.Proxy) client.SetProxy(AJob.Proxy);
  client.SetLocalAddress(AJob.LocalAddress);
  client.SetAbortFlag(AJob.Abort.get());
  TRunAssembler assembler(*AJob.Metafile, AJob.Run, ADeliver);
  for (const TWebSeedRequest& request : WebSeedRequests(AJob.Source, *AJob.Metafile, AJob.Run)) {
    TWebSeedOutcome outcome = FetchRequest(client, request, AJob.Source.ByPiece, *AJob.Abort, AJob.Counter.get(), assembler);
    // The first request that does not finish ends the run; any piece still being assembled is
    // dropped with the assembler.
    if (outcome.Kind != TWebSeedOutcome::woDone) return outcome;
  }
  return Outcome(TWebSeedOutcome::woDone);
}

void StartWebSeedJob(Common::TThreadPool& APool, std::weak_ptr<IWebSeedHost> AHost, TWebSeedJob AJob) {
  // The host is locked for each piece and at the run's end, so a host that has gone away stops the
  // run at its next piece.
  APool.Exec([host = std::move(AHost), job = std::move(AJob)]() mutable {
    const TWebSeedOutcome outcome = FetchWebSeedRun(job, [&](int32_t APiece, const Basic::TUniString& AData) {
      const auto self = host.lock();
      return self && self->OnWebSeedPiece(job, APiece, AData);
    });
    const auto self = host.lock();
    if (!self) return false;
    // The lambda replaces job with the host's next run and returns true; it returns false when
    // there is no next run or no host.
    std::optional<TWebSeedJob> next = self->OnWebSeedRunEnd(job, outcome);
    if (!next) return false;
    job = std::move(*next);
    return true;
  });
}

// --- TWebSeeds -----------------------------------------------------------------------------------------

TWebSeeds::~TWebSeeds() { AbortAll(); }

bool TWebSeeds::Add(const TWebSeedSource& ASource) {
  // A duplicate is found by comparing whole sources, in a linear scan.
  if (FSeeds.size() >= MaxWebSeeds || !IsWebSeedURL(ASource.URL)) return false;
  if (std::any_of(FSeeds.begin(), FSeeds.end(), [&](const TSeed& ASeed) { return ASeed.Source == ASource; }))
    return false;
  TSeed& seed = FSeeds.emplace_back();
  seed.Source = ASource;
  return true;
}

std::vector<TWebSeedState> TWebSeeds::States(Common::TTimePoint ANow) const {
  std::vector<TWebSeedState> result;
  for (const TSeed& seed : FSeeds) {
    TWebSeedState state{seed.Source, seed.Final, seed.LastError, seed.Downloaded};
    // Dropped and banned seeds keep their final status. An idle seed reads as fetching if any slot
    // is busy, else as waiting until RetryAt.
    if (seed.Final == TWebSeedState::wsIdle) {
      if (std::any_of(std::begin(seed.Slots), std::end(seed.Slots), [](const TSlot& ASlot) { return ASlot.Busy; }))
        state.Status = TWebSeedState::wsFetching;
      else if (ANow < seed.RetryAt)
        state.Status = TWebSeedState::wsWaiting;
    }
    result.push_back(std::move(state));
  }
  return result;
}

bool TWebSeeds::Usable(const TSeed& ASeed, Common::TTimePoint ANow) const {
  return ASeed.Final == TWebSeedState::wsIdle && ANow >= ASeed.RetryAt;
}

bool TWebSeeds::HeldByAny(int32_t APiece) const {
  for (const TSeed& seed : FSeeds)
    for (const TSlot& slot : seed.Slots)
      if (slot.Busy && std::find(slot.Pending.begin(), slot.Pending.end(), APiece) != slot.Pending.end()) return true;
  return false;
}

bool TWebSeeds::Holds(int32_t APiece, Common::TTimePoint ANow) const {
  const auto timeout = std::chrono::seconds(TDownloadPieceQueue::TimeoutSeconds);
  for (const TSeed& seed : FSeeds)
    for (const TSlot& slot : seed.Slots) {
      // A slot that has made no progress within the peers' time-out holds nothing, so peers can
      // take its pieces.
      if (!slot.Busy || slot.Pending.empty() || ANow - slot.LastProgress >= timeout) continue;
      // The distance in bytes from the slot's next pending piece. Example: with 256 KiB pieces and
      // front 10, pieces 10..13 are held, but 14 is 1 MiB ahead and is not. binary_search relies
      // on Pending staying ascending.
      const int64_t ahead = static_cast<int64_t>(APiece - slot.Pending.front()) * slot.PieceLength;
      if (ahead >= 0 && ahead < static_cast<int64_t>(MaxHoldBytes) &&
          std::binary_search(slot.Pending.begin(), slot.Pending.end(), APiece))
        return true;
    }
  return false;
}

// Pieces a player waits for come first, in its order, a run spanning as many of them as follow each other;
// the other connections then take the first free pieces in order, which suits a server best.
std::optional<TPieceRun> TWebSeeds::Pick(int32_t ASlot, const IMetaFile& AMetafile, const TWebSeedView& AView) const {
  const auto free = [&](int32_t APiece) { return AView.Wanted(APiece) && !HeldByAny(APiece); };
  // The first piece is counted before fits is called, so a run holds at least one piece even when
  // that piece exceeds MaxRunBytes.
  const auto fits = [&](uint64_t& ABytes, int32_t APiece) {
    ABytes += static_cast<uint64_t>(AMetafile.PieceSize(APiece));
    return ABytes <= MaxRunBytes;
  };
  const std::vector<int32_t>& required = *AView.Required;
  for (size_t i = 0; i < required.size(); ++i) {
    if (!free(required[i])) continue;
    TPieceRun run{required[i], required[i]};
    uint64_t bytes = static_cast<uint64_t>(AMetafile.PieceSize(run.First));
    // A run grows only over list entries whose numbers follow each other. Example: from required
    // [7,8,9,3,4] with 7 free, the run is 7..9 and 3 does not join it.
    for (size_t j = i + 1; j < required.size() && required[j] == run.Last + 1 && free(required[j]) && fits(bytes, required[j]); ++j)
      run.Last = required[j];
    return run;
  }
  // While a player waits, every connection serves it alone: the others would only share the server's rate.
  if (ASlot == 0 || std::any_of(required.begin(), required.end(), AView.Wanted)) return std::nullopt;
  const auto open = [&](int32_t APiece) { return free(APiece) && !AView.Started(APiece); };
  for (int32_t piece = 0; piece < AView.PiecesCount; ++piece) {
    if (!open(piece)) continue;
    TPieceRun run{piece, piece};
    uint64_t bytes = static_cast<uint64_t>(AMetafile.PieceSize(piece));
    while (run.Last + 1 < AView.PiecesCount && open(run.Last + 1) && fits(bytes, run.Last + 1)) ++run.Last;
    return run;
  }
  return std::nullopt;
}

std::optional<TWebSeedJob> TWebSeeds::Next(int32_t ASeed, int32_t ASlot, const IMetaFilePtr& AMetafile,
                                           const TWebSeedView& AView, Common::TTimePoint ANow) {
  // at() throws for an unknown seed index.
  TSeed& seed = FSeeds.at(static_cast<size_t>(ASeed));
  TSlot& slot = seed.Slots[ASlot];
  if (FClosed || slot.Busy || !Usable(seed, ANow)) return std::nullopt;
  const std::optional<TPieceRun> run = Pick(ASlot, *AMetafile, AView);
  if (!run) return std::nullopt;
  slot.Busy = true;
  slot.Run = *run;
  slot.Pending.clear();
  // Pending is filled in ascending order, which Holds' binary_search needs.
  for (int32_t piece = run->First; piece <= run->Last; ++piece) slot.Pending.push_back(piece);
  slot.PieceLength = AMetafile->PieceLength();
  slot.LastProgress = ANow;
  // Each run gets a fresh flag, so setting an earlier run's flag does not stop this one.
  slot.Abort = std::make_shared<std::atomic<bool>>(false);
  return TWebSeedJob{ASeed, ASlot, *run, seed.Source, AMetafile, AView.Proxy, AView.LocalAddress, slot.Abort, AView.Counter};
}

std::vector<TWebSeedJob> TWebSeeds::Start(const IMetaFilePtr& AMetafile, const TWebSeedView& AView,
                                          Common::TTimePoint ANow) {
  std::vector<TWebSeedJob> result;
  // Next marks each slot busy before the next slot picks, so the runs returned by one call never
  // share a piece.
  for (size_t seed = 0; seed < FSeeds.size(); ++seed)
    for (int32_t slot = 0; slot < Connections; ++slot)
      if (auto job = Next(static_cast<int32_t>(seed), slot, AMetafile, AView, ANow)) result.push_back(std::move(*job));
  return result;
}

void TWebSeeds::Delivered(const TWebSeedJob& AJob, int32_t APiece, uint64_t ASize, Common::TTimePoint ANow) {
  TSeed& seed = FSeeds.at(static_cast<size_t>(AJob.Seed));
  TSlot& slot = seed.Slots[AJob.Slot];
  // Once removed from Pending, a piece is no longer held from peers.
  std::erase(slot.Pending, APiece);
  slot.LastProgress = ANow;
  seed.Downloaded += ASize;
}

void TWebSeeds::EndRun(const TWebSeedJob& AJob, const TWebSeedOutcome& AOutcome, Common::TTimePoint ANow) {
  TSeed& seed = FSeeds.at(static_cast<size_t>(AJob.Seed));
  TSlot& slot = seed.Slots[AJob.Slot];
  // The slot is freed first, whatever the outcome, so a connection of a dropped seed is also free.
  slot = {};
  // Outcomes of seeds that are already dropped or banned do not count.
  if (seed.Final != TWebSeedState::wsIdle) return;
  switch (AOutcome.Kind) {
    case TWebSeedOutcome::woDone: seed.Failures = 0; break;
    case TWebSeedOutcome::woStopped: break;
    case TWebSeedOutcome::woBusy:
      seed.LastError = AOutcome.Error;
      // A zero delay still waits 1 s, and a larger one waits at most MaxRetryAfterSeconds.
      seed.RetryAt = ANow + std::chrono::seconds(std::clamp<int64_t>(AOutcome.RetryAfter, 1, MaxRetryAfterSeconds));
      break;
    case TWebSeedOutcome::woRefused: Drop(seed, TWebSeedState::wsDropped, AOutcome.Error); break;
    case TWebSeedOutcome::woFailed:
      seed.LastError = AOutcome.Error;
      if (++seed.Failures >= MaxFailures) {
        Drop(seed, TWebSeedState::wsDropped, Basic::Format("%s (%d failures in a row)", AOutcome.Error.c_str(), seed.Failures));
        break;
      }
      // The pauses are 1, 2, 4 and 8 s after failures 1 to 4; the fifth failure in a row drops the
      // seed.
      seed.RetryAt = ANow + std::chrono::seconds(FirstRetrySeconds << (seed.Failures - 1));
      ZT_LOG(Peer, Info, "web seed ", seed.Source.URL, " failed, tried again later: ", AOutcome.Error);
      break;
  }
}

// A later write of the same piece replaces the seed noted for it.
void TWebSeeds::NoteWritten(int32_t APiece, const TWebSeedJob& AJob) { FWritten[APiece] = AJob.Seed; }

void TWebSeeds::Checked(int32_t APiece, bool APassed) {
  const auto written = FWritten.find(APiece);
  // Pieces that did not come from a web seed are ignored.
  if (written == FWritten.end()) return;
  TSeed& seed = FSeeds[static_cast<size_t>(written->second)];
  FWritten.erase(written);
  // A failed check bans the seed even when it was already dropped; only an existing ban is left as
  // it is.
  if (!APassed && seed.Final != TWebSeedState::wsBanned)
    Drop(seed, TWebSeedState::wsBanned, Basic::Format("piece %d failed its hash check", APiece));
}

void TWebSeeds::YieldTo(const std::vector<int32_t>& AHead) {
  for (TSeed& seed : FSeeds)
    for (TSlot& slot : seed.Slots) {
      if (!slot.Busy) continue;
      const bool serves = std::any_of(slot.Pending.begin(), slot.Pending.end(), [&](int32_t APiece) {
        return std::find(AHead.begin(), AHead.end(), APiece) != AHead.end();
      });
      // Only the flag is set: the slot stays busy until its job calls EndRun.
      if (!serves) slot.Abort->store(true);
    }
}

void TWebSeeds::AbortAll() {
  for (TSeed& seed : FSeeds)
    for (TSlot& slot : seed.Slots)
      if (slot.Abort) slot.Abort->store(true);
}

void TWebSeeds::Close() {
  // FClosed makes Next return nothing from now on.
  FClosed = true;
  AbortAll();
}

void TWebSeeds::Drop(TSeed& ASeed, TWebSeedState::TStatus AStatus, const std::string& AError) {
  // A status other than wsIdle makes Usable false, so the seed gets no further runs.
  ASeed.Final = AStatus;
  ASeed.LastError = AError;
  ZT_LOG(Peer, Warning, "web seed ", ASeed.Source.URL, AStatus == TWebSeedState::wsBanned ? " banned: " : " dropped: ", AError);
  for (TSlot& slot : ASeed.Slots)
    if (slot.Abort) slot.Abort->store(true);
}

}  // namespace Bittorrent
