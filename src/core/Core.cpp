#include "Core.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "Bittorrent.Counter.h"
#include "Bittorrent.StreamServer.h"
#include "Common.Log.h"
#include "Core.DownloadManager.h"
#include "DHT.StateFile.h"
#include "Core.Files.h"
#include "Core.PortForwarding.h"
#include "Core.PortForwarding.NatPmp.h"
#include "Core.Settings.h"
#include "Net.h"

namespace Core {

namespace {

constexpr const char* BootstrapRouters[] = {"udp://router.bittorrent.com:6881", "udp://dht.transmissionbt.com:6881"};
constexpr const char* TcpMappingDescription = "Vimu torrent TCP listen port";
constexpr const char* UdpMappingDescription = "Vimu torrent UDP listen port";

std::string Environment(const char* AName) {
  const char* value = std::getenv(AName);
  return value ? value : "";
}

// The file as JSON; a missing, unreadable or malformed file reads as an empty object.
nlohmann::json ReadJsonFile(const std::string& APath) {
  try {
    std::optional<std::string> text = ReadFileBytes(APath);
    if (text) {
      nlohmann::json value = nlohmann::json::parse(*text);
      if (value.is_object()) return value;
    }
  } catch (const std::exception& error) {
    ZT_LOG(Core, Warning, "\"", APath, "\" is not read: ", error.what());
  }
  return nlohmann::json::object();
}

// The key's value as a 20-byte identifier written in hexadecimal, or a new one with APrefix.
Basic::TUniString ReadIdentifier(const nlohmann::json& AJson, const char* AKey, const std::string& APrefix) {
  auto it = AJson.find(AKey);
  if (it != AJson.end() && it->is_string()) {
    const std::string hex = it->get<std::string>();
    if (hex.size() == 40 && hex.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos) {
      Basic::TUniString id = Basic::UniStringFromHex(hex);
      if (id.Len() == 20) return id;
    }
  }
  return Bittorrent::TBittorrent::GenerateUniqueID(APrefix);
}

// A file served over HTTP plays as on the Player page while a response waits for its bytes: its download
// runs (resumed when paused, over the downloads limit) and goes back to the user's state afterwards.
class TPlayingFile {
public:
  explicit TPlayingFile(IFilePtr AFile) : FFile(std::move(AFile)) { FFile->SetPlaying(true); }
  ~TPlayingFile() { FFile->SetPlaying(false); }
  TPlayingFile(const TPlayingFile&) = delete;
  TPlayingFile& operator=(const TPlayingFile&) = delete;

private:
  IFilePtr FFile;
};

Bittorrent::TStreamHoldFunc PlayingHold(std::weak_ptr<IDownloadManager> AManager) {
  return [AManager](const Basic::TUniString& AInfoHash, int32_t AIndex) -> Bittorrent::TStreamHold {
    const IDownloadManagerPtr manager = AManager.lock();
    const IDownloadPtr download = manager ? manager->Find(AInfoHash) : nullptr;
    if (!download) return nullptr;
    const std::vector<IFilePtr> files = download->Files();
    if (AIndex < 0 || static_cast<size_t>(AIndex) >= files.size()) return nullptr;
    return std::make_shared<TPlayingFile>(files[static_cast<size_t>(AIndex)]);
  };
}

}  // namespace

std::string TVimuCore::DefaultWorkingDirectory() {
  std::string base = Environment("APPDATA");
  if (base.empty()) base = Environment("XDG_DATA_HOME");
  if (base.empty()) base = Environment("HOME") + "/.local/share";
  const std::string folder = WithDelimiter(WithDelimiter(base) + "Vimu");
  CreateFolder(folder);
  return folder;
}

std::string TVimuCore::DefaultDownloadFolder() {
  const std::string profile = Environment("USERPROFILE");
  if (!profile.empty()) return WithDelimiter(profile) + "Downloads";
  std::string xdg;
  if (FILE* pipe = popen("xdg-user-dir DOWNLOAD 2>/dev/null", "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, pipe)) xdg = line;
    pclose(pipe);
  }
  while (!xdg.empty() && (xdg.back() == '\n' || xdg.back() == '/')) xdg.pop_back();
  // xdg-user-dir answers the home folder itself when no download folder is configured.
  if (!xdg.empty() && xdg != Environment("HOME")) return xdg;
  return WithDelimiter(Environment("HOME")) + "Downloads";
}

TVimuCore::TVimuCore() : FWorkingDirectory(DefaultWorkingDirectory()) {
  RemoveUnfinishedWrites(FWorkingDirectory);
  FOptions = std::make_shared<TSettings>(FWorkingDirectory + "settings.json", DefaultDownloadFolder(), DefaultListenPort);
  FPortForwarding = std::make_shared<TPortForwarding>();
  const Basic::TUniString clientID = ReadClientID();
  auto engine = std::make_shared<Bittorrent::TBittorrent>(clientID, FOptions->GetListenPort());
  FBittorrent = engine;
  if (FOptions->GetEnableDHT()) InitDHT(*engine);
  FDownloadManager = TDownloadManager::Create(FWorkingDirectory + "torrents", FBittorrent, FOptions->GetDownloadPath());
  auto hooks = std::make_shared<const TSettingsHooks>(FOptions->GetTable(), SettingsHooks());
  hooks->ApplyAll(*FOptions);
  FOptions->SetOnUpdate([hooks](ISettings& ASettings, const std::string& AKey) { hooks->Changed(ASettings, AKey); });
  FBittorrent->Start();
  StartStreamServer();
  WriteClientID(clientID);
  if (FOptions->GetEnableUPnP()) ForwardPorts();
}

TVimuCore::~TVimuCore() {
  FOptions->SetOnUpdate(nullptr);
  if (FForwarding.joinable()) FForwarding.join();
  // Its clients read through the engine: they go first.
  FStreamServer.reset();
  // The engine goes with the download list, which writes what remains to be written first.
  FBittorrent.reset();
  FDownloadManager.reset();
}

// On a port the system gives, on the address of the settings (the loopback address unless the user opened it
// to others). A server that cannot start leaves the links out; the rest of the program runs.
void TVimuCore::StartStreamServer() {
  const std::string address = std::get<std::string>(FOptions->GetValue("StreamAddress"));
  try {
    FStreamServer = std::make_shared<Bittorrent::TStreamServer>(
        Bittorrent::EngineStreamRoutes(FBittorrent, PlayingHold(FDownloadManager)), address, 0);
  } catch (const std::exception& error) {
    ZT_LOG(Core, Warning, "the stream server did not start on ", address, ": ", error.what());
  }
}

// The links go to players of this computer: a server on every address is reached through the loopback one.
std::string TVimuCore::StreamBase() const {
  if (!FStreamServer) return {};
  const std::string base = FStreamServer->GetBase(), port = std::to_string(FStreamServer->GetPort());
  if (base == "http://0.0.0.0:" + port) return "http://127.0.0.1:" + port;
  if (base == "http://[::]:" + port) return "http://[::1]:" + port;
  return base;
}

uint16_t TVimuCore::ListenPort() const { return FBittorrent->GetListenPort(); }

// Written only when it changes: a start on a full disk keeps the identifier it read and goes on.
void TVimuCore::WriteClientID(const Basic::TUniString& AClientID) const {
  const std::string path = FWorkingDirectory + "vimu.json";
  const std::string text = "{\"ClientID\":\"" + AClientID.ToHexString() + "\"}";
  try {
    std::optional<std::string> current;
    try {
      current = ReadFileBytes(path);
    } catch (const EFileError& error) {
      // An unreadable file is replaced.
      ZT_LOG(Core, Warning, error.what());
    }
    if (current != text) WriteFileAtomic(path, text);
  } catch (const std::exception& error) {
    ZT_LOG(Core, Warning, error.what());
  }
}

uint16_t TVimuCore::DHTPort() const { return static_cast<const Bittorrent::TBittorrent&>(*FBittorrent).GetDHTPort(); }

Basic::TUniString TVimuCore::ReadClientID() const {
  return ReadIdentifier(ReadJsonFile(FWorkingDirectory + "vimu.json"), "ClientID", ClientIDPrefix);
}

// A UDP port that another program holds must not stop the start: the DHT then takes one that the system
// gives, as the listener does for its TCP port, and the notice says so.
void TVimuCore::InitDHT(Bittorrent::TBittorrent& AEngine) {
  const std::string path = FWorkingDirectory + "dht.json";
  // A damaged state costs only the nodes it named: the DHT starts afresh from the routers.
  DHT::TDHTState state;
  try {
    state = DHT::ReadDHTState(path);
  } catch (const std::exception& error) {
    ZT_LOG(DHT, Warning, "the DHT's state is not read: ", error.what());
  }
  const std::vector<std::string> routers(std::begin(BootstrapRouters), std::end(BootstrapRouters));
  const uint16_t configured = FOptions->GetListenPort();
  try {
    AEngine.InitializeDHT(state.LocalID, configured, state.Nodes, routers);
  } catch (const std::exception& error) {
    AEngine.InitializeDHT(state.LocalID, 0, state.Nodes, routers);
    FDHTPortError = error.what();
    FDHTNotice = "UDP port " + std::to_string(configured) + " is taken (" + FDHTPortError + "): the DHT runs on port " +
                 std::to_string(AEngine.GetDHTPort()) + " instead";
    ZT_LOG(DHT, Warning, FDHTNotice);
  }
  FBittorrent->SetOnTerminate([path](Bittorrent::IBittorrent& AEngine) {
    try {
      DHT::WriteDHTState(path, {AEngine.GetDHTLocalID(), AEngine.GetDHTNodes()});
    } catch (const std::exception& error) {
      ZT_LOG(DHT, Warning, "the DHT's state is not saved: ", error.what());
    }
  });
}

// The mapping follows the port the engine really listens on; discovery runs beside the start-up so that
// a network without a gateway delays nothing. Gateways that speak PCP or NAT-PMP are asked as well.
void TVimuCore::ForwardPorts() {
  FNatPmpForwarding = std::make_shared<TNatPmpForwarding>(ListenPort());
  FForwarding = std::thread([forwarding = FPortForwarding, port = ListenPort()] {
    try {
      if (forwarding->Add(port, 1, TcpMappingDescription)) forwarding->Add(port, 0, UdpMappingDescription);
    } catch (const std::exception& error) {
      // A gateway that refuses leaves the program as it is.
      ZT_LOG(Core, Info, "UPnP port forwarding: ", error.what());
    }
  });
}

std::map<std::string, std::function<void(const ISettings&)>> TVimuCore::SettingsHooks() {
  return {
      {"DownloadsLimit",
       [this](const ISettings& ASettings) { FBittorrent->SetDownloadsLimit(std::max(ASettings.GetDownloadsLimit(), 0)); }},
      {"Encryption",
       [this](const ISettings& ASettings) {
         FBittorrent->SetEncryptionPolicy(static_cast<Bittorrent::TEncryptionPolicy>(ASettings.GetEncryption()));
       }},
      {"LocalDiscovery",
       [this](const ISettings& ASettings) { FBittorrent->SetLocalDiscovery(ASettings.GetEnableLocalDiscovery()); }},
      {"Transports",
       [this](const ISettings& ASettings) {
         FBittorrent->SetUseTcp(ASettings.GetEnableTcp());
         FBittorrent->SetUseUtp(ASettings.GetEnableUtp());
       }},
      {"SpeedLimits",
       [this](const ISettings& ASettings) {
         FDownloadManager->SetDownloadSpeedLimit(ASettings.GetDownloadSpeedLimit());
         FDownloadManager->SetUploadSpeedLimit(ASettings.GetUploadSpeedLimit());
       }},
      {"Proxy",
       [this](const ISettings& ASettings) {
         FDownloadManager->SetProxy(ASettings.GetProxyType(), ASettings.GetP2PProxy(), ASettings.GetProxyHost(),
                                    ASettings.GetProxyPort(), Net::TIPVersion::IPv4, ASettings.GetProxyUsername(),
                                    ASettings.GetProxyPassword());
       }},
  };
}

}  // namespace Core
