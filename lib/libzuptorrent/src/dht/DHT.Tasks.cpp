/*
 * Implements the DHT tasks, which are stepped by Sync and finish through Complete. Each
 * multi-query task builds TSendQueryTask subtasks with CreateQuery and keeps them in FSubtasks.
 * Each step syncs the idle ones. Each outcome comes back through OnOutcome, Complete and the
 * owner's handler, which takes the owner's FLock, removes the subtask and may queue more. An owner
 * completes at a step that finds no subtask left. TAnnounceTask runs a TGetPeersTask first, then
 * one announce query per kept node that gave a token.
 */
#include "DHT.Tasks.h"

#include <algorithm>
#include <thread>

#include "DHT.Common.h"

namespace DHT {

// --- TTask

TOnCompleted TTask::GetOnCompleted() const {
  // A copy is returned so that the caller invokes the callback without FCallbackLock held.
  std::lock_guard lock(FCallbackLock);
  return FOnCompleted;
}

void TTask::SetOnCompleted(TOnCompleted AOnCompleted) {
  std::lock_guard lock(FCallbackLock);
  FOnCompleted = std::move(AOnCompleted);
}

// Only the completion flag is cleared here; subclasses clear their own lookup state under FLock
// before calling this.
void TTask::Reset() { FCompleted = false; }

void TTask::Complete(const ICompleteEventArgsPtr& AArgs) {
  // The flag is set before the callback runs, so the handler already sees GetCompleted as true.
  FCompleted = true;
  if (const TOnCompleted onCompleted = GetOnCompleted()) onCompleted(shared_from_this(), AArgs);
}

// --- TNetworkTask

TNetworkTask::TNetworkTask(TOnSendMessage AOnSendMessage) : FOnSendMessage(std::move(AOnSendMessage)) {
  ZT_ASSERT_MSG(FOnSendMessage, "AOnSendMessage not defined");
}

template <typename TOwner>
ITaskPtr TNetworkTask::CreateQuery(const IQueryMessagePtr& AQuery, const INodePtr& ATarget,
                                   void (TOwner::*AOnOutcome)(const ITaskPtr&, const ISendQueryEventArgsPtr&)) {
  const auto task = std::make_shared<TSendQueryTask>(FOnSendMessage, AQuery, ATarget);
  // The owner is held weakly: the owner keeps the subtask in its lists, and a strong capture would
  // keep both alive through each other.
  const std::weak_ptr<TOwner> owner = std::static_pointer_cast<TOwner>(shared_from_this());
  // TSendQueryTask completes with its send arguments, so the cast yields the query outcome the
  // handler expects.
  task->SetOnCompleted([owner, AOnOutcome](const ITaskPtr& ASubtask, const ICompleteEventArgsPtr& AArgs) {
    if (const auto self = owner.lock())
      ((*self).*AOnOutcome)(ASubtask, std::dynamic_pointer_cast<ISendQueryEventArgs>(AArgs));
  });
  return task;
}

void TNetworkTask::SyncSubtasks(const TTasks& ASubtasks) {
  for (const ITaskPtr& subtask : ASubtasks) {
    // A busy subtask still has its query in flight and is skipped, so it is not sent twice.
    if (!subtask->IsBusy()) subtask->Sync();
    // The pause follows every subtask, busy or not: 8 subtasks with the default 1 ms pause make a
    // step last at least 8 ms.
    if (FSubtaskPause.count() > 0) std::this_thread::sleep_for(FSubtaskPause);
  }
}

void TNetworkTask::RemoveTask(TTasks& ATasks, const ITaskPtr& ATask) {
  // Every copy of ATask is erased; a task that is not in the list leaves it unchanged.
  ATasks.erase(std::remove(ATasks.begin(), ATasks.end(), ATask), ATasks.end());
}

// --- TSendQueryTask

TSendQueryTask::TSendQueryTask(TOnSendMessage AOnSendMessage, IQueryMessagePtr AQuery, INodePtr ATarget)
    : TNetworkTask(std::move(AOnSendMessage)), FTarget(std::move(ATarget)), FQuery(std::move(AQuery)) {
  ZT_ASSERT_MSG(FTarget, "ATarget not defined");
  ZT_ASSERT_MSG(FQuery, "AQuery not defined");
}

void TSendQueryTask::DoSync() {
  {
    std::lock_guard lock(FLock);
    // The hold is taken before sending, so the task is already busy when an outcome arrives on the
    // DHT thread, and a concurrent step does not send it again.
    FInFlight = Hold();
  }
  // The callback holds the task strongly, so it lives until its outcome is handled.
  const auto self = std::static_pointer_cast<TSendQueryTask>(shared_from_this());
  try {
    FOnSendMessage(FTarget, FQuery, [self](const ISendQueryEventArgsPtr& AArgs) { self->OnOutcome(AArgs); });
  } catch (...) {
    // If sending throws, the hold is dropped so that the task is not left busy forever, and the
    // error goes on to the caller.
    std::lock_guard lock(FLock);
    FInFlight.reset();
    throw;
  }
}

void TSendQueryTask::OnOutcome(const ISendQueryEventArgsPtr& AArgs) {
  THold inFlight;  // released last: the task stays busy until its outcome has been dealt with
  bool retry;
  {
    // Not held while completing: the owner's handler takes the owner's lock, and an owner's step holds
    // that lock while it syncs this task.
    std::lock_guard lock(FLock);
    // The hold is moved into a local so that it ends only when this method returns, after
    // Complete.
    inFlight = std::move(FInFlight);
    if (AArgs->GetTimedOut())
      FTarget->SetFailedCount(FTarget->GetFailedCount() + 1);
    else
      FTarget->SetLastSeen(Common::Now());
    // For example, the first time-out (FRetries 0) retries and sets it to 1, the second sets it to
    // 2, and the third completes. The task goes idle when the hold ends, so the owner's next step
    // sends it again.
    retry = AArgs->GetTimedOut() && FRetries < MaxRetries;
    if (retry) ++FRetries;
  }
  if (!retry) Complete(AArgs);
}

// --- TFindPeersTask

TOnPeersFound TFindPeersTask::GetOnPeersFound() const {
  std::lock_guard lock(FCallbackLock);
  return FOnPeersFound;
}

void TFindPeersTask::SetOnPeersFound(TOnPeersFound AOnPeersFound) {
  std::lock_guard lock(FCallbackLock);
  FOnPeersFound = std::move(AOnPeersFound);
}

// FLock is taken before the base Reset so that a step cannot run between the two clears.
void TFindPeersTask::Reset() {
  std::lock_guard lock(FLock);
  TLocalIDTask::Reset();
  FInitialized = false;
}

void TFindPeersTask::ReportPeers(const TPeers& APeers) {
  if (const TOnPeersFound onPeersFound = GetOnPeersFound()) onPeersFound(APeers);
}

// --- TGetPeersTask

namespace {

// Any host that is not IPv4 counts as family 1.
size_t FamilyIndex(const INodePtr& ANode) { return HostIPVersion(ANode->GetHost()) == Net::TIPVersion::IPv4 ? 0 : 1; }

// The nodes an answer names in "nodes" and "nodes6"; EDHTException when either list is malformed.
template <typename TResponse>
TNodes NamedNodes(const TResponse& AResponse) {
  // The IPv4 list is read first, and a malformed IPv6 list still throws before anything is
  // returned.
  TNodes result = TNode::FromCompactNode(AResponse.GetNodes(), Net::TIPVersion::IPv4);
  const TNodes nodes6 = TNode::FromCompactNode(AResponse.GetNodes6(), Net::TIPVersion::IPv6);
  result.insert(result.end(), nodes6.begin(), nodes6.end());
  return result;
}

// The peers of a "values" list that a peer can be at; EDHTException when the list is malformed.
TPeers ValuePeers(const IGetPeersResponse& AResponse) {
  TPeers result;
  if (const Basic::IBencodedListPtr values = AResponse.GetValues())
    for (IPeerPtr& peer : TPeer::Decode(values))
      if (IsPeerAddress(*peer)) result.push_back(std::move(peer));
  return result;
}

// The nodes of ANodes that enter the closest set of their family around ATarget (TNode::CloserNodes).
TNodes CloserOfFamilies(const TNodeID& ATarget, TClosestNodes* AClosest[2], const TNodes& ANodes) {
  TNodes byFamily[2], result;
  // Each family is compared only against its own closest set.
  for (const INodePtr& node : ANodes) byFamily[FamilyIndex(node)].push_back(node);
  for (size_t i = 0; i < 2; ++i) {
    const TNodes closer = TNode::CloserNodes(ATarget, *AClosest[i], byFamily[i], K);
    result.insert(result.end(), closer.begin(), closer.end());
  }
  return result;
}

}  // namespace

TGetPeersTask::TGetPeersTask(const TNodeID& ALocalID, const TNodeID& AInfoHash, TOnSendMessage AOnSendMessage,
                             TOnGetClosest AOnGetClosest)
    : TFindPeersTask(ALocalID, AInfoHash, std::move(AOnSendMessage)), FOnGetClosest(std::move(AOnGetClosest)) {
  ZT_ASSERT_MSG(FOnGetClosest, "AOnGetClosest not defined");
}

TGetPeersTask::TFamilyLookup& TGetPeersTask::FamilyOf(const INodePtr& ANode) { return FFamilies[FamilyIndex(ANode)]; }

TNodes TGetPeersTask::GetQueriedNodes() const {
  std::lock_guard lock(FLock);
  TNodes result;
  for (const TFamilyLookup& family : FFamilies) {
    // Queried is sorted by distance, so the result is the IPv4 nodes nearest first, then the IPv6
    // nodes nearest first.
    const TNodes queried = family.Queried.Values();
    result.insert(result.end(), queried.begin(), queried.end());
  }
  return result;
}

size_t TGetPeersTask::GetQueriedNodesCount() const {
  std::lock_guard lock(FLock);
  return FFamilies[0].Queried.Count() + FFamilies[1].Queried.Count();
}

void TGetPeersTask::Reset() {
  std::lock_guard lock(FLock);
  TFindPeersTask::Reset();
  // FInitialized is cleared by the base Reset, so the next step starts the lookup over from the
  // routing table.
  FSubtasks.clear();
  for (TFamilyLookup& family : FFamilies) {
    family.Closest.Clear();
    family.Queried.Clear();
  }
}

void TGetPeersTask::DoSync() {
  std::lock_guard lock(FLock);
  // Nodes the routing table learned meanwhile join the lookup too.
  QueryCloserNodes(FOnGetClosest(FInfoHash));
  const bool initialized = FInitialized;
  FInitialized = true;  // before completing: the completion may reset the task
  // The first step always syncs, so the queries it just created are sent even though none was
  // outstanding before. A later step with no subtask left completes the lookup.
  if (!initialized || !FSubtasks.empty())
    SyncSubtasks(FSubtasks);
  else
    Complete(nullptr);
}

void TGetPeersTask::QueryCloserNodes(const TNodes& ANodes) {
  TClosestNodes* closest[2] = {&FFamilies[0].Closest, &FFamilies[1].Closest};
  for (const INodePtr& node : CloserOfFamilies(FInfoHash, closest, ANodes)) SendGetPeers(node);
}

void TGetPeersTask::SendGetPeers(const INodePtr& ANode) {
  // The key is the XOR distance to the info hash, which keeps Queried sorted nearest first.
  FamilyOf(ANode).Queried.Add(ANode->GetID() ^ FInfoHash, ANode);
  FSubtasks.push_back(
      CreateQuery(std::make_shared<TGetPeers>(FLocalID, FInfoHash, FWant), ANode, &TGetPeersTask::OnGetPeersOutcome));
}

void TGetPeersTask::OnGetPeersOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr& AArgs) {
  // Every subtask here comes from CreateQuery and is a TSendQueryTask.
  const INodePtr target = std::dynamic_pointer_cast<ISendQueryTask>(ASubtask)->GetTarget();
  // Held throughout: a step on the driver's thread must not see the lookup idle (and complete it) before
  // this answer's peers are reported and its nodes queried.
  std::lock_guard lock(FLock);
  RemoveTask(FSubtasks, ASubtask);
  // Kept: nodes that answered while among the K nearest queried of their family.
  auto& queried = FamilyOf(target).Queried;
  const std::ptrdiff_t index = queried.IndexOfValue(target);
  // With K = 8: a node at index 10 is dropped even if it answered; a node at index 3 that answered
  // is kept; one at index 3 that timed out is dropped. An index of -1 (not found) matches neither
  // test.
  if (index >= static_cast<std::ptrdiff_t>(K) || (AArgs->GetTimedOut() && index >= 0))
    queried.Delete(static_cast<size_t>(index));
  const auto response = std::dynamic_pointer_cast<IGetPeersResponse>(AArgs->GetResponse());
  // A time-out, or a response of another kind, ends this branch of the lookup.
  if (!response) return;
  // Read whole before anything of it is used: a malformed list drops the answer (the loop logs why).
  const TPeers peers = ValuePeers(*response);
  const TNodes nodes = NamedNodes(*response);
  // The token is kept on the node for a later announce_peer.
  target->SetToken(response->GetToken());
  if (!peers.empty()) ReportPeers(peers);
  if (!nodes.empty()) QueryCloserNodes(nodes);
}

// --- TInitialiseTask

TInitialiseTask::TInitialiseTask(const TNodeID& ALocalID, TNodes ANodes, TOnSendMessage AOnSendMessage)
    : TLocalIDTask(ALocalID, std::move(AOnSendMessage)),
      FInitialNodes(std::move(ANodes)),
      FNodes{TClosestNodes(NodeIDComparer()), TClosestNodes(NodeIDComparer())} {}

void TInitialiseTask::DoSync() {
  std::lock_guard lock(FLock);
  // The first step only creates the queries; they are sent at the next step. The task completes no
  // earlier than that step, even with no bootstrap nodes.
  if (!FInitialized) {
    FInitialized = true;
    // The bootstrap endpoints have no known identifiers: every one is asked.
    for (const INodePtr& node : FInitialNodes)
      FSubtasks.push_back(CreateQuery(std::make_shared<TFindNode>(FLocalID, FLocalID, FWant), node,
                                      &TInitialiseTask::OnFindNodeOutcome));
    return;
  }
  SyncSubtasks(FSubtasks);
  // The walk completes at a step that finds every query answered or timed out and no new query
  // queued.
  if (FSubtasks.empty()) Complete(nullptr);
}

void TInitialiseTask::SendFindNode(const TNodes& ANodes) {
  TClosestNodes* closest[2] = {&FNodes[0], &FNodes[1]};
  // The new subtasks are sent at the next step's SyncSubtasks.
  for (const INodePtr& node : CloserOfFamilies(FLocalID, closest, ANodes))
    FSubtasks.push_back(
        CreateQuery(std::make_shared<TFindNode>(FLocalID, FLocalID, FWant), node, &TInitialiseTask::OnFindNodeOutcome));
}

void TInitialiseTask::OnFindNodeOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr& AArgs) {
  std::lock_guard lock(FLock);
  RemoveTask(FSubtasks, ASubtask);
  // Time-outs add nothing, so a branch of the walk ends with them.
  if (const auto response = std::dynamic_pointer_cast<IFindNodeResponse>(AArgs->GetResponse()))
    SendFindNode(NamedNodes(*response));
}

// --- TRefreshBucketTask

TRefreshBucketTask::TRefreshBucketTask(const TNodeID& ALocalID, IBucketPtr ABucket, TOnSendMessage AOnSendMessage)
    : TLocalIDTask(ALocalID, std::move(AOnSendMessage)), FBucket(std::move(ABucket)) {
  ZT_ASSERT_MSG(FBucket, "ABucket not defined");
}

void TRefreshBucketTask::DoSync() {
  std::lock_guard lock(FLock);
  if (!FInitialized) {
    FInitialized = true;
    FBucket->Sort();
    const TNodes nodes = FBucket->GetNodes();
    if (nodes.empty())
      Complete(nullptr);
    else
      QueryNode(nodes.front());
    return;
  }
  ZT_ASSERT_MSG(FSubTask, "A refresh without its query");
  // The subtask completes only after its retries, so a node counts as silent after three
  // time-outs.
  if (!FSubTask->IsBusy()) FSubTask->Sync();
}

void TRefreshBucketTask::QueryNode(const INodePtr& ANode) {
  FSubTask = CreateQuery(std::make_shared<TFindNode>(FLocalID, ANode->GetID(), FWant), ANode,
                         &TRefreshBucketTask::OnFindNodeOutcome);
}

void TRefreshBucketTask::OnFindNodeOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr& AArgs) {
  std::lock_guard lock(FLock);
  // Any answer, from any node of the bucket, ends the refresh.
  if (!AArgs->GetTimedOut()) {
    Complete(nullptr);
    return;
  }
  // The next node of the bucket after the one that did not answer (the first when it has left the bucket).
  FBucket->Sort();
  const TNodes nodes = FBucket->GetNodes();
  const INodePtr target = std::dynamic_pointer_cast<ISendQueryTask>(ASubtask)->GetTarget();
  const auto found = std::find(nodes.begin(), nodes.end(), target);
  // With nodes [A,B,C]: B timed out → C is asked next; C timed out → the end is reached and the
  // refresh completes; a target no longer in the bucket → A. An empty bucket completes.
  const auto next = found == nodes.end() ? nodes.begin() : std::next(found);
  if (next == nodes.end())
    Complete(nullptr);
  else
    QueryNode(*next);
}

// --- TAnnounceTask

TAnnounceTask::TAnnounceTask(const TNodeID& ALocalID, const TNodeID& AInfoHash, uint16_t APort,
                             TOnSendMessage AOnSendMessage, TOnGetClosest AOnGetClosest)
    : TFindPeersTask(ALocalID, AInfoHash, std::move(AOnSendMessage)), FPort(APort),
      FOnGetClosest(std::move(AOnGetClosest)) {
  ZT_ASSERT_MSG(FOnGetClosest, "AOnGetClosest not defined");
}

void TAnnounceTask::Reset() {
  std::lock_guard lock(FLock);
  TFindPeersTask::Reset();
  FSubtask.reset();
  FSubtasks.clear();
}

void TAnnounceTask::DoSync() {
  std::lock_guard lock(FLock);
  if (!FInitialized) {
    FInitialized = true;
    // The lookup shares this task's send and closest-node functions; it is first synced at the
    // next step.
    const auto lookup = std::make_shared<TGetPeersTask>(FLocalID, FInfoHash, FOnSendMessage, FOnGetClosest);
    lookup->SetSubtaskPause(FSubtaskPause);
    lookup->SetWant(FWant);
    const std::weak_ptr<TAnnounceTask> self = std::static_pointer_cast<TAnnounceTask>(shared_from_this());
    lookup->SetOnPeersFound([self](const TPeers& APeers) {
      if (const auto task = self.lock()) task->ReportPeers(APeers);
    });
    lookup->SetOnCompleted([self](const ITaskPtr&, const ICompleteEventArgsPtr&) {
      if (const auto task = self.lock()) task->OnLookupCompleted();
    });
    FSubtask = lookup;
    return;
  }
  // A local copy keeps the lookup alive through its own Sync, because its completion runs
  // OnLookupCompleted on this thread, which resets FSubtask.
  if (const IGetPeersTaskPtr lookup = FSubtask; lookup && !lookup->IsBusy()) lookup->Sync();
  SyncSubtasks(FSubtasks);
  // The announce completes once the lookup is over and every announce query has had its outcome.
  if (!FSubtask && FSubtasks.empty()) Complete(nullptr);
}

void TAnnounceTask::OnLookupCompleted() {
  std::lock_guard lock(FLock);
  // A second completion of the lookup finds FSubtask already cleared and does nothing.
  if (!FSubtask) return;
  for (const INodePtr& node : FSubtask->GetQueriedNodes()) {
    const Basic::TUniString token = node->GetToken();
    // A node with an empty token has given none to use, so no announce is sent to it.
    if (token.Empty()) continue;
    FSubtasks.push_back(CreateQuery(std::make_shared<TAnnouncePeer>(FLocalID, FInfoHash, FPort, token), node,
                                    &TAnnounceTask::OnAnnounceOutcome));
  }
  // Clearing the lookup lets DoSync send the announces and later complete.
  FSubtask.reset();
}

void TAnnounceTask::OnAnnounceOutcome(const ITaskPtr& ASubtask, const ISendQueryEventArgsPtr&) {
  std::lock_guard lock(FLock);
  // An answer and a time-out are treated the same: the query is just removed from the list.
  RemoveTask(FSubtasks, ASubtask);
}

}  // namespace DHT
