#include "DHT.Engine.h"

#include <algorithm>
#include <utility>

#include "Net.Resolver.h"

namespace DHT {

using Basic::TUniString;

namespace {

constexpr const char* InvalidTokenMessage = "Invalid or expired token received";
// Expired announced peers are swept out at least this often.
constexpr std::chrono::minutes ExpirySweepPeriod{1};

std::vector<TUniString> CompactNodes(const TNodes& ANodes) {
  std::vector<TUniString> result;
  for (const INodePtr& node : ANodes)
    if (TUniString compact = node->CompactNode(); !compact.Empty()) result.push_back(std::move(compact));
  return result;
}

std::string ResolveIPv4(const std::string& AHost, uint16_t APort) {
  return Net::ResolveOne(AHost, APort, Net::TIPVersion::IPv4).Host();
}

}  // namespace

TDHTEngine::TDHTEngine(const TUniString& ALocalID, uint16_t ALocalPort, TDHTEngineSettings ASettings)
    : FSettings(std::move(ASettings)),
      FRoutingTable(ALocalID.Empty()
                        ? std::make_shared<TRoutingTable>()
                        : std::make_shared<TRoutingTable>(std::make_shared<TNode>(TNodeID(ALocalID), "", 0))),
      FTokenManager(std::make_shared<TTokenManager>(FSettings.TokenTimeout)),
      FMessageLoop(std::make_shared<TMessageLoop>(
          ALocalPort, FSettings.MessageTimeOut,
          [this](const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg) { HandleMessage(AHost, APort, AMsg); },
          FSettings.BindHost, FSettings.Limits)) {
  ZT_ASSERT_MSG(ALocalID.Empty() || ALocalID.Len() == TNodeID::ByteSize, "ALocalID must be 20 bytes");
  // The loop gets no error callback: a received KRPC error, or a response that cannot be handled, is ignored.
}

TDHTEngine::~TDHTEngine() { FMessageLoop->Stop(); }

TOnBootstrapComplete TDHTEngine::GetOnBootstrapComplete() const {
  std::lock_guard lock(FStateLock);
  return FOnBootstrapComplete;
}

void TDHTEngine::SetOnBootstrapComplete(TOnBootstrapComplete AOnBootstrapComplete) {
  std::lock_guard lock(FStateLock);
  FOnBootstrapComplete = std::move(AOnBootstrapComplete);
}

TOnSendMessage TDHTEngine::SendFunction() const {
  // Weak: lookups of a DHT tracker may outlive the engine; their queries then time out at once.
  const std::weak_ptr<TMessageLoop> weakLoop = FMessageLoop;
  return [weakLoop](const INodePtr& ANode, const IMessagePtr& AMsg, TOnSent AOnSent) {
    if (const auto loop = weakLoop.lock()) {
      loop->Send(ANode, AMsg, std::move(AOnSent));
    } else if (AOnSent) {
      AOnSent(std::make_shared<TSendQueryEventArgs>(ANode->GetHost(), ANode->GetPort(),
                                                    std::dynamic_pointer_cast<IQueryMessage>(AMsg), nullptr));
    }
  };
}

TOnGetClosest TDHTEngine::ClosestFunction() const {
  return [table = FRoutingTable](const TNodeID& ATarget) { return table->GetClosest(ATarget); };
}

IAnnounceTaskPtr TDHTEngine::Announce(const TUniString& AInfoHash, uint16_t APort) {
  ZT_ASSERT_MSG(AInfoHash.Len() == TNodeID::ByteSize, "AInfoHash must be 20 bytes");
  const auto task = std::make_shared<TAnnounceTask>(GetLocalID(), TNodeID(AInfoHash), APort, SendFunction(),
                                                    ClosestFunction());
  task->SetSubtaskPause(FSettings.SubtaskPause);
  return task;
}

IGetPeersTaskPtr TDHTEngine::GetPeers(const TUniString& AInfoHash) {
  ZT_ASSERT_MSG(AInfoHash.Len() == TNodeID::ByteSize, "AInfoHash must be 20 bytes");
  const auto task = std::make_shared<TGetPeersTask>(GetLocalID(), TNodeID(AInfoHash), SendFunction(), ClosestFunction());
  task->SetSubtaskPause(FSettings.SubtaskPause);
  return task;
}

void TDHTEngine::AddInitialNode(const std::string& AHost, uint16_t APort) {
  auto node = std::make_shared<TNode>(TNodeID(0u), ResolveIPv4(AHost, APort), APort);
  std::lock_guard lock(FStateLock);
  FInitialNodes.push_back(std::move(node));
}

void TDHTEngine::AddNode(const TUniString& AID, const std::string& AHost, uint16_t APort) {
  FRoutingTable->Add(std::make_shared<TNode>(TNodeID(AID), ResolveIPv4(AHost, APort), APort));
}

size_t TDHTEngine::GetStoredInfoHashCount() const {
  std::lock_guard lock(FStateLock);
  return FValues.size();
}

TPeers TDHTEngine::GetStoredPeers(const TNodeID& AInfoHash) const {
  std::lock_guard lock(FStateLock);
  TPeers result;
  const auto found = FValues.find(AInfoHash);
  if (found == FValues.end()) return result;
  const Common::TTimePoint now = Common::Now();
  for (const TStoredPeer& stored : found->second)
    if (!Expired(stored, now)) result.push_back(stored.Peer);
  return result;
}

size_t TDHTEngine::GetTaskCount() const {
  std::lock_guard lock(FStateLock);
  return FTasks.size();
}

// --- Passes

void TDHTEngine::DoSync() {
  std::lock_guard lock(FStateLock);
  // Cleared first, so that the bootstrap steps run once however this pass ends.
  const bool bootstrap = std::exchange(FBootStrap, false);
  if (bootstrap) {
    const auto walk = std::make_shared<TInitialiseTask>(GetLocalID(), FInitialNodes, SendFunction());
    walk->SetSubtaskPause(FSettings.SubtaskPause);
    if (FRoutingTable->GetNodesCount() > 0) {
      RegisterTask(walk);
      BootstrapComplete();
    } else {
      RegisterTask(walk, [this] { BootstrapComplete(); });
    }
  }
  RefreshBuckets(bootstrap);
  if (Common::Now() - FLastExpiry > ExpirySweepPeriod) ExpirePeers();
  for (const ITaskPtr& task : TTasks(FTasks))  // a copy: completions leave the list
    if (!task->IsBusy()) task->Sync();
  FMessageLoop->Sync();
}

// Running tasks move on with every pass, not only when messages come and go. Otherwise the wait lasts until
// the next bucket refresh or stored-peer sweep is due (the message loop also ends it at a query's time-out).
bool TDHTEngine::WaitForWork(std::chrono::milliseconds ATimeout) {
  {
    std::lock_guard lock(FStateLock);
    if (!FTasks.empty()) ATimeout = std::chrono::milliseconds(0);
    const Common::TTimePoint now = Common::Now();
    Common::TTimePoint due = FLastExpiry + ExpirySweepPeriod;
    for (const IBucketPtr& bucket : FRoutingTable->GetBuckets())
      due = std::min(due, bucket->GetLastChanged() + FSettings.BucketRefreshTimeout);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1);
    ATimeout = std::clamp(left, std::chrono::milliseconds(0), ATimeout);
  }
  return FMessageLoop->WaitForWork(ATimeout);
}

void TDHTEngine::RegisterTask(const ITaskPtr& ATask, std::function<void()> AOnComplete) {
  ATask->SetOnCompleted([this, AOnComplete](const ITaskPtr& ACompleted, const ICompleteEventArgsPtr&) {
    {
      std::lock_guard lock(FStateLock);
      FTasks.erase(std::remove(FTasks.begin(), FTasks.end(), ACompleted), FTasks.end());
    }
    if (AOnComplete) AOnComplete();
  });
  std::lock_guard lock(FStateLock);
  FTasks.push_back(ATask);
}

void TDHTEngine::Add(const INodePtr& ANode) {
  ZT_ASSERT_MSG(ANode, "ANode not defined");
  const TNodeID id = ANode->GetID();
  std::lock_guard lock(FStateLock);
  if (id == GetLocalID() || FRoutingTable->ContainsNode(id) || FPinging.contains(id) ||
      FPinging.size() >= FSettings.MaxPendingPings)
    return;
  FPinging.insert(id);
  RegisterTask(std::make_shared<TSendQueryTask>(SendFunction(), std::make_shared<TPing>(GetLocalID()), ANode),
               [this, id] {
                 std::lock_guard pingLock(FStateLock);
                 FPinging.erase(id);
               });
}

void TDHTEngine::BootstrapComplete() {
  if (const TOnBootstrapComplete onBootstrapComplete = GetOnBootstrapComplete()) onBootstrapComplete(*this);
}

void TDHTEngine::RefreshBuckets(bool ABootstrap) {
  const Common::TTimePoint now = Common::Now();
  for (const IBucketPtr& bucket : FRoutingTable->GetBuckets()) {
    if (!ABootstrap && now - bucket->GetLastChanged() <= FSettings.BucketRefreshTimeout) continue;
    bucket->SetLastChanged(now);
    const auto refresh = std::make_shared<TRefreshBucketTask>(GetLocalID(), bucket, SendFunction());
    refresh->SetSubtaskPause(FSettings.SubtaskPause);
    RegisterTask(refresh);
  }
}

// --- Message handling (the loop's pass, on the driving thread)

void TDHTEngine::HandleMessage(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg) {
  if (const auto error = std::dynamic_pointer_cast<IErrorMessage>(AMsg)) throw EErrorMessage(error->GetMessage());
  std::lock_guard lock(FStateLock);
  const TNodeID id = AMsg->GetID();
  INodePtr node = FRoutingTable->FindNode(id);
  if (!node) {
    node = std::make_shared<TNode>(id, AHost, APort);
    // A message carrying the own identifier (our own query come back, or an impostor) is answered, but
    // that identifier never enters the table.
    if (id != GetLocalID()) FRoutingTable->Add(node);
  }
  node->Seen();
  // Answers, tokens and stored peers go by the address the message came from: answering an address stored
  // for the identifier instead would let anyone direct our answers at another node.
  const INodePtr sender =
      node->GetHost() == AHost && node->GetPort() == APort ? node : std::make_shared<TNode>(id, AHost, APort);

  if (std::dynamic_pointer_cast<IPing>(AMsg)) {
    Reply(sender, std::make_shared<TPingResponse>(GetLocalID(), AMsg->GetTransactionID()));
  } else if (const auto findNode = std::dynamic_pointer_cast<IFindNode>(AMsg)) {
    HandleFindNode(sender, findNode);
  } else if (const auto getPeers = std::dynamic_pointer_cast<IGetPeers>(AMsg)) {
    HandleGetPeers(sender, getPeers);
  } else if (const auto announce = std::dynamic_pointer_cast<IAnnouncePeer>(AMsg)) {
    HandleAnnouncePeer(sender, announce);
  } else if (const auto peersResponse = std::dynamic_pointer_cast<IGetPeersResponse>(AMsg)) {
    node->SetToken(peersResponse->GetToken());
    for (const INodePtr& named : TNode::FromCompactNode(peersResponse->GetNodes())) Add(named);
  } else if (const auto nodesResponse = std::dynamic_pointer_cast<IFindNodeResponse>(AMsg)) {
    for (const INodePtr& named : TNode::FromCompactNode(nodesResponse->GetNodes())) Add(named);
  }
}

void TDHTEngine::HandleFindNode(const INodePtr& ASender, const IFindNodePtr& AQuery) {
  const TNodeID target = AQuery->GetTarget();
  const INodePtr exact = FRoutingTable->FindNode(target);
  const TNodes nodes = exact ? TNodes{exact} : FRoutingTable->GetClosest(target);
  Reply(ASender, std::make_shared<TFindNodeResponse>(GetLocalID(), AQuery->GetTransactionID(), CompactNodes(nodes)));
}

void TDHTEngine::HandleGetPeers(const INodePtr& ASender, const IGetPeersPtr& AQuery) {
  const TNodeID infoHash = AQuery->GetInfoHash();
  std::vector<TUniString> values, nodes;
  for (const IPeerPtr& peer : LivePeers(infoHash))
    if (TUniString compact = peer->CompactPeer(); !compact.Empty()) values.push_back(std::move(compact));
  if (values.empty()) nodes = CompactNodes(FRoutingTable->GetClosest(infoHash));
  Reply(ASender, std::make_shared<TGetPeersResponse>(GetLocalID(), AQuery->GetTransactionID(),
                                                     FTokenManager->GenerateToken(ASender), nodes, values));
}

void TDHTEngine::HandleAnnouncePeer(const INodePtr& ASender, const IAnnouncePeerPtr& AQuery) {
  if (!FTokenManager->VerifyToken(ASender, AQuery->GetToken())) {
    Reply(ASender,
          std::make_shared<TErrorMessage>(TErrorCode::ecProtocolError, InvalidTokenMessage, AQuery->GetTransactionID()));
    return;
  }
  const uint16_t port = AQuery->GetImpliedPort() ? ASender->GetPort() : AQuery->GetPort();
  StorePeer(AQuery->GetInfoHash(), std::make_shared<TPeer>(ASender->GetHost(), port));
  Reply(ASender, std::make_shared<TAnnouncePeerResponse>(GetLocalID(), AQuery->GetTransactionID()));
}

void TDHTEngine::Reply(const INodePtr& ASender, const IMessagePtr& AAnswer) { FMessageLoop->Send(ASender, AAnswer); }

// --- Announced peers

bool TDHTEngine::Expired(const TStoredPeer& APeer, Common::TTimePoint ANow) const {
  return ANow - APeer.Announced > FSettings.PeerExpiry;
}

void TDHTEngine::StorePeer(const TNodeID& AInfoHash, const IPeerPtr& APeer) {
  const Common::TTimePoint now = Common::Now();
  auto entry = FValues.find(AInfoHash);
  if (entry == FValues.end()) {
    if (FValues.size() >= FSettings.MaxInfoHashes) ExpirePeers();
    if (FValues.size() >= FSettings.MaxInfoHashes) {
      // Still full: the info hash announced least recently makes room.
      const auto latest = [](const TStoredPeers& APeers) {
        Common::TTimePoint result;
        for (const TStoredPeer& stored : APeers) result = std::max(result, stored.Announced);
        return result;
      };
      FValues.erase(std::min_element(FValues.begin(), FValues.end(), [&](const auto& A, const auto& B) {
        return latest(A.second) < latest(B.second);
      }));
    }
    entry = FValues.emplace(AInfoHash, TStoredPeers()).first;
  }
  TStoredPeers& peers = entry->second;
  const auto same = std::find_if(peers.begin(), peers.end(), [&](const TStoredPeer& AStored) {
    return AStored.Peer->GetHost() == APeer->GetHost() && AStored.Peer->GetPort() == APeer->GetPort();
  });
  if (same != peers.end()) {
    same->Announced = now;  // a repeated announce renews the peer, it does not add it again
    return;
  }
  if (peers.size() >= FSettings.MaxPeersPerInfoHash && !peers.empty()) {
    peers.erase(std::min_element(peers.begin(), peers.end(), [](const TStoredPeer& A, const TStoredPeer& B) {
      return A.Announced < B.Announced;
    }));
  }
  peers.push_back({APeer, now});
}

TPeers TDHTEngine::LivePeers(const TNodeID& AInfoHash) {
  const auto entry = FValues.find(AInfoHash);
  if (entry == FValues.end()) return {};
  const Common::TTimePoint now = Common::Now();
  std::erase_if(entry->second, [&](const TStoredPeer& AStored) { return Expired(AStored, now); });
  TPeers result;
  for (const TStoredPeer& stored : entry->second) result.push_back(stored.Peer);
  if (result.empty()) FValues.erase(entry);
  return result;
}

void TDHTEngine::ExpirePeers() {
  const Common::TTimePoint now = Common::Now();
  FLastExpiry = now;
  for (auto entry = FValues.begin(); entry != FValues.end();) {
    std::erase_if(entry->second, [&](const TStoredPeer& AStored) { return Expired(AStored, now); });
    entry = entry->second.empty() ? FValues.erase(entry) : std::next(entry);
  }
}

}  // namespace DHT
