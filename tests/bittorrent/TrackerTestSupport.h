#pragma once
// Shared pieces of the tracker tests: a settable engine clock, a canned HTTP server on loopback, and a
// sweep that runs a tracker's job and waits for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bittorrent.Tracker.h"
#include "Net.TcpListener.h"

namespace TrackerTest {

using namespace std::chrono_literals;

// A clock that stands still until a test moves it. It starts 5 seconds after the clock's zero, as on a
// machine that has just started: a fresh tracker must be due at once all the same.
class TFakeClock {
public:
  Common::TTimePoint Now() const { return Common::TTimePoint{} + std::chrono::milliseconds(FMs.load()); }
  void Advance(std::chrono::milliseconds ASpan) { FMs += ASpan.count(); }
  Bittorrent::TTRacker::TClockFunc Func() {
    return [this] { return Now(); };
  }

private:
  std::atomic<int64_t> FMs{5000};
};

// The peers a tracker delivered, in order.
class TPeerLog {
public:
  Bittorrent::TOnResponsePeerInfo Callback() {
    return [this](const std::string& AHost, uint16_t APort) {
      std::lock_guard lock(FLock);
      FPeers.push_back(AHost + ":" + std::to_string(APort));
    };
  }
  std::vector<std::string> Peers() const {
    std::lock_guard lock(FLock);
    return FPeers;
  }

private:
  mutable std::mutex FLock;
  std::vector<std::string> FPeers;
};

// One sweep of the transfer: Sync, then wait until the tracker's job has ended.
inline void Sweep(Bittorrent::ITracker& ATracker) {
  ATracker.Sync();
  ASSERT_TRUE(ATracker.WaitFor(30000)) << "tracker job did not end";
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 whose answers a test writes. It records each request
// target ("/announce?info_hash=...") and the address it came from.
class TTestHTTPServer {
public:
  using THandler = std::function<void(const std::string& ATarget, Net::TTcpSocket& ASocket)>;

  // On 127.0.0.1, or on AHost ("::1", "::" for every address of both versions).
  explicit TTestHTTPServer(const std::string& AHost = "127.0.0.1") : FHost(AHost == "::" ? "::1" : AHost) {
    FListener.Bind(Net::TSocketAddress::FromNumeric(AHost, 0));
    FListener.Listen(16);
    FThread = std::thread([this] { Serve(); });
  }
  ~TTestHTTPServer() {
    FListener.Close();
    FThread.join();
  }

  uint16_t Port() const { return FListener.LocalAddress().Port(); }
  std::string URL(const std::string& APath) const {
    return "http://" + Net::TSocketAddress::FromNumeric(FHost, Port()).ToString() + APath;
  }

  void SetHandler(THandler AHandler) {
    std::lock_guard lock(FLock);
    FHandler = std::move(AHandler);
  }
  // Every request gets a 200 answer with ABody.
  void AnswerWith(const std::string& ABody) {
    SetHandler([ABody](const std::string&, Net::TTcpSocket& ASocket) { Reply(ASocket, 200, ABody); });
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(FLock);
    return FTargets;
  }
  std::vector<std::string> Senders() const {
    std::lock_guard lock(FLock);
    return FSenders;
  }

  static void Reply(Net::TTcpSocket& ASocket, int AStatus, const std::string& ABody,
                    const std::string& AExtraHeaders = {}) {
    ASocket.WriteAll("HTTP/1.1 " + std::to_string(AStatus) + " X\r\nContent-Length: " + std::to_string(ABody.size()) +
                         "\r\nConnection: close\r\n" + AExtraHeaders + "\r\n" + ABody,
                     5000ms);
  }

private:
  const std::string FHost;  // the one URL names
  Net::TTcpListener FListener;
  mutable std::mutex FLock;
  THandler FHandler;
  std::vector<std::string> FTargets;
  std::vector<std::string> FSenders;
  std::thread FThread;

  void Serve() {
    while (auto socket = FListener.Accept(Net::InfiniteTimeout)) {
      try {
        const std::string target = ReadTarget(*socket);
        THandler handler;
        {
          std::lock_guard lock(FLock);
          FTargets.push_back(target);
          FSenders.push_back(socket->RemoteAddress().Host());
          handler = FHandler;
        }
        if (handler) handler(target, *socket);
      } catch (const std::exception&) {
        // The client went away; serve the next one.
      }
    }
  }

  static std::string ReadTarget(Net::TTcpSocket& ASocket) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const size_t n = ASocket.ReadSome(buffer, sizeof buffer, 5000ms);
      if (n == 0) throw std::runtime_error("request ended early");
      head.append(buffer, n);
    }
    const size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
  }
};

}  // namespace TrackerTest
