#pragma once
// TDHTEngine: the program's DHT node (BEP 5, and BEP 32 over IPv6). It owns two routing tables under one
// identifier (IPv4 nodes, and IPv6 nodes: each fed by the messages of its family), the token manager, the
// message loop with its UDP socket (both IP versions on one port unless bound to one address), the tasks it drives itself (bootstrap walk, bucket refreshes, pings) and the
// peers other nodes announce to it. It answers the four queries, learns nodes from every message, and
// builds the get_peers and announce tasks with which a torrent's DHT tracker finds and announces peers.
//
// Threads: passes and all message handling run on the DHT's driving thread, one at a time. Announce and
// GetPeers may be called from any thread (they only build tasks); GetAllNodes and GetLocalID too.
// AddNode and AddInitialNode are meant for set-up, before the first pass, but are safe at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Basic.UniString.h"
#include "Common.BusyObj.h"
#include "DHT.Messages.MessageLoop.h"
#include "DHT.Messages.h"
#include "DHT.RoutingTable.h"
#include "DHT.Tasks.h"
#include "DHT.TokenManager.h"

namespace DHT {

class IDHTEngine;
using IDHTEnginePtr = std::shared_ptr<IDHTEngine>;
using TOnBootstrapComplete = std::function<void(IDHTEngine& AEngine)>;

class IDHTEngine : public virtual Common::IBusy {
public:
  virtual TNodeID GetLocalID() const = 0;
  // Every node of the routing tables, the IPv4 table first: buckets in table order, nodes in bucket order.
  virtual TNodes GetAllNodes() const = 0;
  virtual TOnBootstrapComplete GetOnBootstrapComplete() const = 0;
  // Called once, on the driving thread, when the DHT counts as started: during the first pass when known
  // nodes were added before it, else when the bootstrap walk ends.
  virtual void SetOnBootstrapComplete(TOnBootstrapComplete AOnBootstrapComplete) = 0;
  // A new announce of the 20-byte AInfoHash with APort; the caller drives it.
  virtual IAnnounceTaskPtr Announce(const Basic::TUniString& AInfoHash, uint16_t APort) = 0;
  // A new get_peers lookup of the 20-byte AInfoHash over the nodes of both families; the caller drives it.
  virtual IGetPeersTaskPtr GetPeers(const Basic::TUniString& AInfoHash) = 0;
  // Resolves AHost (name or address), blocking, and adds each of its addresses of the families the socket
  // speaks as a bootstrap endpoint. Raises when the name has no such address.
  virtual void AddInitialNode(const std::string& AHost, uint16_t APort) = 0;
  // Resolves AHost and adds a known node to the routing table of its family without contacting it.
  virtual void AddNode(const Basic::TUniString& AID, const std::string& AHost, uint16_t APort) = 0;
  // Between passes: returns at once while the node's own tasks run, else blocks until a message is queued
  // to be sent or handled, Wake is called, or ATimeout passes. Returns whether messages are queued, that
  // is whether the next pass is due at once.
  virtual bool WaitForWork(std::chrono::milliseconds ATimeout) = 0;
  // Ends a WaitForWork that blocks now, so that its driver can stop.
  virtual void Wake() = 0;
};

// What the engine waits for and how much it keeps. The defaults are the production values; tests shorten
// the times.
struct TDHTEngineSettings {
  // The local address to bind; empty: all local addresses of both IP versions.
  std::string BindHost;
  std::chrono::milliseconds MessageTimeOut = TMessageLoop::DefaultMessageTimeOut;
  // A bucket with no node added for longer than this is refreshed.
  std::chrono::milliseconds BucketRefreshTimeout = std::chrono::minutes(15);
  std::chrono::milliseconds TokenTimeout = TTokenManager::DefaultTimeout;
  // An announced peer is forgotten this long after its last announce.
  std::chrono::milliseconds PeerExpiry = std::chrono::minutes(30);
  std::chrono::milliseconds SubtaskPause = TNetworkTask::DefaultSubtaskPause;
  // Announced peers kept: info hashes, and peers per info hash. An answer lists at most one info hash's
  // peers of the asker's IP version, and no more than 100 IPv4 peers take (8 bytes each), so that it stays
  // inside one datagram.
  size_t MaxInfoHashes = 1000;
  size_t MaxPeersPerInfoHash = 100;
  // Pings to nodes named in responses that may be outstanding at once.
  size_t MaxPendingPings = 256;
  TMessageLoopLimits Limits;
};

class TDHTEngine : public Common::TBusy, public IDHTEngine {
public:
  // ALocalID: the own identifier as 20 bytes, or empty for a fresh random one. Binds ALocalPort (0: a
  // port the system chooses) at once; a port that cannot be bound raises the socket layer's error.
  TDHTEngine(const Basic::TUniString& ALocalID, uint16_t ALocalPort, TDHTEngineSettings ASettings = {});
  ~TDHTEngine() override;

  TNodeID GetLocalID() const override { return FRoutingTable->GetLocalNode()->GetID(); }
  TNodes GetAllNodes() const override;
  TOnBootstrapComplete GetOnBootstrapComplete() const override;
  void SetOnBootstrapComplete(TOnBootstrapComplete AOnBootstrapComplete) override;
  IAnnounceTaskPtr Announce(const Basic::TUniString& AInfoHash, uint16_t APort) override;
  IGetPeersTaskPtr GetPeers(const Basic::TUniString& AInfoHash) override;
  void AddInitialNode(const std::string& AHost, uint16_t APort) override;
  void AddNode(const Basic::TUniString& AID, const std::string& AHost, uint16_t APort) override;
  bool WaitForWork(std::chrono::milliseconds ATimeout) override;
  void Wake() override { FMessageLoop->Wake(); }

  uint16_t GetListenPort() const { return FMessageLoop->GetListenPort(); }
  // The table of the nodes of one IP version.
  const IRoutingTablePtr& GetRoutingTable(Net::TIPVersion AIPVersion = Net::TIPVersion::IPv4) const {
    return AIPVersion == Net::TIPVersion::IPv4 ? FRoutingTable : FRoutingTable6;
  }
  const std::shared_ptr<TMessageLoop>& GetMessageLoop() const { return FMessageLoop; }
  // Info hashes with announced peers, and the peers stored for one of them.
  size_t GetStoredInfoHashCount() const;
  TPeers GetStoredPeers(const TNodeID& AInfoHash) const;
  size_t GetTaskCount() const;

protected:
  void DoSync() override;

private:
  struct TStoredPeer {
    IPeerPtr Peer;
    Common::TTimePoint Announced;
  };
  using TStoredPeers = std::vector<TStoredPeer>;

  const TDHTEngineSettings FSettings;
  mutable std::recursive_mutex FStateLock;  // guards everything below but the table, tokens and loop
  TTasks FTasks;
  bool FBootStrap = true;
  TOnBootstrapComplete FOnBootstrapComplete;
  TNodes FInitialNodes;
  std::unordered_map<TNodeID, TStoredPeers> FValues;
  Common::TTimePoint FLastExpiry = Common::Now();  // nothing is stored before the first sweep is due
  std::unordered_set<TNodeID> FPinging[2];  // identifiers with a ping outstanding, by IP version
  const IRoutingTablePtr FRoutingTable;
  const IRoutingTablePtr FRoutingTable6;
  const ITokenManagerPtr FTokenManager;
  const std::shared_ptr<TMessageLoop> FMessageLoop;

  TOnSendMessage SendFunction() const;
  TOnGetClosest ClosestFunction() const;
  void RegisterTask(const ITaskPtr& ATask, std::function<void()> AOnComplete = {});
  // Pings ANode when its identifier is new to the routing table of its family.
  void Add(const INodePtr& ANode);
  // The nodes named in an answer's list of AIPVersion; a malformed list is left out with a log line.
  void AddNamed(const Basic::TUniString& AList, Net::TIPVersion AIPVersion, const std::string& AFrom);
  const IRoutingTablePtr& TableOf(const std::string& AHost) const { return GetRoutingTable(HostIPVersion(AHost)); }
  // The subtask pause and the families its queries ask nodes of, for a task the engine makes.
  void Configure(TNetworkTask& ATask) const;
  // Whether the socket can reach addresses of AIPVersion.
  bool Speaks(Net::TIPVersion AIPVersion) const;
  TAnswerNodes AnswerNodes(const TNodeFamilies& AFamilies, const std::function<TNodes(const IRoutingTable&)>& ANodes);
  void BootstrapComplete();
  void RefreshBuckets(bool ABootstrap);

  void HandleMessage(const std::string& AHost, uint16_t APort, const IMessagePtr& AMsg);
  void HandleFindNode(const INodePtr& ASender, const IFindNodePtr& AQuery);
  void HandleGetPeers(const INodePtr& ASender, const IGetPeersPtr& AQuery);
  void HandleAnnouncePeer(const INodePtr& ASender, const IAnnouncePeerPtr& AQuery);
  void Reply(const INodePtr& ASender, const IMessagePtr& AAnswer);

  void StorePeer(const TNodeID& AInfoHash, const IPeerPtr& APeer);
  // The live peers of AInfoHash, dropping expired ones (and the info hash when none is left).
  TPeers LivePeers(const TNodeID& AInfoHash);
  // The buckets of both tables.
  TBuckets AllBuckets() const;
  void ExpirePeers();
  bool Expired(const TStoredPeer& APeer, Common::TTimePoint ANow) const;
};

}  // namespace DHT
