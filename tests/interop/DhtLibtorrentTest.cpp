// Our DHT node among libtorrent (python3-libtorrent) DHT nodes, each at its own 127.x address in a private
// network namespace: ours bootstraps from a libtorrent node, libtorrent nodes keep ours in their routing
// tables and announce to it, and our get_peers lookup finds the peer a libtorrent node announced.
// zupget with the DHT: a trackerless magnet link downloads from a libtorrent seeder found through the DHT,
// a libtorrent client finds zupget through zupget's node, and the DHT state survives a restart.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <signal.h>
#include <thread>

#include "../dht/DHTTestSupport.h"
#include "DHT.Engine.h"
#include "DhtRouters.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace DHT;
using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

const std::string OurHost = "127.0.0.10";
const uint16_t OurPort = 6881;
const uint16_t LibtorrentPort = 6881;
const std::string InfoHashHex = "5a17b9de4a1f86c0e8b1d2c3f4a5b6c7d8e9f012";

std::string LibtorrentHost(int AIndex) { return "127.0.0." + std::to_string(AIndex + 2); }

// One libtorrent DHT node run by the script; its status file tells what it knows. With AAnnounceHex it
// announces that info hash and downloads the torrent into SavePath().
class TLibtorrentNode {
public:
  // At LibtorrentHost(AIndex):LibtorrentPort, or at AEndpoint (host and port) when given.
  TLibtorrentNode(const TTempDir& ADir, int AIndex, const std::string& ABootstrap, const std::string& AAnnounceHex = {},
                  std::optional<std::pair<std::string, uint16_t>> AEndpoint = std::nullopt)
      : FStatus(ADir.Path() / ("lt" + std::to_string(AIndex) + ".json")),
        FLog(ADir.Path() / ("lt" + std::to_string(AIndex) + ".log")),
        FSave(ADir.Path() / ("save" + std::to_string(AIndex))) {
    const auto [host, port] = AEndpoint.value_or(std::pair{LibtorrentHost(AIndex), LibtorrentPort});
    std::vector<std::string> args = {Python, Script("dht_lt_node.py"), host, std::to_string(port), FStatus.string()};
    if (!ABootstrap.empty()) args.insert(args.end(), {"--bootstrap", ABootstrap});
    if (!AAnnounceHex.empty()) {
      std::filesystem::create_directories(FSave);
      args.insert(args.end(), {"--announce", AAnnounceHex, FSave.string()});
    }
    FProcess.emplace(args, FLog);
  }
  const std::filesystem::path& SavePath() const { return FSave; }
  // The last status the node wrote; an empty object before the first.
  nlohmann::json Status() const {
    try {
      return nlohmann::json::parse(ReadFile(FStatus));
    } catch (const std::exception&) {
      return nlohmann::json::object();
    }
  }
  bool Knows(const std::string& AEndpoint) const {
    const nlohmann::json status = Status();
    if (!status.contains("nodes")) return false;
    for (const auto& node : status["nodes"])
      if (node.get<std::string>() == AEndpoint) return true;
    return false;
  }
  bool Running() { return FProcess->Running(); }
  std::string Log() const { return ReadFile(FLog); }

private:
  std::filesystem::path FStatus, FLog, FSave;
  std::optional<TChildProcess> FProcess;
};

// Polls APredicate every 100 ms until it holds or ATimeout passes.
bool WaitFor(const std::function<bool()>& APredicate, std::chrono::seconds ATimeout) {
  for (const auto deadline = std::chrono::steady_clock::now() + ATimeout; !APredicate();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// What every side knows, for failure messages.
std::string Describe(TDHTEngine& AEngine, const std::vector<std::unique_ptr<TLibtorrentNode>>& ANodes) {
  std::string text = "ours:";
  for (const INodePtr& node : AEngine.GetAllNodes())
    text += " " + node->GetHost() + ":" + std::to_string(node->GetPort()) + "/" + std::to_string(int(node->GetState()));
  for (size_t i = 0; i < ANodes.size(); ++i) text += "\nlibtorrent " + std::to_string(i) + ": " + ANodes[i]->Status().dump();
  return text;
}

// Drives a lookup to its end on the calling thread and returns the peers it reported.
TPeers RunLookup(const IGetPeersTaskPtr& ALookup) {
  std::mutex lock;
  TPeers found;
  ALookup->SetOnPeersFound([&](const TPeers& APeers) {
    std::lock_guard guard(lock);
    found.insert(found.end(), APeers.begin(), APeers.end());
  });
  DHTTest::RunTask(ALookup, 60s);
  ALookup->SetOnPeersFound({});
  std::lock_guard guard(lock);
  return found;
}

}  // namespace

TEST(DhtLibtorrentTest, BootstrapsAnswersAndFindsAnAnnouncedPeer) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  TTempDir dir;
  constexpr int libtorrentNodes = 4, announcer = 3;
  // The first libtorrent node is the others' router; it learns each of them from their bootstrap queries,
  // and our node later learns them from it.
  std::vector<std::unique_ptr<TLibtorrentNode>> nodes;
  nodes.push_back(std::make_unique<TLibtorrentNode>(dir, 0, ""));
  ASSERT_TRUE(WaitFor([&] { return nodes[0]->Status().value("running", false); }, 30s)) << nodes[0]->Log();
  for (int i = 1; i < libtorrentNodes; ++i)
    nodes.push_back(std::make_unique<TLibtorrentNode>(dir, i, LibtorrentHost(0) + ":" + std::to_string(LibtorrentPort),
                                                      i == announcer ? InfoHashHex : std::string()));
  ASSERT_TRUE(WaitFor([&] { return nodes[0]->Status().value("table_size", 0) >= libtorrentNodes - 1; }, 60s))
      << nodes[0]->Status().dump();

  TDHTEngineSettings settings;
  settings.BindHost = OurHost;
  settings.MessageTimeOut = 3s;
  settings.BucketRefreshTimeout = 10s;
  const auto engine = std::make_shared<TDHTEngine>(Basic::TUniString(), OurPort, settings);
  std::atomic<bool> bootstrapped{false};
  engine->SetOnBootstrapComplete([&](IDHTEngine&) { bootstrapped = true; });
  engine->AddInitialNode(LibtorrentHost(0), LibtorrentPort);
  DHTTest::TDriver driver(engine);

  // Our node bootstraps from the first libtorrent node and learns the others from it.
  const auto libtorrentNodesKnown = [&] {
    size_t known = 0;
    for (const INodePtr& node : engine->GetAllNodes())
      for (int i = 0; i < libtorrentNodes; ++i)
        known += node->GetHost() == LibtorrentHost(i) && node->GetPort() == LibtorrentPort ? 1 : 0;
    return known;
  };
  ASSERT_TRUE(WaitFor([&] { return bootstrapped && libtorrentNodesKnown() >= 3; }, 60s))
      << "bootstrapped " << bootstrapped << "\n" << Describe(*engine, nodes);

  // libtorrent keeps a node in its routing table only once it has answered libtorrent's queries.
  const std::string ourEndpoint = OurHost + ":" + std::to_string(OurPort);
  EXPECT_TRUE(WaitFor([&] { return nodes[0]->Knows(ourEndpoint); }, 60s)) << Describe(*engine, nodes);

  // The announcing libtorrent node finds ours and announces to it with the token we gave it.
  const TNodeID infoHash(Basic::UniStringFromHex(InfoHashHex));
  const auto announcedHere = [&] {
    for (const IPeerPtr& peer : engine->GetStoredPeers(infoHash))
      if (peer->GetHost() == LibtorrentHost(announcer) && peer->GetPort() == LibtorrentPort) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor(announcedHere, 90s)) << Describe(*engine, nodes);

  // Our lookup finds the announced peer through the libtorrent nodes.
  bool found = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 90s; !found && std::chrono::steady_clock::now() < deadline;) {
    for (const IPeerPtr& peer : RunLookup(engine->GetPeers(infoHash.AsUniString())))
      found = found || (peer->GetHost() == LibtorrentHost(announcer) && peer->GetPort() == LibtorrentPort);
    if (!found) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(found) << Describe(*engine, nodes);
  for (auto& node : nodes) EXPECT_TRUE(node->Running()) << node->Log();
}

// --- zupget with the DHT

namespace {

namespace fs = std::filesystem;

const std::string SeederHost = "127.0.0.5";
const uint16_t SeederPort = 6881;
const std::string ZupgetHost = "127.0.0.10";
const uint16_t ZupgetPort = 6881;
const int ClientIndex = 4;  // a libtorrent client at LibtorrentHost(4)

TTorrentBuilder DhtTorrent() {
  return TTorrentBuilder(32768).Name("dht").AddFile("a.bin", TTorrentBuilder::RandomContent(300001, 3)).AddFile("b/c.txt", "hello");
}

// Our routers are the network that zupget and the libtorrent peers bootstrap from.
class ZupgetDhtTest : public testing::Test {
protected:
  TTempDir FDir;
  std::unique_ptr<TDhtRouters> FRouters;
  const TTorrentBuilder FTorrent = DhtTorrent();
  const std::string FInfoHashHex = FTorrent.InfoHash().ToHexString();

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
    FRouters = std::make_unique<TDhtRouters>();
  }

  static std::string Bootstrap() { return TDhtRouters::Bootstrap(); }
  std::string Magnet() const { return "magnet:?xt=urn:btih:" + FInfoHashHex; }

  // Whether a router holds an announce of AHost:APort for the torrent.
  bool Announced(const std::string& AHost, uint16_t APort) const {
    return FRouters->Announced(FTorrent.InfoHash(), AHost, APort);
  }

  // The torrent's files in AFolder/dht, and its .torrent file.
  fs::path WriteTorrent(const fs::path& AFolder) {
    FTorrent.WriteFiles(AFolder / "dht");
    const fs::path file = FDir.Path() / "dht.torrent";
    WriteFile(file, FTorrent.Bytes().AsAnsiString());
    return file;
  }

  void ExpectSameFiles(const fs::path& AFolder) {
    for (const auto& file : FTorrent.Files())
      EXPECT_TRUE(ReadFile(AFolder / "dht" / file.Path) == file.Content) << file.Path << " differs";
  }

  std::unique_ptr<TChildProcess> Zupget(std::vector<std::string> AArgs, const std::string& ALog) {
    AArgs.insert(AArgs.begin(), ZupgetPath().string());
    return std::make_unique<TChildProcess>(AArgs, FDir.Path() / ALog);
  }
  fs::path LogPath(const std::string& AName) const { return FDir.Path() / AName; }
  std::string Log(const std::string& AName) const {
    std::error_code error;
    return fs::exists(LogPath(AName), error) ? ReadFile(LogPath(AName)) : std::string();
  }
};

}  // namespace

TEST_F(ZupgetDhtTest, ATrackerlessMagnetDownloadsFromALibtorrentSeederFoundThroughTheDHT) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  const fs::path torrent = WriteTorrent(FDir.Path() / "seed");
  TChildProcess seeder({Python, Script("lt_seed.py"), torrent.string(), (FDir.Path() / "seed").string(), SeederHost,
                        std::to_string(SeederPort), LogPath("seed.ready").string(), "--dht", Bootstrap(), "--timeout", "120"},
                       LogPath("seed.log"));
  // The seeder's announce has reached the DHT: zupget's first lookup can find it.
  ASSERT_TRUE(WaitFor([&] { return Announced(SeederHost, SeederPort); }, 60s)) << Log("seed.log");

  const fs::path downloads = FDir.Path() / "dl";
  auto zupget = Zupget({"--dir", downloads.string(), "--bind", ZupgetHost, "--port", std::to_string(ZupgetPort),
                        "--dht-bootstrap", Bootstrap(), "--progress", "json", "--timeout", "90", Magnet()},
                       "zupget.log");
  ASSERT_EQ(zupget->Wait(100s), 0) << Log("zupget.log") << Log("seed.log");
  ExpectSameFiles(downloads);
  EXPECT_TRUE(seeder.Running()) << Log("seed.log");
}

TEST_F(ZupgetDhtTest, ALibtorrentClientFindsZupgetThroughZupgetsNode) {
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  const fs::path torrent = WriteTorrent(FDir.Path() / "seed");
  const uint16_t dhtPort = 6991;
  auto zupget = Zupget({"--dir", (FDir.Path() / "seed").string(), "--bind", ZupgetHost, "--port",
                        std::to_string(ZupgetPort), "--dht-port", std::to_string(dhtPort), "--dht-bootstrap",
                        Bootstrap(), "--seed", "--progress", "json", torrent.string()},
                       "zupget.log");
  ASSERT_TRUE(WaitFor([&] { return Announced(ZupgetHost, ZupgetPort); }, 60s)) << Log("zupget.log");

  // The client knows only zupget's node; the routers, and zupget's announce on them, it learns from there.
  TLibtorrentNode client(FDir, ClientIndex, ZupgetHost + ":" + std::to_string(dhtPort), FInfoHashHex);
  ASSERT_TRUE(WaitFor([&] { return client.Status().value("seeding", false); }, 90s))
      << client.Status().dump() << "\n" << client.Log() << Log("zupget.log");
  ExpectSameFiles(client.SavePath());
  EXPECT_TRUE(zupget->Running()) << Log("zupget.log");
}

TEST_F(ZupgetDhtTest, TheStateFileKeepsTheNodeAcrossARestart) {
  const fs::path state = FDir.Path() / "dht.json";
  WriteFile(state, "{\"LocalID\":");  // malformed: read as no state at all
  const std::string magnet = "magnet:?xt=urn:btih:" + TNodeID::New().AsUniString().ToHexString();
  const std::vector<std::string> common = {"--dir", (FDir.Path() / "dl").string(), "--bind", ZupgetHost, "--port",
                                           std::to_string(ZupgetPort), "--dht-state", state.string(), "--progress", "json"};
  const auto run = [&](std::vector<std::string> AExtra, const std::string& ALog, const std::string& AReady) {
    AExtra.insert(AExtra.begin(), common.begin(), common.end());
    AExtra.push_back(magnet);
    auto zupget = Zupget(AExtra, ALog);
    EXPECT_TRUE(WaitForText(LogPath(ALog), AReady, 30s, true)) << Log(ALog);
    kill(zupget->Pid(), SIGTERM);  // the state is written at exit, however it comes
    EXPECT_EQ(zupget->Wait(20s), 130) << Log(ALog);
  };

  // Bootstrapped from the routers, zupget learns all three.
  run({"--dht-bootstrap", Bootstrap()}, "first.log", R"("dht_nodes":[3-9])");
  const std::string saved = ReadFile(state);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      saved, match,
      std::regex(R"re(\{"LocalID":"([0-9A-F]{40})","Nodes":\[\{"ID":"[0-9A-F]{40}","URI":"udp://[0-9.]+:[0-9]+"\}(,\{"ID":"[0-9A-F]{40}","URI":"udp://[0-9.]+:[0-9]+"\})*\]\})re")))
      << saved;
  const std::string localID = match[1];
  EXPECT_NE(Log("first.log").find("DHT node " + localID + " with 0 saved nodes"), std::string::npos) << Log("first.log");
  for (size_t i = 0; i < TDhtRouters::Count; ++i) {
    const std::string node = "{\"ID\":\"" + FRouters->Routers()[i]->GetLocalID().AsUniString().ToHexString() +
                             "\",\"URI\":\"udp://" + TDhtRouters::Host(i) + ":" + std::to_string(TDhtRouters::Port) + "\"}";
    EXPECT_NE(saved.find(node), std::string::npos) << node << " not in " << saved;
  }
  const size_t savedNodes = nlohmann::json::parse(saved)["Nodes"].size();

  // Without a bootstrap node only the saved nodes can give the DHT any node: it is ready at its first pass
  // with them, under the same identifier.
  run({}, "second.log", "DHT ready: [0-9]+ nodes");
  const std::string second = Log("second.log");
  EXPECT_NE(second.find("DHT node " + localID + " with " + std::to_string(savedNodes) + " saved nodes"), std::string::npos)
      << second;
  std::smatch ready;
  ASSERT_TRUE(std::regex_search(second, ready, std::regex("DHT ready: ([0-9]+) nodes"))) << second;
  EXPECT_GE(std::stoul(ready[1]), savedNodes);
  EXPECT_NE(ReadFile(state).find("{\"LocalID\":\"" + localID + "\",\"Nodes\":[{"), std::string::npos) << ReadFile(state);
}

// --- The DHT over IPv6

// libtorrent DHT nodes and libtorrent seeders that listen on [::1] alone: zupget, told of one such node
// only and listening on both IP versions, finds the seeders through the IPv6 DHT (nodes6, 18-byte values)
// and fetches the torrent from them byte for byte, over TCP and over uTP; a libtorrent node that knows only zupget's node then learns the
// other libtorrent nodes from zupget's IPv6 answers.
TEST(ZupgetDhtIPv6Test, ALibtorrentSeederOnIPv6LoopbackIsFoundThroughTheIPv6DHT) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python;
  if (!fs::exists(ZupgetPath())) GTEST_SKIP() << "zupget is not built";
  TTempDir dir;
  const std::string host = "::1";
  const uint16_t routerPort = 6881, seederPort = 6890;
  const auto endpoint = [&](uint16_t APort) { return "[" + host + "]:" + std::to_string(APort); };
  std::vector<std::unique_ptr<TLibtorrentNode>> nodes;
  nodes.push_back(std::make_unique<TLibtorrentNode>(dir, 0, "", "", std::pair{host, routerPort}));
  ASSERT_TRUE(WaitFor([&] { return nodes[0]->Status().value("running", false); }, 30s)) << nodes[0]->Log();
  for (int i = 1; i <= 2; ++i)
    nodes.push_back(std::make_unique<TLibtorrentNode>(dir, i, endpoint(routerPort), "",
                                                      std::pair{host, static_cast<uint16_t>(routerPort + i)}));

  // Two seeders that only answer: one speaks TCP alone, the other uTP alone.
  const TTorrentBuilder torrent = DhtTorrent();
  const TLibtorrentPeer seeder(torrent, dir.Path(), "seed", host, seederPort,
                               TLibtorrentOptions().NoOutgoing().WithDht(endpoint(routerPort)));
  const TLibtorrentPeer utpSeeder(torrent, dir.Path(), "seed-utp", host, seederPort + 1,
                                  TLibtorrentOptions().NoOutgoing().OnlyUtp().WithDht(endpoint(routerPort)));
  for (const TLibtorrentPeer* peer : {&seeder, &utpSeeder}) ASSERT_TRUE(peer->WaitSeeding()) << peer->Log();
  ASSERT_TRUE(WaitFor([&] { return nodes[0]->Knows(endpoint(seederPort)) && nodes[0]->Knows(endpoint(seederPort + 1)); }, 60s))
      << nodes[0]->Status().dump();

  // Over TCP, and over uTP alone on the DHT's socket (uTP and the DHT share zupget's port over both versions):
  // with --no-tcp only the uTP seeder can serve.
  // Each run on a port of its own: libtorrent holds on to a uTP connection of a zupget gone from a port for
  // a while and refuses a new one from there.
  const struct {
    const char* Name;
    uint16_t Port;
    std::vector<std::string> Args;
  } cases[] = {{"tcp", 6895, {}}, {"utp", 6896, {"--no-tcp"}}};
  std::unique_ptr<TChildProcess> zupget;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path downloads = dir.Path() / c.Name, log = dir.Path() / (std::string(c.Name) + ".log");
    std::vector<std::string> args = {ZupgetPath().string(), "--dir", downloads.string(), "--port", std::to_string(c.Port),
                                     "--no-lsd", "--dht-bootstrap", endpoint(routerPort), "--seed", "--progress", "json",
                                     "--timeout", "120"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    args.push_back(seeder.TorrentFile().string());
    zupget.reset();  // the one before leaves the port
    zupget = std::make_unique<TChildProcess>(args, log);
    ASSERT_TRUE(WaitForText(log, "\"done\":true", 100s)) << ReadFile(log) << seeder.Log() << utpSeeder.Log();
    ExpectSameFiles(torrent, downloads);
  }
  const std::string zupgetLog = dir.Path() / "utp.log";
  const uint16_t zupgetPort = cases[1].Port;

  // Bootstrapped from zupget's node alone, a new libtorrent node learns the others from zupget's answers.
  TLibtorrentNode client(dir, 3, endpoint(zupgetPort), "", std::pair{host, static_cast<uint16_t>(routerPort + 3)});
  EXPECT_TRUE(WaitFor([&] { return client.Knows(endpoint(routerPort + 1)) || client.Knows(endpoint(routerPort + 2)); }, 60s))
      << client.Status().dump() << "\n" << ReadFile(zupgetLog);
  EXPECT_TRUE(zupget->Running()) << ReadFile(zupgetLog);
}
