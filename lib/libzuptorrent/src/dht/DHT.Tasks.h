#pragma once
// DHT tasks: every multi-step DHT activity is a busy object that advances one step per Sync, sends its
// queries through a send function (the engine's, which queues them on the message loop), learns each
// query's outcome through a callback and completes once. One query with retries, the bootstrap walk, the
// refresh of a bucket, the iterative get_peers lookup and the announce built on it.
//
// Steps run on the driver's thread (the DHT thread, or a worker thread for the lookups of a DHT tracker);
// outcomes arrive on the DHT thread. Each task's re-entrant lock serialises both.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Common.BusyObj.h"
#include "Common.SortedList.h"
#include "DHT.Bucket.h"
#include "DHT.Common.h"
#include "DHT.Messages.h"
#include "DHT.Node.h"
#include "DHT.Peer.h"
#include "DHT.Tasks.Events.h"

namespace DHT {

class ITask;
using ITaskPtr = std::shared_ptr<ITask>;
using TTasks = std::vector<ITaskPtr>;
using TPeers = std::vector<IPeerPtr>;

// Queues AMsg to ANode and arranges for AOnSent to be called once with the response or the time-out.
using TOnSendMessage = std::function<void(const INodePtr& ANode, const IMessagePtr& AMsg, TOnSent AOnSent)>;
// The known nodes closest to an identifier.
using TOnGetClosest = std::function<TNodes(const TNodeID& ATarget)>;
// A task's completion: the outcome of the query for a send-query task, none for the others.
using TOnCompleted = std::function<void(const ITaskPtr& ATask, const ICompleteEventArgsPtr& AArgs)>;
using TOnPeersFound = std::function<void(const TPeers& APeers)>;

class ITask : public virtual Common::IBusy {
public:
  virtual bool GetCompleted() const = 0;
  virtual TOnCompleted GetOnCompleted() const = 0;
  virtual void SetOnCompleted(TOnCompleted AOnCompleted) = 0;
  // Makes a completed task runnable again.
  virtual void Reset() = 0;
};

class ISendQueryTask : public virtual ITask {
public:
  virtual INodePtr GetTarget() const = 0;
};

class IInitialiseTask : public virtual ITask {};
class IRefreshBucketTask : public virtual ITask {};

class IFindPeersTask : public virtual ITask {
public:
  virtual const TNodeID& GetInfoHash() const = 0;
  virtual TOnPeersFound GetOnPeersFound() const = 0;
  virtual void SetOnPeersFound(TOnPeersFound AOnPeersFound) = 0;
};

class IGetPeersTask : public virtual IFindPeersTask {
public:
  // The nodes that answered, nearest to the info hash first.
  virtual TNodes GetQueriedNodes() const = 0;
  virtual size_t GetQueriedNodesCount() const = 0;
};

class IAnnounceTask : public virtual IFindPeersTask {
public:
  virtual uint16_t GetPort() const = 0;
};

using ISendQueryTaskPtr = std::shared_ptr<ISendQueryTask>;
using IInitialiseTaskPtr = std::shared_ptr<IInitialiseTask>;
using IRefreshBucketTaskPtr = std::shared_ptr<IRefreshBucketTask>;
using IFindPeersTaskPtr = std::shared_ptr<IFindPeersTask>;
using IGetPeersTaskPtr = std::shared_ptr<IGetPeersTask>;
using IAnnounceTaskPtr = std::shared_ptr<IAnnounceTask>;

// Tasks are created with std::make_shared: their callbacks hold them.
class TTask : public Common::TBusy, public virtual ITask, public std::enable_shared_from_this<TTask> {
public:
  bool GetCompleted() const override { return FCompleted.load(); }
  TOnCompleted GetOnCompleted() const override;
  void SetOnCompleted(TOnCompleted AOnCompleted) override;
  void Reset() override;

protected:
  mutable std::recursive_mutex FLock;
  // Guards the callback fields only and is never held while calling out, so that callbacks can be read
  // by threads that hold other tasks' locks.
  mutable std::mutex FCallbackLock;

  // Marks the task completed, then calls its completion callback.
  void Complete(const ICompleteEventArgsPtr& AArgs);

private:
  std::atomic<bool> FCompleted{false};
  TOnCompleted FOnCompleted;
};

class TNetworkTask : public TTask {
public:
  // The pause after syncing each subtask, which spreads a step's sendings over time.
  static constexpr std::chrono::milliseconds DefaultSubtaskPause{1};

  void SetSubtaskPause(std::chrono::milliseconds APause) { FSubtaskPause = APause; }
  // The node families its find_node and get_peers queries ask for ("want"); none: the family each goes over.
  void SetWant(std::optional<TNodeFamilies> AWant) { FWant = AWant; }

protected:
  explicit TNetworkTask(TOnSendMessage AOnSendMessage);

  bool FInitialized = false;
  const TOnSendMessage FOnSendMessage;
  std::chrono::milliseconds FSubtaskPause = DefaultSubtaskPause;
  std::optional<TNodeFamilies> FWant;

  // Creates a send-query subtask for AQuery to ATarget whose completion calls AOnOutcome with this task
  // (held weakly: a dropped owner just stops hearing).
  template <typename TOwner>
  ITaskPtr CreateQuery(const IQueryMessagePtr& AQuery, const INodePtr& ATarget,
                       void (TOwner::*AOnOutcome)(const ITaskPtr&, const ISendQueryEventArgsPtr&));
  // Syncs each idle subtask of ASubtasks (a copy: outcomes may change the list), pausing after each.
  void SyncSubtasks(const TTasks& ASubtasks);
  static void RemoveTask(TTasks& ATasks, const ITaskPtr& ATask);
};

class TSendQueryTask : public TNetworkTask, public ISendQueryTask {
public:
  // Attempts per query: the first sending and two retries after time-outs.
  static constexpr int32_t MaxRetries = 2;

  TSendQueryTask(TOnSendMessage AOnSendMessage, IQueryMessagePtr AQuery, INodePtr ATarget);

  INodePtr GetTarget() const override { return FTarget; }

protected:
  // Sends the query and stays busy until its outcome arrives.
  void DoSync() override;

private:
  const INodePtr FTarget;
  const IQueryMessagePtr FQuery;
  int32_t FRetries = 0;
  THold FInFlight;

  void OnOutcome(const ISendQueryEventArgsPtr& AArgs);
};

class TLocalIDTask : public TNetworkTask {
protected:
  TLocalIDTask(const TNodeID& ALocalID, TOnSendMessage AOnSendMessage)
      : TNetworkTask(std::move(AOnSendMessage)), FLocalID(ALocalID) {}

  const TNodeID FLocalID;
};

class TFindPeersTask : public TLocalIDTask, public virtual IFindPeersTask {
public:
  const TNodeID& GetInfoHash() const override { return FInfoHash; }
  TOnPeersFound GetOnPeersFound() const override;
  void SetOnPeersFound(TOnPeersFound AOnPeersFound) override;
  void Reset() override;

protected:
  TFindPeersTask(const TNodeID& ALocalID, const TNodeID& AInfoHash, TOnSendMessage AOnSendMessage)
      : TLocalIDTask(ALocalID, std::move(AOnSendMessage)), FInfoHash(AInfoHash) {}

  const TNodeID FInfoHash;

  void ReportPeers(const TPeers& APeers);

private:
  TOnPeersFound FOnPeersFound;
};

// The iterative lookup: queries every node that enters the K closest to the info hash, and ends at the
// first step after the first at which no query is outstanding. Peers are reported as responses arrive.
class TGetPeersTask : public TFindPeersTask, public IGetPeersTask {
public:
  TGetPeersTask(const TNodeID& ALocalID, const TNodeID& AInfoHash, TOnSendMessage AOnSendMessage,
                TOnGetClosest AOnGetClosest);

  TNodes GetQueriedNodes() const override;
  size_t GetQueriedNodesCount() const override;
  void Reset() override;

protected:
  void DoSync() override;

private:
  // The lookup runs in each IP version's nodes apart, as their tables do: the K closest of each family.
  struct TFamilyLookup {
    TClosestNodes Closest{NodeIDComparer()};
    Common::TSortedList<TNodeID, INodePtr> Queried{NodeIDComparer()};  // by distance to the info hash
  };

  TTasks FSubtasks;
  TFamilyLookup FFamilies[2];  // IPv4, IPv6
  const TOnGetClosest FOnGetClosest;

  TFamilyLookup& FamilyOf(const INodePtr& ANode);

  void QueryCloserNodes(const TNodes& ANodes);
  void SendGetPeers(const INodePtr& ANode);
  void OnGetPeersOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr& AArgs);
};

// The bootstrap walk: find_node for the own identifier to the bootstrap endpoints, then to every node that
// enters the K closest to the own identifier.
class TInitialiseTask : public TLocalIDTask, public IInitialiseTask {
public:
  TInitialiseTask(const TNodeID& ALocalID, TNodes ANodes, TOnSendMessage AOnSendMessage);

protected:
  void DoSync() override;

private:
  const TNodes FInitialNodes;
  TClosestNodes FNodes[2];  // the walk's K closest of each IP version
  TTasks FSubtasks;

  void SendFindNode(const TNodes& ANodes);
  void OnFindNodeOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr& AArgs);
};

// A bucket's refresh: find_node to its nodes in turn until one answers.
class TRefreshBucketTask : public TLocalIDTask, public IRefreshBucketTask {
public:
  TRefreshBucketTask(const TNodeID& ALocalID, IBucketPtr ABucket, TOnSendMessage AOnSendMessage);

protected:
  void DoSync() override;

private:
  const IBucketPtr FBucket;
  ITaskPtr FSubTask;

  void QueryNode(const INodePtr& ANode);
  void OnFindNodeOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr& AArgs);
};

// A get_peers lookup, then announce_peer to every node it kept that gave a token.
class TAnnounceTask : public TFindPeersTask, public IAnnounceTask {
public:
  TAnnounceTask(const TNodeID& ALocalID, const TNodeID& AInfoHash, uint16_t APort, TOnSendMessage AOnSendMessage,
                TOnGetClosest AOnGetClosest);

  uint16_t GetPort() const override { return FPort; }
  void Reset() override;

protected:
  void DoSync() override;

private:
  IGetPeersTaskPtr FSubtask;
  TTasks FSubtasks;
  const uint16_t FPort;
  const TOnGetClosest FOnGetClosest;

  void OnLookupCompleted();
  void OnAnnounceOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr& AArgs);
};

}  // namespace DHT
