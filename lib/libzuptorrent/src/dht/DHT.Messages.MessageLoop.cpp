/*
 * Turns the DHT's UDP datagrams into messages and back, and keeps the queries that wait for
 * answers. The socket's thread parses each datagram, rate-limits queries and errors per sending
 * address, matches a response to its waiting query by transaction identifier, host and port, and
 * queues the result. Each pass on the driving thread sends at most one queued message, hands at
 * most one received message to the handler, and times out at most one waiting query. Every query
 * sent with a callback learns its outcome: the response, or null on time-out, displacement or a
 * failed send.
 */
#include "DHT.Messages.MessageLoop.h"

#include <algorithm>

#include "Common.Log.h"

namespace DHT {

using Basic::IBencodedDictionary;
using Basic::IBencodedDictionaryPtr;
using Basic::IBencodedString;
using Basic::IBencodedValuePtr;
using Basic::TUniString;

// Host, port and message of one queued datagram, fixed at construction.
class TMessageLoop::TDetails {
public:
  TDetails(std::string AHost, uint16_t APort, IMessagePtr AMsg)
      : FHost(std::move(AHost)), FPort(APort), FMsg(std::move(AMsg)) {}

protected:
  const std::string FHost;
  const uint16_t FPort;
  const IMessagePtr FMsg;
};

// A queued outgoing message with the callback that receives a query's outcome.
class TMessageLoop::TSendDetails : public TDetails, public ISendDetails {
public:
  TSendDetails(std::string AHost, uint16_t APort, IMessagePtr AMsg, TOnSent AOnSent)
      : TDetails(std::move(AHost), APort, std::move(AMsg)), FOnSent(std::move(AOnSent)) {}

  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  const IMessagePtr& GetMsg() const override { return FMsg; }
  Common::TTimePoint GetSentAt() const override { return FSentAt; }
  void SetSentAt(Common::TTimePoint AValue) override { FSentAt = AValue; }
  const TOnSent& GetOnSent() const override { return FOnSent; }

private:
  // Set only for queries, when they enter the waiting set; time-outs are measured from it.
  Common::TTimePoint FSentAt;
  const TOnSent FOnSent;
};

class TMessageLoop::TReceiveDetails : public TDetails, public IReceiveDetails {
public:
  using TDetails::TDetails;
  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  const IMessagePtr& GetMsg() const override { return FMsg; }
};

namespace {

// The received query classes by their "q" name.
IQueryMessagePtr CreateQuery(const TUniString& AName, const IBencodedDictionaryPtr& ADict) {
  // Any other name gives null, and BuildMessage then drops the query without a reply.
  if (AName == TAnnouncePeer::QueryName) return std::make_shared<TAnnouncePeer>(ADict);
  if (AName == TFindNode::QueryName) return std::make_shared<TFindNode>(ADict);
  if (AName == TGetPeers::QueryName) return std::make_shared<TGetPeers>(ADict);
  if (AName == TPing::QueryName) return std::make_shared<TPing>(ADict);
  return nullptr;
}

// The first top-level value of AData; bytes after it are ignored.
IBencodedValuePtr FirstValue(const TUniString& AData) {
  IBencodedValuePtr first;
  Basic::BencodeParse(AData, false, [&first](int32_t, const IBencodedValuePtr& AValue) {
    first = AValue;
    return false;
  });
  return first;
}

TUniString StringValue(const IBencodedDictionaryPtr& ADict, const char* AKey) {
  // A missing key or a value that is not a string gives an empty string, which matches no message
  // type.
  const auto value = std::dynamic_pointer_cast<IBencodedString>(ADict->FindValueByKey(AKey));
  return value ? value->GetValueRaw() : TUniString();
}

}  // namespace

TMessageLoop::TMessageLoop(uint16_t AListenPort, std::chrono::milliseconds AMessageTimeOut,
                           TOnReceiveMessage AOnReceiveMessage, const std::string& ABindHost,
                           TMessageLoopLimits ALimits)
    : FListener(std::make_unique<TDHTListener>(AListenPort, ABindHost)),
      FOnReceiveMessage(std::move(AOnReceiveMessage)),
      FMessageTimeOut(AMessageTimeOut),
      FLimits(ALimits) {
  // Runs on the listener's receiving thread, not on the driving thread.
  FListener->SetOnReceive(
      [this](const std::string& AHost, uint16_t APort, const TUniString& AData) { ParseMessage(AHost, APort, AData); });
}

// Stops the socket's thread before the members that its callback uses are destroyed.
TMessageLoop::~TMessageLoop() { FListener->Stop(); }

TOnMessageLoopError TMessageLoop::GetOnError() const {
  std::lock_guard lock(FOnErrorLock);
  return FOnError;
}

void TMessageLoop::SetOnError(TOnMessageLoopError AOnError) {
  std::lock_guard lock(FOnErrorLock);
  FOnError = std::move(AOnError);
}

TUniString TMessageLoop::WaitingKey(const TUniString& ATransactionID, const std::string& AHost, uint16_t APort) {
  // A response counts only when it comes from the host and port the query went to and carries that
  // query's transaction identifier.
  return ATransactionID + TUniString(AHost) + APort;
}

void TMessageLoop::Send(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg, TOnSent AOnSent) {
  ZT_ASSERT_MSG(AMsg, "AMsg not defined");
  // Without a transaction identifier the asker could not match the response to its query.
  if (std::dynamic_pointer_cast<IResponseMessage>(AMsg))
    ZT_ASSERT_MSG(!AMsg->GetTransactionID().Empty(), "A response needs a transaction identifier");
  {
    std::lock_guard lock(FSendQueueLock);
    FSendQueue.push_back(std::make_shared<TSendDetails>(AHost, APort, AMsg, std::move(AOnSent)));
  }
  // Lets a WaitForWork that blocks now return, so the next pass sends the message.
  Wake();
}

void TMessageLoop::Send(const INodePtr& ANode, const IMessagePtr& AMsg, TOnSent AOnSent) {
  ZT_ASSERT_MSG(ANode, "ANode not defined");
  Send(ANode->GetHost(), ANode->GetPort(), AMsg, std::move(AOnSent));
}

// Each queue is checked under its own lock, the send queue first.
bool TMessageLoop::HasQueued() const {
  {
    std::lock_guard lock(FSendQueueLock);
    if (!FSendQueue.empty()) return true;
  }
  std::lock_guard lock(FReceiveQueueLock);
  return !FReceiveQueue.empty();
}

bool TMessageLoop::WaitForWork(std::chrono::milliseconds ATimeout) {
  {
    std::lock_guard lock(FWaitingResponseLock);
    // The wait ends when the oldest waiting query is due. With a 2000 ms time-out and a query sent
    // 1500 ms ago, left is 500 + 1 = 501 ms. The extra millisecond matters because TimeOutOne
    // treats a query as expired only when strictly more than the time-out has passed. A query
    // already overdue gives a negative value, which the clamp turns into 0.
    if (!FWaitingOrder.empty()) {
      const auto due = FWaitingResponse.find(FWaitingOrder.front())->second.Details->GetSentAt() + FMessageTimeOut;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Common::Now()) + std::chrono::milliseconds(1);
      ATimeout = std::clamp(left, std::chrono::milliseconds(0), ATimeout);
    }
  }
  std::unique_lock lock(FWorkLock);
  // Queues are checked under the wake lock: a message queued after the check notifies after the wait began.
  FWorkArrived.wait_for(lock, ATimeout, [this] { return FWoken || HasQueued(); });
  // Cleared so that the next wait blocks again.
  FWoken = false;
  return HasQueued();
}

void TMessageLoop::Wake() {
  std::lock_guard lock(FWorkLock);
  // Set and notified under the lock, so the flag cannot be lost between a waiter's predicate check
  // and its wait.
  FWoken = true;
  FWorkArrived.notify_all();
}

size_t TMessageLoop::GetWaitingCount() const {
  std::lock_guard lock(FWaitingResponseLock);
  return FWaitingResponse.size();
}

size_t TMessageLoop::GetReceiveQueueCount() const {
  std::lock_guard lock(FReceiveQueueLock);
  return FReceiveQueue.size();
}

// --- Receiving (the socket's thread)

void TMessageLoop::ParseMessage(const std::string& AHost, uint16_t APort, const TUniString& AData) {
  try {
    // A null message (unknown, rate-limited or unmatched) is dropped silently.
    if (const IMessagePtr message = BuildMessage(AHost, APort, AData)) Enqueue(AHost, APort, message);
  } catch (const std::exception& error) {
    // Malformed input from the network: dropped without a reply.
    ZT_LOG(DHT, Debug, "message from ", AHost, ":", APort, " dropped: ", error.what());
  }
}

IMessagePtr TMessageLoop::BuildMessage(const std::string& AHost, uint16_t APort, const TUniString& AData) {
  const auto dict = std::dynamic_pointer_cast<IBencodedDictionary>(FirstValue(AData));
  // Input that is not a non-empty dictionary is dropped.
  if (!dict || dict->Childs().empty()) return nullptr;
  const TUniString type = StringValue(dict, "y");
  if (type == "q") {
    IQueryMessagePtr query = CreateQuery(StringValue(dict, "q"), dict);
    // The rate limit is applied only to a recognised query, so unknown queries cost the sender no
    // tokens.
    return query && AcceptFrom(AHost) ? query : nullptr;
  }
  // Errors need no waiting query, so they are rate-limited like queries.
  if (type == "e") return AcceptFrom(AHost) ? TErrorMessage::CreateFromDict(dict) : nullptr;

  // Every other message is treated as a response, whatever its "y" value, and must answer a
  // waiting query.
  if (!dict->ContainsKey("t")) return nullptr;
  const TUniString key = WaitingKey(StringValue(dict, "t"), AHost, APort);
  IQueryMessagePtr query;
  {
    std::lock_guard lock(FWaitingResponseLock);
    const auto found = FWaitingResponse.find(key);
    // The waiting entry stays in place here; HandleOne removes it after the handler has seen the
    // response.
    if (found == FWaitingResponse.end()) return nullptr;
    query = std::dynamic_pointer_cast<IQueryMessage>(found->second.Details->GetMsg());
  }
  if (!query || !query->GetResponseCreator()) return nullptr;
  // The query supplies the creator that builds the matching typed response from the dictionary.
  return query->GetResponseCreator()(dict, query);
}

// A token bucket per address. A new address starts with QueryBurst tokens, gains QueriesPerSecond
// tokens per second up to QueryBurst, and each accepted message costs one. With a burst of 10 and
// 2 per second, an 11th query in quick succession is refused, and half a second later one more is
// accepted. When the table is full, addresses whose bucket has refilled completely are dropped; if
// none can be dropped, a new address is refused.
bool TMessageLoop::AcceptFrom(const std::string& AHost) {
  std::lock_guard lock(FRatesLock);
  const Common::TTimePoint now = Common::Now();
  const auto refill = [&](TRate& ARate) {
    const double seconds = std::chrono::duration<double>(now - ARate.Refilled).count();
    ARate.Tokens = std::min(FLimits.QueryBurst, ARate.Tokens + seconds * FLimits.QueriesPerSecond);
    ARate.Refilled = now;
  };
  auto found = FRates.find(AHost);
  if (found == FRates.end()) {
    if (FRates.size() >= FLimits.MaxTrackedAddresses) {
      for (auto entry = FRates.begin(); entry != FRates.end();) {
        refill(entry->second);
        entry = entry->second.Tokens >= FLimits.QueryBurst ? FRates.erase(entry) : std::next(entry);
      }
      if (FRates.size() >= FLimits.MaxTrackedAddresses) return false;
    }
    found = FRates.emplace(AHost, TRate{FLimits.QueryBurst, now}).first;
  }
  TRate& rate = found->second;
  refill(rate);
  if (rate.Tokens < 1) return false;
  rate.Tokens -= 1;
  return true;
}

void TMessageLoop::Enqueue(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg) {
  const bool response = std::dynamic_pointer_cast<IResponseMessage>(AMsg) != nullptr;
  {
    std::lock_guard lock(FReceiveQueueLock);
    // Responses get twice the room, so that a flood of queries cannot crowd out the answers to
    // this node's own queries.
    if (FReceiveQueue.size() >= FLimits.MaxReceiveQueue * (response ? 2 : 1)) return;
    FReceiveQueue.push_back(std::make_shared<TReceiveDetails>(AHost, APort, AMsg));
  }
  Wake();
}

// --- One pass (the DHT's driving thread)

void TMessageLoop::DoSync() {
  // At most one message per step and pass, so a busy queue cannot hold up time-outs.
  SendOne();
  HandleOne();
  TimeOutOne();
}

void TMessageLoop::SendOne() {
  TSendDetailsPtr details;
  {
    std::lock_guard lock(FSendQueueLock);
    if (FSendQueue.empty()) return;
    details = FSendQueue.front();
    FSendQueue.pop_front();
  }
  const bool query = std::dynamic_pointer_cast<IQueryMessage>(details->GetMsg()) != nullptr;
  // A query waits before its datagram leaves, so that an answer arriving at once finds it.
  if (query) {
    details->SetSentAt(Common::Now());
    // The displaced query is reported as timed out.
    if (const TSendDetailsPtr displaced = AddWaiting(details)) ReportOutcome(displaced, nullptr);
  }
  // A failed non-query goes to the error report. A failed query is reported only if it is still in
  // the waiting set, so it is reported once.
  try {
    FListener->SendUniString(details->GetHost(), details->GetPort(), details->GetMsg()->Encode());
  } catch (const std::exception& e) {
    // A query that cannot be sent is reported as timed out, so that its sender does not wait for ever.
    if (!query)
      ReportError(details->GetHost(), details->GetPort(), e);
    else if (RemoveWaiting(WaitingKey(details->GetMsg()->GetTransactionID(), details->GetHost(), details->GetPort())))
      ReportOutcome(details, nullptr);
  }
}

void TMessageLoop::HandleOne() {
  IReceiveDetailsPtr received;
  {
    std::lock_guard lock(FReceiveQueueLock);
    if (FReceiveQueue.empty()) return;
    received = FReceiveQueue.front();
    FReceiveQueue.pop_front();
  }
  const IMessagePtr& message = received->GetMsg();
  const std::string& host = received->GetHost();
  const uint16_t port = received->GetPort();
  try {
    // The engine's handler sees every message, responses included, before the query's callback
    // runs.
    if (FOnReceiveMessage) FOnReceiveMessage(host, port, message);
    if (const auto response = std::dynamic_pointer_cast<IResponseMessage>(message)) {
      // A null result means the query has already timed out or been displaced; in that case the
      // callback is not called a second time.
      const TSendDetailsPtr details = RemoveWaiting(WaitingKey(response->GetTransactionID(), host, port));
      if (details && details->GetOnSent())
        details->GetOnSent()(std::make_shared<TSendQueryEventArgs>(details->GetHost(), details->GetPort(),
                                                                   response->GetQueryMessage(), response));
    }
  } catch (const std::exception& e) {
    // When handling a query throws, the sender gets a generic error reply with the query's
    // transaction identifier. Any other message that fails goes to the error report.
    if (const auto query = std::dynamic_pointer_cast<IQueryMessage>(message))
      Send(host, port,
           std::make_shared<TErrorMessage>(TErrorCode::ecGenericError, MisshandleMessage, query->GetTransactionID()));
    else
      ReportError(host, port, e);
  }
}

void TMessageLoop::TimeOutOne() {
  TSendDetailsPtr expired;
  {
    std::lock_guard lock(FWaitingResponseLock);
    if (FWaitingOrder.empty()) return;
    const auto oldest = FWaitingResponse.find(FWaitingOrder.front());
    // Only the oldest waiting query is checked, and it expires only when strictly more than the
    // time-out has passed.
    if (Common::Now() - oldest->second.Details->GetSentAt() <= FMessageTimeOut) return;
    expired = oldest->second.Details;
    FWaitingOrder.pop_front();
    FWaitingResponse.erase(oldest);
  }
  // Called outside the lock: the callback may queue messages and take its task's lock.
  ReportOutcome(expired, nullptr);
}

TMessageLoop::TSendDetailsPtr TMessageLoop::AddWaiting(const TSendDetailsPtr& ADetails) {
  const TUniString key = WaitingKey(ADetails->GetMsg()->GetTransactionID(), ADetails->GetHost(), ADetails->GetPort());
  // A query to the same address with the same transaction identifier still waiting (the counter wrapped
  // within a time-out): its answer could not be told apart, so it counts as timed out.
  TSendDetailsPtr displaced = RemoveWaiting(key);
  std::lock_guard lock(FWaitingResponseLock);
  FWaitingOrder.push_back(key);
  // The entry keeps its position in the order list, so RemoveWaiting can unlink it directly. List
  // iterators stay valid while other entries are added or removed.
  FWaitingResponse.emplace(key, TWaiting{ADetails, std::prev(FWaitingOrder.end())});
  return displaced;
}

TMessageLoop::TSendDetailsPtr TMessageLoop::RemoveWaiting(const TUniString& AKey) {
  std::lock_guard lock(FWaitingResponseLock);
  const auto found = FWaitingResponse.find(AKey);
  if (found == FWaitingResponse.end()) return nullptr;
  TSendDetailsPtr details = found->second.Details;
  FWaitingOrder.erase(found->second.Order);
  FWaitingResponse.erase(found);
  return details;
}

void TMessageLoop::ReportOutcome(const TSendDetailsPtr& ADetails, const IResponseMessagePtr& AResponse) {
  // A query sent without a callback has no one to tell.
  if (!ADetails->GetOnSent()) return;
  const auto query = std::dynamic_pointer_cast<IQueryMessage>(ADetails->GetMsg());
  ZT_ASSERT_MSG(query, "Only queries have outcomes");
  // An exception from the callback goes to the error report instead of ending the pass.
  try {
    ADetails->GetOnSent()(std::make_shared<TSendQueryEventArgs>(ADetails->GetHost(), ADetails->GetPort(), query,
                                                               AResponse));
  } catch (const std::exception& e) {
    ReportError(ADetails->GetHost(), ADetails->GetPort(), e);
  }
}

void TMessageLoop::ReportError(const std::string& AHost, uint16_t APort, const std::exception& AError) {
  ZT_LOG(DHT, Debug, "exchange with ", AHost, ":", APort, " failed: ", AError.what());
  // The callback is copied under its lock and called outside it.
  if (const TOnMessageLoopError onError = GetOnError()) onError(*this, AHost, APort, AError);
}

}  // namespace DHT
