#include "Core.DownloadManager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <ctime>
#include <filesystem>

#include "Bittorrent.Bitfield.h"
#include "Bittorrent.Comment.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.MetaFile.h"
#include "Bittorrent.ISeeding.h"
#include "Common.Log.h"
#include "Core.Files.h"
#include "Net.h"
#include "Proxy.Proxy.h"

namespace Core {

using Bittorrent::TSeedingStates;

namespace {

// "added" holds the download's place in the order of adding (see AddedKey) and "limits" its own download
// and upload limits; a folder written before them still loads (by the files' times, without limits).
// "folder": the name of the folder below "path" that holds the download's files (absent in entries of old,
// whose files lie in the torrent's own folder name). "files": each file's size and modification time when
// the bitfield was written (absent in entries of old, whose files are then taken as they are).
// "positions": where the user stopped watching each file (absent until a file is played).
// "webseeds": the download's web seeds, which "torrent" (the info dictionary alone) does not hold; a line
// each, "url-list URL" or "httpseeds URL" (absent in entries of old and for downloads without any).
constexpr const char* EntryExtensions[] = {"bitfield", "torrent", "magnet",    "dname",    "path",
                                           "trackers", "priority", "status",   "comments", "added",
                                           "limits",   "folder",   "files",    "positions", "webseeds"};

// ------------------------------------------------------------------------------------------------------
// The comments file

std::string ReplaceAll(std::string AText, std::string_view AFrom, std::string_view ATo) {
  for (size_t at = AText.find(AFrom); at != std::string::npos; at = AText.find(AFrom, at + ATo.size()))
    AText.replace(at, AFrom.size(), ATo);
  return AText;
}

constexpr std::pair<std::string_view, std::string_view> CommentEscapes[] = {
    {"{", "&qb1"}, {"}", "&qb2"}, {"[", "&sb1"}, {"]", "&sb2"}};

std::string FormatDate(Bittorrent::TCommentTimeStamp ADate) {
  const std::time_t time = std::chrono::system_clock::to_time_t(ADate);
  std::tm local{};
  localtime_r(&time, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::optional<Bittorrent::TCommentTimeStamp> ParseDate(const std::string& AText) {
  std::tm local{};
  const char* end = strptime(AText.c_str(), "%Y-%m-%d %H:%M:%S", &local);
  if (!end || *end != '\0') return std::nullopt;
  local.tm_isdst = -1;
  const std::time_t time = std::mktime(&local);
  if (time == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(time);
}

// Splits at ASeparator characters that are not inside AOpen … AClose.
std::vector<std::string> SplitOutside(const std::string& AText, char ASeparator, char AOpen, char AClose) {
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char c : AText) {
    if (c == AOpen) ++depth;
    if (c == AClose && depth > 0) --depth;
    if (c == ASeparator && depth == 0) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  return parts;
}

std::string Without(std::string AText, char A, char B) {
  std::erase_if(AText, [A, B](char c) { return c == A || c == B; });
  return AText;
}

Bittorrent::ICommentPtr CommentFromEntry(const std::string& AEntry) {
  const std::vector<std::string> parts = SplitOutside(Without(AEntry, '{', '}'), '|', '[', ']');
  if (parts.size() != 3) return nullptr;
  const std::string stars = Without(parts[0], '[', ']');
  if (stars.size() != 1 || stars[0] < '0' || stars[0] > '5') return nullptr;
  std::string text = Without(parts[1], '[', ']');
  for (const auto& [plain, escaped] : CommentEscapes) text = ReplaceAll(text, escaped, plain);
  const std::optional<std::u16string> unicode = Basic::Utf8ToUtf16(text);
  const std::optional<Bittorrent::TCommentTimeStamp> date = ParseDate(Without(parts[2], '[', ']'));
  if (!unicode || !date) return nullptr;
  return std::make_shared<Bittorrent::TComment>(static_cast<Bittorrent::TRate>(stars[0] - '0'), *unicode, *date);
}

// ------------------------------------------------------------------------------------------------------
// Entry files

std::string ReadText(const std::string& APath) {
  try {
    return ReadFileBytes(APath).value_or(std::string());
  } catch (const EFileError& error) {
    ZT_LOG(Core, Warning, error.what());
    return {};
  }
}

std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < AText.size()) {
    size_t end = AText.find("\r\n", start);
    if (end == std::string::npos) end = AText.size();
    if (end > start) lines.push_back(AText.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& ALines) {
  std::string text;
  for (const std::string& line : ALines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

constexpr std::string_view UrlListKey = "url-list ", HttpSeedsKey = "httpseeds ";

std::string WebSeedsText(const Bittorrent::ISeeding& ASeeding) {
  std::vector<std::string> lines;
  for (const Bittorrent::TWebSeedState& seed : ASeeding.GetWebSeeds())
    lines.push_back(std::string(seed.Source.ByPiece ? HttpSeedsKey : UrlListKey) + seed.Source.URL);
  return JoinLines(lines);
}

// The lines that name a web seed; the engine checks the addresses.
std::vector<Bittorrent::TWebSeedSource> WebSeedsFromText(const std::string& AText) {
  std::vector<Bittorrent::TWebSeedSource> seeds;
  for (const std::string& line : SplitLines(AText)) {
    if (line.starts_with(UrlListKey)) seeds.push_back({line.substr(UrlListKey.size()), false});
    if (line.starts_with(HttpSeedsKey)) seeds.push_back({line.substr(HttpSeedsKey.size()), true});
  }
  return seeds;
}

bool IsFullPath(const std::string& AFolder) { return !AFolder.empty() && AFolder.front() == '/'; }

// Downloads go into a folder named in full: an empty name would put them into "/", a relative one wherever
// the program happened to be started.
void RequireFullPath(const std::string& AFolder) {
  if (!IsFullPath(AFolder)) throw EDownloadManager("The download folder is not a full path: \"" + AFolder + "\"");
}

int64_t MicrosecondsOf(TFileTime ATime) {
  return std::chrono::duration_cast<std::chrono::microseconds>(ATime.time_since_epoch()).count();
}

// A whole decimal number and nothing else, or nothing.
std::optional<int64_t> ParseNumber(const std::string& AText) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (error != std::errc() || end != AText.data() + AText.size()) return std::nullopt;
  return value;
}

// "DOWN UP", each a limit in bytes per second (0: none).
std::string LimitsToText(int32_t ADownload, int32_t AUpload) {
  return std::to_string(ADownload) + " " + std::to_string(AUpload);
}

std::optional<std::pair<int32_t, int32_t>> LimitsFromText(const std::string& AText) {
  const size_t space = AText.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::optional<int64_t> down = ParseNumber(AText.substr(0, space)), up = ParseNumber(AText.substr(space + 1));
  const auto valid = [](const std::optional<int64_t>& AValue) {
    return AValue && *AValue >= 0 && *AValue <= std::numeric_limits<int32_t>::max();
  };
  if (!valid(down) || !valid(up)) return std::nullopt;
  return std::make_pair(static_cast<int32_t>(*down), static_cast<int32_t>(*up));
}

bool EqualsIgnoringCase(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Each file's size and modification time (in the clock's own ticks), one line per file in the torrent's
// order; "-" for a file that is not there.
std::string FileStamps(const std::vector<std::string>& APaths) {
  std::vector<std::string> lines;
  for (const std::string& path : APaths) {
    std::error_code sizeError, timeError;
    const uintmax_t size = std::filesystem::file_size(path, sizeError);
    const auto time = std::filesystem::last_write_time(path, timeError);
    lines.push_back(sizeError || timeError ? "-"
                                           : std::to_string(size) + " " + std::to_string(time.time_since_epoch().count()));
  }
  return JoinLines(lines);
}

// Whether every file holds the bytes that the saved pieces claim; a file the user deleted or cut short
// since the last run fails this.
bool FilesHoldPieces(const Bittorrent::IMetaFilePtr& AMetafile, const std::string& AFolder,
                     const Bittorrent::TBitField& ABitField) {
  const std::string folder = WithDelimiter(AFolder);
  for (const Bittorrent::IFileItemPtr& file : Bittorrent::DataFiles(*AMetafile)) {
    if (file->FileSize() == 0) continue;
    const uint64_t fileEnd = file->FileOffset() + file->FileSize();
    const int32_t last = std::min(file->LastPiece(), ABitField.Len() - 1);
    int32_t claimed = -1;
    for (int32_t piece = last; piece >= file->FirstPiece() && claimed < 0; --piece)
      if (ABitField.Bits(piece)) claimed = piece;
    if (claimed < 0) continue;
    const uint64_t claimedEnd = std::min(fileEnd, AMetafile->PieceOffset(claimed) + AMetafile->PieceSize(claimed));
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(folder + file->FilePath(), error);
    if (error || size < claimedEnd - file->FileOffset()) return false;
  }
  return true;
}

}  // namespace

std::string CommentsToText(const std::vector<Bittorrent::ICommentPtr>& AComments) {
  std::string text;
  for (const Bittorrent::ICommentPtr& comment : AComments) {
    std::string body = Basic::Utf16ToUtf8(comment->GetText());
    for (const auto& [plain, escaped] : CommentEscapes) body = ReplaceAll(body, plain, escaped);
    if (!text.empty()) text += '|';
    text += "{[" + std::to_string(comment->GetRate()) + "]|[" + body + "]|[" + FormatDate(comment->GetTimeStamp()) + "]}";
  }
  return text;
}

std::vector<Bittorrent::ICommentPtr> CommentsFromText(const std::string& AText) {
  std::vector<Bittorrent::ICommentPtr> comments;
  if (AText.empty()) return comments;
  for (const std::string& entry : SplitOutside(AText, '|', '{', '}'))
    if (Bittorrent::ICommentPtr comment = CommentFromEntry(entry)) comments.push_back(comment);
  return comments;
}

// ------------------------------------------------------------------------------------------------------
// One download's persisted files. The engine's callbacks only mark what changed; the download's queue
// writes it, the bitfield at most once per BitFieldWriteDelayMSec and everything else at once. A closed
// entry (its download deleted) writes nothing again.

class TDownloadManager::TEntry : public std::enable_shared_from_this<TEntry> {
public:
  enum TPart : uint32_t { pBitField = 1, pStatus = 2, pPriority = 4, pComments = 8, pLimits = 16, pPositions = 32 };

  TEntry(std::weak_ptr<TDownloadManager> AManager, TDownloadPtr ADownload, std::string ABasePath)
      : Download(std::move(ADownload)), FManager(std::move(AManager)), FBasePath(std::move(ABasePath)) {
    const Bittorrent::TBitField bits = Download->Seeding()->GetBitField();
    FCompleteReported = bits.Len() > 0 && bits.CheckedCount() == bits.Len();
  }

  const TDownloadPtr Download;

  std::string Path(const char* AExtension) const { return FBasePath + AExtension; }

  void Hook() {
    std::weak_ptr<TEntry> self = weak_from_this();
    const Bittorrent::ISeedingPtr& seeding = Download->Seeding();
    seeding->SetOnPieceCompleted([self](Bittorrent::ISeeding&, int32_t) { Mark(self, pBitField, true); });
    seeding->SetOnStateChanged([self](Bittorrent::ISeeding&, TSeedingStates) { Mark(self, pStatus | pBitField, false); });
    seeding->SetOnChangeFilePriority([self](Bittorrent::ISeeding&, const Bittorrent::ISeedingItemPtr&) {
      Mark(self, pPriority, false);
    });
    // Comments come in bursts from several peers: written at most once per BitFieldWriteDelayMSec too.
    seeding->SetOnCommentsUpdate([self](Bittorrent::ISeeding&) { Mark(self, pComments, true); });
    Download->SetOnLimitsChanged([self] { Mark(self, pLimits, false); });
    // The player notes its position every few seconds: written at most once per BitFieldWriteDelayMSec.
    Download->PlayPositions()->SetOnChanged([self] { Mark(self, pPositions, true); });
  }

  // Writes the parts at once, as a change the hooks would have marked.
  void MarkNow(uint32_t AParts) { Mark(weak_from_this(), AParts, false); }

  // Writes every marked part now. What cannot be written stays marked and, with ARetry, is tried again
  // after BitFieldWriteDelayMSec (a full disk loses nothing that is freed before the program ends).
  void Flush(bool ARetry = true) {
    const uint32_t parts = FDirty.exchange(0);
    if (parts == 0) return;
    std::lock_guard lock(FLock);
    if (FClosed) return;
    try {
      Write(parts);
      FFailure.clear();
    } catch (const std::exception& error) {
      FDirty |= parts;
      if (FFailure != error.what()) ZT_LOG(Core, Warning, error.what());
      FFailure = error.what();
      if (ARetry) Mark(weak_from_this(), 0, true);
    }
  }

  // No file of the entry is written after this returns.
  void Close() {
    std::lock_guard lock(FLock);
    FClosed = true;
  }

  void Write(const char* AExtension, const std::string& ABytes) {
    CreateFolder(std::filesystem::path(FBasePath).parent_path().string());
    WriteFileAtomic(Path(AExtension), ABytes);
  }

private:
  std::weak_ptr<TDownloadManager> FManager;
  std::string FBasePath;
  std::mutex FLock;
  bool FClosed = false;
  bool FCompleteReported;
  std::string FFailure;  // of the last write, so that a disk that stays full is reported once
  std::atomic<uint32_t> FDirty{0};
  std::atomic<bool> FQueuedNow{false}, FQueuedLater{false};

  // Called by the engine with its locks held: only marks and queues.
  static void Mark(const std::weak_ptr<TEntry>& ASelf, uint32_t AParts, bool ALater) {
    auto entry = ASelf.lock();
    if (!entry) return;
    entry->FDirty |= AParts;
    std::atomic<bool>& queued = ALater ? entry->FQueuedLater : entry->FQueuedNow;
    if (queued.exchange(true)) return;
    entry->Download->Queue().Exec([ASelf, ALater] {
      if (auto entry = ASelf.lock()) {
        (ALater ? entry->FQueuedLater : entry->FQueuedNow) = false;
        entry->Flush();
      }
    }, ALater ? BitFieldWriteDelayMSec : 0);
  }

  void Write(uint32_t AParts) {
    const Bittorrent::ISeedingPtr& seeding = Download->Seeding();
    if (AParts & pStatus) {
      Basic::TUniString status;
      status += static_cast<int32_t>(seeding->GetStates().ToByte());
      Write("status", std::string(status.AsView()));
    }
    if (AParts & pPriority) {
      std::string priorities;
      for (const Bittorrent::ISeedingItemPtr& item : seeding->GetItems())
        priorities += static_cast<char>(Bittorrent::FilePriorityToWire(item->GetPriority()));
      Write("priority", priorities);
    }
    if (AParts & pComments) Write("comments", CommentsToText(seeding->GetComments()));
    if (AParts & pLimits) Write("limits", LimitsToText(Download->GetDownloadSpeedLimit(), Download->GetUploadSpeedLimit()));
    if (AParts & pPositions) Write("positions", Download->PlayPositions()->ToText());
    if (AParts & pBitField) {
      const Bittorrent::TBitField bits = seeding->GetBitField();
      if (bits.Len() == 0) return;
      Write("bitfield", std::string(bits.ToUniString().AsView()));
      // Taken after the bitfield: a piece written meanwhile makes the next start check the files rather
      // than trust a piece the bitfield does not hold.
      std::vector<std::string> paths;
      for (const Bittorrent::ISeedingItemPtr& item : seeding->GetItems()) paths.push_back(item->GetFullPath());
      Write("files", FileStamps(paths));
      if (!FCompleteReported && bits.CheckedCount() == bits.Len()) {
        FCompleteReported = true;
        if (auto manager = FManager.lock()) manager->NotifyComplete(Download);
      }
    }
  }
};

// ------------------------------------------------------------------------------------------------------
// The manager

std::shared_ptr<TDownloadManager> TDownloadManager::Create(const std::string& ATorrentsPath,
                                                           const Bittorrent::IBittorrentPtr& ABittorrent,
                                                           const std::string& AFallbackFolder) {
  std::shared_ptr<TDownloadManager> manager(new TDownloadManager(ATorrentsPath, ABittorrent, AFallbackFolder));
  manager->Restore();
  return manager;
}

TDownloadManager::TDownloadManager(const std::string& ATorrentsPath, const Bittorrent::IBittorrentPtr& ABittorrent,
                                   const std::string& AFallbackFolder)
    : FTorrentsPath(WithDelimiter(ATorrentsPath)),
      FFallbackFolder(AFallbackFolder),
      FThreads(std::make_unique<Common::TThreadPool>(0, 1)),
      FBittorrent(ABittorrent) {
  ZT_ASSERT(FBittorrent);
  // A download the user adds never writes among files that are not its own.
  FBittorrent->SetFreshFolders(true);
}

TDownloadManager::~TDownloadManager() {
  // The engine's news stops first, since it queues tasks on the pool; then the queues end, so that nothing
  // writes beside the final flush.
  for (const TEntryPtr& entry : FDownloads) entry->Download->Detach();
  FThreads.reset();
  for (const TEntryPtr& entry : FDownloads) entry->Flush(false);
}

double TDownloadManager::UploadSpeed() const { return FBittorrent->GetCounter()->GetUploadSpeed(); }
double TDownloadManager::DownloadSpeed() const { return FBittorrent->GetCounter()->GetDownloadSpeed(); }
double TDownloadManager::TotalDownloaded() const { return static_cast<double>(FBittorrent->GetCounter()->GetTotalDownloaded()); }
double TDownloadManager::TotalUploaded() const { return static_cast<double>(FBittorrent->GetCounter()->GetTotalUploaded()); }
int32_t TDownloadManager::GetDownloadSpeedLimit() const { return FBittorrent->GetSpeedThrottler()->GetRecvBytesPerSec(); }
void TDownloadManager::SetDownloadSpeedLimit(int32_t AValue) { FBittorrent->GetSpeedThrottler()->SetRecvBytesPerSec(AValue); }
int32_t TDownloadManager::GetUploadSpeedLimit() const { return FBittorrent->GetSpeedThrottler()->GetSendBytesPerSec(); }
void TDownloadManager::SetUploadSpeedLimit(int32_t AValue) { FBittorrent->GetSpeedThrottler()->SetSendBytesPerSec(AValue); }

IDownloadManager::TOnComplete TDownloadManager::GetOnComplete() const {
  std::lock_guard lock(FOnCompleteLock);
  return FOnComplete;
}

void TDownloadManager::SetOnComplete(TOnComplete AValue) {
  std::lock_guard lock(FOnCompleteLock);
  FOnComplete = std::move(AValue);
}

void TDownloadManager::NotifyComplete(const IDownloadPtr& ADownload) {
  if (TOnComplete onComplete = GetOnComplete()) onComplete(*this, ADownload);
}

std::vector<IDownloadPtr> TDownloadManager::GetDownloads(TSeedingStates AStates) const {
  std::vector<TEntryPtr> entries;
  {
    std::lock_guard lock(FLock);
    entries = FDownloads;
  }
  std::vector<IDownloadPtr> result;
  for (const TEntryPtr& entry : entries)
    if (AStates.Empty() || (entry->Download->States().ToByte() & AStates.ToByte()) != 0)
      result.push_back(entry->Download);
  return result;
}

// The window asks twice a second: one pass on a lane of its own refreshes every download, instead of a
// task on every download's queue (a waking thread each). A pass still queued makes another needless.
void TDownloadManager::Refresh() {
  if (FRefreshQueued.exchange(true)) return;
  FThreads->Schedule(RefreshConveyer, 0, [self = weak_from_this()] {
    auto manager = self.lock();
    if (!manager) return false;
    manager->FRefreshQueued = false;
    for (const IDownloadPtr& download : manager->GetDownloads()) {
      try {
        std::static_pointer_cast<TDownload>(download)->UpdateFigures();
      } catch (const std::exception& error) {
        // A download on its way out of the engine keeps its last figures.
        ZT_LOG(Core, Debug, "figures of \"", download->Name(), "\" not refreshed: ", error.what());
      }
    }
    return false;
  });
}

std::string TDownloadManager::EntryPath(const Basic::TUniString& AInfoHash, const char* AExtension) const {
  return FTorrentsPath + AInfoHash.ToHexString() + "." + AExtension;
}

TDownloadManager::TEntryPtr TDownloadManager::FindEntry(const Basic::TUniString& AInfoHash) const {
  std::lock_guard lock(FLock);
  for (const TEntryPtr& entry : FDownloads)
    if (entry->Download->InfoHash() == AInfoHash) return entry;
  return nullptr;
}

IDownloadPtr TDownloadManager::Find(const Basic::TUniString& AInfoHash) const {
  TEntryPtr entry = FindEntry(AInfoHash);
  return entry ? entry->Download : nullptr;
}

TDownloadManager::TEntryPtr TDownloadManager::CreateDownloadItem(const std::string& ADisplayName,
                                                                 const Bittorrent::ISeedingPtr& ASeeding,
                                                                 const std::string& APriorities,
                                                                 const std::string& APlayPositions) {
  auto download = std::make_shared<TDownload>(*FThreads, FNextConveyer++, ADisplayName, ASeeding);
  download->SetPlayPositions(std::make_shared<TPlayPositions>(APlayPositions));
  download->Attach();
  download->SetPriorities(APriorities);
  auto entry = std::make_shared<TEntry>(weak_from_this(), download, FTorrentsPath + ASeeding->GetInfoHash().ToHexString() + ".");
  entry->Hook();
  // The metadata saver: the magnet entry becomes a torrent entry that keeps its place in the list.
  std::weak_ptr<TEntry> weakEntry = entry;
  download->SetOnMetadataLoaded([weakEntry](const IDownloadPtr& ADownload) {
    auto entry = weakEntry.lock();
    if (!entry) return false;
    const std::string magnet = entry->Path("magnet");
    const std::optional<TFileTime> time = GetFileTime(magnet);
    try {
      entry->Write("dname", ADownload->Name());
      entry->Write("torrent", std::string(ADownload->Metadata().AsView()));
      const Bittorrent::ISeedingPtr seeding = std::static_pointer_cast<TDownload>(ADownload)->Seeding();
      entry->Write("folder", seeding->GetFolderName());
      entry->Write("webseeds", WebSeedsText(*seeding));
      if (time) {
        SetFileTime(entry->Path("dname"), *time);
        SetFileTime(entry->Path("torrent"), *time);
      }
      RemoveFile(magnet);
    } catch (const std::exception& error) {
      ZT_LOG(Core, Warning, error.what());
    }
    return true;
  });
  return entry;
}

IDownloadPtr TDownloadManager::AddMagnet(const std::string& ALink, const std::string& AFolder) {
  RequireFullPath(AFolder);
  std::lock_guard lock(FLock);
  if (!Bittorrent::TMagnetLink::IsValidURL(ALink)) throw EInvalidMagnet("Invalid magnet URL");
  auto link = std::make_shared<Bittorrent::TMagnetLink>(ALink);
  if (IDownloadPtr known = Find(link->InfoHash())) return known;
  WaitForDeletion(link->InfoHash());
  Bittorrent::ISeedingPtr seeding = FBittorrent->AddMagnet(link, AFolder);
  const std::string name = link->DisplayName().empty() ? link->InfoHash().ToHexString() : link->DisplayName();
  TEntryPtr entry = CreateDownloadItem(name, seeding, {});
  entry->Write("added", std::to_string(AddedKey()));
  entry->Write("magnet", ALink);
  entry->Write("path", AFolder);
  entry->Write("trackers", JoinLines(link->Trackers()));
  if (!link->DisplayName().empty()) entry->Write("dname", link->DisplayName());
  FDownloads.push_back(entry);
  return entry->Download;
}

IDownloadPtr TDownloadManager::AddTorrent(const std::string& AFileName, const std::string& AFolder) {
  RequireFullPath(AFolder);
  std::lock_guard lock(FLock);
  Bittorrent::IMetaFilePtr metafile = Bittorrent::TMetafile::FromFile(AFileName);
  if (IDownloadPtr known = Find(metafile->InfoHash())) return known;
  WaitForDeletion(metafile->InfoHash());
  Bittorrent::ISeedingPtr seeding = FBittorrent->AddTorrent(metafile, AFolder);
  TEntryPtr entry = CreateDownloadItem(metafile->Name(), seeding, {});
  entry->Write("added", std::to_string(AddedKey()));
  entry->Write("path", AFolder);
  entry->Write("trackers", JoinLines(metafile->Trackers()));
  entry->Write("dname", metafile->Name());
  entry->Write("torrent", std::string(metafile->Metadata().AsView()));
  entry->Write("webseeds", WebSeedsText(*seeding));
  entry->Write("folder", seeding->GetFolderName());
  // The engine may have checked files found in the folder before the hooks were on, and its news of that
  // came to nobody: what the transfer holds is saved once.
  entry->MarkNow(TEntry::pStatus | TEntry::pBitField);
  FDownloads.push_back(entry);
  return entry->Download;
}

bool TDownloadManager::Delete(const IDownloadPtr& ADownload, bool ADeleteFiles) {
  ZT_ASSERT(ADownload);
  return Delete(ADownload->InfoHash(), ADeleteFiles);
}

bool TDownloadManager::Delete(const Basic::TUniString& AInfoHash, bool ADeleteFiles) {
  std::lock_guard lock(FLock);
  TEntryPtr entry = FindEntry(AInfoHash);
  if (!entry) return false;
  entry->Download->SetOnMetadataLoaded(nullptr);
  entry->Close();
  entry->Download->Delete(ADeleteFiles);
  std::erase_if(FDeleting, [](const auto& AItem) {
    return AItem.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  FDeleting[AInfoHash] = entry->Download->Deleted();
  for (const char* extension : EntryExtensions)
    if (!RemoveFile(entry->Path(extension))) ZT_LOG(Core, Warning, "Cannot remove \"" + entry->Path(extension) + "\"");
  std::erase(FDownloads, entry);
  return true;
}

void TDownloadManager::WaitForDeletion(const Basic::TUniString& AInfoHash) {
  auto it = FDeleting.find(AInfoHash);
  if (it == FDeleting.end()) return;
  it->second.wait();
  FDeleting.erase(it);
}

void TDownloadManager::SetProxy(uint8_t AType, bool AP2PProxy, const std::string& AHost, uint16_t APort,
                                Net::TIPVersion AIPVersion, const std::string& AUserName, const std::string& APassword) {
  std::lock_guard lock(FLock);
  FBittorrent->SetProxy(Proxy::CreateProxy(Proxy::ProxyTypeFromByte(AType), AHost, APort, AUserName, APassword, AIPVersion));
  FBittorrent->SetP2PProxy(AP2PProxy);
}

// ------------------------------------------------------------------------------------------------------
// Restoring

void TDownloadManager::Restore() {
  std::lock_guard lock(FLock);
  if (!std::filesystem::is_directory(FTorrentsPath)) return;
  RemoveUnfinishedWrites(FTorrentsPath);
  RestoreEntries();
}

// The places of the downloads limit go by the order of adding, so the engine gets the downloads in that
// order. Where a download's "added" is missing or unreadable, its torrent or magnet file's time stands in
// (the same unit). A torrent entry goes before a magnet entry of the same place: a run that ended while
// turning the one into the other leaves both, and the torrent is the one to keep.
void TDownloadManager::RestoreEntries() {
  struct TSaved {
    int64_t Added;
    bool Magnet;
    std::string Name;
    auto operator<=>(const TSaved&) const = default;
  };
  std::vector<TSaved> saved;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(FTorrentsPath, error)) {
    const std::string extension = item.path().extension().string();
    if (!item.is_regular_file(error) || (extension != ".torrent" && extension != ".magnet")) continue;
    const std::string base = FTorrentsPath + item.path().stem().string() + ".";
    const std::optional<int64_t> added = ParseNumber(ReadText(base + "added"));
    saved.push_back({added.value_or(MicrosecondsOf(GetFileTime(item.path().string()).value_or(TFileTime()))),
                     extension == ".magnet", item.path().filename().string()});
  }
  std::sort(saved.begin(), saved.end());
  for (const TSaved& entry : saved) {
    FLastAdded = std::max(FLastAdded, entry.Added);
    try {
      RestoreEntry(entry.Name, entry.Magnet ? "magnet" : "torrent");
    } catch (const std::exception& failure) {
      ZT_LOG(Core, Warning, "the saved download \"" + entry.Name + "\" is skipped: " + failure.what());
    }
  }
}

// The time of adding in microseconds, but always after every download added before, whatever the clock did.
int64_t TDownloadManager::AddedKey() {
  FLastAdded = std::max(FLastAdded + 1, MicrosecondsOf(std::chrono::system_clock::now()));
  return FLastAdded;
}

void TDownloadManager::RestoreEntry(const std::string& AFileName, const std::string& AExtension) {
  const std::string base = FTorrentsPath + AFileName.substr(0, AFileName.size() - AExtension.size());
  std::string folder = ReadText(base + "path");
  if (folder.find('\0') != std::string::npos) return;
  // A download saved without a full folder (an older version took an empty one) stays in the list, in the
  // folder new downloads go to.
  const bool moved = !IsFullPath(folder) && !FFallbackFolder.empty();
  if (moved) {
    ZT_LOG(Core, Warning, "the saved download \"" + AFileName + "\" has no full folder (\"" + folder + "\"): it goes to \"" +
         FFallbackFolder + "\"");
    folder = FFallbackFolder;
  }
  if (!IsFullPath(folder)) return;
  const std::string content = ReadText(base + AExtension);
  // The files of an entry are named by its info hash: an entry whose torrent or link names another (files
  // swapped or copied over each other) would take that download's place and folder.
  const std::string hash = AFileName.substr(0, AFileName.size() - AExtension.size() - 1);
  auto checkHash = [&hash](const Basic::TUniString& AInfoHash) {
    if (!EqualsIgnoringCase(AInfoHash.ToHexString(), hash))
      throw EDownloadManager("it holds the torrent " + AInfoHash.ToHexString() + ", not its own");
  };
  Bittorrent::ISeedingPtr seeding;
  if (AExtension == "magnet") {
    if (!Bittorrent::TMagnetLink::IsValidURL(content)) throw EInvalidMagnet("Invalid magnet URL");
    auto link = std::make_shared<Bittorrent::TMagnetLink>(content);
    checkHash(link->InfoHash());
    seeding = FBittorrent->AddMagnet(link, folder);
  } else {
    Bittorrent::IMetaFilePtr metafile = Bittorrent::TMetafile::FromMetadata(Basic::TUniString(content));
    checkHash(metafile->InfoHash());
    // Entries of old have no folder name: their files lie in the torrent's own folder.
    std::string folderName = ReadText(base + "folder");
    if (!Bittorrent::IsPlainName(folderName)) folderName = Bittorrent::TorrentFolderName(metafile);
    Basic::TUniString bitfield(ReadText(base + "bitfield"));
    const std::string statusBytes = ReadText(base + "status");
    // Activity, checking and a disk error belong to the last run; the user's choices stay.
    TSeedingStates states = TSeedingStates::FromByte(statusBytes.empty() ? 0 : static_cast<uint8_t>(statusBytes[0])) -
                            TSeedingStates{Bittorrent::ssActive, Bittorrent::ssChecking, Bittorrent::ssError};
    const auto bits = Bittorrent::TBitField::FromUniString(bitfield);
    const int32_t pieces = metafile->PiecesCount();
    const std::string dataFolder = WithDelimiter(WithDelimiter(folder) + folderName);
    const std::string stamps = ReadText(base + "files");
    std::vector<std::string> paths;
    for (const Bittorrent::IFileItemPtr& file : Bittorrent::DataFiles(*metafile)) paths.push_back(dataFolder + file->FilePath());
    if (bitfield.Len() > 0 && !stamps.empty() && stamps != FileStamps(paths)) {
      ZT_LOG(Core, Warning, "the files of \"" + AFileName + "\" changed since the last run: they are checked again");
      bitfield = Basic::TUniString();
      states -= TSeedingStates{Bittorrent::ssCompleted};
    }
    if (bitfield.Len() != (pieces + 7) / 8 || !FilesHoldPieces(metafile, dataFolder, bits)) {
      if (bitfield.Len() > 0)
        ZT_LOG(Core, Warning, "the saved pieces of \"" + AFileName + "\" are not all on the disk: its files are checked again");
      bitfield = Basic::TUniString();
      states -= TSeedingStates{Bittorrent::ssCompleted};
    }
    const std::string comments = ReadText(base + "comments");
    seeding = FBittorrent->AddTorrent(metafile, folder, bitfield, states, CommentsFromText(comments), folderName);
  }
  if (FindEntry(seeding->GetInfoHash())) return;
  FBittorrent->AddTrackers(seeding, SplitLines(ReadText(base + "trackers")));
  for (const Bittorrent::TWebSeedSource& source : WebSeedsFromText(ReadText(base + "webseeds"))) seeding->AddWebSeed(source);
  std::string name = ReadText(base + "dname");
  if (name.empty()) name = AFileName;
  if (const auto limits = LimitsFromText(ReadText(base + "limits"))) {
    seeding->GetSpeedThrottler()->SetRecvBytesPerSec(limits->first);
    seeding->GetSpeedThrottler()->SetSendBytesPerSec(limits->second);
  }
  TEntryPtr entry = CreateDownloadItem(name, seeding, ReadText(base + "priority"), ReadText(base + "positions"));
  FDownloads.push_back(entry);
  if (moved) {
    try {
      entry->Write("path", folder);
    } catch (const std::exception& error) {
      ZT_LOG(Core, Warning, error.what());
    }
  }
}

}  // namespace Core
