#pragma once
// Helpers for the DHT tests: a plain UDP socket standing in for another node, and a driver that runs
// passes of DHT objects until a condition holds.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Basic.Bencoding.h"
#include "Common.BusyObj.h"
#include "DHT.Messages.h"
#include "Net.UdpSocket.h"

namespace DHTTest {

using namespace std::chrono_literals;

// A UDP socket on AHost (any 127.x address) that sends crafted datagrams and reads what comes back.
class TRemote {
public:
  explicit TRemote(const std::string& AHost = "127.0.0.1") : FHost(AHost) {
    FSocket.Bind(Net::TSocketAddress::FromNumeric(AHost, 0));
  }
  const std::string& Host() const { return FHost; }
  uint16_t Port() const { return FSocket.LocalAddress().Port(); }
  void SendTo(uint16_t APort, const Basic::TUniString& AData, const std::string& AHost = "127.0.0.1") {
    FSocket.SendTo(Net::TSocketAddress::FromNumeric(AHost, APort), AData.Data(), static_cast<size_t>(AData.Len()));
  }
  std::optional<Basic::TUniString> Receive(std::chrono::milliseconds ATimeout = 2s, uint16_t* AFromPort = nullptr) {
    Basic::TUniString buffer = Basic::TUniString::Create(65535);
    Net::TSocketAddress from;
    const auto size = FSocket.ReceiveFrom(buffer.MutableData(), 65535, ATimeout, &from);
    if (!size) return std::nullopt;
    if (AFromPort) *AFromPort = from.Port();
    return buffer.Copy(0, static_cast<int32_t>(*size));
  }

private:
  std::string FHost;
  Net::TUdpSocket FSocket;
};

// The dictionary of a received datagram.
inline Basic::IBencodedDictionaryPtr ParseDict(const Basic::TUniString& AData) {
  const auto root = Basic::BencodeParse(AData);
  return root ? std::dynamic_pointer_cast<Basic::IBencodedDictionary>(root->Childs().at(0)) : nullptr;
}

// Runs a pass of every object in ABusy, then waits 1 ms, until APredicate holds or ATimeout passes.
inline bool PumpUntil(const std::vector<Common::IBusy*>& ABusy, const std::function<bool()>& APredicate,
                      std::chrono::milliseconds ATimeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (Common::IBusy* busy : ABusy) busy->Sync();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace DHTTest
