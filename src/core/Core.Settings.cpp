#include "Core.Settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Common.Log.h"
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
// when it can but lies outside what the setting holds.
struct TRead {
  bool Known = false;
  std::optional<TSettingValue> Value;
};

// Each Convert accepts what the writer produces (and the matching plain JSON type).
TRead ConvertFlag(const json& AValue) {
  if (AValue.is_boolean()) return {true, AValue.get<bool>()};
  if (!AValue.is_string()) return {};
  const std::string text = LowerCase(AValue.get<std::string>());
  if (text == "true") return {true, true};
  if (text == "false") return {true, false};
  return {};
}

// A Boolean where a number belongs counts as out of range: such a file was edited by hand, and the
// setting's default serves the user better than a start that fails.
TRead ConvertInteger(const json& AValue) {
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
  return {true, number};
}

TRead ConvertText(const json& AValue) {
  if (!AValue.is_string()) return {};
  return {true, AValue.get<std::string>()};
}

TRead Convert(const TSettingRow& ARow, const json& AValue) {
  return std::visit(
      [&](const auto& ADefault) {
        using T = std::decay_t<decltype(ADefault)>;
        if constexpr (std::is_same_v<T, bool>) return ConvertFlag(AValue);
        else if constexpr (std::is_same_v<T, int64_t>) return ConvertInteger(AValue);
        else return ConvertText(AValue);
      },
      ARow.Default);
}

// A host name would be resolved at each start, and could name another machine's address than the user
// meant: a listening address is written as numbers.
bool IsNumericAddress(const std::string& AText) {
  in6_addr address{};
  return inet_pton(AF_INET, AText.c_str(), &address) == 1 || inet_pton(AF_INET6, AText.c_str(), &address) == 1;
}

// What a setting can hold beyond its type: an integer within its range, a folder named in full (an empty
// name would put downloads into "/", a relative one wherever the program happened to be started), a
// numeric address.
bool InRange(const TSettingRow& ARow, const TSettingValue& AValue) {
  if (AValue.index() != ARow.Default.index()) return false;
  if (const auto* number = std::get_if<int64_t>(&AValue)) return *number >= ARow.Min && *number <= ARow.Max;
  if (const auto* text = std::get_if<std::string>(&AValue); text && ARow.FullPath)
    return !text->empty() && text->front() == '/';
  if (const auto* text = std::get_if<std::string>(&AValue); text && ARow.NumericAddress) return IsNumericAddress(*text);
  return true;
}

std::string Dump(const json& AValue) { return AValue.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing key or a null keeps the default; so does a value out of range, with a line in the log and its
// key in AReplaced.
TSettingValue ReadSetting(const json& AObject, const std::string& AFileName, const TSettingRow& ARow,
                          std::vector<std::string>& AReplaced) {
  const auto found = AObject.find(ARow.Key);
  if (found == AObject.end() || found->is_null()) return ARow.Default;
  const TRead read = Convert(ARow, *found);
  if (!read.Known)
    throw ESettingsException(Basic::Format("The setting \"%s\" in \"%s\" has a value that cannot be used: %s",
                                           ARow.Key.c_str(), AFileName.c_str(), Dump(*found).c_str()));
  if (read.Value && InRange(ARow, *read.Value)) return *read.Value;
  ZT_LOG(Core, Warning, "the setting \"", ARow.Key, "\" in \"", AFileName, "\" is out of range (", Dump(*found),
         "): its default is used");
  AReplaced.push_back(ARow.Key);
  return ARow.Default;
}

std::string ValueText(const TSettingValue& AValue) {
  if (const auto* flag = std::get_if<bool>(&AValue)) return *flag ? "True" : "False";
  if (const auto* number = std::get_if<int64_t>(&AValue)) return std::to_string(*number);
  return EscapeSettingsText(std::get<std::string>(AValue));
}

// The whole file is lost to the reader if one text in it is not UTF-8, so such a text is refused up front.
void RequireUTF8(const TSettingValue& AValue) {
  const auto* text = std::get_if<std::string>(&AValue);
  if (!text) return;
  try {
    (void)json(*text).dump();
  } catch (const json::type_error&) {
    throw ESettingsException("A setting cannot hold text that is not valid UTF-8");
  }
}

}  // namespace

TSettingsTable ProgramSettings(const std::string& ADefaultDownloadsPath, uint16_t ADefaultListenPort) {
  constexpr int64_t MaxSpeedLimit = std::numeric_limits<int32_t>::max();
  constexpr int64_t MaxPort = std::numeric_limits<uint16_t>::max();
  using enum TSettingEffect;
  // Key, default, range, full path, effect, hook.
  return {
      {"DeleteFiles", false},
      {"ConfirmDeletion", true},
      {"DownloadPath", ADefaultDownloadsPath, 0, 0, true},
      {"ListenPort", int64_t{ADefaultListenPort}, 1, MaxPort, false, NextStart},
      {"EnableDHT", true, 0, 0, false, NextStart},
      {"EnableUPnP", true, 0, 0, false, NextStart},
      // Announces the downloads on the local network and dials the peers announced there.
      {"EnableLocalDiscovery", true, 0, 0, false, AtOnce, "LocalDiscovery"},
      // The transports peers connect over (both off: no peer at all).
      {"EnableTcp", true, 0, 0, false, AtOnce, "Transports"},
      {"EnableUtp", true, 0, 0, false, AtOnce, "Transports"},
      // Encryption of peer connections, as Bittorrent::TEncryptionPolicy: 0 off, 1 allowed, 2 required.
      {"Encryption", int64_t{1}, 0, TSettings::MaxEncryption, false, AtOnce, "Encryption"},
      {"DownloadsLimit", int64_t{5}, 1, TSettings::MaxDownloadsLimit, false, AtOnce, "DownloadsLimit"},
      {"DownloadSpeedLimit", int64_t{0}, 0, MaxSpeedLimit, false, AtOnce, "SpeedLimits"},
      {"UploadSpeedLimit", int64_t{0}, 0, MaxSpeedLimit, false, AtOnce, "SpeedLimits"},
      {"PlayerAutoplay", true},
      {"ProxyType", int64_t{0}, 0, TSettings::MaxProxyType, false, AtOnce, "Proxy"},
      {"P2PProxy", false, 0, 0, false, AtOnce, "Proxy"},
      {"ProxyHost", std::string(), 0, 0, false, AtOnce, "Proxy"},
      {"ProxyPort", int64_t{0}, 0, MaxPort, false, AtOnce, "Proxy"},
      {"ProxyUsername", std::string(), 0, 0, false, AtOnce, "Proxy"},
      {"ProxyPassword", std::string(), 0, 0, false, AtOnce, "Proxy"},
      {"Language", std::string()},
      // Ordered lists of languages ("rus, eng"); no audio language means the interface's, no subtitle
      // language means no subtitles. The player reads them as each file opens.
      {"PreferredAudioLanguages", std::string()},
      {"PreferredSubtitleLanguages", std::string()},
      // Where the files' HTTP server listens: this computer alone unless the user opens it to others.
      {.Key = "StreamAddress", .Default = std::string("127.0.0.1"), .Effect = NextStart, .NumericAddress = true},
  };
}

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

TSettings::TSettings(std::string AFileName, TSettingsTable ATable)
    : FTable(std::move(ATable)), FFileName(std::move(AFileName)) {
  Load();
}

TSettings::TSettings(std::string AFileName, const std::string& ADefaultDownloadsPath, uint16_t ADefaultListenPort)
    : TSettings(std::move(AFileName), ProgramSettings(ADefaultDownloadsPath, ADefaultListenPort)) {}

TSettings::~TSettings() { Flush(); }

size_t TSettings::IndexOf(const std::string& AKey) const {
  for (size_t i = 0; i < FTable.size(); ++i)
    if (FTable[i].Key == AKey) return i;
  throw ESettingsException(Basic::Format("There is no setting \"%s\"", AKey.c_str()));
}

void TSettings::Load() {
  // A file that cannot be read, or is not a JSON object, counts as empty: every setting keeps its default.
  std::optional<std::string> bytes;
  try {
    bytes = ReadFileBytes(FFileName);
  } catch (const EFileError& error) {
    ZT_LOG(Core, Warning, "the settings are not read: ", error.what());
  }
  json object = json::parse(bytes.value_or("{}"), nullptr, false);
  if (!object.is_object()) object = json::object();
  FValues.reserve(FTable.size());
  for (const TSettingRow& row : FTable) FValues.push_back(ReadSetting(object, FFileName, row, FReplaced));
}

std::string TSettings::WrittenForm() const {
  std::string text = "{";
  for (size_t i = 0; i < FTable.size(); ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += FTable[i].Key;
    text += "\":\"";
    text += ValueText(FValues[i]);
    text += '"';
  }
  return text + "}";
}

void TSettings::Save() {
  try {
    WriteFileAtomic(FFileName, WrittenForm());
    FSaveError.clear();
  } catch (const std::exception& error) {
    const std::string reason = *error.what() ? error.what() : "The settings file cannot be written";
    if (reason != FSaveError) ZT_LOG(Core, Warning, reason);
    FSaveError = reason;
  }
}

bool TSettings::Flush() {
  std::lock_guard lock(FLock);
  if (!FSaveError.empty()) Save();
  return FSaveError.empty();
}

TSettingValue TSettings::GetValue(const std::string& AKey) const {
  const size_t index = IndexOf(AKey);
  std::lock_guard lock(FLock);
  return FValues[index];
}

void TSettings::SetValue(const std::string& AKey, const TSettingValue& AValue) {
  const size_t index = IndexOf(AKey);
  RequireUTF8(AValue);
  if (!InRange(FTable[index], AValue))
    throw ESettingsException(
        Basic::Format("The setting \"%s\" cannot take the value \"%s\"", AKey.c_str(), ValueText(AValue).c_str()));
  TOnUpdate listener;
  {
    std::lock_guard lock(FLock);
    if (FValues[index] == AValue) return;
    FValues[index] = AValue;
    Save();
    listener = FOnUpdate;
  }
  // The value is in effect also when the file could not take it: the window says so and retries.
  if (listener) listener(*this, AKey);
}

ISettings::TOnUpdate TSettings::GetOnUpdate() const {
  std::lock_guard lock(FLock);
  return FOnUpdate;
}

void TSettings::SetOnUpdate(TOnUpdate AValue) {
  std::lock_guard lock(FLock);
  FOnUpdate = std::move(AValue);
}

std::vector<std::string> TSettings::GetReplacedValues() const {
  std::lock_guard lock(FLock);
  return FReplaced;
}

std::string TSettings::GetSaveError() const {
  std::lock_guard lock(FLock);
  return FSaveError;
}

TSettingsHooks::TSettingsHooks(const TSettingsTable& ATable, std::map<std::string, THook> AHooks)
    : FHooks(std::move(AHooks)) {
  for (const TSettingRow& row : ATable) {
    if (row.Hook.empty()) continue;
    if (!FHooks.contains(row.Hook))
      throw ESettingsException(
          Basic::Format("The setting \"%s\" names the hook \"%s\", which is not there", row.Key.c_str(), row.Hook.c_str()));
    if (row.Effect == TSettingEffect::AtOnce) FHookOfKey.emplace(row.Key, row.Hook);
  }
}

void TSettingsHooks::ApplyAll(const ISettings& ASettings) const {
  for (const auto& [name, hook] : FHooks) hook(ASettings);
}

void TSettingsHooks::Changed(const ISettings& ASettings, const std::string& AKey) const {
  const auto found = FHookOfKey.find(AKey);
  if (found != FHookOfKey.end()) FHooks.at(found->second)(ASettings);
}

}  // namespace Core
