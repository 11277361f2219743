#pragma once
// The application's back end in one object: the torrent engine, the settings, the download list and the
// port forwarding (UPnP, PCP and NAT-PMP). It fixes where the application keeps its files, gives the engine
// a client identifier that persists between runs, keeps the DHT state between runs and pushes changed
// settings into the engine. It serves the files of every download over HTTP for other players, on
// 127.0.0.1 unless the settings name another address.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Basic.UniString.h"
#include "Bittorrent.h"

namespace Bittorrent {
class IStreamServer;
}  // namespace Bittorrent

namespace Core {

class ISettings;
using ISettingsPtr = std::shared_ptr<ISettings>;
class IDownloadManager;
using IDownloadManagerPtr = std::shared_ptr<IDownloadManager>;
class IPortForwarding;
using IPortForwardingPtr = std::shared_ptr<IPortForwarding>;
class INatPmpForwarding;
using INatPmpForwardingPtr = std::shared_ptr<INatPmpForwarding>;

class IVimuCore {
public:
  virtual ~IVimuCore() = default;
  virtual IDownloadManagerPtr DownloadManager() const = 0;
  // With a trailing delimiter; created on first use.
  virtual std::string WorkingDirectory() const = 0;
  virtual ISettingsPtr Settings() const = 0;
  virtual std::string Version() const = 0;
  virtual int32_t Build() const = 0;
  // "http://ADDRESS:PORT" of the files' HTTP server ("http://127.0.0.1:PORT" by default, the loopback
  // address when it listens on every address); empty when it could not start.
  virtual std::string StreamBase() const = 0;
};

using IVimuCorePtr = std::shared_ptr<IVimuCore>;

class TVimuCore : public IVimuCore {
public:
  // The project's version, set once in the top CMakeLists.txt.
  static constexpr const char* VersionText = ZUPTORRENT_VERSION;
  static constexpr int32_t BuildNumber = 20170221;
  static constexpr const char* ClientIDPrefix = "VT-";
  static constexpr uint16_t DefaultListenPort = 6881;

  // Reads the settings (a value that cannot be converted raises), maps the port, starts the engine, the
  // DHT and the restored downloads, and writes "vimu.json" when its identifier changed.
  TVimuCore();
  // Stops the engine within about a second and writes what remains to be written ("dht.json" among it).
  ~TVimuCore() override;

  IDownloadManagerPtr DownloadManager() const override { return FDownloadManager; }
  std::string WorkingDirectory() const override { return FWorkingDirectory; }
  ISettingsPtr Settings() const override { return FOptions; }
  std::string Version() const override { return VersionText; }
  int32_t Build() const override { return BuildNumber; }
  std::string StreamBase() const override;

  const Bittorrent::IBittorrentPtr& Engine() const { return FBittorrent; }
  // The port the engine listens on (the configured one unless the system had it taken).
  uint16_t ListenPort() const;
  // The UDP port the DHT runs on (the configured one unless another program held it); 0 without a DHT.
  uint16_t DHTPort() const;
  // Why the DHT does not run on the configured port, as one line; empty when it does.
  const std::string& DHTNotice() const { return FDHTNotice; }
  // The system's reason for refusing the configured port to the DHT; empty when it runs there.
  const std::string& DHTPortError() const { return FDHTPortError; }
  // "$APPDATA/Vimu/" or "$XDG_DATA_HOME/Vimu/" (default "~/.local/share/Vimu/"), created when missing.
  static std::string DefaultWorkingDirectory();
  // "$USERPROFILE/Downloads", else the XDG download folder, else "~/Downloads".
  static std::string DefaultDownloadFolder();

private:
  Bittorrent::IBittorrentPtr FBittorrent;
  ISettingsPtr FOptions;
  IDownloadManagerPtr FDownloadManager;
  IPortForwardingPtr FPortForwarding;
  std::string FWorkingDirectory;
  std::thread FForwarding;  // the UPnP mappings, made beside the start-up
  INatPmpForwardingPtr FNatPmpForwarding;  // the PCP or NAT-PMP mappings, kept up while the core lives
  std::string FDHTNotice;
  std::string FDHTPortError;
  std::shared_ptr<Bittorrent::IStreamServer> FStreamServer;  // none when it could not start

  void StartStreamServer();
  void ForwardPorts();
  Basic::TUniString ReadClientID() const;
  void WriteClientID(const Basic::TUniString& AClientID) const;
  void InitDHT(Bittorrent::TBittorrent& AEngine);
  // What puts each hook of the settings table into effect (see TSettingsHooks).
  std::map<std::string, std::function<void(const ISettings&)>> SettingsHooks();
};

}  // namespace Core
