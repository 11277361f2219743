#pragma once
// The listener: listening sockets on the engine's listen port, one accept thread per socket, and a short-lived
// thread per accepted connection on which the engine's handler runs (and may block for the incoming
// handshake), so that a slow or silent peer never holds up accepting the next one.
//
// Connections being handed over are bounded: with MaxPendingConnections pending, a new connection takes the
// place of the oldest one that has been pending for AGiveWayAfter (that one is closed); when none has, the
// new one is closed at once. So a flood of connections cannot make us start threads without limit, and a
// flood of slow handshakes cannot keep honest peers out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bittorrent.Connection.h"
#include "Net.TcpListener.h"

namespace Bittorrent {

// One listening socket: the local address and port. No address: every address of the family, and for IPv6
// (the default) of IPv4 too, on one socket (on IPv4 alone where the system has no IPv6).
struct TSocketBinding {
  std::string IP;
  uint16_t Port = 0;
  Net::TIPVersion IPVersion = Net::TIPVersion::IPv6;
  uint16_t ClientPortMin = 0;
  uint16_t ClientPortMax = 0;
};
using TSocketBindings = std::vector<TSocketBinding>;

// Receives each accepted connection, on a thread of its own.
using TServerConnectHandler = std::function<void(const IConnectionPtr& AConnection)>;

class IServer {
public:
  virtual ~IServer() = default;
  // The port of the binding created when the list is empty.
  virtual uint16_t GetDefaultPort() const = 0;
  virtual void SetDefaultPort(uint16_t AValue) = 0;
  virtual uint16_t GetClientPortMin() const = 0;
  virtual void SetClientPortMin(uint16_t AValue) = 0;
  virtual uint16_t GetClientPortMax() const = 0;
  virtual void SetClientPortMax(uint16_t AValue) = 0;
  // true starts listening, false stops; setting the current value does nothing.
  virtual bool GetActive() const = 0;
  virtual void SetActive(bool AValue) = 0;
  virtual TServerConnectHandler GetOnConnect() const = 0;
  virtual void SetOnConnect(TServerConnectHandler AValue) = 0;
  // While listening, each binding's port is the one actually bound (a port that could not be bound is
  // replaced by one the system chooses).
  virtual TSocketBindings GetBindings() const = 0;
  virtual void SetBindings(const TSocketBindings& AValue) = 0;
  virtual bool GetUseNagle() const = 0;
  virtual void SetUseNagle(bool AValue) = 0;
  // Hands over a connection that another transport accepted (a uTP stream) as the listener's own, under
  // the same bounds; it is closed when the listener is not active or has no room.
  virtual void TakeConnection(const IConnectionPtr& AConnection) = 0;
};
using IServerPtr = std::shared_ptr<IServer>;

class TServer : public IServer {
public:
  // Room for the handshakes of a swarm arriving at 50 peers a second, each taking up to the give-way time.
  static constexpr size_t DefaultMaxPendingConnections = 128;
  static constexpr int ListenBacklog = 15;
  static constexpr std::chrono::milliseconds DefaultGiveWayAfter{2000};

  explicit TServer(const TConnectionTimeouts& ATimeouts = {},
                   size_t AMaxPendingConnections = DefaultMaxPendingConnections,
                   std::chrono::milliseconds AGiveWayAfter = DefaultGiveWayAfter);
  // Stops listening and waits for the connections still being handed over.
  ~TServer() override;
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  uint16_t GetDefaultPort() const override;
  void SetDefaultPort(uint16_t AValue) override;
  uint16_t GetClientPortMin() const override;
  void SetClientPortMin(uint16_t AValue) override;
  uint16_t GetClientPortMax() const override;
  void SetClientPortMax(uint16_t AValue) override;
  bool GetActive() const override { return FActive; }
  void SetActive(bool AValue) override;
  TServerConnectHandler GetOnConnect() const override;
  void SetOnConnect(TServerConnectHandler AValue) override;
  TSocketBindings GetBindings() const override;
  void SetBindings(const TSocketBindings& AValue) override;
  bool GetUseNagle() const override;
  void SetUseNagle(bool AValue) override;
  void TakeConnection(const IConnectionPtr& AConnection) override;

private:
  // Accepts on one listening socket until it is terminated.
  class TListenerThread {
  public:
    using TOnPeerConnect = std::function<void(std::unique_ptr<Net::TTcpSocket>)>;
    TListenerThread(std::unique_ptr<Net::TTcpListener> AListener, TOnPeerConnect AOnPeerConnect);
    ~TListenerThread();
    void Start(const std::string& AName);
    // Closes the socket (releasing a blocked accept) and waits for the thread to end.
    void Terminate();

  private:
    void Run();
    std::unique_ptr<Net::TTcpListener> FListener;
    TOnPeerConnect FOnPeerConnect;
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FTerminated = false;
  };

  // A thread handing one accepted connection to OnConnect.
  struct THandover {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done = std::make_shared<std::atomic<bool>>(false);
    IConnectionPtr Connection;
    std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
    bool GaveWay = false;  // closed to make room; its thread is ending
  };

  void StartListening();
  void StopListening();
  // Hands an accepted connection to OnConnect on a thread of its own, within the bounds.
  void PeerConnect(const IConnectionPtr& AConnection);
  // Joins the hand-over threads that have finished; FHandoverLock must be held.
  void ReapHandovers();
  // Whether there is room for one more hand-over, closing the oldest long-pending one if need be;
  // FHandoverLock must be held.
  bool MakeRoom();

  const TConnectionTimeouts FTimeouts;
  const size_t FMaxPendingConnections;
  const std::chrono::milliseconds FGiveWayAfter;

  mutable std::recursive_mutex FLock;  // settings and the listener-thread list
  std::vector<std::unique_ptr<TListenerThread>> FListenerThreads;
  TSocketBindings FBindings;
  uint16_t FDefaultPort = 0;
  uint16_t FClientPortMin = 0;
  uint16_t FClientPortMax = 0;
  std::atomic<bool> FActive{false};
  bool FUseNagle = true;
  // Apart from FLock: accept threads read the handler while SetActive(false) holds FLock and waits for them.
  mutable std::mutex FHandlerLock;
  TServerConnectHandler FOnConnect;

  std::mutex FHandoverLock;
  std::list<THandover> FHandovers;
};

}  // namespace Bittorrent
