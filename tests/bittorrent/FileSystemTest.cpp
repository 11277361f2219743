#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <barrier>
#include <numeric>
#include <random>
#include <thread>

#include "Bittorrent.FileSystem.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using Basic::TUniString;
using TestSupport::MessageOf;
using TestSupport::ReadFile;
using TestSupport::TTempDir;
using TestSupport::TTorrentBuilder;
using TestSupport::WriteFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A real torrent's metainfo whose file paths are replaced, as a hostile or broken metainfo source could
// produce them: storage must not rely on the parser having refused them.
class TRepathedMetaFile : public IMetaFile {
public:
  TRepathedMetaFile(IMetaFilePtr AInner, const std::vector<std::string>& APaths) : FInner(std::move(AInner)) {
    for (size_t i = 0; i < APaths.size(); ++i) {
      const auto& file = FInner->Files()[i];
      FFiles.push_back(std::make_shared<TFileItem>(APaths[i], file->FileSize(), file->FileOffset(), FInner->PieceLength()));
    }
  }
  const std::string& Name() const override { return FInner->Name(); }
  uint64_t TotalSize() const override { return FInner->TotalSize(); }
  const TUniString& PieceHash(int32_t AIndex) const override { return FInner->PieceHash(AIndex); }
  int32_t PieceSize(int32_t AIndex) const override { return FInner->PieceSize(AIndex); }
  uint64_t PieceOffset(int32_t AIndex) const override { return FInner->PieceOffset(AIndex); }
  int32_t PiecesCount() const override { return FInner->PiecesCount(); }
  int32_t PieceLength() const override { return FInner->PieceLength(); }
  std::vector<IFileItemPtr> FilesByPiece(int32_t AIndex) const override {
    std::vector<IFileItemPtr> result;
    for (const auto& file : FInner->FilesByPiece(AIndex))
      for (size_t i = 0; i < FFiles.size(); ++i)
        if (FInner->Files()[i] == file) result.push_back(FFiles[i]);
    return result;
  }
  const std::vector<IFileItemPtr>& Files() const override { return FFiles; }
  int32_t FilesCount() const override { return FInner->FilesCount(); }
  const TUniString& InfoHash() const override { return FInner->InfoHash(); }
  bool PrivateTorrent() const override { return FInner->PrivateTorrent(); }
  const TUniString& Metadata() const override { return FInner->Metadata(); }
  const std::vector<std::string>& Trackers() const override { return FInner->Trackers(); }
  const std::vector<TWebSeedSource>& WebSeeds() const override { return FInner->WebSeeds(); }
  bool MultiFile() const override { return FInner->MultiFile(); }

private:
  IMetaFilePtr FInner;
  std::vector<IFileItemPtr> FFiles;
};

IPiecePtr Piece(const TTorrentBuilder& ATorrent, int32_t AIndex) {
  const TUniString data = ATorrent.PieceData(AIndex);
  return std::make_shared<TPiece>(AIndex, data.Len(), 0, data);
}

std::string Zeros(size_t ALength) { return std::string(ALength, '\0'); }

// Caps the size of files this process may write, as a full disk would, for the life of the object. It works
// for root too, unlike a read-only folder. SIGXFSZ is ignored so that the write fails with EFBIG instead.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t ABytes) {
    getrlimit(RLIMIT_FSIZE, &FSaved);
    FSavedHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FSaved;
    limit.rlim_cur = ABytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FSaved);
    signal(SIGXFSZ, FSavedHandler);
  }

private:
  rlimit FSaved{};
  sighandler_t FSavedHandler;
};

// Files (path, size) cut into pieces of FPieceLength.
struct TLayout {
  const char* FName;
  int32_t FPieceLength;
  std::vector<std::pair<std::string, size_t>> FFiles;

  // The torrent of this layout, every file with content of its own.
  TTorrentBuilder Torrent() const {
    TTorrentBuilder torrent(FPieceLength);
    uint32_t seed = 1;
    for (const auto& [path, size] : FFiles) torrent.AddFile(path, TTorrentBuilder::RandomContent(size, seed++));
    return torrent;
  }
};

struct TStorageFixture {
  TTempDir FTemp;
  fs::path FFolder = FTemp.Path() / "download";
  TTorrentBuilder FTorrent;
  std::shared_ptr<TFileSystem> FStorage;

  explicit TStorageFixture(TTorrentBuilder ATorrent, TFileSystem::TClockFunc AClock = Common::Now)
      : FTorrent(std::move(ATorrent)),
        FStorage(std::make_shared<TFileSystem>(FTorrent.MetaFile(), FFolder.string(), std::move(AClock))) {}

  void WriteAll() {
    for (int32_t i = 0; i < FTorrent.PiecesCount(); ++i) FStorage->WritePiece(Piece(FTorrent, i));
  }
  std::string FileOnDisk(const std::string& APath) const { return ReadFile(FFolder / APath); }
};

}  // namespace

// Pieces written in random order land at the right places of every file they span, read back as written, and
// pass the hash check; layouts cover a piece across several files, empty files and a short last piece.
TEST(FileSystem, PiecesRoundTripAcrossFileLayouts) {
  const TLayout cases[] = {
      {"150+50 by 100", 100, {{"a", 150}, {"b", 50}}},
      {"one piece over many files", 64, {{"d/x", 10}, {"d/y", 20}, {"e/f/z", 30}, {"w", 100}}},
      {"empty files", 64, {{"empty0", 0}, {"a", 100}, {"sub/empty1", 0}, {"b", 100}, {"empty2", 0}}},
      {"short last piece", 100, {{"single", 250}}},
      {"boundary", 100, {{"a", 100}, {"b", 100}}},
  };
  for (const auto& c : cases) {
    const TTorrentBuilder torrent = c.Torrent();
    TStorageFixture fixture(torrent);
    std::vector<int32_t> order(static_cast<size_t>(torrent.PiecesCount()));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    for (const int32_t i : order) fixture.FStorage->WritePiece(Piece(torrent, i));

    for (const auto& file : torrent.Files()) EXPECT_EQ(fixture.FileOnDisk(file.Path), file.Content) << c.FName << " " << file.Path;
    for (int32_t i = 0; i < torrent.PiecesCount(); ++i) {
      EXPECT_TRUE(fixture.FStorage->CheckPieceAt(i)) << c.FName << " " << i;
      const IPiecePtr read = fixture.FStorage->ReadPiece(i);
      EXPECT_TRUE(read->IsCompleted());
      EXPECT_EQ(read->Index(), i);
      EXPECT_EQ(read->Data(), torrent.PieceData(i)) << c.FName << " " << i;
    }
  }
}

TEST(FileSystem, PieceSpanningTwoFilesIsSplitAtTheFileEnd) {
  const std::string a = TTorrentBuilder::RandomContent(150, 1), b = TTorrentBuilder::RandomContent(50, 2);
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", a).AddFile("b", b));
  fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 1));
  EXPECT_EQ(fixture.FileOnDisk("a"), Zeros(100) + a.substr(100));
  EXPECT_EQ(fixture.FileOnDisk("b"), b);
  EXPECT_FALSE(fixture.FStorage->CheckPieceAt(0));
  EXPECT_TRUE(fixture.FStorage->CheckPieceAt(1));
}

// Files of 100 and 100 bytes by 100: piece 1 touches the first file but holds none of its bytes, so the first
// file (a skipped one, say) is not even created.
TEST(FileSystem, FileEndingAtThePieceStartGetsNoBytes) {
  const std::string a = TTorrentBuilder::RandomContent(100, 1), b = TTorrentBuilder::RandomContent(100, 2);
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", a).AddFile("b", b));
  fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 1));
  EXPECT_FALSE(fs::exists(fixture.FFolder / "a"));
  EXPECT_EQ(fixture.FileOnDisk("b"), b);
  EXPECT_EQ(fixture.FStorage->ReadPiece(1)->Data(), TUniString(b));
  EXPECT_FALSE(fs::exists(fixture.FFolder / "a"));
}

// Writing, reading or checking one piece in a fresh folder creates exactly the files that hold its bytes
// (and the empty files lying in it, or after it for the last piece), whatever the boundaries.
TEST(FileSystem, APieceTouchesOnlyTheFilesHoldingItsBytes) {
  const TLayout cases[] = {
      {"ends on boundaries", 100, {{"a", 100}, {"b", 200}, {"c", 100}}},
      {"empty file on a boundary", 100, {{"a", 100}, {"e", 0}, {"b", 100}}},
      {"one piece over many files", 64, {{"x", 10}, {"y", 54}, {"z", 64}, {"w", 1}}},
      {"short last piece", 100, {{"a", 200}, {"b", 50}}},
      {"empty files at both ends", 100, {{"e0", 0}, {"a", 200}, {"e1", 0}, {"e2", 0}}},
  };
  for (const auto& c : cases) {
    const TTorrentBuilder torrent = c.Torrent();
    const auto last = torrent.PiecesCount() - 1;
    for (int32_t i = 0; i < torrent.PiecesCount(); ++i) {
      const uint64_t start = static_cast<uint64_t>(i) * static_cast<uint64_t>(c.FPieceLength);
      const uint64_t end = start + torrent.PieceData(i).Len();
      std::vector<std::string> expected;
      uint64_t offset = 0;
      for (const auto& [path, size] : c.FFiles) {
        const bool holdsBytes = offset < end && offset + size > start;
        // The last piece also creates the empty files that end the torrent.
        const bool emptyInside = size == 0 && offset >= start && (offset < end || i == last);
        if (holdsBytes || emptyInside) expected.push_back(path);
        offset += size;
      }
      for (const auto& pass : {"write", "read", "check"}) {
        TStorageFixture fixture(torrent);
        if (pass == std::string("write")) fixture.FStorage->WritePiece(Piece(torrent, i));
        else if (pass == std::string("read")) fixture.FStorage->ReadPiece(i);
        else fixture.FStorage->CheckPieceAt(i);
        std::vector<std::string> onDisk;
        for (const auto& [path, size] : c.FFiles)
          if (fs::exists(fixture.FFolder / path)) onDisk.push_back(path);
        EXPECT_EQ(onDisk, expected) << c.FName << ", " << pass << " piece " << i;
      }
    }
  }
}

TEST(FileSystem, MissingFilesAreCreatedAtFullLengthOnRead) {
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("dir/a", TTorrentBuilder::RandomContent(150)).AddFile("b", "x"));
  std::vector<std::string> created;
  int changes = 0;
  fixture.FStorage->SetOnCreateFile([&](IFileSystem&, const IFileItem&, const std::string& APath) { created.push_back(APath); });
  fixture.FStorage->SetOnChange([&](IFileSystem&) { ++changes; });

  const IPiecePtr piece = fixture.FStorage->ReadPiece(0);
  EXPECT_EQ(piece->Data(), TUniString(Zeros(100)));
  EXPECT_EQ(created, std::vector<std::string>{(fixture.FFolder / "dir/a").string()});
  EXPECT_EQ(fs::file_size(fixture.FFolder / "dir/a"), 150u);
  EXPECT_FALSE(fixture.FStorage->CheckPieceAt(0));
  EXPECT_EQ(changes, 0);

  fixture.WriteAll();
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(created.size(), 2u);  // b, on the write of piece 1; a was not created again
}

TEST(FileSystem, ExistingFilesKeepTheirLength) {
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", TTorrentBuilder::RandomContent(300)));
  fs::create_directories(fixture.FFolder);
  WriteFile(fixture.FFolder / "a", "short");
  fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 0));
  EXPECT_EQ(fs::file_size(fixture.FFolder / "a"), 100u);
}

TEST(FileSystem, CorruptedPieceIsRefusedAndNothingIsWritten) {
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", TTorrentBuilder::RandomContent(150)).AddFile("b", "0123456789"));
  fixture.WriteAll();
  TUniString bad = fixture.FTorrent.PieceData(1);
  bad.SetByte(55, bad[55] ^ 1);
  const auto message = MessageOf<EFileSystemCheckException>(
      [&] { fixture.FStorage->WritePiece(std::make_shared<TPiece>(1, bad.Len(), 0, bad)); });
  EXPECT_EQ(message, "Piece 1 corrupted");
  EXPECT_EQ(fixture.FileOnDisk("b"), "0123456789");
  EXPECT_TRUE(fixture.FStorage->CheckPieceAt(1));
}

// A file on disk shorter than the metainfo says is never read as if the bytes after it were its own; bytes a
// longer file holds beyond its metainfo length are never read as the next file's.
TEST(FileSystem, ShortFilesFailReadsInsteadOfYieldingGarbage) {
  const std::string a = TTorrentBuilder::RandomContent(150, 1), b = TTorrentBuilder::RandomContent(50, 2);
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", a).AddFile("b", b));
  fixture.WriteAll();
  fixture.FStorage->ClearCache(true);

  fs::resize_file(fixture.FFolder / "a", 120);  // piece 1 would be 20 bytes of a and 80 of b, shifted
  for (const auto& action : std::vector<std::function<void()>>{[&] { fixture.FStorage->ReadPiece(1); },
                                                                [&] { fixture.FStorage->CheckPieceAt(1); }}) {
    const auto message = MessageOf<Basic::EAssertionFailed>(action);
    EXPECT_EQ(message.rfind("Unexpected buffer size (lib/libzuptorrent/src/bittorrent/Bittorrent.FileSystem, line ", 0), 0u)
        << message;
  }
  EXPECT_EQ(fixture.FStorage->ReadPiece(0)->Data(), TUniString(a.substr(0, 100)));

  fs::resize_file(fixture.FFolder / "a", 400);  // longer than the metainfo says: the tail is not read
  EXPECT_EQ(fixture.FStorage->ReadPiece(1)->Data(), TUniString(a.substr(100, 20) + Zeros(30) + b));
}

// A named pipe in the place of a file is refused at once, by the check and by a write: opening it as a
// file would wait for a writer that never comes.
TEST(FileSystem, ANamedPipeInThePlaceOfAFileIsRefused) {
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", TTorrentBuilder::RandomContent(150, 1)));
  fs::create_directories(fixture.FFolder);
  ASSERT_EQ(mkfifo((fixture.FFolder / "a").c_str(), 0644), 0);
  for (const auto& action : std::vector<std::function<void()>>{[&] { fixture.FStorage->CheckPieceAt(0); },
                                                                [&] { fixture.WriteAll(); }}) {
    const auto message = MessageOf<EFileSystemException>(action);
    EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
  }
}

// A torrent of more files than a storage keeps open round-trips whole, reopening the files it closed.
TEST(FileSystem, ManyFilesRoundTripWithinTheBoundOfOpenFiles) {
  TTorrentBuilder torrent(256);
  for (size_t i = 0; i < 3 * TFileSystem::MaxOpenFiles; ++i)
    torrent.AddFile("d" + std::to_string(i % 7) + "/f" + std::to_string(i), TTorrentBuilder::RandomContent(40 + i % 13, static_cast<uint32_t>(i)));
  TStorageFixture fixture(torrent);
  fixture.WriteAll();
  EXPECT_LE(static_cast<size_t>(fixture.FStorage->CachedFilesCount()), TFileSystem::MaxOpenFiles);
  for (const auto& file : torrent.Files()) EXPECT_EQ(fixture.FileOnDisk(file.Path), file.Content) << file.Path;
  for (int32_t i = torrent.PiecesCount() - 1; i >= 0; --i) {
    EXPECT_TRUE(fixture.FStorage->CheckPieceAt(i)) << i;
    EXPECT_EQ(fixture.FStorage->ReadPiece(i)->Data(), torrent.PieceData(i)) << i;
  }
  EXPECT_LE(static_cast<size_t>(fixture.FStorage->CachedFilesCount()), TFileSystem::MaxOpenFiles);
}

TEST(FileSystem, IdleFilesAreClosedAfterTenSeconds) {
  Common::TTimePoint now = Common::TTimePoint() + 1h;
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", "aaa").AddFile("b", "bbb").AddFile("c", TTorrentBuilder::RandomContent(200)),
                          [&now] { return now; });
  fixture.FStorage->ReadPiece(0);  // a, b, c
  EXPECT_EQ(fixture.FStorage->CachedFilesCount(), 3);
  now += 5s;
  fixture.FStorage->ReadPiece(2);  // c only
  fixture.FStorage->ClearCache(false);
  EXPECT_EQ(fixture.FStorage->CachedFilesCount(), 3);
  now += 5s;  // a and b idle for 10 s, c for 5 s
  fixture.FStorage->ClearCache(false);
  EXPECT_EQ(fixture.FStorage->CachedFilesCount(), 1);
  fixture.FStorage->ClearCache(true);
  EXPECT_EQ(fixture.FStorage->CachedFilesCount(), 0);
  fixture.WriteAll();  // reopens as needed
  EXPECT_TRUE(fixture.FStorage->CheckPieceAt(0));
}

TEST(FileSystem, DeleteFilesRemovesTheFolderButNothingALinkPointsTo) {
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("sub/deeper/a", "aaa").AddFile("b", "bbb"));
  fixture.WriteAll();
  const fs::path outside = fixture.FTemp.Path() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "keep", "precious");
  fs::create_directory_symlink(outside, fixture.FFolder / "link");

  fixture.FStorage->DeleteFiles();
  EXPECT_FALSE(fs::exists(fixture.FFolder));
  EXPECT_EQ(fixture.FStorage->CachedFilesCount(), 0);
  EXPECT_EQ(ReadFile(outside / "keep"), "precious");
  fixture.FStorage->DeleteFiles();  // nothing left: no error
}

// Paths that would resolve outside the download folder are errors for reads and writes alike, and nothing is
// created or changed outside it.
TEST(FileSystem, PathsLeavingTheDownloadFolderAreRefused) {
  struct TCase {
    const char* FName;
    std::string FPath;  // the path as the metainfo gives it
    std::function<void(const fs::path& AFolder, const fs::path& AOutside)> FPlant;
  };
  const auto noPlant = [](const fs::path&, const fs::path&) {};
  const TCase cases[] = {
      {"dot-dot", "../outside/x", noPlant},
      {"dot-dot inside", "a/../../outside/x", noPlant},
      {"absolute", "", noPlant},  // filled in below with the outside folder's absolute path
      {"linked folder", "a/x", [](const fs::path& AFolder, const fs::path& AOutside) {
         fs::create_directory_symlink(AOutside, AFolder / "a");
       }},
      {"linked file", "x", [](const fs::path& AFolder, const fs::path& AOutside) {
         fs::create_symlink(AOutside / "x", AFolder / "x");
       }},
      {"dangling link", "y", [](const fs::path& AFolder, const fs::path& AOutside) {
         fs::create_symlink(AOutside / "new", AFolder / "y");
       }},
  };
  for (const auto& c : cases) {
    TTempDir temp;
    const fs::path folder = temp.Path() / "download", outside = temp.Path() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    WriteFile(outside / "x", "outside");
    c.FPlant(folder, outside);
    const std::string path = c.FPath.empty() ? (outside / "x").string() : c.FPath;

    const TTorrentBuilder torrent = TTorrentBuilder(100).AddFile("x", "payload");
    TFileSystem storage(std::make_shared<TRepathedMetaFile>(torrent.MetaFile(), std::vector<std::string>{path}), folder.string());
    const auto message = MessageOf<EFileSystemWriteException>([&] { storage.WritePiece(Piece(torrent, 0)); });
    EXPECT_EQ(message.rfind("Cannot open file ", 0), 0u) << c.FName << ": " << message;
    EXPECT_THROW(storage.ReadPiece(0), EFileSystemException) << c.FName;
    EXPECT_EQ(ReadFile(outside / "x"), "outside") << c.FName;
    EXPECT_FALSE(fs::exists(outside / "new")) << c.FName;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.FName;
  }
}

TEST(FileSystem, WriteErrorsNameTheFileAndKeepEarlierPieces) {
  const std::string a = TTorrentBuilder::RandomContent(100, 1), b = TTorrentBuilder::RandomContent(10000, 2);
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", a).AddFile("b", b));
  fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 0));

  // A folder where the file should be: it cannot be opened for writing.
  fs::create_directories(fixture.FFolder / "b");
  auto message = MessageOf<EFileSystemWriteException>([&] { fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 1)); });
  EXPECT_EQ(message, "Cannot open file " + (fixture.FFolder / "b").string() + ": " + std::strerror(EISDIR));
  fs::remove(fixture.FFolder / "b");

  {
    // A full disk while creating: b cannot be preallocated, so it is not left behind either.
    TFileSizeLimit limit(4096);
    message = MessageOf<EFileSystemWriteException>([&] { fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 1)); });
    EXPECT_EQ(message, "Cannot open file " + (fixture.FFolder / "b").string() + ": " + std::strerror(EFBIG));
    EXPECT_FALSE(fs::exists(fixture.FFolder / "b"));

    // A full disk while writing: b exists but is short, and the piece lies beyond what may be written.
    WriteFile(fixture.FFolder / "b", "");
    message = MessageOf<EFileSystemWriteException>([&] { fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 50)); });
    EXPECT_EQ(message, "Cannot write file " + (fixture.FFolder / "b").string() + ": " + std::strerror(EFBIG));
    fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 2));  // below the limit: fine
  }
  EXPECT_TRUE(fixture.FStorage->CheckPieceAt(0));
  EXPECT_TRUE(fixture.FStorage->CheckPieceAt(2));
  fixture.FStorage->WritePiece(Piece(fixture.FTorrent, 50));  // space again
  EXPECT_TRUE(fixture.FStorage->CheckPieceAt(50));
  EXPECT_EQ(ReadFile(fixture.FFolder / "a"), a);
}

TEST(FileSystem, DownloadFolderWithTrailingDelimiterGivesPlainPaths) {
  TTempDir temp;
  const TTorrentBuilder torrent = TTorrentBuilder(100).AddFile("a", "aaa");
  TFileSystem storage(torrent.MetaFile(), temp.Path().string() + "/");
  std::string created;
  storage.SetOnCreateFile([&](IFileSystem&, const IFileItem&, const std::string& APath) { created = APath; });
  storage.WritePiece(Piece(torrent, 0));
  EXPECT_EQ(created, (temp.Path() / "a").string());
  EXPECT_EQ(storage.DownloadFolder(), temp.Path().string() + "/");
}

namespace {

// Marks a file immutable for as long as it lives: nobody, not even root, may open it for writing, which
// stands for storage mounted read-only. False from Set where the file system has no such flag.
class TImmutable {
public:
  explicit TImmutable(fs::path APath) : FPath(std::move(APath)) {}
  ~TImmutable() { Flag(false); }
  bool Set() { return FSet = Flag(true); }

private:
  fs::path FPath;
  bool FSet = false;
  bool Flag(bool AOn) {
    if (!AOn && !FSet) return true;
    const int fd = open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = AOn ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
};

}  // namespace

// Complete data that may not be written is checked and read all the same; only a write needs write access,
// and its failure names the file and the reason.
TEST(FileSystem, DataThatMayNotBeWrittenIsCheckedAndRead) {
  const std::string content = TTorrentBuilder::RandomContent(250);
  TStorageFixture writer(TTorrentBuilder(100).AddFile("a", content));
  writer.WriteAll();
  TImmutable guard(writer.FFolder / "a");
  if (!guard.Set()) GTEST_SKIP() << "the file system cannot mark a file immutable";

  TFileSystem storage(writer.FTorrent.MetaFile(), writer.FFolder.string());
  for (int32_t i = 0; i < writer.FTorrent.PiecesCount(); ++i) {
    EXPECT_TRUE(storage.CheckPieceAt(i)) << i;
    EXPECT_EQ(storage.ReadPiece(i)->Data(), writer.FTorrent.PieceData(i)) << i;
  }
  const auto message = MessageOf<EFileSystemWriteException>([&] { storage.WritePiece(Piece(writer.FTorrent, 1)); });
  EXPECT_EQ(message, "Cannot open file " + (writer.FFolder / "a").string() + ": " + std::strerror(EPERM));
  EXPECT_EQ(ReadFile(writer.FFolder / "a"), content);
}

// Two storages (two processes, say) that write the first pieces of the same new file at the same moment:
// each either creates it or opens the one the other created, and both pieces land.
TEST(FileSystem, TwoWritersCreatingOneFileBothSucceed) {
  const TTorrentBuilder torrent = TTorrentBuilder(100).AddFile("d/a", TTorrentBuilder::RandomContent(200));
  for (int round = 0; round < 300; ++round) {
    TTempDir temp;
    TFileSystem first(torrent.MetaFile(), temp.Path().string()), second(torrent.MetaFile(), temp.Path().string());
    std::barrier start(2);
    std::string errors[2];
    auto write = [&](TFileSystem& AStorage, int32_t AIndex) {
      start.arrive_and_wait();
      try {
        AStorage.WritePiece(Piece(torrent, AIndex));
      } catch (const std::exception& e) {
        errors[AIndex] = e.what();
      }
    };
    std::thread other([&] { write(second, 1); });
    write(first, 0);
    other.join();
    ASSERT_EQ(errors[0] + errors[1], "") << "round " << round;
    ASSERT_EQ(ReadFile(temp.Path() / "d/a"), torrent.Content()) << "round " << round;
  }
}

// Pad files never reach the disk: their bytes read and hash as zeros, and pieces across them round-trip.
TEST(FileSystem, PadFilesAreZerosThatAreNeverStored) {
  const std::string a = TTorrentBuilder::RandomContent(70, 1), b = TTorrentBuilder::RandomContent(130, 2);
  const TTorrentBuilder torrent =
      TTorrentBuilder(100).AddFile("a", a).AddPadFile(30).AddFile("b", b).AddPadFile(0).AddPadFile(70, false);
  TStorageFixture fixture(torrent);
  EXPECT_EQ(fixture.FStorage->ReadPiece(0)->Data(), TUniString(Zeros(100)));  // nothing yet: a is created empty
  fixture.WriteAll();
  EXPECT_EQ(fixture.FileOnDisk("a"), a);
  EXPECT_EQ(fixture.FileOnDisk("b"), b);
  EXPECT_FALSE(fs::exists(fixture.FFolder / ".pad"));
  fixture.FStorage->ClearCache(true);
  for (int32_t i = 0; i < torrent.PiecesCount(); ++i) {
    EXPECT_TRUE(fixture.FStorage->CheckPieceAt(i)) << i;
    EXPECT_EQ(fixture.FStorage->ReadPiece(i)->Data(), torrent.PieceData(i)) << i;
  }
  EXPECT_EQ(fixture.FStorage->CachedFilesCount(), 2);
  EXPECT_FALSE(fs::exists(fixture.FFolder / ".pad"));
}

// A torrent hashed over pad bytes that are not zeros cannot be stored as it was hashed: such a piece is
// refused, and the bytes on disk never pass its check.
TEST(FileSystem, PadBytesThatAreNotZerosFailThePiece) {
  TStorageFixture fixture(TTorrentBuilder(100).AddFile("a", TTorrentBuilder::RandomContent(60)).AddFile(".pad/40", std::string(40, 'p')));
  const auto message = MessageOf<EFileSystemCheckException>([&] { fixture.WriteAll(); });
  EXPECT_EQ(message, "Piece 0 corrupted: its pad bytes are not zeros");
  EXPECT_FALSE(fs::exists(fixture.FFolder / ".pad"));
  EXPECT_FALSE(fixture.FStorage->CheckPieceAt(0));
}
