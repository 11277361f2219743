// DHT benchmark on loopback: a network of 100 of our nodes (each on its own 127.0.2.x address), one of
// which announces an info hash; then get_peers lookups from other nodes. Prints the time and the number
// of queries a lookup needs to find the announced peer (median, 95th percentile), and the CPU time a node
// spends per 1,000 queries it answers. Figures are printed, never asserted.
//
//   bench_dht [nodes] [lookups]

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/dht/DHTTestSupport.h"
#include "DHT.Engine.h"
#include "Net.UdpSocket.h"

namespace {

using namespace std::chrono_literals;
using namespace DHT;
using TSeconds = std::chrono::duration<double>;
using DHTTest::RunTask;
using DHTTest::TDriver;

std::string HostOf(size_t AIndex) { return "127.0.2." + std::to_string(AIndex + 1); }

// Nearest rank with rounding over a sorted copy. With 60 values, 0.95 gives 0.95 × 59 + 0.5 =
// 56.55, so index 56; with 4 values the median is index 2, the upper middle. An empty set prints
// as 0.
double Percentile(std::vector<double> AValues, double AFraction) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  const size_t index = std::min(AValues.size() - 1, static_cast<size_t>(AFraction * (AValues.size() - 1) + 0.5));
  return AValues[index];
}

// User plus system time of every thread in the process, to microseconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Only the calling thread, so the client loop's own cost can be subtracted from the process total.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

TDHTEngineSettings BenchSettings(size_t AIndex) {
  TDHTEngineSettings settings;
  settings.BindHost = HostOf(AIndex);
  settings.MessageTimeOut = 2s;
  settings.BucketRefreshTimeout = 3s;  // tables of nodes started together fill through refreshes
  settings.SubtaskPause = 0ms;          // group drivers: a pause would hold up the whole group
  return settings;
}

// FoundSeconds stays negative while the announced peer is unseen; callers test it with < 0.
struct TLookupResult {
  double FoundSeconds = -1;
  size_t FoundQueries = 0;
  double CompleteSeconds = 0;
  size_t CompleteQueries = 0;
};

// A get_peers lookup from AEngine, built as the engine builds it, with its queries counted.
TLookupResult Lookup(TDHTEngine& AEngine, const TNodeID& AInfoHash, const std::string& APeerHost, uint16_t APeerPort) {
  // Counts every query the task sends through the send callback. It is atomic so the found
  // callback can read it while sends go on.
  std::atomic<size_t> queries{0};
  std::mutex lock;
  TLookupResult result;
  // The loop is held weakly, so the task's send callback does not own the engine's message loop.
  const std::weak_ptr<TMessageLoop> loop = AEngine.GetMessageLoop();
  const auto table = AEngine.GetRoutingTable();
  // The task gets the node's own ID, the target hash, a counting send function and the engine's
  // routing table as the source of closest nodes. The lookup therefore starts from the nodes the
  // engine itself would ask.
  const auto task = std::make_shared<TGetPeersTask>(
      AEngine.GetLocalID(), AInfoHash,
      [loop, &queries](const INodePtr& ANode, const IMessagePtr& AMsg, TOnSent AOnSent) {
        ++queries;
        loop.lock()->Send(ANode, AMsg, std::move(AOnSent));
      },
      [table](const TNodeID& ATarget) { return table->GetClosest(ATarget); });
  // No pause between subtasks, so the figures measure the network rather than a configured delay.
  task->SetSubtaskPause(0ms);
  const auto started = std::chrono::steady_clock::now();
  // Only the first sighting of the announced host and port is recorded; later batches return at
  // once. The lock also keeps this apart from the final read below.
  task->SetOnPeersFound([&](const TPeers& APeers) {
    std::lock_guard guard(lock);
    if (result.FoundSeconds >= 0) return;
    for (const IPeerPtr& peer : APeers) {
      if (peer->GetHost() == APeerHost && peer->GetPort() == APeerPort) {
        result.FoundSeconds = TSeconds(std::chrono::steady_clock::now() - started).count();
        result.FoundQueries = queries;
      }
    }
  });
  // Completion time and query count are read after RunTask returns, under the same lock as the
  // found callback.
  RunTask(task, 60s);
  std::lock_guard guard(lock);
  result.CompleteSeconds = TSeconds(std::chrono::steady_clock::now() - started).count();
  result.CompleteQueries = queries;
  return result;
}

void PrintDistribution(const char* AName, const std::vector<double>& AValues, const char* AUnit, double AScale) {
  std::printf("  %-36s median %8.1f %s   p95 %8.1f %s\n", AName, Percentile(AValues, 0.5) * AScale, AUnit,
              Percentile(AValues, 0.95) * AScale, AUnit);
}

// Every node but the first bootstraps from node 0. The engines are dealt round-robin into four
// groups, each run by one driver: with 100 nodes, group 0 holds indices 0, 4, …, 96, which is 25
// engines.
void BenchLookups(size_t ANodes, size_t ALookups) {
  std::vector<std::shared_ptr<TDHTEngine>> engines;
  for (size_t i = 0; i < ANodes; ++i) {
    engines.push_back(std::make_shared<TDHTEngine>(Basic::TUniString(), 0, BenchSettings(i)));
    if (i > 0) engines.back()->AddInitialNode(HostOf(0), engines[0]->GetListenPort());
  }
  std::vector<std::unique_ptr<TDriver>> drivers;
  constexpr size_t groups = 4;
  for (size_t g = 0; g < groups; ++g) {
    std::vector<std::shared_ptr<Common::IBusy>> group;
    for (size_t i = g; i < ANodes; i += groups) group.push_back(engines[i]);
    drivers.push_back(std::make_unique<TDriver>(group));
  }

  const auto started = std::chrono::steady_clock::now();
  // The smallest routing table of all engines. The wait below ends when every table holds at least
  // 2 * K nodes or 60 s have passed, checked every 100 ms.
  const auto minNodes = [&] {
    size_t least = SIZE_MAX;
    for (const auto& engine : engines) least = std::min(least, engine->GetAllNodes().size());
    return least;
  };
  while (minNodes() < 2 * K && std::chrono::steady_clock::now() - started < 60s) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(5s);  // a round of refreshes more
  size_t total = 0;
  for (const auto& engine : engines) total += engine->GetAllNodes().size();
  std::printf("network: %zu nodes, routing tables %zu..%.1f nodes (min..mean) after %.1f s\n", ANodes, minNodes(),
              static_cast<double>(total) / ANodes, TSeconds(std::chrono::steady_clock::now() - started).count());

  const TNodeID infoHash = TNodeID::New();
  // The middle node announces (index 50 of 100) on port 6881, the host and port Lookup then looks
  // for.
  const size_t announcer = ANodes / 2;
  const uint16_t port = 6881;
  const auto announce = engines[announcer]->Announce(infoHash.AsUniString(), port);
  const auto announceStarted = std::chrono::steady_clock::now();
  RunTask(announce, 60s);
  size_t storing = 0;
  // Counts the nodes that keep a peer for the hash after the announce.
  for (const auto& engine : engines) storing += engine->GetStoredPeers(infoHash).empty() ? 0 : 1;
  std::printf("announce: %.1f ms, stored by %zu nodes\n",
              TSeconds(std::chrono::steady_clock::now() - announceStarted).count() * 1000, storing);

  std::vector<double> foundTime, foundQueries, completeTime, completeQueries;
  size_t missed = 0;
  for (size_t n = 0; n < ALookups; ++n) {
    // Lookup origins step by 7 from the node after the announcer. With 100 nodes, n = 0 gives 51,
    // n = 7 gives 0, and n = 57 lands on 50, the announcer, and is skipped. So 60 lookups run 59
    // times.
    const size_t from = (announcer + 1 + n * 7) % ANodes;
    if (from == announcer) continue;
    const TLookupResult result = Lookup(*engines[from], infoHash, HostOf(announcer), port);
    // A lookup that misses the peer adds only to the completion figures.
    if (result.FoundSeconds < 0) {
      ++missed;
    } else {
      foundTime.push_back(result.FoundSeconds);
      foundQueries.push_back(static_cast<double>(result.FoundQueries));
    }
    completeTime.push_back(result.CompleteSeconds);
    completeQueries.push_back(static_cast<double>(result.CompleteQueries));
  }
  // completeTime holds one entry per lookup that ran, so skipped origins are not counted.
  std::printf("get_peers lookups: %zu, announced peer found by %zu\n", completeTime.size(), foundTime.size());
  PrintDistribution("time until the peer is found", foundTime, "ms", 1000);
  PrintDistribution("queries until the peer is found", foundQueries, "  ", 1);
  PrintDistribution("time until the lookup completes", completeTime, "ms", 1000);
  PrintDistribution("queries until the lookup completes", completeQueries, "  ", 1);
  if (missed > 0) std::printf("  lookups that missed the peer: %zu\n", missed);
}

// One node answering queries from a client on another address; CPU of the process minus the client's.
void BenchAnswerCost(size_t AQueries) {
  // Index 200 puts this node on 127.0.2.201. Its query limits are raised so far that the
  // benchmark's rate stays under them.
  TDHTEngineSettings settings = BenchSettings(200);
  settings.Limits.QueryBurst = 1e9;
  settings.Limits.QueriesPerSecond = 1e9;
  const auto engine = std::make_shared<TDHTEngine>(Basic::TUniString(), 0, settings);
  for (uint8_t i = 1; i <= 64; ++i)
    engine->AddNode(TNodeID::New().AsUniString(), "127.0.3." + std::to_string(i), 6881);
  TDriver driver(engine);

  // The client sits on its own loopback address, apart from the node's.
  Net::TUdpSocket client;
  client.Bind(Net::TSocketAddress::FromNumeric("127.0.3.250", 0));
  const auto target = Net::TSocketAddress::FromNumeric(HostOf(200), engine->GetListenPort());
  std::vector<Basic::TUniString> queries;
  const TNodeID clientID = TNodeID::New();
  // 300 queries encoded once, cycling ping, find_node and get_peers, so the timed loop only sends.
  for (size_t i = 0; i < 300; ++i) {
    switch (i % 3) {
      case 0: queries.push_back(TPing(clientID).Encode()); break;
      case 1: queries.push_back(TFindNode(clientID, TNodeID::New()).Encode()); break;
      default: queries.push_back(TGetPeers(clientID, TNodeID::New()).Encode()); break;
    }
  }
  std::this_thread::sleep_for(200ms);  // the first passes (bootstrap, refreshes) out of the way
  // The cost of the passes alone (every ~1 ms), to tell it apart from the cost of answering.
  const double idleBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(2s);
  // Idle CPU per second, averaged over the 2 s sleep above.
  const double idlePerSecond = (ProcessCpuSeconds() - idleBefore) / 2;
  // At most 32 queries are outstanding at any moment.
  constexpr size_t window = 32;
  std::vector<uint8_t> buffer(65535);
  const double cpuBefore = ProcessCpuSeconds(), clientBefore = ThreadCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  size_t sent = 0, answered = 0;
  while (answered < AQueries && std::chrono::steady_clock::now() - started < 120s) {
    while (sent < AQueries && sent - answered < window) {
      const Basic::TUniString& query = queries[sent % queries.size()];
      client.SendTo(target, query.Data(), static_cast<size_t>(query.Len()));
      ++sent;
    }
    // Any datagram received counts as one answer. After 1 s of silence, sent drops back to
    // answered, so the next pass sends a fresh window of up to 32. A late answer to an earlier
    // query still counts.
    if (client.ReceiveFrom(buffer.data(), buffer.size(), 1000ms))
      ++answered;
    else
      sent = answered;  // a lost answer: send again
  }
  const double elapsed = TSeconds(std::chrono::steady_clock::now() - started).count();
  // The node's cost is the process CPU minus the client thread's CPU over the run.
  const double nodeCpu = (ProcessCpuSeconds() - cpuBefore) - (ThreadCpuSeconds() - clientBefore);
  std::printf("answering: %zu queries (ping, find_node, get_peers) in %.2f s (%.0f per second)\n", answered, elapsed,
              answered / elapsed);
  // Scaled per 1,000 answers: 5,000 answers and 0.5 s of node CPU give 0.5 × 1000 / 5 = 100 ms.
  // The second figure first subtracts idle CPU per second times the elapsed time.
  std::printf("  node CPU time per 1,000 queries answered: %.1f ms in all, %.1f ms beyond the idle passes "
              "(%.1f ms of CPU per second when idle)\n",
              nodeCpu * 1000 / (answered / 1000.0), (nodeCpu - idlePerSecond * elapsed) * 1000 / (answered / 1000.0),
              idlePerSecond * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t nodes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const size_t lookups = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 60;
  // The lookup benchmark first, then the answering cost with a fixed 5,000 queries.
  BenchLookups(nodes, lookups);
  BenchAnswerCost(5000);
  return 0;
}
