#pragma once
// Stateful firewalls on the test's loopback, as a home router's NAT behaves toward the peers behind it: a
// peer that "accepts nothing" drops every packet that opens a new flow toward it, while the answers to what
// it sent itself pass (conntrack). A flow that saw no answer is forgotten after UnansweredUdpSeconds, as such
// a router forgets an unanswered mapping. The rules and the time-out go with the object.

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace InteropTest {

class TLoopbackFirewall {
public:
  // A UDP flow without an answer lasts this long.
  static constexpr int UnansweredUdpSeconds = 3;

  TLoopbackFirewall() {
    FOldTimeout = Run({"sysctl", "-n", "net.netfilter.nf_conntrack_udp_timeout"}).second;
    while (!FOldTimeout.empty() && (FOldTimeout.back() == '\n' || FOldTimeout.back() == ' ')) FOldTimeout.pop_back();
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"nft", "add", "table", "ip", Table},
             {"nft", "add", "chain", "ip", Table, "in", "{ type filter hook input priority 0; }"},
             {"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=" + std::to_string(UnansweredUdpSeconds)}}) {
      if (Run(step).first != 0 && FError.empty()) FError = "failed: " + step.front() + " " + step[1] + " " + step[2];
    }
  }
  ~TLoopbackFirewall() {
    Run({"nft", "delete", "table", "ip", Table});
    if (!FOldTimeout.empty()) Run({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=" + FOldTimeout});
  }
  TLoopbackFirewall(const TLoopbackFirewall&) = delete;
  TLoopbackFirewall& operator=(const TLoopbackFirewall&) = delete;

  // AHost accepts no new flow (TCP connection, UDP exchange) from AFrom; from anyone when AFrom is empty.
  void Refuse(const std::string& AHost, const std::string& AFrom = {}) {
    std::vector<std::string> rule = {"nft", "add", "rule", "ip", Table, "in", "ip", "daddr", AHost};
    if (!AFrom.empty()) rule.insert(rule.end(), {"ip", "saddr", AFrom});
    rule.insert(rule.end(), {"ct", "state", "new", "drop"});
    if (Run(rule).first != 0 && FError.empty()) FError = "failed: nft rule for " + AHost;
  }

  // Empty while every step worked.
  const std::string& Error() const { return FError; }

private:
  static inline const std::string Table = "peers";

  std::pair<int, std::string> Run(const std::vector<std::string>& AArgs) const {
    const std::filesystem::path log = FDir.Path() / "run.log";
    TestSupport::TChildProcess process(AArgs, log);
    const int status = process.Wait(std::chrono::seconds(10));
    std::error_code error;
    return {status, std::filesystem::exists(log, error) ? TestSupport::ReadFile(log) : std::string()};
  }

  TestSupport::TTempDir FDir;
  std::string FOldTimeout;
  std::string FError;
};

}  // namespace InteropTest
