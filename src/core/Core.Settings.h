#pragma once
// The user's settings: kept in memory, read from a JSON file when created, the whole file written again on
// every change, and one listener told about each change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Basic.Exceptions.h"

namespace Core {

// Raised when the settings file holds a value that cannot be converted to its setting's type, or when a
// setter is given a value the setting cannot take (text that is not UTF-8, a number out of its range, a
// download folder that is not a full path).
class ESettingsException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class ISettings {
public:
  using TOnUpdate = std::function<void(ISettings&)>;

  virtual ~ISettings() = default;

  virtual bool GetDeleteFiles() const = 0;
  virtual bool GetConfirmDeletion() const = 0;
  virtual std::string GetDownloadPath() const = 0;
  virtual uint16_t GetListenPort() const = 0;
  virtual bool GetEnableDHT() const = 0;
  virtual bool GetEnableUPnP() const = 0;
  virtual int32_t GetDownloadsLimit() const = 0;
  virtual int32_t GetDownloadSpeedLimit() const = 0;
  virtual int32_t GetUploadSpeedLimit() const = 0;
  virtual bool GetPlayerAutoplay() const = 0;
  virtual uint8_t GetProxyType() const = 0;
  virtual bool GetP2PProxy() const = 0;
  virtual std::string GetProxyHost() const = 0;
  virtual uint16_t GetProxyPort() const = 0;
  virtual std::string GetProxyUsername() const = 0;
  virtual std::string GetProxyPassword() const = 0;
  virtual std::string GetLanguage() const = 0;
  virtual TOnUpdate GetOnUpdate() const = 0;

  // The keys whose stored values were out of range when the file was read; each took its default.
  virtual std::vector<std::string> GetReplacedValues() const = 0;
  // Why the file does not hold the values in memory (its last write failed); empty when it does.
  virtual std::string GetSaveError() const = 0;
  // Writes the file again when its last write failed; true when it holds the values in memory.
  virtual bool Flush() = 0;

  // A setter given the current value does nothing. Otherwise it stores the value, writes the file and calls
  // the listener. A failing write keeps the value in memory and in effect and is left to GetSaveError and
  // Flush (the next change writes everything too). A value the setting cannot take (see ESettingsException)
  // raises and nothing changes.
  virtual void SetDeleteFiles(bool AValue) = 0;
  virtual void SetConfirmDeletion(bool AValue) = 0;
  virtual void SetDownloadPath(const std::string& AValue) = 0;
  virtual void SetListenPort(uint16_t AValue) = 0;
  virtual void SetEnableDHT(bool AValue) = 0;
  virtual void SetEnableUPnP(bool AValue) = 0;
  virtual void SetDownloadsLimit(int32_t AValue) = 0;
  virtual void SetDownloadSpeedLimit(int32_t AValue) = 0;
  virtual void SetUploadSpeedLimit(int32_t AValue) = 0;
  virtual void SetPlayerAutoplay(bool AValue) = 0;
  virtual void SetProxyType(uint8_t AValue) = 0;
  virtual void SetP2PProxy(bool AValue) = 0;
  virtual void SetProxyHost(const std::string& AValue) = 0;
  virtual void SetProxyPort(uint16_t AValue) = 0;
  virtual void SetProxyUsername(const std::string& AValue) = 0;
  virtual void SetProxyPassword(const std::string& AValue) = 0;
  virtual void SetLanguage(const std::string& AValue) = 0;
  virtual void SetOnUpdate(TOnUpdate AValue) = 0;
};

using ISettingsPtr = std::shared_ptr<ISettings>;

class TSettings final : public ISettings {
public:
  static constexpr int32_t MaxDownloadsLimit = 100;
  static constexpr uint8_t MaxProxyType = 3;

  // Reads AFileName at once. A missing file or malformed JSON gives the defaults; a value out of its
  // setting's range gives the default too (GetReplacedValues); a value that cannot be converted raises
  // ESettingsException; a file that exists but cannot be read raises EFileError.
  TSettings(std::string AFileName, std::string ADefaultDownloadsPath, uint16_t ADefaultListenPort);
  // Makes a last attempt to write what a failed write left unsaved.
  ~TSettings() override;

  std::vector<std::string> GetReplacedValues() const override { return Get(&TSettings::FReplaced); }
  std::string GetSaveError() const override { return Get(&TSettings::FSaveError); }
  bool Flush() override;

  bool GetDeleteFiles() const override { return Get(&TSettings::FDeleteFiles); }
  bool GetConfirmDeletion() const override { return Get(&TSettings::FConfirmDeletion); }
  std::string GetDownloadPath() const override { return Get(&TSettings::FDownloadPath); }
  uint16_t GetListenPort() const override { return Get(&TSettings::FListenPort); }
  bool GetEnableDHT() const override { return Get(&TSettings::FEnableDHT); }
  bool GetEnableUPnP() const override { return Get(&TSettings::FEnableUPnP); }
  int32_t GetDownloadsLimit() const override { return Get(&TSettings::FDownloadsLimit); }
  int32_t GetDownloadSpeedLimit() const override { return Get(&TSettings::FDownloadSpeedLimit); }
  int32_t GetUploadSpeedLimit() const override { return Get(&TSettings::FUploadSpeedLimit); }
  bool GetPlayerAutoplay() const override { return Get(&TSettings::FPlayerAutoplay); }
  uint8_t GetProxyType() const override { return Get(&TSettings::FProxyType); }
  bool GetP2PProxy() const override { return Get(&TSettings::FP2PProxy); }
  std::string GetProxyHost() const override { return Get(&TSettings::FProxyHost); }
  uint16_t GetProxyPort() const override { return Get(&TSettings::FProxyPort); }
  std::string GetProxyUsername() const override { return Get(&TSettings::FProxyUsername); }
  std::string GetProxyPassword() const override { return Get(&TSettings::FProxyPassword); }
  std::string GetLanguage() const override { return Get(&TSettings::FLanguage); }
  TOnUpdate GetOnUpdate() const override { return Get(&TSettings::FOnUpdate); }

  void SetDeleteFiles(bool AValue) override { Change(&TSettings::FDeleteFiles, AValue); }
  void SetConfirmDeletion(bool AValue) override { Change(&TSettings::FConfirmDeletion, AValue); }
  void SetDownloadPath(const std::string& AValue) override { Change(&TSettings::FDownloadPath, AValue); }
  void SetListenPort(uint16_t AValue) override { Change(&TSettings::FListenPort, AValue); }
  void SetEnableDHT(bool AValue) override { Change(&TSettings::FEnableDHT, AValue); }
  void SetEnableUPnP(bool AValue) override { Change(&TSettings::FEnableUPnP, AValue); }
  void SetDownloadsLimit(int32_t AValue) override { Change(&TSettings::FDownloadsLimit, AValue); }
  void SetDownloadSpeedLimit(int32_t AValue) override { Change(&TSettings::FDownloadSpeedLimit, AValue); }
  void SetUploadSpeedLimit(int32_t AValue) override { Change(&TSettings::FUploadSpeedLimit, AValue); }
  void SetPlayerAutoplay(bool AValue) override { Change(&TSettings::FPlayerAutoplay, AValue); }
  void SetProxyType(uint8_t AValue) override { Change(&TSettings::FProxyType, AValue); }
  void SetP2PProxy(bool AValue) override { Change(&TSettings::FP2PProxy, AValue); }
  void SetProxyHost(const std::string& AValue) override { Change(&TSettings::FProxyHost, AValue); }
  void SetProxyPort(uint16_t AValue) override { Change(&TSettings::FProxyPort, AValue); }
  void SetProxyUsername(const std::string& AValue) override { Change(&TSettings::FProxyUsername, AValue); }
  void SetProxyPassword(const std::string& AValue) override { Change(&TSettings::FProxyPassword, AValue); }
  void SetLanguage(const std::string& AValue) override { Change(&TSettings::FLanguage, AValue); }
  void SetOnUpdate(TOnUpdate AValue) override;

private:
  template <typename T>
  T Get(T TSettings::*AField) const {
    std::lock_guard lock(FLock);
    return this->*AField;
  }

  // Checks AValue, stores it, writes the file and calls the listener; nothing when AValue is the current one.
  template <typename T>
  void Change(T TSettings::*AField, const T& AValue);

  // Raises ESettingsException when AField cannot take AValue.
  template <typename T>
  void RequireValid(T TSettings::*AField, const T& AValue) const;
  // Visits every stored setting with its key and its check of a value, in file order.
  template <typename TSelf, typename TVisit>
  static void VisitSettings(TSelf& ASelf, TVisit&& AVisit);
  void Load();
  // Writes the file; a failure is kept in FSaveError. Called with FLock held.
  void Save();
  std::string WrittenForm() const;

  // Getters may run on any thread while the UI thread changes a setting.
  mutable std::mutex FLock;
  std::string FFileName;
  std::string FDefaultDownloadsPath;
  uint16_t FDefaultListenPort;
  bool FDeleteFiles = false;
  bool FConfirmDeletion = true;
  std::string FDownloadPath;
  uint16_t FListenPort = 0;
  bool FEnableDHT = true;
  bool FEnableUPnP = true;
  int32_t FDownloadsLimit = 5;
  int32_t FDownloadSpeedLimit = 0;
  int32_t FUploadSpeedLimit = 0;
  bool FPlayerAutoplay = true;
  uint8_t FProxyType = 0;
  bool FP2PProxy = false;
  std::string FProxyHost;
  uint16_t FProxyPort = 0;
  std::string FProxyUsername;
  std::string FProxyPassword;
  std::string FLanguage;
  TOnUpdate FOnUpdate;
  std::vector<std::string> FReplaced;
  std::string FSaveError;
};

// A text as the settings file writes it inside double quotes: backslash and double quote escaped, control
// characters in the \u00XX form, every other byte unchanged.
std::string EscapeSettingsText(const std::string& AText);

}  // namespace Core
