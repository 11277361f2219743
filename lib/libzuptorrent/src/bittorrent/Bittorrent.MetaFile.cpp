#include "Bittorrent.MetaFile.h"

#include "Basic.Sha1.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>

namespace Bittorrent {

using namespace Basic;

namespace {

constexpr int32_t HashSize = 20;

[[noreturn]] void InvalidStructure() { throw EMetafileException("Invalid metafile structure"); }

// AValue as interface I; a missing value or one of another kind is an assertion.
template <typename I>
std::shared_ptr<I> Expect(const IBencodedValuePtr& AValue) {
  auto result = std::dynamic_pointer_cast<I>(AValue);
  ZT_ASSERT(result);
  return result;
}

// The value of AKey as interface I, or nullptr when the key is absent.
template <typename I>
std::shared_ptr<I> Optional(const IBencodedDictionary& ADictionary, const char* AKey) {
  const auto value = ADictionary.FindValueByKey(AKey);
  return value ? Expect<I>(value) : nullptr;
}

template <typename I>
std::shared_ptr<I> Required(const IBencodedDictionary& ADictionary, const char* AKey) {
  return Expect<I>(ADictionary.FindValueByKey(AKey));
}

// An info dictionary without "pieces" of metadata version 2 or later is named as such: its files are
// hashed only in a form this storage does not check. Without a version it is merely malformed.
void RefuseVersion2Alone(const IBencodedDictionary& AInfo) {
  if (AInfo.FindValueByKey("pieces")) return;
  const auto version = Optional<IBencodedInteger>(AInfo, "meta version");
  if (version && version->GetValue() >= 2)
    throw EMetafileUnsupportedException(
        "v2-only torrents are not supported: the torrent has no v1 piece hashes (only hybrid v1+v2 torrents can be used)");
}

// BEP 47: the "p" attribute; torrents older than the attribute put their pad files in a top ".pad" folder.
bool IsPadFile(const IBencodedDictionary& AFile, const std::string& APath) {
  if (const auto attributes = Optional<IBencodedString>(AFile, "attr"))
    if (attributes->GetValueRaw().AsView().find('p') != std::string_view::npos) return true;
  return APath.starts_with(".pad/");
}

std::string DecodeString(const IBencodedValuePtr& AValue) {
  return DecodeUtf8(Expect<IBencodedString>(AValue)->GetValueRaw().AsView());
}

// A path component read from the torrent, refused unless it is a safe single component.
std::string SafeComponent(const IBencodedValuePtr& AValue) {
  std::string result = DecodeString(AValue);
  if (!IsSafePathComponent(result)) InvalidStructure();
  return result;
}

// The whole stream, at most TMetafile::MaxFileSize bytes; ASource names it in errors.
TUniString ReadAll(std::istream& AStream, const std::string& ASource) {
  std::string data;
  char buffer[64 * 1024];
  while (AStream.read(buffer, sizeof(buffer)) || AStream.gcount() > 0) {
    data.append(buffer, static_cast<size_t>(AStream.gcount()));
    if (static_cast<int64_t>(data.size()) > TMetafile::MaxFileSize)
      throw EMetafileException(Format("Torrent file%s is larger than %lld bytes", ASource.c_str(),
                                      static_cast<long long>(TMetafile::MaxFileSize)));
  }
  if (AStream.bad()) throw EMetafileException(Format("Torrent file%s could not be read", ASource.c_str()));
  return TUniString(data);
}

}  // namespace

std::string DecodeUtf8(std::string_view ABytes) {
  static constexpr std::string_view Replacement = "\xEF\xBF\xBD";
  std::string result;
  result.reserve(ABytes.size());
  size_t i = 0;
  while (i < ABytes.size()) {
    const auto lead = static_cast<uint8_t>(ABytes[i]);
    if (lead < 0x80) {
      result += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Continuation bytes needed and the range allowed for the first of them (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    size_t need = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t length = 1;
    while (length <= need && i + length < ABytes.size()) {
      const auto next = static_cast<uint8_t>(ABytes[i + length]);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++length;
    }
    if (need > 0 && length == need + 1)
      result.append(ABytes.substr(i, length));
    else
      result += Replacement;
    i += length;
  }
  return result;
}

std::vector<IFileItemPtr> DataFiles(const IMetaFile& AMetafile) {
  std::vector<IFileItemPtr> result;
  for (const IFileItemPtr& file : AMetafile.Files())
    if (!file->IsPad()) result.push_back(file);
  return result;
}

uint64_t DataSize(const IMetaFile& AMetafile) {
  uint64_t result = 0;
  for (const IFileItemPtr& file : AMetafile.Files())
    if (!file->IsPad()) result += file->FileSize();
  return result;
}

bool IsWebSeedURL(std::string_view AURL) {
  if (AURL.size() > MaxWebSeedURLLength) return false;
  if (std::any_of(AURL.begin(), AURL.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return false;
  std::string lower(AURL.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t host = 0;
  if (lower.starts_with("http://")) host = 7;
  else if (lower.starts_with("https://")) host = 8;
  else return false;
  return host < AURL.size() && AURL[host] != '/' && AURL[host] != '?' && AURL[host] != '#';
}

bool IsSafePathComponent(std::string_view AName) {
  return !AName.empty() && AName != "." && AName != ".." && AName.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

// Construction

TMetafile::TMetafile(const TUniString& AMetadata) {
  IBencodedValuePtr top;
  BencodeParse(AMetadata, false, [&top](int32_t, const IBencodedValuePtr& AValue) {
    top = AValue;
    return false;
  });
  Load(top);
}

IMetaFilePtr TMetafile::FromMetadata(const TUniString& AMetadata) { return std::make_shared<TMetafile>(AMetadata); }

IMetaFilePtr TMetafile::FromStream(std::istream& AStream) { return FromMetadata(ReadAll(AStream, "")); }

IMetaFilePtr TMetafile::FromFile(const std::filesystem::path& AFileName) {
  std::ifstream stream(AFileName, std::ios::binary);
  if (!stream)
    throw EMetafileException(Format("Cannot open torrent file \"%s\": %s", AFileName.c_str(), std::strerror(errno)));
  return FromMetadata(ReadAll(stream, Format(" \"%s\"", AFileName.c_str())));
}

void TMetafile::Load(const IBencodedValuePtr& ATop) {
  const auto top = Expect<IBencodedDictionary>(ATop);
  ReadTrackers(*top);
  ReadWebSeeds(*top);

  const auto infoValue = top->FindValueByKey("info");
  const auto info = infoValue ? Expect<IBencodedDictionary>(infoValue) : top;
  FMetadata = info->Encode();
  FInfoHash = Basic::Sha1(FMetadata);

  RefuseVersion2Alone(*info);
  FPieceHashes = Required<IBencodedString>(*info, "pieces")->GetValueRaw().Split(HashSize);
  const int64_t pieceLength = Required<IBencodedInteger>(*info, "piece length")->GetValue();
  if (pieceLength < 1 || pieceLength > std::numeric_limits<int32_t>::max()) InvalidStructure();
  FPieceLength = static_cast<int32_t>(pieceLength);

  if (const auto isPrivate = Optional<IBencodedInteger>(*info, "private")) FPrivateTorrent = isPrivate->GetValue() != 0;
  // The name becomes the transfer's folder (or file), so it must be a safe component when given.
  if (const auto name = info->FindValueByKey("name")) FName = DecodeString(name);
  if (!FName.empty() && !IsSafePathComponent(FName)) InvalidStructure();

  ReadFiles(*info);
  FPiecesCount = static_cast<int32_t>(PiecesFor(FTotalSize));
}

void TMetafile::ReadTrackers(const IBencodedDictionary& ATop) {
  if (const auto announce = Optional<IBencodedString>(ATop, "announce"))
    FTrackers.Add(announce->GetValueRaw().AsAnsiString());
  if (const auto tiers = Optional<IBencodedList>(ATop, "announce-list"))
    for (const auto& tier : tiers->Childs())
      for (const auto& url : Expect<IBencodedList>(tier)->Childs())
        FTrackers.Add(Expect<IBencodedString>(url)->GetValueRaw().AsAnsiString());
}

void TMetafile::ReadWebSeeds(const IBencodedDictionary& ATop) {
  const auto urlList = ATop.FindValueByKey("url-list");
  if (const auto list = std::dynamic_pointer_cast<IBencodedList>(urlList))
    for (const auto& url : list->Childs()) AddWebSeed(url, false);
  else
    AddWebSeed(urlList, false);
  if (const auto list = std::dynamic_pointer_cast<IBencodedList>(ATop.FindValueByKey("httpseeds")))
    for (const auto& url : list->Childs()) AddWebSeed(url, true);
}

void TMetafile::AddWebSeed(const IBencodedValuePtr& AValue, bool AByPiece) {
  const auto text = std::dynamic_pointer_cast<IBencodedString>(AValue);
  if (!text || FWebSeeds.size() >= MaxWebSeeds) return;
  TWebSeedSource source{std::string(text->GetValueRaw().AsView()), AByPiece};
  if (!IsWebSeedURL(source.URL) || std::find(FWebSeeds.begin(), FWebSeeds.end(), source) != FWebSeeds.end()) return;
  FWebSeeds.push_back(std::move(source));
}

void TMetafile::ReadFiles(const IBencodedDictionary& AInfo) {
  if (const auto files = Optional<IBencodedList>(AInfo, "files")) {
    FMultiFile = true;
    for (const auto& entry : files->Childs()) {
      const auto file = Expect<IBencodedDictionary>(entry);
      const auto components = Required<IBencodedList>(*file, "path");
      const int64_t length = Required<IBencodedInteger>(*file, "length")->GetValue();
      if (components->Childs().empty()) InvalidStructure();
      std::string path;
      for (const auto& component : components->Childs()) {
        if (!path.empty()) path += '/';
        path += SafeComponent(component);
      }
      const bool pad = IsPadFile(*file, path);
      AddFile(std::move(path), length, pad);
    }
    return;
  }
  const auto length = AInfo.FindValueByKey("length");
  if (FName.empty() || !length) InvalidStructure();
  AddFile(FName, Expect<IBencodedInteger>(length)->GetValue(), false);
}

uint64_t TMetafile::PiecesFor(uint64_t ASize) const {
  const auto pieceLength = static_cast<uint64_t>(FPieceLength);
  return ASize / pieceLength + (ASize % pieceLength ? 1 : 0);
}

void TMetafile::AddFile(std::string APath, int64_t ALength, bool APad) {
  if (ALength < 0) InvalidStructure();
  // No overflow: the total so far is below 2^58 (hashes in at most 2^31 bytes, each for at most 2^31 bytes).
  const auto size = static_cast<uint64_t>(ALength);
  // Every piece needs its hash (surplus hashes are ignored); this also keeps piece numbers in range.
  if (PiecesFor(FTotalSize + size) > FPieceHashes.size()) InvalidStructure();
  FFiles.push_back(std::make_shared<TFileItem>(std::move(APath), size, FTotalSize, FPieceLength, APad));
  FTotalSize += size;
}

// Queries

void TMetafile::CheckIndex(int32_t AIndex) const { ZT_ASSERT(AIndex >= 0 && AIndex < FPiecesCount); }

const TUniString& TMetafile::PieceHash(int32_t AIndex) const {
  CheckIndex(AIndex);
  return FPieceHashes[static_cast<size_t>(AIndex)];
}

uint64_t TMetafile::PieceOffset(int32_t AIndex) const {
  CheckIndex(AIndex);
  return static_cast<uint64_t>(AIndex) * static_cast<uint64_t>(FPieceLength);
}

int32_t TMetafile::PieceSize(int32_t AIndex) const {
  return static_cast<int32_t>(std::min<uint64_t>(FPieceLength, FTotalSize - PieceOffset(AIndex)));
}

// Every file from the first whose end reaches the piece's start up to the first whose end reaches the
// piece's end; a file (possibly empty) ending exactly at the start is included.
std::vector<IFileItemPtr> TMetafile::FilesByPiece(int32_t AIndex) const {
  const uint64_t start = PieceOffset(AIndex);
  const uint64_t end = start + static_cast<uint64_t>(FPieceLength);
  const auto fileEnd = [](const IFileItemPtr& AFile) { return AFile->FileOffset() + AFile->FileSize(); };
  // File ends never decrease along the stream, so the first file is found by bisection.
  auto file = std::partition_point(FFiles.begin(), FFiles.end(),
                                   [&](const IFileItemPtr& AFile) { return fileEnd(AFile) < start; });
  std::vector<IFileItemPtr> result;
  for (; file != FFiles.end(); ++file) {
    result.push_back(*file);
    if (fileEnd(*file) >= end) break;
  }
  ZT_ASSERT(!result.empty());
  return result;
}

}  // namespace Bittorrent
