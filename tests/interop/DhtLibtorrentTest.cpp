// Our DHT node among libtorrent (python3-libtorrent) DHT nodes, each at its own 127.x address in a private
// network namespace: ours bootstraps from a libtorrent node, libtorrent nodes keep ours in their routing
// tables and announce to it, and our get_peers lookup finds the peer a libtorrent node announced.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "../dht/DHTTestSupport.h"
#include "DHT.Engine.h"
#include "TestSupport.h"

using namespace DHT;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

const std::string Python = "/usr/bin/python3";  // the interpreter that has the libtorrent module
const std::string Script = std::string(VIMU_SOURCE_DIR) + "/tests/interop/scripts/dht_lt_node.py";
const std::string OurHost = "127.0.0.10";
const uint16_t OurPort = 6881;
const uint16_t LibtorrentPort = 6881;
const std::string InfoHashHex = "5a17b9de4a1f86c0e8b1d2c3f4a5b6c7d8e9f012";

std::string LibtorrentHost(int AIndex) { return "127.0.0." + std::to_string(AIndex + 2); }

bool HaveLibtorrent() {
  if (!HaveProgram(Python)) return false;
  TChildProcess probe({Python, "-c", "import libtorrent"});
  return probe.Wait(30s) == 0;
}

// One libtorrent DHT node run by the script; its status file tells what it knows.
class TLibtorrentNode {
public:
  TLibtorrentNode(const TTempDir& ADir, int AIndex, bool ABootstrap, bool AAnnounce)
      : FStatus(ADir.Path() / ("lt" + std::to_string(AIndex) + ".json")),
        FLog(ADir.Path() / ("lt" + std::to_string(AIndex) + ".log")) {
    std::vector<std::string> args = {Python, Script, LibtorrentHost(AIndex), std::to_string(LibtorrentPort),
                                     FStatus.string()};
    if (ABootstrap) args.insert(args.end(), {"--bootstrap", LibtorrentHost(0) + ":" + std::to_string(LibtorrentPort)});
    if (AAnnounce) {
      const auto save = ADir.Path() / ("save" + std::to_string(AIndex));
      std::filesystem::create_directories(save);
      args.insert(args.end(), {"--announce", InfoHashHex, save.string()});
    }
    FProcess.emplace(args, FLog);
  }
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
  std::filesystem::path FStatus, FLog;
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
  nodes.push_back(std::make_unique<TLibtorrentNode>(dir, 0, false, false));
  ASSERT_TRUE(WaitFor([&] { return nodes[0]->Status().value("running", false); }, 30s)) << nodes[0]->Log();
  for (int i = 1; i < libtorrentNodes; ++i)
    nodes.push_back(std::make_unique<TLibtorrentNode>(dir, i, true, i == announcer));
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
