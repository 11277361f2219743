#include "Core.Settings.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Core.Files.h"

namespace Core {
namespace {

using nlohmann::json;

std::string LowerCase(std::string AText) {
  for (char& c : AText)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AText;
}

// A stored value read as its setting's type: Known is false when it cannot be converted at all, Value empty
// when it can but lies outside what the type holds.
template <typename T>
struct TRead {
  bool Known = false;
  std::optional<T> Value;
};

// Each Convert accepts what the writer produces (and the matching plain JSON type).
TRead<bool> Convert(const json& AValue, bool*) {
  if (AValue.is_boolean()) return {true, AValue.get<bool>()};
  if (!AValue.is_string()) return {};
  const std::string text = LowerCase(AValue.get<std::string>());
  if (text == "true") return {true, true};
  if (text == "false") return {true, false};
  return {};
}

// A Boolean where a number belongs counts as out of range: such a file was edited by hand, and the
// setting's default serves the user better than a start that fails.
template <typename T>
  requires std::is_integral_v<T>
TRead<T> Convert(const json& AValue, T*) {
  int64_t number = 0;
  if (AValue.is_boolean()) return {true, std::nullopt};
  if (AValue.is_number_integer()) {
    if (AValue.is_number_unsigned() && AValue.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return {true, std::nullopt};
    number = AValue.get<int64_t>();
  } else if (AValue.is_string()) {
    const std::string& text = AValue.get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || last != end) return {};
    if (error == std::errc::result_out_of_range) return {true, std::nullopt};
    if (error != std::errc()) return {};
  } else {
    return {};
  }
  if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) return {true, std::nullopt};
  return {true, static_cast<T>(number)};
}

TRead<std::string> Convert(const json& AValue, std::string*) {
  if (!AValue.is_string()) return {};
  return {true, AValue.get<std::string>()};
}

std::string Dump(const json& AValue) { return AValue.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing key or a null keeps the default already in AField; so does a value out of range, with a line in
// the log and its key in AReplaced.
template <typename T, typename TValid>
void ReadSetting(const json& AObject, const std::string& AFileName, const char* AKey, T& AField, const TValid& AValid,
                 std::vector<std::string>& AReplaced) {
  const auto found = AObject.find(AKey);
  if (found == AObject.end() || found->is_null()) return;
  const TRead<T> read = Convert(*found, static_cast<T*>(nullptr));
  if (!read.Known)
    throw ESettingsException(Basic::Format("The setting \"%s\" in \"%s\" has a value that cannot be used: %s", AKey,
                                           AFileName.c_str(), Dump(*found).c_str()));
  if (read.Value && AValid(*read.Value)) {
    AField = *read.Value;
    return;
  }
  std::fprintf(stderr, "vimu: the setting \"%s\" in \"%s\" is out of range (%s): its default is used\n", AKey,
               AFileName.c_str(), Dump(*found).c_str());
  AReplaced.push_back(AKey);
}

// What a setting can hold beyond its type.
struct TAny {
  template <typename T>
  bool operator()(const T&) const {
    return true;
  }
};

template <int64_t AMin, int64_t AMax>
struct TBetween {
  template <typename T>
  bool operator()(const T& AValue) const {
    return int64_t(AValue) >= AMin && int64_t(AValue) <= AMax;
  }
};

// Downloads go into a folder named in full: an empty name would put them into "/", a relative one wherever
// the program happened to be started.
struct TFullPath {
  bool operator()(const std::string& AValue) const { return !AValue.empty() && AValue.front() == '/'; }
};

std::string ValueText(bool AValue) { return AValue ? "True" : "False"; }
std::string ValueText(const std::string& AValue) { return EscapeSettingsText(AValue); }
template <typename T>
  requires std::is_integral_v<T>
std::string ValueText(T AValue) {
  return std::to_string(AValue);
}

// The whole file is lost to the reader if one text in it is not UTF-8, so such a text is refused up front.
void RequireUTF8(const std::string& AText) {
  try {
    (void)json(AText).dump();
  } catch (const json::type_error&) {
    throw ESettingsException("A setting cannot hold text that is not valid UTF-8");
  }
}

}  // namespace

std::string EscapeSettingsText(const std::string& AText) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(AText.size());
  for (const char c : AText) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (byte < 0x20) {
      escaped += "\\u00";
      escaped += Hex[byte >> 4];
      escaped += Hex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

TSettings::TSettings(std::string AFileName, std::string ADefaultDownloadsPath, uint16_t ADefaultListenPort)
    : FFileName(std::move(AFileName)),
      FDefaultDownloadsPath(std::move(ADefaultDownloadsPath)),
      FDefaultListenPort(ADefaultListenPort),
      FDownloadPath(FDefaultDownloadsPath),
      FListenPort(FDefaultListenPort) {
  Load();
}

TSettings::~TSettings() { Flush(); }

template <typename TSelf, typename TVisit>
void TSettings::VisitSettings(TSelf& ASelf, TVisit&& AVisit) {
  constexpr int64_t MaxSpeedLimit = std::numeric_limits<int32_t>::max();
  AVisit("DeleteFiles", ASelf.FDeleteFiles, TAny());
  AVisit("ConfirmDeletion", ASelf.FConfirmDeletion, TAny());
  AVisit("DownloadPath", ASelf.FDownloadPath, TFullPath());
  AVisit("ListenPort", ASelf.FListenPort, TBetween<1, 65535>());
  AVisit("EnableDHT", ASelf.FEnableDHT, TAny());
  AVisit("EnableUPnP", ASelf.FEnableUPnP, TAny());
  AVisit("DownloadsLimit", ASelf.FDownloadsLimit, TBetween<1, MaxDownloadsLimit>());
  AVisit("DownloadSpeedLimit", ASelf.FDownloadSpeedLimit, TBetween<0, MaxSpeedLimit>());
  AVisit("UploadSpeedLimit", ASelf.FUploadSpeedLimit, TBetween<0, MaxSpeedLimit>());
  AVisit("PlayerAutoplay", ASelf.FPlayerAutoplay, TAny());
  AVisit("ProxyType", ASelf.FProxyType, TBetween<0, MaxProxyType>());
  AVisit("P2PProxy", ASelf.FP2PProxy, TAny());
  AVisit("ProxyHost", ASelf.FProxyHost, TAny());
  AVisit("ProxyPort", ASelf.FProxyPort, TAny());
  AVisit("ProxyUsername", ASelf.FProxyUsername, TAny());
  AVisit("ProxyPassword", ASelf.FProxyPassword, TAny());
  AVisit("Language", ASelf.FLanguage, TAny());
}

void TSettings::Load() {
  const std::optional<std::string> bytes = ReadFileBytes(FFileName);
  // A file that is not a JSON object counts as empty: every setting keeps its default.
  json object = json::parse(bytes.value_or("{}"), nullptr, false);
  if (!object.is_object()) object = json::object();
  VisitSettings(*this, [&](const char* AKey, auto& AField, const auto& AValid) {
    ReadSetting(object, FFileName, AKey, AField, AValid, FReplaced);
  });
}

std::string TSettings::WrittenForm() const {
  std::string text = "{";
  VisitSettings(*this, [&](const char* AKey, const auto& AField, const auto&) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += AKey;
    text += "\":\"";
    text += ValueText(AField);
    text += '"';
  });
  return text + "}";
}

void TSettings::Save() {
  try {
    WriteFileAtomic(FFileName, WrittenForm());
    FSaveError.clear();
  } catch (const std::exception& error) {
    const std::string reason = *error.what() ? error.what() : "The settings file cannot be written";
    if (reason != FSaveError) std::fprintf(stderr, "vimu: %s\n", reason.c_str());
    FSaveError = reason;
  }
}

bool TSettings::Flush() {
  std::lock_guard lock(FLock);
  if (!FSaveError.empty()) Save();
  return FSaveError.empty();
}

template <typename T>
void TSettings::RequireValid(T TSettings::*AField, const T& AValue) const {
  if constexpr (std::is_same_v<T, std::string>) RequireUTF8(AValue);
  VisitSettings(*this, [&](const char* AKey, const auto& AStored, const auto& AValid) {
    if constexpr (std::is_same_v<std::decay_t<decltype(AStored)>, T>)
      if (&AStored == &(this->*AField) && !AValid(AValue))
        throw ESettingsException(
            Basic::Format("The setting \"%s\" cannot take the value \"%s\"", AKey, ValueText(AValue).c_str()));
  });
}

template <typename T>
void TSettings::Change(T TSettings::*AField, const T& AValue) {
  RequireValid(AField, AValue);
  TOnUpdate listener;
  {
    std::lock_guard lock(FLock);
    if (this->*AField == AValue) return;
    this->*AField = AValue;
    Save();
    listener = FOnUpdate;
  }
  // The value is in effect also when the file could not take it: the window says so and retries.
  if (listener) listener(*this);
}

template void TSettings::Change(bool TSettings::*, const bool&);
template void TSettings::Change(uint8_t TSettings::*, const uint8_t&);
template void TSettings::Change(uint16_t TSettings::*, const uint16_t&);
template void TSettings::Change(int32_t TSettings::*, const int32_t&);
template void TSettings::Change(std::string TSettings::*, const std::string&);

void TSettings::SetOnUpdate(TOnUpdate AValue) {
  std::lock_guard lock(FLock);
  FOnUpdate = std::move(AValue);
}

}  // namespace Core
