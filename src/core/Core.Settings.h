#pragma once
// The user's settings: kept in memory, read from a JSON file when created, the whole file written again on
// every change, and one listener told about each change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Basic.Exceptions.h"

namespace Core {

// Raised when the settings file holds a value that cannot be converted to its setting's type, or when a
// text given to a setter cannot be stored in the file.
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

  // A setter given the current value does nothing. Otherwise it stores the value, writes the file (a failing
  // write raises EFileError; the value stays set in memory and the listener is not called) and calls the
  // listener. Texts must be valid UTF-8 (ESettingsException otherwise, and nothing changes).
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
  // Reads AFileName at once. A missing file or malformed JSON gives the defaults; a value that cannot be
  // converted raises ESettingsException; a file that exists but cannot be read raises EFileError.
  TSettings(std::string AFileName, std::string ADefaultDownloadsPath, uint16_t ADefaultListenPort);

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
  void SetDownloadPath(const std::string& AValue) override { ChangeText(&TSettings::FDownloadPath, AValue); }
  void SetListenPort(uint16_t AValue) override { Change(&TSettings::FListenPort, AValue); }
  void SetEnableDHT(bool AValue) override { Change(&TSettings::FEnableDHT, AValue); }
  void SetEnableUPnP(bool AValue) override { Change(&TSettings::FEnableUPnP, AValue); }
  void SetDownloadsLimit(int32_t AValue) override { Change(&TSettings::FDownloadsLimit, AValue); }
  void SetDownloadSpeedLimit(int32_t AValue) override { Change(&TSettings::FDownloadSpeedLimit, AValue); }
  void SetUploadSpeedLimit(int32_t AValue) override { Change(&TSettings::FUploadSpeedLimit, AValue); }
  void SetPlayerAutoplay(bool AValue) override { Change(&TSettings::FPlayerAutoplay, AValue); }
  void SetProxyType(uint8_t AValue) override { Change(&TSettings::FProxyType, AValue); }
  void SetP2PProxy(bool AValue) override { Change(&TSettings::FP2PProxy, AValue); }
  void SetProxyHost(const std::string& AValue) override { ChangeText(&TSettings::FProxyHost, AValue); }
  void SetProxyPort(uint16_t AValue) override { Change(&TSettings::FProxyPort, AValue); }
  void SetProxyUsername(const std::string& AValue) override { ChangeText(&TSettings::FProxyUsername, AValue); }
  void SetProxyPassword(const std::string& AValue) override { ChangeText(&TSettings::FProxyPassword, AValue); }
  void SetLanguage(const std::string& AValue) override { ChangeText(&TSettings::FLanguage, AValue); }
  void SetOnUpdate(TOnUpdate AValue) override;

private:
  template <typename T>
  T Get(T TSettings::*AField) const {
    std::lock_guard lock(FLock);
    return this->*AField;
  }

  template <typename T>
  void Change(T TSettings::*AField, const T& AValue) {
    TOnUpdate listener;
    {
      std::lock_guard lock(FLock);
      if (this->*AField == AValue) return;
      this->*AField = AValue;
      Save();
      listener = FOnUpdate;
    }
    if (listener) listener(*this);
  }

  void ChangeText(std::string TSettings::*AField, const std::string& AValue);
  // Visits every stored setting with its key, in file order.
  template <typename TSelf, typename TVisit>
  static void VisitSettings(TSelf& ASelf, TVisit&& AVisit);
  void Load();
  void Save() const;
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
};

// A text as the settings file writes it inside double quotes: backslash and double quote escaped, control
// characters in the \u00XX form, every other byte unchanged.
std::string EscapeSettingsText(const std::string& AText);

}  // namespace Core
