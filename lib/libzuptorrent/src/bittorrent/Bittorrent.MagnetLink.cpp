/*
 * Parses magnet links into an info hash, trackers, web seeds, a display name, an exact length,
 * peer addresses and a file selection. The constructor checks the scheme, splits the query at '&',
 * lowers each key and folds its numbered form, and hands each pair to ReadParameter. ReadParameter
 * percent-decodes values as each needs and fills the fields, partly through ReadTopic, ReadPeer
 * and ReadSelection. A link without a BitTorrent info hash, or with two different ones, is
 * rejected; lists stop at MaxListed, and malformed peers, lengths and selections are skipped.
 * FileSelected answers selection queries against the resulting ranges.
 */
#include "Bittorrent.MagnetLink.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

namespace Bittorrent {

namespace {

constexpr std::string_view Scheme = "magnet:?";
constexpr std::string_view HashPrefix = "urn:btih:";
constexpr size_t HexDigits = 40;
constexpr size_t Base32Digits = 32;

// Consecutive or trailing separators give empty items, and empty text gives one empty item; the
// constructor skips them and ReadSelection rejects them.
std::vector<std::string> Split(std::string_view AText, char ASeparator) {
  std::vector<std::string> result;
  size_t start = 0;
  for (;;) {
    const size_t end = AText.find(ASeparator, start);
    result.emplace_back(AText.substr(start, end - start));
    if (end == std::string_view::npos) return result;
    start = end + 1;
  }
}

// Only ASCII letters are lowered; every other byte stays unchanged.
std::string Lower(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return AText;
}

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t' || AChar == '\r' || AChar == '\n'; }

std::string_view Trimmed(std::string_view AText) {
  while (!AText.empty() && IsBlank(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && IsBlank(AText.back())) AText.remove_suffix(1);
  return AText;
}

int HexValue(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

// Every "%XX" becomes its byte; a '%' without two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view AText) {
  std::string result;
  result.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    // Example: "a%2Fb" becomes "a/b", while "50%" and "%zz" stay as they are.
    if (AText[i] == '%' && i + 2 < AText.size() && HexValue(AText[i + 1]) >= 0 && HexValue(AText[i + 2]) >= 0) {
      result += static_cast<char>(HexValue(AText[i + 1]) * 16 + HexValue(AText[i + 2]));
      i += 2;
    } else {
      result += AText[i];
    }
  }
  return result;
}

// RFC 4648 base32 (letters of either case and the digits 2 to 7) of exactly 32 digits, as 20 bytes.
Basic::TUniString Base32Hash(std::string_view ADigits) {
  std::string bytes;
  uint32_t buffer = 0;
  int bits = 0;
  // Each digit adds 5 bits, and a byte is emitted whenever 8 are held, so 32 digits give 160 bits,
  // exactly 20 bytes. Example: digits "BA" give 10 bits, the first byte is 0b0000100000 >> 2 = 8,
  // and 2 bits wait for the next digit. Masking keeps only the wanted byte, so bits shifted out of
  // buffer do not matter.
  for (char c : ADigits) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a';
    if (c >= '2' && c <= '7') value = c - '2' + 26;
    ZT_ASSERT_MSG(value >= 0, "Invalid base32 digit in the info hash");
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return Basic::TUniString(bytes);
}

Basic::TUniString InfoHashOf(std::string_view ADigits) {
  // Exactly 32 characters are read as base32; any other length must be 40 hexadecimal digits, or
  // the link is rejected.
  if (ADigits.size() == Base32Digits) return Base32Hash(ADigits);
  ZT_ASSERT_MSG(ADigits.size() == HexDigits &&
                    std::all_of(ADigits.begin(), ADigits.end(), [](char c) { return HexValue(c) >= 0; }),
                "The info hash is neither 40 hexadecimal nor 32 base32 digits");
  return Basic::UniStringFromHex(ADigits);
}

template <typename T>
std::optional<T> Number(std::string_view AText) {
  T value{};
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  // Only text that is a number throughout passes: "12" does, while "12x", an empty text or a value
  // out of T's range do not.
  if (error != std::errc() || end != AText.data() + AText.size()) return std::nullopt;
  return value;
}

// "xt.1", "tr.2" and the like are numbered forms of "xt" and "tr" (and of "dn" and "ws").
std::string BaseKey(const std::string& AKey) {
  const size_t dot = AKey.find('.');
  // Example: "xt.1" gives "xt", while "xt.", "tr.a" and "x.pe" stay as they are.
  if (dot == std::string::npos || dot + 1 == AKey.size()) return AKey;
  const std::string base = AKey.substr(0, dot);
  const std::string_view suffix = std::string_view(AKey).substr(dot + 1);
  const bool numbered = std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
  return numbered && (base == "xt" || base == "tr" || base == "dn" || base == "ws") ? base : AKey;
}

}  // namespace

bool FileSelected(const std::vector<TFileRange>& ARanges, int32_t AIndex) {
  // An empty list selects every file, and ranges are inclusive, so (4, 6) selects 4, 5 and 6.
  return ARanges.empty() || std::any_of(ARanges.begin(), ARanges.end(), [AIndex](const TFileRange& ARange) {
           return AIndex >= ARange.first && AIndex <= ARange.second;
         });
}

bool TMagnetLink::IsValidURL(const std::string& AURL) {
  // Whether construction raises Basic::Exception; the parsed link itself is discarded.
  try {
    TMagnetLink link(AURL);
    return true;
  } catch (const Basic::Exception&) {
    return false;
  }
}

// Parameters are split at '&' and each at its first '=', so a value may hold '=' (a tracker's own query).
TMagnetLink::TMagnetLink(const std::string& AURL) {
  const std::string_view link = Trimmed(AURL);
  // Blanks around the link are ignored and the scheme compares in any case, so " MAGNET:?xt=..."
  // is read.
  ZT_ASSERT_MSG(link.size() >= Scheme.size() && Lower(std::string(link.substr(0, Scheme.size()))) == Scheme,
                "Not a magnet link");
  for (const std::string& parameter : Split(link.substr(Scheme.size()), '&')) {
    const size_t equals = parameter.find('=');
    // A parameter without '=', or with an empty key, is skipped.
    if (equals == std::string::npos || equals == 0) continue;
    // Keys are lowered but values are passed raw; each branch of ReadParameter decodes as its
    // value needs.
    ReadParameter(BaseKey(Lower(parameter.substr(0, equals))), parameter.substr(equals + 1));
  }
  // Checked after every parameter, since "xt" may come anywhere in the query.
  ZT_ASSERT_MSG(!FInfoHash.Empty(), "The link names no BitTorrent info hash");
}

void TMagnetLink::ReadParameter(const std::string& AKey, const std::string& AValue) {
  if (AKey == "xt") {
    ReadTopic(PercentDecode(AValue));
  } else if (AKey == "tr") {
    if (FTrackers.Items().size() < MaxListed) FTrackers.Add(PercentDecode(AValue));
  } else if (AKey == "ws") {
    if (FWebSeeds.Items().size() < MaxListed) FWebSeeds.Add(PercentDecode(AValue));
  } else if (AKey == "dn") {
    std::string text = AValue;
    // '+' becomes a space before decoding, so an encoded "%2B" survives as '+': "a+b%2Bc" reads "a
    // b+c". A later dn replaces an earlier one.
    std::replace(text.begin(), text.end(), '+', ' ');
    FDisplayName = DecodeUtf8(PercentDecode(text));
  } else if (AKey == "xl") {
    // The length is read without percent-decoding; a negative or non-numeric value is ignored.
    if (const auto length = Number<int64_t>(AValue); length && *length >= 0) FExactLength = *length;
  } else if (AKey == "x.pe") {
    ReadPeer(PercentDecode(AValue));
  } else if (AKey == "so") {
    ReadSelection(PercentDecode(AValue));
  }
}

// Only "urn:btih:" names a torrent of the first version; any other topic (a hybrid torrent's "urn:btmh:",
// another network's hash) is left aside. The same hash twice is one topic; two different ones no link.
void TMagnetLink::ReadTopic(const std::string& AValue) {
  // The prefix compares in any case, and a value shorter than the prefix fails the comparison.
  if (Lower(AValue.substr(0, HashPrefix.size())) != HashPrefix) return;
  const Basic::TUniString hash = InfoHashOf(std::string_view(AValue).substr(HashPrefix.size()));
  ZT_ASSERT_MSG(FInfoHash.Empty() || FInfoHash == hash, "The link names two different info hashes");
  FInfoHash = hash;
}

// "host:port", "a.b.c.d:port" or "[v6 address]:port".
void TMagnetLink::ReadPeer(const std::string& AValue) {
  // The last colon splits host from port, so an IPv6 address keeps its colons: "[::1]:6881" gives
  // host "::1" and port 6881.
  const size_t colon = AValue.rfind(':');
  if (colon == std::string::npos || FPeers.size() >= MaxListed) return;
  std::string host = AValue.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = Number<uint16_t>(std::string_view(AValue).substr(colon + 1));
  // A port of 0, an empty host or a port above 65535 (which fails Number) drops the peer.
  if (host.empty() || !port || *port == 0) return;
  const TMagnetPeer peer{host, *port};
  // A peer already listed is not added twice.
  if (std::find(FPeers.begin(), FPeers.end(), peer) == FPeers.end()) FPeers.push_back(peer);
}

// "0,2,4-6": file indices and ranges of them; a list that does not read so is ignored whole.
void TMagnetLink::ReadSelection(const std::string& AValue) {
  std::vector<TFileRange> ranges;
  for (const std::string& item : Split(AValue, ',')) {
    // Items past MaxListed are ignored rather than rejecting the list.
    if (ranges.size() >= MaxListed) break;
    const size_t dash = item.find('-');
    const auto first = Number<int32_t>(std::string_view(item).substr(0, dash));
    // Without a dash, dash is npos and the item is one index. Example: "0,2,4-6" gives (0,0),
    // (2,2) and (4,6), while "-3" or "6-4" discards the whole list.
    const auto last = dash == std::string::npos ? first : Number<int32_t>(std::string_view(item).substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first) return;
    ranges.emplace_back(*first, *last);
  }
  FSelectedFiles.insert(FSelectedFiles.end(), ranges.begin(), ranges.end());
  // Several "so" parameters accumulate, and the combined list is cut to MaxListed.
  if (FSelectedFiles.size() > MaxListed) FSelectedFiles.resize(MaxListed);
}

}  // namespace Bittorrent
