#include "Core.Settings.h"

#include <charconv>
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

// Each Convert accepts what the writer produces (and the matching plain JSON type); nullopt when it cannot.
std::optional<bool> Convert(const json& AValue, bool*) {
  if (AValue.is_boolean()) return AValue.get<bool>();
  if (!AValue.is_string()) return std::nullopt;
  const std::string text = LowerCase(AValue.get<std::string>());
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

template <typename T>
  requires std::is_integral_v<T>
std::optional<T> Convert(const json& AValue, T*) {
  int64_t number = 0;
  if (AValue.is_number_integer()) {
    if (AValue.is_number_unsigned() && AValue.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    number = AValue.get<int64_t>();
  } else if (AValue.is_string()) {
    const std::string& text = AValue.get_ref<const std::string&>();
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || error != std::errc() || last != end) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(number);
}

std::optional<std::string> Convert(const json& AValue, std::string*) {
  if (!AValue.is_string()) return std::nullopt;
  return AValue.get<std::string>();
}

// A missing key or a null keeps the default already in AField.
template <typename T>
void ReadSetting(const json& AObject, const std::string& AFileName, const char* AKey, T& AField) {
  const auto found = AObject.find(AKey);
  if (found == AObject.end() || found->is_null()) return;
  const std::optional<T> value = Convert(*found, static_cast<T*>(nullptr));
  if (!value)
    throw ESettingsException(Basic::Format("The setting \"%s\" in \"%s\" has a value that cannot be used: %s", AKey,
                                           AFileName.c_str(),
                                           found->dump(-1, ' ', false, json::error_handler_t::replace).c_str()));
  AField = *value;
}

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

template <typename TSelf, typename TVisit>
void TSettings::VisitSettings(TSelf& ASelf, TVisit&& AVisit) {
  AVisit("DeleteFiles", ASelf.FDeleteFiles);
  AVisit("ConfirmDeletion", ASelf.FConfirmDeletion);
  AVisit("DownloadPath", ASelf.FDownloadPath);
  AVisit("ListenPort", ASelf.FListenPort);
  AVisit("EnableDHT", ASelf.FEnableDHT);
  AVisit("EnableUPnP", ASelf.FEnableUPnP);
  AVisit("DownloadsLimit", ASelf.FDownloadsLimit);
  AVisit("DownloadSpeedLimit", ASelf.FDownloadSpeedLimit);
  AVisit("UploadSpeedLimit", ASelf.FUploadSpeedLimit);
  AVisit("PlayerAutoplay", ASelf.FPlayerAutoplay);
  AVisit("ProxyType", ASelf.FProxyType);
  AVisit("P2PProxy", ASelf.FP2PProxy);
  AVisit("ProxyHost", ASelf.FProxyHost);
  AVisit("ProxyPort", ASelf.FProxyPort);
  AVisit("ProxyUsername", ASelf.FProxyUsername);
  AVisit("ProxyPassword", ASelf.FProxyPassword);
  AVisit("Language", ASelf.FLanguage);
}

void TSettings::Load() {
  const std::optional<std::string> bytes = ReadFileBytes(FFileName);
  // A file that is not a JSON object counts as empty: every setting keeps its default.
  json object = json::parse(bytes.value_or("{}"), nullptr, false);
  if (!object.is_object()) object = json::object();
  VisitSettings(*this, [&](const char* AKey, auto& AField) { ReadSetting(object, FFileName, AKey, AField); });
}

std::string TSettings::WrittenForm() const {
  std::string text = "{";
  VisitSettings(*this, [&](const char* AKey, const auto& AField) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += AKey;
    text += "\":\"";
    text += ValueText(AField);
    text += '"';
  });
  return text + "}";
}

void TSettings::Save() const { WriteFileAtomic(FFileName, WrittenForm()); }

void TSettings::ChangeText(std::string TSettings::*AField, const std::string& AValue) {
  RequireUTF8(AValue);
  Change(AField, AValue);
}

void TSettings::SetOnUpdate(TOnUpdate AValue) {
  std::lock_guard lock(FLock);
  FOnUpdate = std::move(AValue);
}

}  // namespace Core
