#pragma once
// The parsed torrent metainfo, immutable once built.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Basic.Bencoding.h"
#include "Basic.UniString.h"
#include "Bittorrent.FileItem.h"
#include "Bittorrent.h"

namespace Bittorrent {

// A web seed that a torrent or a magnet link names: an HTTP or HTTPS address that serves the torrent's
// files with byte ranges ("url-list", "ws"), or a script that serves pieces by index ("httpseeds").
struct TWebSeedSource {
  std::string URL;
  bool ByPiece = false;  // "httpseeds": ?info_hash=...&piece=N&ranges=a-b
  friend bool operator==(const TWebSeedSource&, const TWebSeedSource&) = default;
};

// At most this many web seeds are taken from one torrent or link, each address at most this long; the rest
// are ignored.
constexpr size_t MaxWebSeeds = 10;
constexpr size_t MaxWebSeedURLLength = 2048;
// Whether AURL can name a web seed: http:// or https:// (in any letter case) and a host, within the length
// bound, without blanks or control characters.
bool IsWebSeedURL(std::string_view AURL);

class IMetaFile {
public:
  virtual ~IMetaFile() = default;
  virtual const std::string& Name() const = 0;  // UTF-8
  virtual uint64_t TotalSize() const = 0;
  virtual const Basic::TUniString& PieceHash(int32_t AIndex) const = 0;
  virtual int32_t PieceSize(int32_t AIndex) const = 0;
  virtual uint64_t PieceOffset(int32_t AIndex) const = 0;
  virtual int32_t PiecesCount() const = 0;
  virtual int32_t PieceLength() const = 0;
  virtual std::vector<IFileItemPtr> FilesByPiece(int32_t AIndex) const = 0;
  virtual const std::vector<IFileItemPtr>& Files() const = 0;
  virtual int32_t FilesCount() const = 0;
  virtual const Basic::TUniString& InfoHash() const = 0;
  virtual bool PrivateTorrent() const = 0;
  virtual const Basic::TUniString& Metadata() const = 0;
  virtual const std::vector<std::string>& Trackers() const = 0;
  // Valid web seeds, "url-list" first, each once, at most MaxWebSeeds.
  virtual const std::vector<TWebSeedSource>& WebSeeds() const = 0;
  // Whether the files are listed below the torrent's name ("files") rather than being the name ("length").
  virtual bool MultiFile() const = 0;
};

using IMetaFilePtr = std::shared_ptr<IMetaFile>;

// Texts in the order first added, each once; a set keeps adding linear for lists from strangers.
class TUniqueList {
public:
  void Add(std::string AText) {
    if (FSeen.insert(AText).second) FItems.push_back(std::move(AText));
  }
  const std::vector<std::string>& Items() const { return FItems; }

private:
  std::unordered_set<std::string> FSeen;
  std::vector<std::string> FItems;
};

// Metainfo from a torrent file or from an info dictionary received from peers. Every path it yields is
// relative and stays inside the download folder: a torrent naming an unsafe path is refused, as are
// negative lengths, piece lengths below 1 and too few piece hashes ("Invalid metafile structure").
// A torrent of metadata version 2 alone (no SHA-1 piece hashes) raises EMetafileUnsupportedException.
// Files with the pad attribute, and those below a top ".pad" folder as older torrents name them, are pad
// files (IFileItem::IsPad). A wrongly typed or missing mandatory key is an assertion; bencoding errors
// propagate unchanged.
class TMetafile : public IMetaFile {
public:
  // Torrent files larger than this are refused. Parsed, a file of nothing but tiny values takes some 65
  // times its size in memory, so the bound keeps that near 1 GiB; real torrent files stay far below it
  // (16 MiB hold 800,000 piece hashes).
  static constexpr int64_t MaxFileSize = 16 * 1024 * 1024;

  // The first top-level value of AMetadata: a whole torrent file or a bare info dictionary; bytes after
  // it are ignored.
  explicit TMetafile(const Basic::TUniString& AMetadata);

  static IMetaFilePtr FromMetadata(const Basic::TUniString& AMetadata);
  // Reads at most MaxFileSize bytes; a larger stream or a read error raises EMetafileException.
  static IMetaFilePtr FromStream(std::istream& AStream);
  // A file that cannot be opened or read raises EMetafileException naming it.
  static IMetaFilePtr FromFile(const std::filesystem::path& AFileName);

  const std::string& Name() const override { return FName; }
  uint64_t TotalSize() const override { return FTotalSize; }
  const Basic::TUniString& PieceHash(int32_t AIndex) const override;
  int32_t PieceSize(int32_t AIndex) const override;
  uint64_t PieceOffset(int32_t AIndex) const override;
  int32_t PiecesCount() const override { return FPiecesCount; }
  int32_t PieceLength() const override { return FPieceLength; }
  std::vector<IFileItemPtr> FilesByPiece(int32_t AIndex) const override;
  const std::vector<IFileItemPtr>& Files() const override { return FFiles; }
  int32_t FilesCount() const override { return static_cast<int32_t>(FFiles.size()); }
  const Basic::TUniString& InfoHash() const override { return FInfoHash; }
  bool PrivateTorrent() const override { return FPrivateTorrent; }
  const Basic::TUniString& Metadata() const override { return FMetadata; }
  const std::vector<std::string>& Trackers() const override { return FTrackers.Items(); }
  const std::vector<TWebSeedSource>& WebSeeds() const override { return FWebSeeds; }
  bool MultiFile() const override { return FMultiFile; }

private:
  Basic::TUniString FInfoHash;
  bool FPrivateTorrent = false;
  Basic::TUniString FMetadata;
  std::string FName;
  std::vector<IFileItemPtr> FFiles;
  std::vector<Basic::TUniString> FPieceHashes;
  int32_t FPieceLength = 0;
  int32_t FPiecesCount = 0;
  uint64_t FTotalSize = 0;
  TUniqueList FTrackers;
  std::vector<TWebSeedSource> FWebSeeds;
  bool FMultiFile = false;

  void Load(const Basic::IBencodedValuePtr& ATop);
  void ReadTrackers(const Basic::IBencodedDictionary& ATop);
  // Web seeds of a wrong type or an unusable address are left out: they cannot harm the torrent.
  void ReadWebSeeds(const Basic::IBencodedDictionary& ATop);
  void AddWebSeed(const Basic::IBencodedValuePtr& AValue, bool AByPiece);
  void ReadFiles(const Basic::IBencodedDictionary& AInfo);
  void AddFile(std::string APath, int64_t ALength, bool APad);
  // The number of pieces that ASize bytes fill.
  uint64_t PiecesFor(uint64_t ASize) const;
  void CheckIndex(int32_t AIndex) const;
};

// The files that hold the torrent's data, in order: every file but the pad files.
std::vector<IFileItemPtr> DataFiles(const IMetaFile& AMetafile);
// The bytes of DataFiles together: the torrent's size as the user knows it.
uint64_t DataSize(const IMetaFile& AMetafile);

// Decodes UTF-8 text from strangers: every invalid sequence becomes U+FFFD, so the result is valid UTF-8.
std::string DecodeUtf8(std::string_view ABytes);

// Whether AName can stand as one component of a path below the download folder: not empty, not "." or
// "..", and without '/', '\\' or NUL.
bool IsSafePathComponent(std::string_view AName);

}  // namespace Bittorrent
