#include "DHT.Engine.h"

#include <algorithm>
#include <utility>

#include "Common.Log.h"
#include "Net.Resolver.h"

namespace DHT {

using Basic::TUniString;

namespace {

constexpr const char* InvalidTokenMessage = "Invalid or expired token received";
// The values of one answer take at most what 100 IPv4 peers take ("6:" and 6 bytes each), so that an answer
// of IPv6 peers (21 bytes each) fits the smallest MTU of any path as well.
constexpr int32_t MaxValuesBytes = 100 * (2 + TPeer::CompactPeerSize);
// Expired announced peers are swept out at least this often.
constexpr std::chrono::minutes ExpirySweepPeriod{1};

std::vector<TUniString> CompactNodes(const TNodes& ANodes) {
  std::vector<TUniString> result;
  for (const INodePtr& node : ANodes)
    if (TUniString compact = node->CompactNode(); !compact.Empty()) result.push_back(std::move(compact));
  return result;
}

// The compact form of a peer of either family, for "values".
TUniString CompactValue(const IPeer& APeer) {
  if (auto compact = CompactAddress(APeer.GetHost(), APeer.GetPort())) return *compact;
  return CompactAddress6(APeer.GetHost(), APeer.GetPort()).value_or(TUniString());
}

size_t Index(Net::TIPVersion AIPVersion) { return AIPVersion == Net::TIPVersion::IPv4 ? 0 : 1; }

}  // namespace

TDHTEngine::TDHTEngine(const TUniString& ALocalID, uint16_t ALocalPort, TDHTEngineSettings ASettings)
    : FSettings(std::move(ASettings)),
      FRoutingTable(ALocalID.Empty()
                        ? std::make_shared<TRoutingTable>()
                        : std::make_shared<TRoutingTable>(std::make_shared<TNode>(TNodeID(ALocalID), "", 0))),
      FRoutingTable6(std::make_shared<TRoutingTable>(std::make_shared<TNode>(GetLocalID(), "", 0))),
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
  return [table = FRoutingTable, table6 = FRoutingTable6](const TNodeID& ATarget) {
    TNodes result = table->GetClosest(ATarget);
    const TNodes closest6 = table6->GetClosest(ATarget);
    result.insert(result.end(), closest6.begin(), closest6.end());
    return result;
  };
}

TNodes TDHTEngine::GetAllNodes() const {
  TNodes result = FRoutingTable->GetAllNodes();
  const TNodes nodes6 = FRoutingTable6->GetAllNodes();
  result.insert(result.end(), nodes6.begin(), nodes6.end());
  return result;
}

TBuckets TDHTEngine::AllBuckets() const {
  TBuckets result = FRoutingTable->GetBuckets();
  const TBuckets buckets6 = FRoutingTable6->GetBuckets();
  result.insert(result.end(), buckets6.begin(), buckets6.end());
  return result;
}

// A socket bound to one address speaks its family only; one bound to all addresses (or to the IPv6
// wildcard, which takes IPv4 too) speaks both.
bool TDHTEngine::Speaks(Net::TIPVersion AIPVersion) const {
  if (!Net::TSocketAddress::IsNumeric(FSettings.BindHost)) return true;
  const Net::TSocketAddress bound = Net::TSocketAddress::FromNumeric(FSettings.BindHost, 0);
  return bound.IPVersion() == AIPVersion || (bound.IsAny() && bound.IPVersion() == Net::TIPVersion::IPv6);
}

// A socket of both versions asks every node for nodes of both, so that each table also fills from the
// other family's nodes (a router may be reachable over IPv4 alone).
void TDHTEngine::Configure(TNetworkTask& ATask) const {
  ATask.SetSubtaskPause(FSettings.SubtaskPause);
  if (Speaks(Net::TIPVersion::IPv4) && Speaks(Net::TIPVersion::IPv6)) ATask.SetWant(TNodeFamilies{true, true});
}

IAnnounceTaskPtr TDHTEngine::Announce(const TUniString& AInfoHash, uint16_t APort) {
  ZT_ASSERT_MSG(AInfoHash.Len() == TNodeID::ByteSize, "AInfoHash must be 20 bytes");
  const auto task = std::make_shared<TAnnounceTask>(GetLocalID(), TNodeID(AInfoHash), APort, SendFunction(),
                                                    ClosestFunction());
  Configure(*task);
  return task;
}

IGetPeersTaskPtr TDHTEngine::GetPeers(const TUniString& AInfoHash) {
  ZT_ASSERT_MSG(AInfoHash.Len() == TNodeID::ByteSize, "AInfoHash must be 20 bytes");
  const auto task = std::make_shared<TGetPeersTask>(GetLocalID(), TNodeID(AInfoHash), SendFunction(), ClosestFunction());
  Configure(*task);
  return task;
}

void TDHTEngine::AddInitialNode(const std::string& AHost, uint16_t APort) {
  TNodes nodes;
  for (const Net::TSocketAddress& address : Net::Resolve(AHost, APort)) {
    const Net::TSocketAddress plain = address.Unmapped();
    const bool known = std::any_of(nodes.begin(), nodes.end(), [&](const INodePtr& ANode) { return ANode->GetHost() == plain.Host(); });
    if (Speaks(plain.IPVersion()) && !known) nodes.push_back(std::make_shared<TNode>(TNodeID(0u), plain.Host(), APort));
  }
  if (nodes.empty()) throw Net::EResolveError("No address of the DHT's IP versions for " + AHost);
  std::lock_guard lock(FStateLock);
  FInitialNodes.insert(FInitialNodes.end(), nodes.begin(), nodes.end());
}

void TDHTEngine::AddNode(const TUniString& AID, const std::string& AHost, uint16_t APort) {
  const std::string host = Net::ResolveOne(AHost, APort).Unmapped().Host();
  // A node of a family the socket cannot reach is of no use.
  if (Speaks(HostIPVersion(host))) TableOf(host)->Add(std::make_shared<TNode>(TNodeID(AID), host, APort));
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
    Configure(*walk);
    if (FRoutingTable->GetNodesCount() + FRoutingTable6->GetNodesCount() > 0) {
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
    for (const IBucketPtr& bucket : AllBuckets())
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
  const Net::TIPVersion version = HostIPVersion(ANode->GetHost());
  std::lock_guard lock(FStateLock);
  std::unordered_set<TNodeID>& pinging = FPinging[Index(version)];
  if (id == GetLocalID() || !Speaks(version) || GetRoutingTable(version)->ContainsNode(id) || pinging.contains(id) ||
      FPinging[0].size() + FPinging[1].size() >= FSettings.MaxPendingPings)
    return;
  pinging.insert(id);
  RegisterTask(std::make_shared<TSendQueryTask>(SendFunction(), std::make_shared<TPing>(GetLocalID()), ANode),
               [this, id, &pinging] {
                 std::lock_guard pingLock(FStateLock);
                 pinging.erase(id);
               });
}

void TDHTEngine::AddNamed(const TUniString& AList, Net::TIPVersion AIPVersion, const std::string& AFrom) {
  try {
    for (const INodePtr& named : TNode::FromCompactNode(AList, AIPVersion)) Add(named);
  } catch (const EDHTException& error) {
    ZT_LOG(DHT, Info, "nodes named by ", AFrom, " left out: ", error.what());
  }
}

void TDHTEngine::BootstrapComplete() {
  if (const TOnBootstrapComplete onBootstrapComplete = GetOnBootstrapComplete()) onBootstrapComplete(*this);
}

void TDHTEngine::RefreshBuckets(bool ABootstrap) {
  const Common::TTimePoint now = Common::Now();
  for (const IBucketPtr& bucket : AllBuckets()) {
    if (!ABootstrap && now - bucket->GetLastChanged() <= FSettings.BucketRefreshTimeout) continue;
    bucket->SetLastChanged(now);
    const auto refresh = std::make_shared<TRefreshBucketTask>(GetLocalID(), bucket, SendFunction());
    Configure(*refresh);
    RegisterTask(refresh);
  }
}

// --- Message handling (the loop's pass, on the driving thread)

void TDHTEngine::HandleMessage(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg) {
  if (const auto error = std::dynamic_pointer_cast<IErrorMessage>(AMsg)) throw EErrorMessage(error->GetMessage());
  std::lock_guard lock(FStateLock);
  const TNodeID id = AMsg->GetID();
  // Each family's table learns from the messages of that family only.
  const IRoutingTablePtr& table = TableOf(AHost);
  INodePtr node = table->FindNode(id);
  if (!node) {
    node = std::make_shared<TNode>(id, AHost, APort);
    // A message carrying the own identifier (our own query come back, or an impostor) is answered, but
    // that identifier never enters the table.
    if (id != GetLocalID()) table->Add(node);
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
    AddNamed(peersResponse->GetNodes(), Net::TIPVersion::IPv4, AHost);
    AddNamed(peersResponse->GetNodes6(), Net::TIPVersion::IPv6, AHost);
  } else if (const auto nodesResponse = std::dynamic_pointer_cast<IFindNodeResponse>(AMsg)) {
    AddNamed(nodesResponse->GetNodes(), Net::TIPVersion::IPv4, AHost);
    AddNamed(nodesResponse->GetNodes6(), Net::TIPVersion::IPv6, AHost);
  }
}

// The compact nodes of each wanted family, from that family's table.
TAnswerNodes TDHTEngine::AnswerNodes(const TNodeFamilies& AFamilies,
                                     const std::function<TNodes(const IRoutingTable&)>& ANodes) {
  TAnswerNodes result;
  if (AFamilies.IPv4) result.Nodes = CompactNodes(ANodes(*FRoutingTable));
  if (AFamilies.IPv6) result.Nodes6 = CompactNodes(ANodes(*FRoutingTable6));
  return result;
}

void TDHTEngine::HandleFindNode(const INodePtr& ASender, const IFindNodePtr& AQuery) {
  const TNodeID target = AQuery->GetTarget();
  const TNodeFamilies families = WantedFamilies(*AQuery, HostIPVersion(ASender->GetHost()));
  const TAnswerNodes nodes = AnswerNodes(families, [&](const IRoutingTable& ATable) {
    const INodePtr exact = ATable.FindNode(target);
    return exact ? TNodes{exact} : ATable.GetClosest(target);
  });
  Reply(ASender, std::make_shared<TFindNodeResponse>(GetLocalID(), AQuery->GetTransactionID(), nodes));
}

// The peers of the asker's family answer; nodes are named only when there are none.
void TDHTEngine::HandleGetPeers(const INodePtr& ASender, const IGetPeersPtr& AQuery) {
  const TNodeID infoHash = AQuery->GetInfoHash();
  const Net::TIPVersion version = HostIPVersion(ASender->GetHost());
  const TNodeFamilies families = WantedFamilies(*AQuery, version);
  std::vector<TUniString> values;
  int32_t valuesBytes = 0;
  for (const IPeerPtr& peer : LivePeers(infoHash)) {
    if (HostIPVersion(peer->GetHost()) != version) continue;
    TUniString compact = CompactValue(*peer);
    const int32_t bytes = static_cast<int32_t>(std::to_string(compact.Len()).size()) + 1 + compact.Len();
    if (compact.Empty() || valuesBytes + bytes > MaxValuesBytes) continue;
    valuesBytes += bytes;
    values.push_back(std::move(compact));
  }
  const TAnswerNodes nodes = AnswerNodes(families, [&](const IRoutingTable& ATable) {
    return values.empty() ? ATable.GetClosest(infoHash) : TNodes();
  });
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
