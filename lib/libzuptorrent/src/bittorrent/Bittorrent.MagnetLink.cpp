#include "Bittorrent.MagnetLink.h"

#include <algorithm>
#include <regex>
#include <string_view>

namespace Bittorrent {

namespace {

constexpr std::string_view HashPrefix = "urn:btih:";
constexpr size_t HashDigits = 40;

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

std::string Lower(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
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
    if (AText[i] == '%' && i + 2 < AText.size() && HexValue(AText[i + 1]) >= 0 && HexValue(AText[i + 2]) >= 0) {
      result += static_cast<char>(HexValue(AText[i + 1]) * 16 + HexValue(AText[i + 2]));
      i += 2;
    } else {
      result += AText[i];
    }
  }
  return result;
}

}  // namespace

// std::regex matches by recursion, one level per character, and exhausts a thread's stack on a link of a
// few kilobytes. So the link is matched parameter by parameter (parameters cannot hold '&'): the head of
// fixed length with one pattern, each value by searching for a character outside its class.
bool TMagnetLink::IsValidURL(const std::string& AURL) {
  static const auto flags = std::regex::ECMAScript | std::regex::icase;
  static const std::regex head(R"(magnet:\?xt=urn:btih:[a-f0-9]{40})", flags);
  static const std::regex key(R"((dn|tr)=)", flags);
  static const std::regex notDisplayName(R"([^a-z0-9%:_\+\.-])", flags);
  static const std::regex notTracker(R"([^a-z0-9%:_\+\.\-\/])", flags);

  const auto parameters = Split(AURL, '&');
  if (!std::regex_match(parameters.front(), head)) return false;
  bool trackerSeen = false;
  for (size_t i = 1; i < parameters.size(); ++i) {
    const std::string& parameter = parameters[i];
    if (parameter.size() < 4 || !std::regex_match(parameter.substr(0, 3), key)) return false;
    const bool isTracker = Lower(parameter.substr(0, 2)) == "tr";
    // One display name at most, and only before the trackers.
    if (!isTracker && (i != 1 || trackerSeen)) return false;
    trackerSeen = trackerSeen || isTracker;
    if (std::regex_search(parameter.begin() + 3, parameter.end(), isTracker ? notTracker : notDisplayName))
      return false;
  }
  return true;
}

TMagnetLink::TMagnetLink(const std::string& AURL) {
  const auto parts = Split(AURL, '?');
  ZT_ASSERT(Lower(parts.front()) == "magnet:");
  if (parts.size() < 2) return;
  for (const auto& parameter : Split(parts[1], '&')) {
    if (parameter.empty()) continue;
    const auto keyValue = Split(parameter, '=');
    ZT_ASSERT(keyValue.size() == 2 && keyValue[0].size() == 2);
    ReadParameter(Lower(keyValue[0]), keyValue[1]);
  }
}

void TMagnetLink::ReadParameter(const std::string& AKey, const std::string& AValue) {
  if (AKey == "xt") {
    ZT_ASSERT(FInfoHash.Empty());
    ZT_ASSERT(AValue.starts_with(HashPrefix));
    const std::string_view digits = std::string_view(AValue).substr(HashPrefix.size());
    ZT_ASSERT(digits.size() == HashDigits);
    FInfoHash = Basic::UniStringFromHex(digits);
  } else if (AKey == "tr") {
    FTrackers.Add(PercentDecode(AValue));
  } else if (AKey == "dn") {
    std::string text = AValue;
    std::replace(text.begin(), text.end(), '+', ' ');
    FDisplayName = DecodeUtf8(PercentDecode(text));
  }
}

}  // namespace Bittorrent
