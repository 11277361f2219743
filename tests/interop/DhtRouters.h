#pragma once
// A DHT network of the test's own: three of our DHT nodes that know each other, each at its own loopback
// address, driven on threads of their own. The peers of a test bootstrap from it, announce to it and look
// each other up through it, and nothing outside the private network namespace is ever asked.

#include <memory>
#include <string>
#include <vector>

#include "../dht/DHTTestSupport.h"
#include "DHT.Engine.h"

namespace InteropTest {

class TDhtRouters {
public:
  static constexpr size_t Count = 3;
  static constexpr uint16_t Port = 6881;

  TDhtRouters() {
    for (size_t i = 0; i < Count; ++i) {
      DHT::TDHTEngineSettings settings;
      settings.BindHost = Host(i);
      settings.MessageTimeOut = std::chrono::seconds(2);
      FRouters.push_back(std::make_shared<DHT::TDHTEngine>(Basic::TUniString(), Port, settings));
    }
    for (size_t i = 0; i < Count; ++i)
      for (size_t j = 0; j < Count; ++j)
        if (i != j) FRouters[i]->AddNode(FRouters[j]->GetLocalID().AsUniString(), Host(j), Port);
    for (const auto& router : FRouters) FDrivers.push_back(std::make_unique<DHTTest::TDriver>(router));
  }

  static std::string Host(size_t AIndex) { return "127.0.0." + std::to_string(20 + AIndex); }
  // The first router as "host:port", the form the peers' bootstrap options take.
  static std::string Bootstrap() { return Host(0) + ":" + std::to_string(Port); }
  const std::vector<std::shared_ptr<DHT::TDHTEngine>>& Routers() const { return FRouters; }

  // Whether a router holds an announce of AHost:APort for AInfoHash.
  bool Announced(const Basic::TUniString& AInfoHash, const std::string& AHost, uint16_t APort) const {
    for (const auto& router : FRouters)
      for (const DHT::IPeerPtr& peer : router->GetStoredPeers(DHT::TNodeID(AInfoHash)))
        if (peer->GetHost() == AHost && peer->GetPort() == APort) return true;
    return false;
  }

private:
  std::vector<std::shared_ptr<DHT::TDHTEngine>> FRouters;
  // Declared after the routers, so that each driver stops before its router goes.
  std::vector<std::unique_ptr<DHTTest::TDriver>> FDrivers;
};

}  // namespace InteropTest
