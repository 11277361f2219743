#include "Core.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "Basic.Sha1.h"
#include "Bittorrent.Counter.h"
#include "Common.Log.h"
#include "Core.DownloadManager.h"
#include "DHT.Engine.h"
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
  return TVimuCore::GenerateUniqueID(APrefix);
}

std::string DHTStateText(const Basic::TUniString& ALocalID, const std::vector<Bittorrent::IBittorrent::TDHTNode>& ANodes) {
  std::string nodes;
  for (const auto& [id, uri] : ANodes)
    nodes += (nodes.empty() ? "" : ",") + std::string("{\"ID\":\"") + id + "\",\"URI\":\"" + uri + "\"}";
  return "{\"LocalID\":\"" + ALocalID.ToHexString() + "\",\"Nodes\":[" + nodes + "]}";
}

// The UDP port of the engine's DHT; 0 without one.
uint16_t DHTPortOf(const Bittorrent::TBittorrent& AEngine) {
  const auto dht = std::dynamic_pointer_cast<DHT::TDHTEngine>(AEngine.GetDHTEngine());
  return dht ? dht->GetListenPort() : 0;
}

}  // namespace

Basic::TUniString TVimuCore::GenerateUniqueID(const std::string& APrefix) {
  unsigned char uuid[16];
  if (RAND_bytes(uuid, sizeof uuid) != 1) throw Basic::Exception("No random bytes for an identifier");
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  Basic::TUniString digest = Basic::Sha1(Basic::TUniString(std::string_view(reinterpret_cast<const char*>(uuid), sizeof uuid)));
  std::string bytes(digest.AsView());
  for (size_t i = 0; i < APrefix.size() && i < bytes.size(); ++i) bytes[i] = APrefix[i];
  return Basic::TUniString(bytes);
}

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
  WriteClientID(clientID);
  if (FOptions->GetEnableUPnP()) ForwardPorts();
}

TVimuCore::~TVimuCore() {
  FOptions->SetOnUpdate(nullptr);
  if (FForwarding.joinable()) FForwarding.join();
  // The engine goes with the download list, which writes what remains to be written first.
  FBittorrent.reset();
  FDownloadManager.reset();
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

uint16_t TVimuCore::DHTPort() const { return DHTPortOf(static_cast<const Bittorrent::TBittorrent&>(*FBittorrent)); }

Basic::TUniString TVimuCore::ReadClientID() const {
  return ReadIdentifier(ReadJsonFile(FWorkingDirectory + "vimu.json"), "ClientID", ClientIDPrefix);
}

// A UDP port that another program holds must not stop the start: the DHT then takes one that the system
// gives, as the listener does for its TCP port, and the notice says so.
void TVimuCore::InitDHT(Bittorrent::TBittorrent& AEngine) {
  const nlohmann::json state = ReadJsonFile(FWorkingDirectory + "dht.json");
  std::vector<Bittorrent::IBittorrent::TDHTNode> nodes;
  if (auto it = state.find("Nodes"); it != state.end() && it->is_array())
    for (const nlohmann::json& node : *it) {
      auto id = node.find("ID");
      auto uri = node.find("URI");
      if (id != node.end() && uri != node.end() && id->is_string() && uri->is_string())
        nodes.emplace_back(id->get<std::string>(), uri->get<std::string>());
    }
  const Basic::TUniString localID = ReadIdentifier(state, "LocalID", "");
  const std::vector<std::string> routers(std::begin(BootstrapRouters), std::end(BootstrapRouters));
  const uint16_t configured = FOptions->GetListenPort();
  try {
    AEngine.InitializeDHT(localID, configured, nodes, routers);
  } catch (const std::exception& error) {
    AEngine.InitializeDHT(localID, 0, nodes, routers);
    FDHTPortError = error.what();
    FDHTNotice = "UDP port " + std::to_string(configured) + " is taken (" + FDHTPortError + "): the DHT runs on port " +
                 std::to_string(DHTPortOf(AEngine)) + " instead";
    ZT_LOG(DHT, Warning, FDHTNotice);
  }
  FBittorrent->SetOnTerminate([path = FWorkingDirectory + "dht.json"](Bittorrent::IBittorrent& AEngine) {
    try {
      WriteFileAtomic(path, DHTStateText(AEngine.GetDHTLocalID(), AEngine.GetDHTNodes()));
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
