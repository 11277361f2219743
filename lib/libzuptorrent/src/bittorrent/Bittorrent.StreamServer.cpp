/*
 * Serves the files of transfers over HTTP from one thread that polls every socket.
 * ParseHttpRequest turns a request head into a method, decoded path segments and a few headers. An
 * IStreamRoutes turns those segments into a TStreamTarget: a file of a transfer, a generated
 * playlist, or an error status. TExchange turns the target into a response head and streams the
 * file through the connection's Out buffer in ReadSlice pieces, asking the item for missing ranges
 * as it goes. Run owns the list of TConnection objects and passes each one to Serve after poll().
 * The constructor sets FBase, FPort and FWake before it starts the thread, and the destructor
 * signals FWake and joins that thread.
 */
#include "Bittorrent.StreamServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>

#include "Bittorrent.MetaFile.h"
#include "Bittorrent.Seeding.h"

namespace Bittorrent {

namespace {

using TClock = std::chrono::steady_clock;

// Only ASCII letters are folded; every other byte comes back unchanged, so every case-insensitive
// comparison below is ASCII-only.
char Lower(char AChar) { return AChar >= 'A' && AChar <= 'Z' ? static_cast<char>(AChar - 'A' + 'a') : AChar; }

bool EqualsIgnoreCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) { return Lower(a) == Lower(b); });
}

// A plain substring search at every offset; for example, "Keep-Alive, Upgrade" contains
// "keep-alive".
bool ContainsIgnoreCase(std::string_view AText, std::string_view AWord) {
  if (AWord.size() > AText.size()) return false;
  for (size_t i = 0; i + AWord.size() <= AText.size(); ++i)
    if (EqualsIgnoreCase(AText.substr(i, AWord.size()), AWord)) return true;
  return false;
}

// Only spaces and tabs are stripped, which is the white space allowed around header values.
std::string_view Trim(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t')) AText.remove_suffix(1);
  return AText;
}

// The token characters of HTTP (method and header names).
bool IsToken(std::string_view AText) {
  // Together with the ASCII digits and letters, these are the only characters a token may hold; an
  // empty text is never a token.
  static constexpr std::string_view Specials = "!#$%&'*+-.^_`|~";
  return !AText.empty() && std::all_of(AText.begin(), AText.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           Specials.find(c) != std::string_view::npos;
  });
}

int HexDigit(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment, but '+' stays '+'. A decoded '/' stays inside this one
// segment, because splitting has already happened.
std::optional<std::string> DecodeSegment(std::string_view ASegment) {
  std::string result;
  for (size_t i = 0; i < ASegment.size(); ++i) {
    if (ASegment[i] != '%') {
      result += ASegment[i];
      continue;
    }
    // Fewer than two characters follow the '%': "a%2" has size 3 and i is 1, and 3 >= 3, so it is
    // refused.
    if (i + 2 >= ASegment.size()) return std::nullopt;
    const int high = HexDigit(ASegment[i + 1]), low = HexDigit(ASegment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    result += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // The check runs on the decoded text, so "%2E%2E" is refused as well as "..", and an escaped
  // "%00" is refused too.
  if (result.find('\0') != std::string::npos || result == "." || result == "..") return std::nullopt;
  return result;
}

// The path of a request target: "/a/b%20c?query" is {"a", "b c"}; "/" is none. Empty segments are refused.
std::optional<std::vector<std::string>> SplitTarget(std::string_view ATarget) {
  if (ATarget.empty() || ATarget.front() != '/') return std::nullopt;
  // When neither '?' nor '#' is present, find_first_of returns npos and substr keeps the whole
  // target.
  ATarget = ATarget.substr(0, ATarget.find_first_of("?#"));
  std::vector<std::string> segments;
  if (ATarget == "/") return segments;
  size_t start = 1;
  for (;;) {
    const size_t slash = ATarget.find('/', start);
    const std::string_view raw = ATarget.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "//" or a trailing slash gives an empty raw segment: "/a/" yields "a", then an empty rest,
    // so it is refused.
    if (raw.empty()) return std::nullopt;
    std::optional<std::string> segment = DecodeSegment(raw);
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

std::optional<int64_t> ParseDecimal(std::string_view AText) {
  // Digits only (no sign); 18 of them keep every value and its sums within int64_t.
  if (AText.empty() || AText.size() > 18 || !std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (error != std::errc() || end != AText.data() + AText.size()) return std::nullopt;
  return value;
}

THttpParse BadRequest(int ACode) {
  THttpParse result;
  result.Status = THttpParse::Bad;
  result.Code = ACode;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The request

THttpParse ParseHttpRequest(std::string_view AData) {
  // The head ends at the first blank line. Anything after it, such as a pipelined request, is left
  // to the caller through Consumed.
  const size_t end = AData.find("\r\n\r\n");
  // Without a terminator, the buffer stays Incomplete until it holds more than MaxRequestHead
  // bytes; 9000 bytes with no blank line gives 431.
  if (end == std::string_view::npos) return AData.size() > MaxRequestHead ? BadRequest(431) : THttpParse{};
  // The terminator counts toward the limit: 8189 bytes of head plus 4 is 8193, which is over 8192,
  // so the answer is 431.
  if (end + 4 > MaxRequestHead) return BadRequest(431);
  THttpParse result;
  result.Consumed = end + 4;
  // The last header line keeps its CRLF, so every line in head ends with "\r\n" and nextLine
  // always finds one.
  std::string_view head = AData.substr(0, end + 2);
  auto nextLine = [&head]() {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    return line;
  };
  const std::string_view requestLine = nextLine();
  // The first and last spaces split the line, so "GET /a b HTTP/1.1" gives the target "/a b",
  // whose segment is "a b".
  const size_t firstSpace = requestLine.find(' ');
  const size_t lastSpace = requestLine.rfind(' ');
  // With no space, or with only one, there is no separate method, target and version, so the
  // request is refused.
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return BadRequest(400);
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(lastSpace + 1);
  if (!IsToken(method)) return BadRequest(400);
  // An unknown "HTTP/x" version is answered with 505; anything that is not an HTTP version at all
  // gets 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return BadRequest(version.starts_with("HTTP/") ? 505 : 400);
  std::optional<std::vector<std::string>> segments = SplitTarget(target);
  if (!segments) return BadRequest(400);
  result.Request.Method = method;
  result.Request.Segments = std::move(*segments);
  // Keep-alive is the default only for HTTP/1.1; a Connection header below can switch it either
  // way.
  bool keepAlive = version == "HTTP/1.1";
  size_t lines = 0;
  while (!head.empty()) {
    const std::string_view line = nextLine();
    // The count includes the line being read, so the 65th header line gives 431.
    if (++lines > MaxHeaderLines) return BadRequest(431);
    const size_t colon = line.find(':');
    // A line that starts with white space would continue the one before (obsolete folding): refused.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return BadRequest(400);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (value.find('\0') != std::string_view::npos) return BadRequest(400);
    if (EqualsIgnoreCase(name, "Range")) {
      // The first Range header wins and later ones are ignored, while a repeated Host header keeps
      // its last value.
      if (!result.Request.Range) result.Request.Range = std::string(value);
    } else if (EqualsIgnoreCase(name, "Host")) {
      result.Request.Host = std::string(value);
    } else if (EqualsIgnoreCase(name, "Connection")) {
      // Within one value, "close" is checked first and wins; across several Connection headers,
      // the last one that matches decides.
      if (ContainsIgnoreCase(value, "close")) keepAlive = false;
      else if (ContainsIgnoreCase(value, "keep-alive")) keepAlive = true;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding") || (EqualsIgnoreCase(name, "Content-Length") && value != "0")) {
      return BadRequest(501);  // requests carry no body here
    }
  }
  result.Request.KeepAlive = keepAlive;
  result.Status = THttpParse::Complete;
  return result;
}

// For a 1000-byte file: "bytes=0-499" gives {0,499}, "bytes=500-" gives {500,999}, "bytes=-200"
// gives {800,999}, "bytes=-5000" gives {0,999}, "bytes=0-5000" gives {0,999}, "bytes=1000-" gives
// {-1,-1}, and "bytes=5-2" gives nullopt, so the whole file is sent.
std::optional<TByteRange> ResolveRange(const std::optional<std::string>& AHeader, int64_t ASize) {
  if (!AHeader) return std::nullopt;
  std::string_view spec = Trim(*AHeader);
  // The unit is matched case-insensitively, and it must be followed directly by '='.
  if (spec.size() < 6 || !EqualsIgnoreCase(spec.substr(0, 6), "bytes=")) return std::nullopt;
  spec = Trim(spec.substr(6));
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view firstText = Trim(spec.substr(0, dash)), lastText = Trim(spec.substr(dash + 1));
  constexpr TByteRange Unsatisfiable{-1, -1};
  if (firstText.empty()) {
    const std::optional<int64_t> suffix = ParseDecimal(lastText);
    if (!suffix) return std::nullopt;
    // A zero-length suffix, or any suffix against an empty file, has no byte to send.
    if (*suffix == 0 || ASize == 0) return Unsatisfiable;
    return TByteRange{std::max<int64_t>(0, ASize - *suffix), ASize - 1};
  }
  const std::optional<int64_t> first = ParseDecimal(firstText);
  // "A-" runs to the last byte. For an empty file this is -1, and the first >= ASize check then
  // makes "bytes=0-" unsatisfiable.
  const std::optional<int64_t> last = lastText.empty() ? std::optional<int64_t>(ASize - 1) : ParseDecimal(lastText);
  if (!first || !last || (!lastText.empty() && *last < *first)) return std::nullopt;
  if (*first >= ASize) return Unsatisfiable;
  return TByteRange{*first, std::min(*last, ASize - 1)};
}

std::string ContentTypeOf(std::string_view AName) {
  static const std::map<std::string, std::string, std::less<>> Types = {
      {"3gp", "video/3gpp"},        {"avi", "video/x-msvideo"},  {"flv", "video/x-flv"},
      {"m2ts", "video/mp2t"},       {"m4v", "video/mp4"},        {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"},   {"mp4", "video/mp4"},        {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},        {"ogv", "video/ogg"},        {"ts", "video/mp2t"},
      {"vob", "video/mpeg"},        {"webm", "video/webm"},      {"wmv", "video/x-ms-wmv"},
      {"aac", "audio/aac"},         {"ac3", "audio/ac3"},        {"flac", "audio/flac"},
      {"m4a", "audio/mp4"},         {"mka", "audio/x-matroska"}, {"mp3", "audio/mpeg"},
      {"oga", "audio/ogg"},         {"ogg", "audio/ogg"},        {"opus", "audio/opus"},
      {"wav", "audio/wav"},         {"wma", "audio/x-ms-wma"},   {"m3u", "audio/x-mpegurl"},
      {"srt", "application/x-subrip"}, {"vtt", "text/vtt"},      {"ass", "text/x-ssa"},
      {"ssa", "text/x-ssa"},        {"txt", "text/plain"},       {"nfo", "text/plain"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"png", "image/png"},
  };
  // The extension is the text after the last dot, lowercased: "Movie.MKV" gives video/x-matroska,
  // "a.tar.gz" looks up "gz", and a name ending in '.' looks up an empty extension.
  const size_t dot = AName.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(AName.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), Lower);
  const auto it = Types.find(extension);
  return it == Types.end() ? "application/octet-stream" : it->second;
}

bool IsPlayableName(std::string_view AName) {
  const std::string type = ContentTypeOf(AName);
  // M3U is excluded even though its type starts with "audio/", so a playlist never lists another
  // playlist.
  return (type.starts_with("video/") || type.starts_with("audio/")) && type != "audio/x-mpegurl";
}

std::string EncodeSegment(std::string_view ASegment) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string result;
  for (const char c : ASegment) {
    // Each byte is converted to unsigned, so a byte of 0x80 or above (such as a byte of a UTF-8
    // name) indexes Hex with two values from 0 to 15.
    const auto byte = static_cast<unsigned char>(c);
    // Only the unreserved characters pass unescaped; a space becomes "%20", and each byte of a
    // multi-byte character is escaped on its own.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      result += c;
    } else {
      result += '%';
      result += Hex[byte >> 4];
      result += Hex[byte & 15];
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// The routes

namespace {

// The text after the last '/'. When there is no '/', rfind gives npos, and npos + 1 wraps to 0, so
// the whole path is returned.
std::string FileName(const ISeedingItem& AItem) {
  const std::string path = AItem.GetFullPath();
  return path.substr(path.rfind('/') + 1);
}

TStreamTarget Status(int ACode) {
  TStreamTarget target;
  target.Status = ACode;
  return target;
}

// File AIndex of the transfer, when ANameGiven matches its name (or none is given). The item's path must
// lie inside the transfer's folder: a torrent's paths are checked when it is read, and this keeps it so.
TStreamTarget FileTarget(const ISeeding& ASeeding, const std::string& AIndex, const std::string* AName) {
  // A non-numeric index, or one longer than 18 digits, gives 400 rather than 404.
  const std::optional<int64_t> index = ParseDecimal(AIndex);
  if (!index) return Status(400);
  if (!ASeeding.GetMetafile()) return Status(404);
  const std::vector<ISeedingItemPtr> items = ASeeding.GetItems();
  if (*index >= static_cast<int64_t>(items.size())) return Status(404);
  const ISeedingItemPtr& item = items[static_cast<size_t>(*index)];
  const std::string name = FileName(*item);
  // A given name must match the file's own name exactly (after decoding). Skipped files are never
  // served.
  if ((AName && *AName != name) || item->GetPriority() == fpSkip) return Status(404);
  const std::filesystem::path folder = std::filesystem::path(ASeeding.GetDownloadPath()).lexically_normal();
  const std::filesystem::path file = std::filesystem::path(item->GetFullPath()).lexically_normal();
  // Compares the paths' components after lexical normalisation. With folder "/d/t", the file
  // "/d/t/a" passes, while "/d/t/../x" becomes "/d/x", which differs at "t", and "/d/t" itself
  // leaves no component past the folder; both of those give 404.
  const auto [folderEnd, fileAt] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (folderEnd != folder.end() || fileAt == file.end()) return Status(404);
  TStreamTarget target;
  target.Status = 200;
  target.Item = item;
  target.Index = static_cast<int32_t>(*index);
  target.Name = name;
  return target;
}

// An extended M3U of the transfer's playable files, each named by ALink(index, name).
template <class TLinkOf>
TStreamTarget Playlist(const ISeeding& ASeeding, TLinkOf ALink) {
  // Each entry is "#EXTINF:-1,NAME" followed by its link. The index passed to ALink is the item's
  // position among all items, so the links agree with FileTarget even when some files are left
  // out.
  if (!ASeeding.GetMetafile()) return Status(404);
  TStreamTarget target;
  target.Status = 200;
  target.ContentType = "audio/x-mpegurl";
  target.Body = "#EXTM3U\n";
  const std::vector<ISeedingItemPtr> items = ASeeding.GetItems();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name = FileName(*items[i]);
    if (!IsPlayableName(name) || items[i]->GetPriority() == fpSkip) continue;
    target.Body += "#EXTINF:-1," + name + "\n" + ALink(static_cast<int32_t>(i), name) + "\n";
  }
  return target;
}

std::optional<Basic::TUniString> ParseInfoHash(std::string_view AText) {
  // Exactly 40 hexadecimal digits are accepted, in either case; the conversion is left to
  // Basic::UniStringFromHex.
  if (AText.size() != 40 || !std::all_of(AText.begin(), AText.end(), [](char c) { return HexDigit(c) >= 0; }))
    return std::nullopt;
  return Basic::UniStringFromHex(AText);
}

// Routes over every transfer of an engine held through a weak_ptr. Once the engine is gone, Find
// returns null and every path gets 404.
class TEngineStreamRoutes : public IStreamRoutes {
public:
  TEngineStreamRoutes(std::weak_ptr<IBittorrent> AEngine, TStreamHoldFunc AHold)
      : FEngine(std::move(AEngine)), FHold(std::move(AHold)) {}

  TStreamTarget Resolve(const std::vector<std::string>& ASegments, const std::string& ABase) const override {
    // "/HASH.m3u" is the only one-segment path taken; the hash is the text before ".m3u", so
    // "abc.m3u" gives 400.
    if (ASegments.size() == 1 && ASegments[0].ends_with(".m3u")) {
      const std::optional<Basic::TUniString> hash = ParseInfoHash(std::string_view(ASegments[0]).substr(0, ASegments[0].size() - 4));
      if (!hash) return Status(400);
      const ISeedingPtr seeding = Find(*hash);
      if (!seeding) return Status(404);
      return Playlist(*seeding, [&](int32_t AIndex, const std::string& AName) {
        return EngineStreamLink(ABase, *hash, AIndex, AName);
      });
    }
    // Files need all three segments HASH/INDEX/NAME; unlike the single-transfer routes, the name
    // cannot be left out here.
    if (ASegments.size() != 3) return Status(404);
    const std::optional<Basic::TUniString> hash = ParseInfoHash(ASegments[0]);
    if (!hash) return Status(400);
    const ISeedingPtr seeding = Find(*hash);
    if (!seeding) return Status(404);
    TStreamTarget target = FileTarget(*seeding, ASegments[1], &ASegments[2]);
    // A hold is offered only for a file that was found and only when a hold function exists. The
    // closure captures copies of FHold, the hash and the index, so it can run later, when
    // RequireAhead first waits.
    if (target.Item && FHold) target.Hold = [hold = FHold, hash = *hash, index = target.Index] { return hold(hash, index); };
    return target;
  }

private:
  std::weak_ptr<IBittorrent> FEngine;
  TStreamHoldFunc FHold;

  // Returns null both when the engine has been destroyed and when the engine's seedings map does
  // not hold the hash.
  ISeedingPtr Find(const Basic::TUniString& AHash) const {
    const IBittorrentPtr engine = FEngine.lock();
    if (!engine) return nullptr;
    const TSeedingMap seedings = engine->GetSeedings();
    const auto it = seedings.find(AHash);
    return it == seedings.end() ? nullptr : it->second;
  }
};

class TSeedingStreamRoutes : public IStreamRoutes {
public:
  explicit TSeedingStreamRoutes(ISeedingPtr ASeeding) : FSeeding(std::move(ASeeding)) {}

  TStreamTarget Resolve(const std::vector<std::string>& ASegments, const std::string& ABase) const override {
    // "playlist.m3u" is checked before any parsing of an index, so it is never taken for a file
    // index.
    if (ASegments.size() == 1 && ASegments[0] == "playlist.m3u")
      return Playlist(*FSeeding, [&](int32_t AIndex, const std::string& AName) {
        return ABase + "/" + std::to_string(AIndex) + "/" + EncodeSegment(AName);
      });
    // The paths "/" (no segment) and anything deeper than INDEX/NAME give 404; a path with just an
    // INDEX skips the name check.
    if (ASegments.empty() || ASegments.size() > 2) return Status(404);
    return FileTarget(*FSeeding, ASegments[0], ASegments.size() == 2 ? &ASegments[1] : nullptr);
  }

private:
  ISeedingPtr FSeeding;
};

}  // namespace

IStreamRoutesPtr EngineStreamRoutes(std::weak_ptr<IBittorrent> AEngine, TStreamHoldFunc AHold) {
  return std::make_shared<TEngineStreamRoutes>(std::move(AEngine), std::move(AHold));
}

IStreamRoutesPtr SeedingStreamRoutes(ISeedingPtr ASeeding) {
  ZT_ASSERT(ASeeding);
  return std::make_shared<TSeedingStreamRoutes>(std::move(ASeeding));
}

std::string EngineStreamLink(const std::string& ABase, const Basic::TUniString& AInfoHash, int32_t AIndex,
                             const std::string& AName) {
  return ABase + "/" + AInfoHash.ToHexString() + "/" + std::to_string(AIndex) + "/" + EncodeSegment(AName);
}

std::string EnginePlaylistLink(const std::string& ABase, const Basic::TUniString& AInfoHash) {
  return ABase + "/" + AInfoHash.ToHexString() + ".m3u";
}

// ---------------------------------------------------------------------------------------------------------
// The server

namespace {

// A code not listed here still gets a valid status line, with the reason "Error".
const char* Reason(int ACode) {
  switch (ACode) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Content-Length is always the full body length, even for HEAD, so the client learns the size.
// AExtra goes before the Connection line, which ends the head with its blank line.
std::string Head(int ACode, const std::string& AType, int64_t ALength, bool AKeepAlive, const std::string& AExtra = {}) {
  return Basic::Format("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %lld\r\nAccept-Ranges: bytes\r\n", ACode,
                       Reason(ACode), AType.c_str(), static_cast<long long>(ALength)) +
         AExtra + (AKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
}

// A Host header that is a plain host name or address with a port, for the links of a playlist.
bool IsPlainHost(const std::string& AHost) {
  // Only letters, digits and ". - : [ ]" are accepted, under 256 characters. Any other Host value
  // makes playlist links fall back to the server's own base.
  return !AHost.empty() && AHost.size() < 256 && std::all_of(AHost.begin(), AHost.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

TStreamServer::TStreamServer(IStreamRoutesPtr ARoutes, const std::string& AAddress, uint16_t APort)
    : FRoutes(std::move(ARoutes)) {
  ZT_ASSERT(FRoutes);
  // Zeroed storage leaves every field that is not set, such as the IPv6 flow info and scope, at
  // zero.
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, AAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(APort);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, AAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(APort);
    length = sizeof(sockaddr_in6);
  } else {
    throw EStreamServerException("Not a numeric address: '" + AAddress + "'");
  }
  FListener = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FListener < 0) throw EStreamServerException(std::string("Cannot open a socket: ") + std::strerror(errno));
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind the port while earlier connections still linger in
  // TIME_WAIT.
  setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The backlog of 64 is where clients past MaxConnections wait, since Run stops accepting at that
  // limit.
  if (bind(FListener, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(FListener, 64) != 0) {
    const std::string reason = std::strerror(errno);
    close(FListener);
    throw EStreamServerException(Basic::Format("Cannot listen on %s port %u: %s", AAddress.c_str(), APort, reason.c_str()));
  }
  // The socket is read back so that FPort holds the port the system chose when APort was 0.
  getsockname(FListener, reinterpret_cast<sockaddr*>(&storage), &length);
  FPort = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  FBase = "http://" + (storage.ss_family == AF_INET6 ? "[" + AAddress + "]" : AAddress) + ":" + std::to_string(FPort);
  FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) {
    close(FListener);
    throw EStreamServerException(std::string("Cannot make an event: ") + std::strerror(errno));
  }
  // The thread starts last: FBase, FPort and FWake are all set before Run reads them, and every
  // failure before this point closes what it opened and throws without a thread.
  FThread = std::thread([this] { Run(); });
}

// Writing to the eventfd makes it readable, so Run sees polled[0].revents and returns; returning
// destroys its connections, which closes their sockets.
TStreamServer::~TStreamServer() {
  const uint64_t one = 1;
  (void)!write(FWake, &one, sizeof one);
  // The join comes before the descriptors are closed, so Run never polls or accepts on a closed
  // descriptor.
  FThread.join();
  close(FWake);
  close(FListener);
}

namespace {

struct TConnection {
  int Socket;
  std::string In;   // received bytes of the next request
  // Out is either a response head, a generated body, or one slice read from the file; Sent counts
  // the bytes of it already sent.
  std::string Out;  // bytes of the response still to send, from Sent on
  size_t Sent = 0;
  ISeedingItemPtr Item;  // the file whose bytes [Position, End) are still to send
  int64_t Position = 0, End = 0;
  // Kept so that Release can hand back [Position, RequiredEnd) if the client leaves early.
  int64_t RequiredEnd = -1;  // the end of the range asked of the transfer, -1 when none is
  std::function<TStreamHold()> MakeHold;  // of the file being sent, until its hold is taken
  TStreamHold Hold;  // taken at the response's first wait, kept until it ends
  // HeadStart is set when the first byte of a new request head arrives into an empty In.
  TClock::time_point LastRequire, LastActivity = TClock::now(), HeadStart;
  bool Waiting = false;  // for bytes of the transfer
  bool Close = false;    // once the response is sent

  explicit TConnection(int ASocket) : Socket(ASocket) {}
  ~TConnection() {
    // The required range is handed back before the socket goes, whether the response ended early
    // or failed.
    Release();
    // What the client sent and nobody read would make the close a reset, which may destroy the answer on
    // its way (a refused flood of headers): the end of sending goes first, then the unread bytes.
    shutdown(Socket, SHUT_WR);
    char buffer[4096];
    // The socket is non-blocking, so this stops at once when nothing is left. At most 256 reads of
    // 4096 bytes (1 MiB) are drained.
    for (int i = 0; i < 256 && recv(Socket, buffer, sizeof buffer, 0) > 0; ++i) {
    }
    close(Socket);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // While busy, no new request is answered and the socket is not polled for input.
  bool Busy() const { return Sent < Out.size() || Item; }

  // The response's file is sent: its transfer is no longer held for it.
  void EndFile() {
    // Dropping Hold lets the transfer stop running for this file. RequiredEnd of -1 makes a later
    // Release do nothing.
    Item.reset();
    MakeHold = nullptr;
    Hold.reset();
    RequiredEnd = -1;
  }

  // A range still missing that nobody will read goes back to the usual order.
  void Release() {
    // Nothing is handed back when no file is streaming or the position has reached the required
    // end.
    if (!Item || RequiredEnd <= Position) return;
    try {
      // For example, with Position at 5 MiB and RequiredEnd at 15 MiB, the 10 MiB from 5 MiB on
      // are released.
      Item->Release(Position, RequiredEnd - Position);
    } catch (const std::exception&) {
      // The transfer is gone: nothing is required any more.
    }
    RequiredEnd = -1;
  }
};

// The loop's work on one connection, apart from the socket's readiness.
class TExchange {
public:
  TExchange(const IStreamRoutes& ARoutes, const std::string& ABase) : FRoutes(ARoutes), FBase(ABase) {}

  // Starts the response to the complete request at the head of AConnection's input, if there is one.
  void Answer(TConnection& AConnection) {
    // Only one response at a time; after a response that closes the connection, further input is
    // never answered.
    if (AConnection.Busy() || AConnection.Close) return;
    const THttpParse parse = ParseHttpRequest(AConnection.In);
    if (parse.Status == THttpParse::Incomplete) return;
    if (parse.Status == THttpParse::Bad) {
      // A bad head cannot be framed, so the whole input is dropped and the connection closes after
      // the error.
      Error(AConnection, parse.Code, false);
      AConnection.In.clear();
      return;
    }
    // Only the head is removed; a pipelined request behind it stays in In for the next call.
    AConnection.In.erase(0, parse.Consumed);
    const THttpRequest& request = parse.Request;
    const bool keepAlive = request.KeepAlive;
    const bool head = request.Method == "HEAD";
    // Other methods get 405 with an Allow header and keep the connection if the client asked for
    // it.
    if (!head && request.Method != "GET") return Error(AConnection, 405, keepAlive, "Allow: GET, HEAD\r\n");
    const std::string base = IsPlainHost(request.Host) ? "http://" + request.Host : FBase;
    const TStreamTarget target = FRoutes.Resolve(request.Segments, base);
    // Statuses from the routes, such as 400 or 404, are answered with a short text body.
    if (target.Status != 200) return Error(AConnection, target.Status, keepAlive);
    AConnection.Close = !keepAlive;
    if (!target.Item) {
      AConnection.Out = Head(200, target.ContentType, static_cast<int64_t>(target.Body.size()), keepAlive);
      if (!head) AConnection.Out += target.Body;
      AConnection.Sent = 0;
      return;
    }
    const auto size = static_cast<int64_t>(target.Item->GetFileSize());
    const std::optional<TByteRange> range = ResolveRange(request.Range, size);
    const std::string type = ContentTypeOf(target.Name);
    AConnection.Sent = 0;
    if (range && range->First < 0) {
      AConnection.Out = Head(416, "text/plain", 0, keepAlive, Basic::Format("Content-Range: bytes */%lld\r\n", static_cast<long long>(size)));
      return;
    }
    // Without a range the whole file is {0, size-1}. For an empty file that is {0,-1}, length 0: a
    // 200 head with Content-Length 0 and nothing streamed.
    const TByteRange bytes = range.value_or(TByteRange{0, size - 1});
    const int64_t length = bytes.Last - bytes.First + 1;
    // For a 1000-byte file and "bytes=-200", the head is 206 with "Content-Range: bytes
    // 800-999/1000" and Content-Length 200.
    AConnection.Out = range ? Head(206, type, length, keepAlive,
                                   Basic::Format("Content-Range: bytes %lld-%lld/%lld\r\n", static_cast<long long>(bytes.First),
                                                 static_cast<long long>(bytes.Last), static_cast<long long>(size)))
                            : Head(200, type, size, keepAlive);
    // HEAD and empty bodies end with the head; no file, hold or requirement is set up.
    if (head || length <= 0) return;
    AConnection.Item = target.Item;
    AConnection.MakeHold = target.Hold;
    AConnection.Position = bytes.First;
    AConnection.End = bytes.Last + 1;
    AConnection.RequiredEnd = -1;
    // Asked at once, so that the pieces are on their way while the head goes out.
    if (!AConnection.Item->IsLoaded(AConnection.Position, AConnection.End - AConnection.Position)) RequireAhead(AConnection);
  }

  // Reads the next present bytes of the file into the output, or asks the transfer for them.
  void Fill(TConnection& AConnection) {
    // At most ReadSlice (1 MiB) or what remains of the range, whichever is less, so count fits in
    // int32_t.
    const auto count = static_cast<int32_t>(std::min(AConnection.End - AConnection.Position, TStreamServer::ReadSlice));
    AConnection.Out.resize(static_cast<size_t>(count));
    AConnection.Sent = 0;
    // The bytes go straight into Out. A result of 0 or below means the bytes are not present yet.
    const int32_t read = AConnection.Item->Read(AConnection.Out.data(), AConnection.Position, count);
    AConnection.Out.resize(static_cast<size_t>(std::max(read, 0)));
    // Waiting makes Pump stop and Run poll with the WaitStep timeout, so Fill is retried about
    // every 20 ms.
    AConnection.Waiting = read <= 0;
    if (read > 0) {
      AConnection.Position += read;
      if (AConnection.Position >= AConnection.End) AConnection.EndFile();
      return;
    }
    // The requirement is not repeated while the window already asked still covers the position and
    // less than RequireAgainAfter has passed. With RequiredEnd at 10 MiB and Position at 0, a
    // retry 300 ms after the last ask returns here, while one after 1 s asks again.
    if (AConnection.RequiredEnd > AConnection.Position &&
        TClock::now() - AConnection.LastRequire < TStreamServer::RequireAgainAfter)
      return;
    RequireAhead(AConnection);
  }

private:
  // A reference to the routes owned by the TStreamServer, which outlives the TExchange made inside
  // Run.
  const IStreamRoutes& FRoutes;

  // The window from the position on goes ahead of the transfer's other pieces, and the transfer is held
  // running (a paused one would never send them).
  static void RequireAhead(TConnection& AConnection) {
    // The hold is made at the first wait of a response, not at its start, so a file that is
    // already present never holds its transfer.
    if (AConnection.MakeHold) {
      AConnection.Hold = AConnection.MakeHold();
      AConnection.MakeHold = nullptr;  // once per response
    }
    // The window is 10 MiB, cut at the range's end: from Position 0 with End at 100 MiB it asks up
    // to 10 MiB, and from 3 MiB with End at 5 MiB it asks up to 5 MiB.
    const int64_t end = std::min(AConnection.End, AConnection.Position + TStreamServer::RequireWindow);
    AConnection.Item->Require(AConnection.Position, end - AConnection.Position);
    AConnection.RequiredEnd = end;
    AConnection.LastRequire = TClock::now();
  }

  const std::string& FBase;

  void Error(TConnection& AConnection, int ACode, bool AKeepAlive, const std::string& AExtra = {}) {
    // For example, the body is "404 Not Found\n", and Content-Length counts its 14 bytes.
    const std::string body = Basic::Format("%d %s\n", ACode, Reason(ACode));
    AConnection.Out = Head(ACode, "text/plain", static_cast<int64_t>(body.size()), AKeepAlive, AExtra) + body;
    AConnection.Sent = 0;
    AConnection.Close = !AKeepAlive;
  }
};

}  // namespace

namespace {

// Takes what the socket has for the next request; false when the client went away.
bool Receive(TConnection& AConnection, TClock::time_point ANow) {
  char buffer[4096];
  // One recv of up to 4096 bytes per poll pass; more data arrives on later passes.
  const ssize_t received = recv(AConnection.Socket, buffer, sizeof buffer, 0);
  if (received > 0) {
    if (AConnection.In.empty()) AConnection.HeadStart = ANow;
    AConnection.In.append(buffer, static_cast<size_t>(received));
    AConnection.LastActivity = ANow;
    return true;
  }
  // A result of 0 means the client closed; any error other than EAGAIN or EINTR also ends the
  // connection.
  return received < 0 && (errno == EAGAIN || errno == EINTR);
}

// Answers, sends and reads the file until the socket or the transfer has to be waited for; false when the
// connection ends.
bool Pump(TConnection& AConnection, TExchange& AExchange, TClock::time_point ANow) {
  for (;;) {
    // Answering first lets a request already complete in In start its response before anything is
    // sent.
    AExchange.Answer(AConnection);
    if (AConnection.Sent < AConnection.Out.size()) {
      const ssize_t sent = send(AConnection.Socket, AConnection.Out.data() + AConnection.Sent,
                                AConnection.Out.size() - AConnection.Sent, MSG_NOSIGNAL);
      // MSG_NOSIGNAL turns a send to a client that has gone into an EPIPE error instead of a
      // SIGPIPE; that error ends the connection.
      if (sent < 0) return errno == EAGAIN || errno == EINTR;
      AConnection.Sent += static_cast<size_t>(sent);
      AConnection.LastActivity = ANow;
      // A partial send waits for POLLOUT, which Run asks for while Out still has unsent bytes.
      if (AConnection.Sent < AConnection.Out.size()) return true;
    }
    AConnection.Out.clear();
    AConnection.Sent = 0;
    // The file is still streaming: Fill puts the next slice into Out, and the loop sends it,
    // unless the bytes are not there yet.
    if (AConnection.Item) {
      AExchange.Fill(AConnection);
      if (AConnection.Waiting) return true;
      continue;
    }
    // The response is complete; a connection marked to close ends here, and its destructor closes
    // the socket.
    if (AConnection.Close) return false;
    // The next request may be complete in the input already (pipelined); otherwise it is waited for.
    if (ParseHttpRequest(AConnection.In).Status == THttpParse::Incomplete) return true;
  }
}

// One pass over a connection after poll(); false when it ends.
bool Serve(TConnection& AConnection, short AEvents, TExchange& AExchange, TClock::time_point ANow) {
  try {
    // Input is handled first, so data that arrives together with a hang-up is still read; a
    // hang-up with no input ends the connection.
    if (AEvents & POLLIN) {
      if (!Receive(AConnection, ANow)) return false;
    } else if (AEvents & (POLLRDHUP | POLLHUP | POLLERR)) {
      return false;  // the client went away, possibly in the middle of a range
    }
    if (!Pump(AConnection, AExchange, ANow)) return false;
  } catch (const std::exception&) {
    // An exception from Read, Require or the routes ends only this connection, never the loop.
    return false;  // the file cannot be read (a disk error, the transfer went): the response cannot end well
  }
  // A client that sends or takes nothing for long is let go, and one that takes long over a request's head;
  // one that waits for the transfer stays.
  if (!AConnection.Waiting && ANow - AConnection.LastActivity > TStreamServer::IdleTimeout) return false;
  // A client that sends "GET / HT" and then stops is dropped 10 s after its first byte, even
  // though the idle limit is 30 s.
  return AConnection.Busy() || AConnection.In.empty() || ANow - AConnection.HeadStart <= TStreamServer::HeadTimeout;
}

}  // namespace

void TStreamServer::Run() {
  std::list<TConnection> connections;
  TExchange exchange(*FRoutes, FBase);
  std::vector<pollfd> polled;
  for (;;) {
    // polled[0] is the wake event and polled[1] the listener. The listener is polled only below
    // MaxConnections (32), so other clients wait in the backlog.
    polled.assign({{FWake, POLLIN, 0}, {FListener, static_cast<short>(connections.size() < MaxConnections ? POLLIN : 0), 0}});
    bool waiting = false;
    for (const TConnection& connection : connections) {
      // POLLRDHUP is always asked for, so a client that closes its side is noticed even while its
      // response waits for the transfer.
      short events = POLLRDHUP;
      if (connection.Sent < connection.Out.size()) events |= POLLOUT;
      // Input is read only while the connection is not busy and In is not over MaxRequestHead; a
      // longer head is then answered with 431 from what was already read.
      if (!connection.Busy() && connection.In.size() <= MaxRequestHead) events |= POLLIN;
      waiting = waiting || connection.Waiting;
      polled.push_back({connection.Socket, events, 0});
    }
    // Any waiting connection shortens the poll to WaitStep, so Fill retries soon; otherwise a 1 s
    // timeout still lets the idle and head timeouts run.
    const int timeout = waiting ? static_cast<int>(WaitStep.count()) : 1000;
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
    // The wake event ends the loop, and returning from Run destroys every connection.
    if (polled[0].revents) break;
    const auto now = TClock::now();
    // Connections match their polled entries in order from index 2 on; new ones are appended only
    // after this pass, so the two stay aligned.
    size_t index = 2;
    for (auto it = connections.begin(); it != connections.end(); ++index)
      it = Serve(*it, polled[index].revents, exchange, now) ? std::next(it) : connections.erase(it);
    if (polled[1].revents & POLLIN) {
      while (connections.size() < MaxConnections) {
        const int socket = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listener is non-blocking, so accepting stops once the backlog is empty, or earlier
        // when the limit is reached.
        if (socket < 0) break;
        connections.emplace_back(socket);
      }
    }
    // The count is stored in an atomic so that GetConnectionsCount can read it from other threads.
    FConnections = connections.size();
  }
}

}  // namespace Bittorrent
