#pragma once
// Builds torrents in memory for tests: from a list of (path, content) and a piece length it yields the
// bencoded torrent file with real SHA-1 piece hashes, the parsed metainfo, the piece data, and the files
// themselves written below a folder.
//
//   const TestSupport::TTorrentBuilder torrent =
//       TestSupport::TTorrentBuilder(16384).AddFile("album/a.mp3", a).AddFile("album/b.mp3", b);
//   Bittorrent::IMetaFilePtr meta = torrent.MetaFile();
//   torrent.WriteFiles(dir.Path() / "album");   // as a finished download would hold them

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Basic.Bencoding.h"
#include "Basic.Sha1.h"
#include "Bittorrent.MetaFile.h"

namespace TestSupport {

class TTorrentBuilder {
public:
  struct TFile {
    std::string Path;  // components joined with '/'
    std::string Content;
    bool Pad = false;           // zeros that align the next file; never written to disk
    bool PadAttribute = false;  // marked as a pad file by its attribute, not only by its ".pad" folder
  };

  explicit TTorrentBuilder(int32_t APieceLength = 16384) : FPieceLength(APieceLength) {}

  TTorrentBuilder& AddFile(std::string APath, std::string AContent) {
    FFiles.push_back({std::move(APath), std::move(AContent)});
    return *this;
  }
  // A pad file of ASize zero bytes, marked with the pad attribute as libtorrent makes it (".pad/SIZE"), or
  // only by its ".pad" folder as older torrents do.
  TTorrentBuilder& AddPadFile(size_t ASize, bool AAttribute = true) {
    FFiles.push_back({".pad/" + std::to_string(ASize), std::string(ASize, '\0'), true, AAttribute});
    return *this;
  }
  // The "name" of a multi-file torrent (default "torrent").
  TTorrentBuilder& Name(std::string AName) {
    FName = std::move(AName);
    return *this;
  }
  // Writes the one file in the single-file form: "name" is its path and "length" its size.
  TTorrentBuilder& SingleFile() {
    FSingleFile = true;
    return *this;
  }
  TTorrentBuilder& Announce(std::string AURL) {
    FAnnounce = std::move(AURL);
    return *this;
  }
  TTorrentBuilder& AnnounceList(std::vector<std::vector<std::string>> ATiers) {
    FAnnounceList = std::move(ATiers);
    return *this;
  }
  TTorrentBuilder& Private(bool APrivate = true) {
    FPrivate = APrivate;
    return *this;
  }

  int32_t PieceLength() const { return FPieceLength; }
  const std::vector<TFile>& Files() const { return FFiles; }

  // The torrent's byte stream: every file's content in order.
  std::string Content() const {
    std::string result;
    for (const auto& file : FFiles) result += file.Content;
    return result;
  }
  int32_t PiecesCount() const {
    const size_t total = Content().size();
    return static_cast<int32_t>((total + FPieceLength - 1) / FPieceLength);
  }
  Basic::TUniString PieceData(int32_t AIndex) const {
    const std::string content = Content();
    return Basic::TUniString(content.substr(static_cast<size_t>(AIndex) * FPieceLength, FPieceLength));
  }

  // The info dictionary, sorted as a torrent writer sorts it; tests may change it before encoding.
  Basic::IBencodedDictionaryPtr InfoDictionary() const {
    using namespace Basic;
    const auto info = BencodedDictionary(true);
    info->Add("piece length", BencodedInteger(FPieceLength));
    info->Add("pieces", BencodedString(PieceHashes()));
    if (FPrivate) info->Add("private", BencodedInteger(1));
    if (FSingleFile) {
      if (FFiles.size() != 1) throw std::logic_error("a single-file torrent holds exactly one file");
      info->Add("name", BencodedString(FFiles[0].Path));
      info->Add("length", BencodedInteger(static_cast<int64_t>(FFiles[0].Content.size())));
      return info;
    }
    info->Add("name", BencodedString(FName));
    const auto files = BencodedList();
    for (const auto& file : FFiles) {
      const auto entry = BencodedDictionary(true);
      if (file.PadAttribute) entry->Add("attr", BencodedString("p"));
      entry->Add("length", BencodedInteger(static_cast<int64_t>(file.Content.size())));
      entry->Add("path", PathList(file.Path));
      files->Add(entry);
    }
    info->Add("files", files);
    return info;
  }

  // The whole torrent dictionary around AInfo (by default InfoDictionary()).
  Basic::IBencodedDictionaryPtr TorrentDictionary(Basic::IBencodedDictionaryPtr AInfo = nullptr) const {
    using namespace Basic;
    const auto torrent = BencodedDictionary(true);
    if (!FAnnounce.empty()) torrent->Add("announce", BencodedString(FAnnounce));
    if (!FAnnounceList.empty()) {
      const auto tiers = BencodedList();
      for (const auto& tier : FAnnounceList) {
        const auto urls = BencodedList();
        for (const auto& url : tier) urls->Add(BencodedString(url));
        tiers->Add(urls);
      }
      torrent->Add("announce-list", tiers);
    }
    torrent->Add("info", AInfo ? AInfo : InfoDictionary());
    return torrent;
  }

  // The .torrent file.
  Basic::TUniString Bytes() const { return TorrentDictionary()->Encode(); }
  Bittorrent::IMetaFilePtr MetaFile() const { return Bittorrent::TMetafile::FromMetadata(Bytes()); }
  // SHA-1 of the encoded info dictionary.
  Basic::TUniString InfoHash() const { return Basic::Sha1(InfoDictionary()->Encode()); }

  // The folder, below a download's, that holds the files: the torrent's name, or none for a single file.
  std::filesystem::path Folder() const { return FSingleFile ? std::filesystem::path() : std::filesystem::path(FName); }

  // Writes every file but the pad files below AFolder, creating folders as needed.
  void WriteFiles(const std::filesystem::path& AFolder) const {
    for (const auto& file : FFiles) {
      if (file.Pad) continue;
      const auto path = AFolder / file.Path;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(file.Content.data(), static_cast<std::streamsize>(file.Content.size()));
    }
  }

  // ALength reproducible pseudo-random bytes.
  static std::string RandomContent(size_t ALength, uint32_t ASeed = 1) {
    std::mt19937 generator(ASeed);
    std::string result(ALength, '\0');
    for (auto& c : result) c = static_cast<char>(generator() & 0xFF);
    return result;
  }

private:
  int32_t FPieceLength;
  std::vector<TFile> FFiles;
  std::string FName = "torrent";
  bool FSingleFile = false;
  std::string FAnnounce;
  std::vector<std::vector<std::string>> FAnnounceList;
  bool FPrivate = false;

  Basic::TUniString PieceHashes() const {
    const std::string content = Content();
    Basic::TUniString hashes;
    for (size_t offset = 0; offset < content.size(); offset += static_cast<size_t>(FPieceLength))
      hashes += Basic::Sha1(Basic::TUniString(std::string_view(content).substr(offset, static_cast<size_t>(FPieceLength))));
    return hashes;
  }

  static Basic::IBencodedListPtr PathList(const std::string& APath) {
    const auto list = Basic::BencodedList();
    size_t start = 0;
    for (;;) {
      const size_t slash = APath.find('/', start);
      list->Add(Basic::BencodedString(APath.substr(start, slash - start)));
      if (slash == std::string::npos) return list;
      start = slash + 1;
    }
  }
};

}  // namespace TestSupport
