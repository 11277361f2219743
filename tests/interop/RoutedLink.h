#pragma once
// A path of two hops beside the test's own private network namespace: the test's side (NearHost) reaches a
// far side (FarHost) through a router, each in a namespace of its own joined by veth pairs. The router's
// link toward the far side can be shaped (tbf: a rate and a queue that holds QueueLatency at that rate), given
// a smaller MTU, and made to drop ICMP (a path that hides its MTU). The queue is the router's, as a home
// line's is its modem's: a sender on the test's side meets it only through its peer's acknowledgements (a
// queue on the sending host itself would hold TCP back through its own small-queue limit). Processes run on
// the far side or the router through nsenter; both namespaces end with the object.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>


#include "TestSupport.h"

namespace InteropTest {

struct TLinkShape {
  std::string Rate;                       // tbf's rate toward the far side ("4mbit"); empty: not shaped
  std::string QueueLatency = "600ms";     // tbf's queue, as the time it takes to drain at that rate
  int Mtu = 0;                            // the MTU toward the far side; 0: the veth's own
  bool DropIcmp = false;                  // the router sends no ICMP back (no "fragmentation needed")
};

class TRoutedLink {
public:
  static inline const std::string NearHost = "10.0.1.1";
  static inline const std::string FarHost = "10.0.2.3";

  explicit TRoutedLink(const TLinkShape& AShape = {}) : FDir(), FRouter(Holder()), FFar(Holder()) {
    if (!InOwnNamespace(FRouter->Pid()) || !InOwnNamespace(FFar->Pid())) {
      FError = "the router's and the far side's namespaces did not come up";
      return;
    }
    const std::string router = std::to_string(FRouter->Pid()), far = std::to_string(FFar->Pid());
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", "va", "type", "veth", "peer", "name", "ra"},
        {"ip", "link", "set", "ra", "netns", router},
        {"ip", "addr", "add", NearHost + "/24", "dev", "va"},
        {"ip", "link", "set", "va", "up"},
        {"ip", "route", "add", "10.0.2.0/24", "via", "10.0.1.2"},
        On(FRouter, {"ip", "link", "add", "rb", "type", "veth", "peer", "name", "vb"}),
        On(FRouter, {"ip", "link", "set", "vb", "netns", far}),
        On(FRouter, {"ip", "addr", "add", "10.0.1.2/24", "dev", "ra"}),
        On(FRouter, {"ip", "addr", "add", "10.0.2.2/24", "dev", "rb"}),
        On(FRouter, {"ip", "link", "set", "ra", "up"}),
        On(FRouter, {"ip", "link", "set", "rb", "up"}),
        On(FRouter, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}),
        On(FFar, {"ip", "link", "set", "lo", "up"}),
        On(FFar, {"ip", "addr", "add", FarHost + "/24", "dev", "vb"}),
        On(FFar, {"ip", "link", "set", "vb", "up"}),
        On(FFar, {"ip", "route", "add", "default", "via", "10.0.2.2"}),
    };
    if (!AShape.Rate.empty())
      steps.push_back(On(FRouter, {"tc", "qdisc", "add", "dev", "rb", "root", "tbf", "rate", AShape.Rate, "burst",
                                   "32kbit", "latency", AShape.QueueLatency}));
    if (AShape.Mtu > 0) steps.push_back(On(FRouter, {"ip", "link", "set", "rb", "mtu", std::to_string(AShape.Mtu)}));
    if (AShape.DropIcmp) {
      steps.push_back(On(FRouter, {"nft", "add", "table", "ip", "quiet"}));
      steps.push_back(On(FRouter, {"nft", "add", "chain", "ip", "quiet", "out",
                                   "{ type filter hook output priority 0; }"}));
      steps.push_back(On(FRouter, {"nft", "add", "rule", "ip", "quiet", "out", "ip", "protocol", "icmp", "drop"}));
    }
    for (const auto& step : steps) {
      if (Run(step).first == 0) continue;
      FError = "failed:";
      for (const std::string& word : step) FError += " " + word;
      return;
    }
  }

  // Empty once the path is up; else the step that failed.
  const std::string& Error() const { return FError; }

  // A process on the far side, its output in ALog.
  std::unique_ptr<TestSupport::TChildProcess> StartFar(const std::vector<std::string>& AArgs,
                                                       const std::filesystem::path& ALog = {}) const {
    return std::make_unique<TestSupport::TChildProcess>(On(FFar, AArgs), ALog);
  }
  // Runs a command on the far side or on the router to its end; its exit status and output.
  std::pair<int, std::string> RunFar(const std::vector<std::string>& AArgs) const { return Run(On(FFar, AArgs)); }
  std::pair<int, std::string> RunOnRouter(const std::vector<std::string>& AArgs) const {
    return Run(On(FRouter, AArgs));
  }

private:
  static std::unique_ptr<TestSupport::TChildProcess> Holder() {
    return std::make_unique<TestSupport::TChildProcess>(std::vector<std::string>{"unshare", "-n", "sleep", "3600"});
  }
  // Whether the process has left this namespace (unshare has run).
  static bool InOwnNamespace(pid_t APid) {
    std::error_code error;
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/net", error);
    return TestSupport::Eventually(
        [&] {
          const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(APid) + "/ns/net", error);
          return !error && theirs != ours;
        },
        std::chrono::seconds(5));
  }
  static std::vector<std::string> On(const std::unique_ptr<TestSupport::TChildProcess>& AHolder,
                                     std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.begin(), {"nsenter", "-t", std::to_string(AHolder->Pid()), "-n"});
    return AArgs;
  }
  std::pair<int, std::string> Run(const std::vector<std::string>& AArgs) const {
    const std::filesystem::path log = FDir.Path() / ("run" + std::to_string(++FRuns) + ".log");
    TestSupport::TChildProcess process(AArgs, log);
    const int status = process.Wait(std::chrono::seconds(10));
    std::error_code error;
    return {status, std::filesystem::exists(log, error) ? TestSupport::ReadFile(log) : std::string()};
  }

  TestSupport::TTempDir FDir;
  std::unique_ptr<TestSupport::TChildProcess> FRouter;
  std::unique_ptr<TestSupport::TChildProcess> FFar;
  std::string FError;
  mutable int FRuns = 0;
};

}  // namespace InteropTest
