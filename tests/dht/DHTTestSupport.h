#pragma once
// Helpers for the DHT tests: a plain UDP socket standing in for another node, and a driver that runs
// passes of DHT objects until a condition holds.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Basic.Bencoding.h"
#include "Common.BusyObj.h"
#include "DHT.Messages.h"
#include "DHT.Node.h"
#include "DHT.NodeID.h"
#include "DHT.Tasks.h"
#include "Net.UdpSocket.h"

namespace DHTTest {

using namespace std::chrono_literals;

// A UDP socket on AHost (any 127.x address, or ::1) that sends crafted datagrams and reads what comes back.
class TRemote {
public:
  explicit TRemote(const std::string& AHost = "127.0.0.1") : FHost(AHost) {
    FSocket.Bind(Net::TSocketAddress::FromNumeric(AHost, 0));
  }
  const std::string& Host() const { return FHost; }
  uint16_t Port() const { return FSocket.LocalAddress().Port(); }
  // To AHost, by default the loopback address of the socket's own family.
  void SendTo(uint16_t APort, const Basic::TUniString& AData, std::string AHost = {}) {
    if (AHost.empty()) AHost = Net::NumericIPVersion(FHost) == Net::TIPVersion::IPv6 ? "::1" : "127.0.0.1";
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

// An identifier whose first byte is AFirst and last byte ALast, zeros between.
inline DHT::TNodeID ID(uint8_t AFirst, uint8_t ALast = 0) {
  Basic::TUniString bytes = Basic::TUniString::Create(20);
  bytes.SetByte(0, AFirst);
  bytes.SetByte(19, ALast);
  return DHT::TNodeID(bytes);
}

// A node at 10.0.0.AHostByte:APort, an address the tests never send to.
inline DHT::INodePtr MakeNode(const DHT::TNodeID& AID, uint8_t AHostByte = 1, uint16_t APort = 6881) {
  return std::make_shared<DHT::TNode>(AID, "10.0.0." + std::to_string(AHostByte), APort);
}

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

// Drives busy objects round-robin on a thread of its own: a pass of each (waiting up to 100 ms for it to
// end), then 1 ms of rest. Errors of a pass are ignored.
class TDriver {
public:
  explicit TDriver(std::vector<std::shared_ptr<Common::IBusy>> ABusy)
      : FBusy(std::move(ABusy)), FThread([this] { Run(); }) {}
  explicit TDriver(std::shared_ptr<Common::IBusy> ABusy)
      : TDriver(std::vector<std::shared_ptr<Common::IBusy>>{std::move(ABusy)}) {}
  ~TDriver() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FThread.join();
  }
  TDriver(const TDriver&) = delete;
  TDriver& operator=(const TDriver&) = delete;

private:
  const std::vector<std::shared_ptr<Common::IBusy>> FBusy;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;

  void Run() {
    std::unique_lock lock(FLock);
    while (!FStop) {
      lock.unlock();
      for (const auto& busy : FBusy) {
        try {
          busy->Sync();
          busy->WaitFor(100);
        } catch (const std::exception&) {
        }
      }
      lock.lock();
      FWake.wait_for(lock, 1ms, [this] { return FStop; });
    }
  }
};

// Drives ATask on the calling thread, the way a DHT tracker drives its lookups, until it completes or
// ATimeout passes; true when it completed.
inline bool RunTask(const DHT::ITaskPtr& ATask, std::chrono::milliseconds ATimeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!ATask->GetCompleted()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!ATask->IsBusy()) ATask->Sync();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace DHTTest
