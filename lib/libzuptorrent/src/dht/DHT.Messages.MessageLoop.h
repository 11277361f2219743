#pragma once
// TMessageLoop: the DHT's only contact with the network. It owns the DHT's UDP socket, parses every
// datagram on the socket's thread into the receive queue, matches responses to the queries they answer
// (by transaction identifier and address), reports each query's response or time-out to its sender, and
// sends the messages queued by the rest of the DHT. Each pass sends one message, handles one received
// message and times out one query.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Common.BusyObj.h"
#include "Common.TimeUtils.h"
#include "DHT.Listener.h"
#include "DHT.Messages.h"
#include "DHT.Node.h"
#include "DHT.Tasks.Events.h"

namespace DHT {

class IMessageLoop;
using IMessageLoopPtr = std::shared_ptr<IMessageLoop>;

// A received message: the sender's host and port and the message.
using TOnReceiveMessage = std::function<void(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg)>;
// An error of the message handler or of a query's callback for a message that is not a query.
using TOnMessageLoopError =
    std::function<void(IMessageLoop& ALoop, const std::string& AHost, uint16_t APort, const std::exception& AError)>;

class ISendDetails {
public:
  virtual ~ISendDetails() = default;
  virtual const std::string& GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual const IMessagePtr& GetMsg() const = 0;
  virtual Common::TTimePoint GetSentAt() const = 0;
  virtual void SetSentAt(Common::TTimePoint AValue) = 0;
  virtual const TOnSent& GetOnSent() const = 0;
};
using ISendDetailsPtr = std::shared_ptr<ISendDetails>;

class IReceiveDetails {
public:
  virtual ~IReceiveDetails() = default;
  virtual const std::string& GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual const IMessagePtr& GetMsg() const = 0;
};
using IReceiveDetailsPtr = std::shared_ptr<IReceiveDetails>;

class IMessageLoop : public virtual Common::IBusy {
public:
  virtual TOnMessageLoopError GetOnError() const = 0;
  virtual void SetOnError(TOnMessageLoopError AOnError) = 0;
  // Opens the socket again after Stop.
  virtual void Start() = 0;
  // Closes the socket; nothing is received until Start.
  virtual void Stop() = 0;
  // Queues AMsg for the next passes; AOnSent matters only for queries: it is called once with the response
  // or the time-out. Any thread.
  virtual void Send(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg, TOnSent AOnSent = {}) = 0;
  virtual void Send(const INodePtr& ANode, const IMessagePtr& AMsg, TOnSent AOnSent = {}) = 0;
};

// Bounds on what other nodes can make this node hold or do.
struct TMessageLoopLimits {
  // Parsed queries and errors waiting to be handled; more are dropped. Responses to this node's own
  // queries may fill the queue up to twice this, so a flood of queries cannot starve its lookups.
  size_t MaxReceiveQueue = 1000;
  // Queries and errors accepted from one address: a burst of QueryBurst, then QueriesPerSecond.
  double QueryBurst = 50;
  double QueriesPerSecond = 20;
  // Addresses whose rate is tracked at once; idle ones are forgotten first.
  size_t MaxTrackedAddresses = 10000;
};

class TMessageLoop : public Common::TBusy, public IMessageLoop {
public:
  static constexpr std::chrono::milliseconds DefaultMessageTimeOut = std::chrono::seconds(10);
  // The answer to a query whose handling failed.
  static constexpr const char* MisshandleMessage = "Misshandle received message!";

  // Binds AListenPort (0: a port the system chooses) on all local addresses of both IP versions, or on ABindHost, and
  // starts receiving at once; a port that cannot be bound raises the socket layer's error.
  TMessageLoop(uint16_t AListenPort, std::chrono::milliseconds AMessageTimeOut, TOnReceiveMessage AOnReceiveMessage,
               const std::string& ABindHost = {}, TMessageLoopLimits ALimits = {});
  // Stops the listener first; queued messages are dropped and waiting queries get no callback.
  ~TMessageLoop() override;

  TOnMessageLoopError GetOnError() const override;
  void SetOnError(TOnMessageLoopError AOnError) override;
  void Start() override { FListener->Start(); }
  void Stop() override { FListener->Stop(); }
  void Send(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg, TOnSent AOnSent = {}) override;
  void Send(const INodePtr& ANode, const IMessagePtr& AMsg, TOnSent AOnSent = {}) override;

  // The UDP port the socket is bound to.
  uint16_t GetListenPort() const { return FListener->BoundPort(); }
  // The socket, for a protocol that shares its port (it takes its own datagrams first).
  UDP::TUDPListener& GetListener() { return *FListener; }
  // Turns one datagram from AHost:APort into a queued message, or drops it; never raises. Called on the
  // socket's thread for every datagram.
  void ParseMessage(const std::string& AHost, uint16_t APort, const Basic::TUniString& AData);
  // Blocks until a message is queued to be sent or handled, Wake is called, or ATimeout passes; returns
  // whether messages are queued. Lets the driving thread sleep while the node is idle instead of polling.
  // The wait also ends when the oldest query still waiting for its answer times out.
  bool WaitForWork(std::chrono::milliseconds ATimeout);
  // Ends a WaitForWork that is blocked now (or the next one, if none is).
  void Wake();
  // The number of queries sent and neither answered nor timed out, and of parsed messages not yet handled.
  size_t GetWaitingCount() const;
  size_t GetReceiveQueueCount() const;

  // The waiting key of a query: its transaction identifier, the host (one byte per character) and the
  // port (2 bytes, little-endian).
  static Basic::TUniString WaitingKey(const Basic::TUniString& ATransactionID, const std::string& AHost,
                                      uint16_t APort);

protected:
  void DoSync() override;

private:
  class TDetails;
  class TSendDetails;
  class TReceiveDetails;
  using TSendDetailsPtr = std::shared_ptr<TSendDetails>;

  struct TWaiting {
    TSendDetailsPtr Details;
    std::list<Basic::TUniString>::iterator Order;
  };

  // Token bucket per sender address for queries and errors.
  struct TRate {
    double Tokens;
    Common::TTimePoint Refilled;
  };

  std::unique_ptr<TDHTListener> FListener;
  std::deque<TSendDetailsPtr> FSendQueue;
  mutable std::recursive_mutex FSendQueueLock;
  std::deque<IReceiveDetailsPtr> FReceiveQueue;
  mutable std::recursive_mutex FReceiveQueueLock;
  const TOnReceiveMessage FOnReceiveMessage;
  TOnMessageLoopError FOnError;
  mutable std::mutex FOnErrorLock;
  std::unordered_map<Basic::TUniString, TWaiting> FWaitingResponse;
  std::list<Basic::TUniString> FWaitingOrder;  // keys, oldest sending first
  mutable std::recursive_mutex FWaitingResponseLock;
  const std::chrono::milliseconds FMessageTimeOut;
  const TMessageLoopLimits FLimits;
  std::mutex FWorkLock;
  std::condition_variable FWorkArrived;
  bool FWoken = false;  // guarded by FWorkLock
  std::unordered_map<std::string, TRate> FRates;
  std::mutex FRatesLock;  // the socket's thread, and callers of ParseMessage beside it

  IMessagePtr BuildMessage(const std::string& AHost, uint16_t APort, const Basic::TUniString& AData);
  bool AcceptFrom(const std::string& AHost);
  void Enqueue(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg);
  bool HasQueued() const;

  void SendOne();
  void HandleOne();
  void TimeOutOne();
  // Adds a query that has just been sent to the waiting map; returns an entry it displaced.
  TSendDetailsPtr AddWaiting(const TSendDetailsPtr& ADetails);
  TSendDetailsPtr RemoveWaiting(const Basic::TUniString& AKey);
  void ReportOutcome(const TSendDetailsPtr& ADetails, const IResponseMessagePtr& AResponse);
  void ReportError(const std::string& AHost, uint16_t APort, const std::exception& AError);
};

}  // namespace DHT
