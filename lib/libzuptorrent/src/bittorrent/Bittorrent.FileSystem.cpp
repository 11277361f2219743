#include "Bittorrent.FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Basic.Sha1.h"

namespace Bittorrent {

namespace {

namespace fs = std::filesystem;

constexpr int64_t IdleSecondsBeforeClose = 9;
constexpr size_t HashChunkSize = 64 * 1024;  // stays in the L2 cache between the read and the hash

std::string ErrnoText(int AError) { return std::strerror(AError); }

[[noreturn]] void RaiseFileError(const std::string& APath, const std::string& AReason) {
  throw EFileSystemException(Basic::Format("Cannot open file %s: %s", APath.c_str(), AReason.c_str()));
}

std::vector<std::string> SplitPath(const std::string& APath) {
  std::vector<std::string> result;
  size_t start = 0;
  for (;;) {
    const size_t slash = APath.find('/', start);
    result.push_back(APath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return result;
    start = slash + 1;
  }
}

// Why opening AName inside ADir failed, naming a symbolic link as such.
std::string OpenFailure(int ADir, const std::string& AName, int AError) {
  struct stat info {};
  if ((AError == ELOOP || AError == ENOTDIR || AError == EEXIST) &&
      fstatat(ADir, AName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    return "\"" + AName + "\" is a symbolic link, which storage does not follow";
  return ErrnoText(AError);
}

// Opens (creating when missing) the folder AName inside ADir without following a symbolic link.
TFileSystem::TFileHandle OpenFolder(int ADir, const std::string& AName, const std::string& AFullPath) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = openat(ADir, AName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return TFileSystem::TFileHandle(fd);
    if (errno != ENOENT) RaiseFileError(AFullPath, OpenFailure(ADir, AName, errno));
    if (mkdirat(ADir, AName.c_str(), 0755) != 0 && errno != EEXIST)
      RaiseFileError(AFullPath, ErrnoText(errno));
  }
  RaiseFileError(AFullPath, "its folder keeps disappearing");
}

// Sets a new file to its full length with its blocks reserved; where the file system cannot reserve them,
// the file is only extended (it then reads back as zeros all the same).
int Preallocate(int AFd, uint64_t ASize) {
  if (ASize == 0) return 0;
  if (fallocate(AFd, 0, 0, static_cast<off_t>(ASize)) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  return ftruncate(AFd, static_cast<off_t>(ASize)) == 0 ? 0 : errno;
}

}  // namespace

// ---- TFileHandle ----

TFileSystem::TFileHandle::~TFileHandle() {
  if (FFd >= 0) close(FFd);
}

TFileSystem::TFileHandle& TFileSystem::TFileHandle::operator=(TFileHandle&& AOther) noexcept {
  if (this != &AOther) {
    if (FFd >= 0) close(FFd);
    FFd = AOther.Release();
  }
  return *this;
}

// ---- TFileSystem ----

TFileSystem::TFileSystem(IMetaFilePtr AMetaFile, std::string ADownloadFolder, TClockFunc AClock)
    : FMetaFile(std::move(AMetaFile)), FDownloadFolder(std::move(ADownloadFolder)), FClock(std::move(AClock)) {
  ZT_ASSERT(FMetaFile && FClock);
}

TFileSystem::~TFileSystem() = default;

std::string TFileSystem::DownloadFolder() const {
  std::lock_guard lock(FLock);
  return FDownloadFolder;
}

void TFileSystem::SetDownloadFolder(const std::string& AValue) {
  std::lock_guard lock(FLock);
  FDownloadFolder = AValue;
}

TFileSystemOnChange TFileSystem::OnChange() const {
  std::lock_guard lock(FLock);
  return FOnChange;
}

void TFileSystem::SetOnChange(TFileSystemOnChange AValue) {
  std::lock_guard lock(FLock);
  FOnChange = std::move(AValue);
}

TFileSystemOnCreateFile TFileSystem::OnCreateFile() const {
  std::lock_guard lock(FLock);
  return FOnCreateFile;
}

void TFileSystem::SetOnCreateFile(TFileSystemOnCreateFile AValue) {
  std::lock_guard lock(FLock);
  FOnCreateFile = std::move(AValue);
}

int32_t TFileSystem::CachedFilesCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int32_t>(FFileCache.size());
}

std::string TFileSystem::FullPath(const IFileItem& AFile) const {
  std::string result = FDownloadFolder;
  if (result.empty() || result.back() != '/') result += '/';
  return result + AFile.FilePath();
}

TFileSystem::TFileHandle TFileSystem::OpenBelowDownloadFolder(const IFileItem& AFile, bool AWrite, bool& ACreated) {
  const std::string fullPath = FullPath(AFile);
  const std::vector<std::string> components = SplitPath(AFile.FilePath());
  for (const auto& component : components)
    if (!IsSafePathComponent(component))
      RaiseFileError(fullPath, "the path leaves the download folder or is not a plain relative path");

  // The download folder itself is the user's choice and is trusted; below it nothing is followed.
  // A folder that could not be made is missing for the reason its making failed (no permission, no space).
  std::error_code made;
  fs::create_directories(FDownloadFolder, made);
  TFileHandle folder(open(FDownloadFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Fd() < 0) RaiseFileError(fullPath, errno == ENOENT && made ? made.message() : ErrnoText(errno));
  for (size_t i = 0; i + 1 < components.size(); ++i) folder = OpenFolder(folder.Fd(), components[i], fullPath);

  const std::string& name = components.back();
  ACreated = false;
  // O_EXCL tells which of two openers racing to create the file made it; the other opens the one made.
  // O_NONBLOCK keeps a named pipe in the file's place from holding the open until a writer comes (it is then
  // refused below); for a regular file it changes nothing.
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = openat(folder.Fd(), name.c_str(), (AWrite ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) break;
    fd = openat(folder.Fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    ACreated = fd >= 0;
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) RaiseFileError(fullPath, OpenFailure(folder.Fd(), name, errno));
  TFileHandle file(fd);

  struct stat info {};
  if (fstat(file.Fd(), &info) != 0) RaiseFileError(fullPath, ErrnoText(errno));
  if (!S_ISREG(info.st_mode)) RaiseFileError(fullPath, "not a regular file");
  if (ACreated) {
    if (const int error = Preallocate(file.Fd(), AFile.FileSize()); error != 0) {
      // Nothing of ours is in it yet: take it away so that a later attempt starts afresh.
      unlinkat(folder.Fd(), name.c_str(), 0);
      RaiseFileError(fullPath, ErrnoText(error));
    }
  }
  return file;
}

int TFileSystem::OpenFile(const IFileItem& AFile, bool AWrite) {
  std::lock_guard lock(FLock);
  const auto now = FClock();
  if (auto cached = FFileCache.find(AFile.FilePath()); cached != FFileCache.end()) {
    if (cached->second.Writable || !AWrite) {
      cached->second.LastRequest = now;
      return cached->second.Stream.Fd();
    }
    FFileCache.erase(cached);
  }
  // A torrent of many files would otherwise hold a descriptor for each (a check of 100,000 files ran out
  // of the process's descriptors, and the rest of its pieces passed for missing): the least recently
  // used one makes room. Its last user is done with it, as every caller takes a descriptor under the lock.
  if (FFileCache.size() >= MaxOpenFiles)
    FFileCache.erase(std::min_element(FFileCache.begin(), FFileCache.end(), [](const auto& A, const auto& B) {
      return A.second.LastRequest < B.second.LastRequest;
    }));
  bool created = false;
  TFileHandle file = OpenBelowDownloadFolder(AFile, AWrite, created);
  const int fd = file.Fd();
  FFileCache.emplace(AFile.FilePath(), TFilePoolPair{std::move(file), now, AWrite || created});
  if (created && FOnCreateFile) FOnCreateFile(*this, AFile, FullPath(AFile));
  return fd;
}

std::vector<TFileSystem::TSpan> TFileSystem::Spans(int32_t AIndex) const {
  const uint64_t start = FMetaFile->PieceOffset(AIndex);
  const int32_t pieceSize = FMetaFile->PieceSize(AIndex);
  std::vector<IFileItemPtr> files = FMetaFile->FilesByPiece(AIndex);
  // No piece's range reaches the empty files that end the torrent: the last piece takes them along.
  if (AIndex == FMetaFile->PiecesCount() - 1) {
    const auto& all = FMetaFile->Files();
    const auto last = std::find(all.begin(), all.end(), files.back());
    if (last != all.end()) files.insert(files.end(), last + 1, all.end());
  }
  std::vector<TSpan> result;
  int32_t offset = 0;
  for (const auto& file : files) {
    const uint64_t position = start > file->FileOffset() ? start - file->FileOffset() : 0;
    const uint64_t available = file->FileSize() > position ? file->FileSize() - position : 0;
    const auto count = static_cast<int32_t>(std::min<uint64_t>(available, static_cast<uint64_t>(pieceSize - offset)));
    if (count == 0 && file->FileSize() > 0) continue;
    result.push_back({file, position, offset, count});
    offset += count;
  }
  ZT_ASSERT_MSG(offset == pieceSize, "Unexpected buffer size");
  return result;
}

void TFileSystem::ReadExactly(int AFd, uint64_t APosition, uint8_t* ABuffer, int32_t ACount, const std::string& APath) {
  int32_t done = 0;
  while (done < ACount) {
    const ssize_t n = pread(AFd, ABuffer + done, static_cast<size_t>(ACount - done), static_cast<off_t>(APosition + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EFileSystemException(Basic::Format("Cannot read file %s: %s", APath.c_str(), ErrnoText(errno).c_str()));
    // A file on disk shorter than the metainfo says: its missing bytes must not pass for data.
    ZT_ASSERT_MSG(n > 0, "Unexpected buffer size");
    done += static_cast<int32_t>(n);
  }
}

IPiecePtr TFileSystem::ReadPiece(int32_t AIndex) {
  std::lock_guard lock(FLock);
  Basic::TUniString buffer = Basic::TUniString::CreateForOverwrite(FMetaFile->PieceSize(AIndex));
  for (const auto& span : Spans(AIndex)) {
    if (span.FFile->IsPad()) {
      std::memset(buffer.MutableData(span.FOffset), 0, static_cast<size_t>(span.FCount));
      continue;
    }
    const int fd = OpenFile(*span.FFile, false);
    ReadExactly(fd, span.FPosition, buffer.MutableData(span.FOffset), span.FCount, span.FFile->FilePath());
  }
  return std::make_shared<TPiece>(AIndex, buffer.Len(), 0, buffer);
}

bool TFileSystem::CheckPiece(const IPiecePtr& APiece) {
  const Basic::TUniString data = APiece->Data();
  Basic::TSha1 sha1;
  sha1.Update(data.Data(), static_cast<size_t>(data.Len()));
  return sha1.Final() == FMetaFile->PieceHash(APiece->Index());
}

bool TFileSystem::CheckPieceAt(int32_t AIndex) {
  // The same as checking ReadPiece(AIndex), but hashed in cache-sized chunks as they are read, without
  // assembling the piece. The buffer lives for the call alone: a transfer kept one for good, which made 64 KiB
  // of every seeding torrent's memory a left-over of its start-up check.
  std::lock_guard lock(FLock);
  const auto bufferSize = std::min<size_t>(HashChunkSize, static_cast<size_t>(FMetaFile->PieceSize(AIndex)));
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(bufferSize);
  Basic::TSha1 sha1;
  for (const auto& span : Spans(AIndex)) {
    const bool pad = span.FFile->IsPad();
    const int fd = pad ? -1 : OpenFile(*span.FFile, false);
    for (int32_t done = 0; done < span.FCount;) {
      const auto chunk = static_cast<int32_t>(std::min<size_t>(bufferSize, static_cast<size_t>(span.FCount - done)));
      if (pad)
        std::fill_n(buffer.get(), chunk, uint8_t{0});
      else
        ReadExactly(fd, span.FPosition + done, buffer.get(), chunk, span.FFile->FilePath());
      sha1.Update(buffer.get(), static_cast<size_t>(chunk));
      done += chunk;
    }
  }
  return sha1.Final() == FMetaFile->PieceHash(AIndex);
}

void TFileSystem::WritePiece(const IPiecePtr& APiece) {
  if (!CheckPiece(APiece))
    throw EFileSystemCheckException(Basic::Format("Piece %d corrupted", APiece->Index()));
  std::lock_guard lock(FLock);
  const Basic::TUniString data = APiece->Data();
  const std::vector<TSpan> spans = Spans(APiece->Index());
  // Pad bytes are zeros by definition and are never stored: a piece whose hash was made over anything else
  // would read back otherwise than it was checked.
  for (const auto& span : spans)
    if (span.FFile->IsPad() && !std::all_of(data.Data(span.FOffset), data.Data(span.FOffset) + span.FCount,
                                            [](uint8_t AByte) { return AByte == 0; }))
      throw EFileSystemCheckException(
          Basic::Format("Piece %d corrupted: its pad bytes are not zeros", APiece->Index()));
  // Every failure names the file's full path and the system's reason.
  for (const auto& span : spans) {
    if (span.FFile->IsPad()) continue;
    int fd = -1;
    try {
      fd = OpenFile(*span.FFile, true);
    } catch (const EFileSystemException& e) {
      throw EFileSystemWriteException(e.what());
    }
    for (int32_t done = 0; done < span.FCount;) {
      const ssize_t n = pwrite(fd, data.Data(span.FOffset + done), static_cast<size_t>(span.FCount - done),
                               static_cast<off_t>(span.FPosition + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw EFileSystemWriteException(
            Basic::Format("Cannot write file %s: %s", FullPath(*span.FFile).c_str(), ErrnoText(errno).c_str()));
      done += static_cast<int32_t>(n);
    }
  }
  if (FOnChange) FOnChange(*this);
}

void TFileSystem::ClearCache(bool AForce) {
  std::lock_guard lock(FLock);
  const auto now = FClock();
  std::erase_if(FFileCache, [&](const auto& AEntry) {
    return AForce || Common::SecondsBetween(now, AEntry.second.LastRequest) > IdleSecondsBeforeClose;
  });
}

void TFileSystem::DeleteFiles() {
  std::lock_guard lock(FLock);
  ClearCache(true);
  std::string folder = FDownloadFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::error_code missing, error;
  if (!fs::exists(fs::symlink_status(folder, missing))) return;
  fs::remove_all(folder, error);
  if (error)
    throw EFileSystemException(Basic::Format("Cannot delete %s: %s", folder.c_str(), error.message().c_str()));
}

}  // namespace Bittorrent
