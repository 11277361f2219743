#pragma once
// The user's settings: one table names every setting (its key in the file, type, default, range, when a
// change takes effect and the hook that puts it into effect); loading, saving, the Settings page and the push
// to the engine all follow the table. The values are kept in memory, read from a JSON file when created, the
// whole file written again on every change, and one listener told about each change.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Basic.Exceptions.h"

namespace Core {

// Raised when the settings file holds a value that cannot be converted to its setting's type, or when a
// setter is given a value the setting cannot take (text that is not UTF-8, a number out of its range, a
// download folder that is not a full path, a key the table does not have, a value of another type).
class ESettingsException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

// A setting's value: a flag, an integer of any width (ports, limits, kinds) or a text.
using TSettingValue = std::variant<bool, int64_t, std::string>;

// When a changed value takes effect.
enum class TSettingEffect {
  AtOnce,     // where it is read, or through its hook right after the change
  NextStart,  // it is read once, at the start
};

// One setting. The type of Default is the setting's type.
struct TSettingRow {
  std::string Key;
  TSettingValue Default;
  int64_t Min = 0, Max = 0;  // an integer's range, both ends included
  bool FullPath = false;     // a text that must name a folder in full
  TSettingEffect Effect = TSettingEffect::AtOnce;
  // Puts a change into effect (see TSettingsHooks); empty when the setting is read where it acts. Several
  // settings that act together (the proxy's) share one hook.
  std::string Hook = {};
  bool NumericAddress = false;  // a text that must be a numeric IPv4 or IPv6 address
};
using TSettingsTable = std::vector<TSettingRow>;

// The program's settings in the order of the file. The folder for downloads and the listen port take
// defaults that depend on the machine.
TSettingsTable ProgramSettings(const std::string& ADefaultDownloadsPath, uint16_t ADefaultListenPort);

class ISettings {
public:
  // Called after a change with the key of the setting that changed.
  using TOnUpdate = std::function<void(ISettings&, const std::string& AKey)>;

  virtual ~ISettings() = default;

  virtual const TSettingsTable& GetTable() const = 0;
  // The value of the table's setting AKey; an unknown key raises ESettingsException.
  virtual TSettingValue GetValue(const std::string& AKey) const = 0;
  // A value equal to the current one does nothing. Otherwise it stores the value, writes the file and calls
  // the listener. A failing write keeps the value in memory and in effect and is left to GetSaveError and
  // Flush (the next change writes everything too). A value the setting cannot take (see ESettingsException)
  // raises and nothing changes.
  virtual void SetValue(const std::string& AKey, const TSettingValue& AValue) = 0;
  virtual TOnUpdate GetOnUpdate() const = 0;
  virtual void SetOnUpdate(TOnUpdate AValue) = 0;

  // The keys whose stored values were out of range when the file was read; each took its default.
  virtual std::vector<std::string> GetReplacedValues() const = 0;
  // Why the file does not hold the values in memory (its last write failed); empty when it does.
  virtual std::string GetSaveError() const = 0;
  // Writes the file again when its last write failed; true when it holds the values in memory.
  virtual bool Flush() = 0;

  // The value as T: bool, std::string or an integer type wide enough for the setting's range.
  template <typename T>
  T Get(const std::string& AKey) const {
    const TSettingValue value = GetValue(AKey);
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>)
      return std::get<T>(value);
    else
      return static_cast<T>(std::get<int64_t>(value));
  }
  template <typename T>
  void Set(const std::string& AKey, const T& AValue) {
    if constexpr (std::is_same_v<T, bool>)
      SetValue(AKey, AValue);
    else if constexpr (std::is_convertible_v<T, std::string>)
      SetValue(AKey, std::string(AValue));
    else
      SetValue(AKey, static_cast<int64_t>(AValue));
  }

  // Named accessors of the program's settings, for the callers that read them by name.
  bool GetDeleteFiles() const { return Get<bool>("DeleteFiles"); }
  bool GetConfirmDeletion() const { return Get<bool>("ConfirmDeletion"); }
  std::string GetDownloadPath() const { return Get<std::string>("DownloadPath"); }
  uint16_t GetListenPort() const { return Get<uint16_t>("ListenPort"); }
  bool GetEnableDHT() const { return Get<bool>("EnableDHT"); }
  bool GetEnableUPnP() const { return Get<bool>("EnableUPnP"); }
  bool GetEnableLocalDiscovery() const { return Get<bool>("EnableLocalDiscovery"); }
  bool GetEnableTcp() const { return Get<bool>("EnableTcp"); }
  bool GetEnableUtp() const { return Get<bool>("EnableUtp"); }
  uint8_t GetEncryption() const { return Get<uint8_t>("Encryption"); }
  int32_t GetDownloadsLimit() const { return Get<int32_t>("DownloadsLimit"); }
  int32_t GetDownloadSpeedLimit() const { return Get<int32_t>("DownloadSpeedLimit"); }
  int32_t GetUploadSpeedLimit() const { return Get<int32_t>("UploadSpeedLimit"); }
  bool GetPlayerAutoplay() const { return Get<bool>("PlayerAutoplay"); }
  uint8_t GetProxyType() const { return Get<uint8_t>("ProxyType"); }
  bool GetP2PProxy() const { return Get<bool>("P2PProxy"); }
  std::string GetProxyHost() const { return Get<std::string>("ProxyHost"); }
  uint16_t GetProxyPort() const { return Get<uint16_t>("ProxyPort"); }
  std::string GetProxyUsername() const { return Get<std::string>("ProxyUsername"); }
  std::string GetProxyPassword() const { return Get<std::string>("ProxyPassword"); }
  std::string GetLanguage() const { return Get<std::string>("Language"); }

  void SetDeleteFiles(bool AValue) { Set("DeleteFiles", AValue); }
  void SetConfirmDeletion(bool AValue) { Set("ConfirmDeletion", AValue); }
  void SetDownloadPath(const std::string& AValue) { Set("DownloadPath", AValue); }
  void SetListenPort(uint16_t AValue) { Set("ListenPort", AValue); }
  void SetEnableDHT(bool AValue) { Set("EnableDHT", AValue); }
  void SetEnableUPnP(bool AValue) { Set("EnableUPnP", AValue); }
  void SetEnableLocalDiscovery(bool AValue) { Set("EnableLocalDiscovery", AValue); }
  void SetEnableTcp(bool AValue) { Set("EnableTcp", AValue); }
  void SetEnableUtp(bool AValue) { Set("EnableUtp", AValue); }
  void SetEncryption(uint8_t AValue) { Set("Encryption", AValue); }
  void SetDownloadsLimit(int32_t AValue) { Set("DownloadsLimit", AValue); }
  void SetDownloadSpeedLimit(int32_t AValue) { Set("DownloadSpeedLimit", AValue); }
  void SetUploadSpeedLimit(int32_t AValue) { Set("UploadSpeedLimit", AValue); }
  void SetPlayerAutoplay(bool AValue) { Set("PlayerAutoplay", AValue); }
  void SetProxyType(uint8_t AValue) { Set("ProxyType", AValue); }
  void SetP2PProxy(bool AValue) { Set("P2PProxy", AValue); }
  void SetProxyHost(const std::string& AValue) { Set("ProxyHost", AValue); }
  void SetProxyPort(uint16_t AValue) { Set("ProxyPort", AValue); }
  void SetProxyUsername(const std::string& AValue) { Set("ProxyUsername", AValue); }
  void SetProxyPassword(const std::string& AValue) { Set("ProxyPassword", AValue); }
  void SetLanguage(const std::string& AValue) { Set("Language", AValue); }
};

using ISettingsPtr = std::shared_ptr<ISettings>;

class TSettings final : public ISettings {
public:
  static constexpr int32_t MaxDownloadsLimit = 100;
  static constexpr uint8_t MaxProxyType = 3;
  static constexpr uint8_t MaxEncryption = 2;

  // Reads AFileName at once. A missing file or malformed JSON gives the defaults; a value out of its
  // setting's range gives the default too (GetReplacedValues); a value that cannot be converted raises
  // ESettingsException; a file that exists but cannot be read raises EFileError.
  TSettings(std::string AFileName, TSettingsTable ATable);
  // The program's settings (ProgramSettings).
  TSettings(std::string AFileName, const std::string& ADefaultDownloadsPath, uint16_t ADefaultListenPort);
  // Makes a last attempt to write what a failed write left unsaved.
  ~TSettings() override;

  const TSettingsTable& GetTable() const override { return FTable; }
  TSettingValue GetValue(const std::string& AKey) const override;
  void SetValue(const std::string& AKey, const TSettingValue& AValue) override;
  TOnUpdate GetOnUpdate() const override;
  void SetOnUpdate(TOnUpdate AValue) override;

  std::vector<std::string> GetReplacedValues() const override;
  std::string GetSaveError() const override;
  bool Flush() override;

private:
  // The row of AKey; an unknown key raises ESettingsException.
  size_t IndexOf(const std::string& AKey) const;
  void Load();
  // Writes the file; a failure is kept in FSaveError. Called with FLock held.
  void Save();
  std::string WrittenForm() const;

  const TSettingsTable FTable;
  const std::string FFileName;
  // Getters may run on any thread while the UI thread changes a setting.
  mutable std::mutex FLock;
  std::vector<TSettingValue> FValues;  // one per row of FTable
  TOnUpdate FOnUpdate;
  std::vector<std::string> FReplaced;
  std::string FSaveError;
};

// Puts the settings that act at once into effect through named hooks: each hook runs once when the program
// starts (ApplyAll) and again after a change of any setting whose row names it (Changed). Settings that act
// at the next start, or are read where they act, run nothing on a change.
class TSettingsHooks {
public:
  using THook = std::function<void(const ISettings&)>;

  // A row naming a hook that AHooks lacks raises ESettingsException: a setting would silently do nothing.
  TSettingsHooks(const TSettingsTable& ATable, std::map<std::string, THook> AHooks);

  void ApplyAll(const ISettings& ASettings) const;
  void Changed(const ISettings& ASettings, const std::string& AKey) const;

private:
  std::map<std::string, std::string> FHookOfKey;  // the settings that act at once through a hook
  std::map<std::string, THook> FHooks;
};

// A text as the settings file writes it inside double quotes: backslash and double quote escaped, control
// characters in the \u00XX form, every other byte unchanged.
std::string EscapeSettingsText(const std::string& AText);

}  // namespace Core
