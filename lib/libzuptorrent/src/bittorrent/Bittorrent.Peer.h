#pragma once
// One remote BitTorrent client over one connection. The peer runs the handshake in either direction, keeps
// the choke and interest flags, the remote bitfield and extension table, queues outgoing messages, and on
// each sync (a task on the worker pool) writes queued messages, reads incoming ones and turns each into a
// call of the matching callback. It takes no decisions: its owner installs the callbacks and calls the send
// operations.
//
// Threads: the send operations, getters and callback setters may be called from any thread. Callbacks run on
// the sync task, with none of the peer's locks held, so a callback may call back into the peer (and clear
// its callbacks). At most one sync task per peer is pending or running at a time.
//
// Bounds: one sync writes at most MaxSendPerSync messages and reads at most MaxReceivePerSync; the send
// queue holds at most MaxSendQueueBytes (beyond that the peer fails its next sync with "Send queue
// overflow", since a peer that does not read its messages would otherwise grow our memory without limit).
// Writes never wait for the socket: a batch it does not take stays with the connection (at most
// MaxBatchBytes) and the sync goes on reading; the readiness wait syncs the peer again when the socket has
// room, and a batch that takes nothing for the write time-out ends the peer. So a peer that stops reading
// holds no thread, only its bounded queue.
//
// Idle cost: an established peer's socket sits in the pool's readiness wait, which syncs the peer when it
// becomes readable; a sync hands a task to the pool only when there is something to do (bytes to read,
// messages queued, a keep-alive or the silence time-out due, a handshake or a disconnection under way), so
// a peer that says nothing costs no thread and no wake-up of its own.
//
// The Fast extension: both sides set its reserved bit (we always do). Then a full or empty bitfield goes out
// as have all or have none, a choke leaves our requests outstanding (the peer rejects or serves each), and
// the peer keeps what the remote side allowed us while choked and suggested, bounded. The blocks we asked
// for and were neither sent nor rejected are tracked, so that a reject of a block never asked for is a
// protocol error; without the extension its messages are protocol errors too.
//
// Latency: queued messages leave in batches (one write each) at the start of a sync and again after every
// received message that queued more, so requests that an arriving block frees go out at once instead of
// waiting for the next sync.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.Bitfield.h"
#include "Bittorrent.Connection.h"
#include "Bittorrent.Counter.h"
#include "Bittorrent.Extensions.h"
#include "Bittorrent.Fast.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.h"
#include "Common.BusyObj.h"
#include "Common.ThreadPool.h"
#include "Common.TimeUtils.h"
#include "Proxy.h"

namespace Bittorrent {

// A message of a kind that the dispatch does not know.
class EUnknownMessageException : public EPeerException {
public:
  using EPeerException::EPeerException;
};

// Choke and interest flags; TPeerFlags is a set of them (bit masks). A new peer has pfWeChoke | pfTheyChoke.
enum TPeerFlag : uint8_t { pfWeChoke = 1, pfWeInterested = 2, pfTheyChoke = 4, pfTheyInterested = 8 };
using TPeerFlags = uint8_t;

// One entry of the remote extension table: a name and the identifier the remote side assigned to it.
struct TExtensionItem {
  std::string FName;
  uint8_t FMsgID = 0;
  bool operator==(const TExtensionItem&) const = default;
};

// A point in time long before any event of the engine: GetLastUnchokedTime of a peer never unchoked. Unlike
// TTimePoint::min() its distance from now fits the clock's duration, so elapsed-time tests stay right.
inline constexpr Common::TTimePoint LongAgo{-std::chrono::hours(24 * 365 * 100)};

struct TPeerTimeouts {
  // How often a keep-alive is queued on an established connection.
  std::chrono::milliseconds KeepAlive{5000};
  // Silence after which an established connection is dropped with "Connection timeout".
  std::chrono::milliseconds Silence{60000};
};

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;

using TPeerConnectHandler = std::function<void(const IPeerPtr& APeer, const IHandshakeMessagePtr& AHandshake)>;
using TPeerHandler = std::function<void(const IPeerPtr& APeer)>;
using TPeerBitfieldHandler =
    std::function<void(const IPeerPtr& APeer, const Basic::TUniString& AInfoHash, const TBitField& ABitfield)>;
using TPeerHaveHandler = std::function<void(const IPeerPtr& APeer, int32_t APieceIndex)>;
using TPeerRequestHandler =
    std::function<void(const IPeerPtr& APeer, int32_t APieceIndex, int32_t AOffset, int32_t ALength)>;
using TPeerCancelHandler = std::function<void(const IPeerPtr& APeer, int32_t APieceIndex, int32_t AOffset)>;
using TPeerPieceHandler =
    std::function<void(const IPeerPtr& APeer, int32_t APieceIndex, int32_t AOffset, const Basic::TUniString& ABlock)>;
using TPeerPortHandler = std::function<void(const IPeerPtr& APeer, uint16_t APort)>;
using TPeerExtensionHandler = std::function<void(const IPeerPtr& APeer, const IExtensionPtr& AExtension)>;
using TPeerExceptionHandler = std::function<void(const IPeerPtr& APeer, const std::exception& AError)>;

class IPeer : public virtual Common::IBusy {
public:
  virtual Basic::TUniString GetInfoHash() const = 0;
  // The remote peer identifier from its handshake.
  virtual Basic::TUniString GetClientID() const = 0;
  // The remote side's pieces; empty until its bitfield message or its first have arrives.
  virtual TBitField GetBitfield() const = 0;
  // The torrent's piece count, once known. A peer that has no piece may skip the bitfield message and
  // announce pieces with have messages alone: the first have then starts a bitfield of this size.
  virtual void SetPiecesCount(int32_t ACount) = 0;
  virtual std::vector<TExtensionItem> GetExtensionsSupports() const = 0;
  // Whether the remote extension table lists AName (exact comparison).
  virtual bool SupportsExtension(const std::string& AName) const = 0;
  // Both handshakes are done.
  virtual bool GetConnectionEstablished() const = 0;
  virtual bool GetConnected() const = 0;
  virtual TPeerFlags GetFlags() const = 0;
  // Both handshakes set the Fast extension's bit.
  virtual bool GetSupportsFast() const = 0;
  // Pieces the remote side serves us while it chokes us (allowed fast), and the ones it suggested, oldest
  // first; both bounded.
  virtual std::vector<int32_t> GetAllowedFast() const = 0;
  virtual std::vector<int32_t> GetSuggested() const = 0;

  virtual TPeerConnectHandler GetOnConnect() const = 0;
  virtual void SetOnConnect(TPeerConnectHandler AValue) = 0;
  virtual TPeerHandler GetOnDisconnect() const = 0;
  virtual void SetOnDisconnect(TPeerHandler AValue) = 0;
  virtual TPeerHandler GetOnChoke() const = 0;
  virtual void SetOnChoke(TPeerHandler AValue) = 0;
  virtual TPeerHandler GetOnUnchoke() const = 0;
  virtual void SetOnUnchoke(TPeerHandler AValue) = 0;
  virtual TPeerHandler GetOnInterest() const = 0;
  virtual void SetOnInterest(TPeerHandler AValue) = 0;
  virtual TPeerHandler GetOnNotInterest() const = 0;
  virtual void SetOnNotInterest(TPeerHandler AValue) = 0;
  virtual TPeerBitfieldHandler GetOnBitfield() const = 0;
  virtual void SetOnBitfield(TPeerBitfieldHandler AValue) = 0;
  virtual TPeerHaveHandler GetOnHave() const = 0;
  virtual void SetOnHave(TPeerHaveHandler AValue) = 0;
  virtual TPeerRequestHandler GetOnRequestPiece() const = 0;
  virtual void SetOnRequestPiece(TPeerRequestHandler AValue) = 0;
  virtual TPeerCancelHandler GetOnCancel() const = 0;
  virtual void SetOnCancel(TPeerCancelHandler AValue) = 0;
  // A request of ours that the remote side will not serve (Fast extension).
  virtual TPeerRequestHandler GetOnReject() const = 0;
  virtual void SetOnReject(TPeerRequestHandler AValue) = 0;
  virtual TPeerPieceHandler GetOnPiece() const = 0;
  virtual void SetOnPiece(TPeerPieceHandler AValue) = 0;
  virtual TPeerPortHandler GetOnPort() const = 0;
  virtual void SetOnPort(TPeerPortHandler AValue) = 0;
  virtual TPeerExtensionHandler GetOnExtendedMessage() const = 0;
  virtual void SetOnExtendedMessage(TPeerExtensionHandler AValue) = 0;
  virtual TPeerExceptionHandler GetOnException() const = 0;
  virtual void SetOnException(TPeerExceptionHandler AValue) = 0;
  // The send queue ran empty in a sync that wrote it out: what is queued now leaves in the same sync, so a
  // fast peer's uploads are topped up as soon as they drain rather than at the owner's next pass.
  virtual TPeerHandler GetOnSendDrained() const = 0;
  virtual void SetOnSendDrained(TPeerHandler AValue) = 0;

  virtual std::string GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual Net::TIPVersion GetIPVersion() const = 0;
  virtual TConnectionType GetConnectionType() const = 0;
  // Whether the connection is uTP.
  virtual bool GetOverUtp() const = 0;
  // Block bytes sent and received in piece messages.
  virtual uint64_t GetPayloadSent() const = 0;
  virtual uint64_t GetPayloadRecv() const = 0;
  virtual ICounterPtr GetCounter() const = 0;
  // Payload received divided by payload sent (by 1 when nothing was sent).
  virtual float GetRate() const = 0;
  // When we last sent an unchoke; LongAgo until then.
  virtual Common::TTimePoint GetLastUnchokedTime() const = 0;
  // Identity by remote address and port: two peer objects for one address and port have the same code.
  virtual int32_t GetHashCode() const = 0;
  // Free attributes of the owner; GetExtendedAttr requires the key to exist.
  virtual Common::TTimePoint GetExtendedAttr(const std::string& AKey) const = 0;
  virtual void SetExtendedAttr(const std::string& AKey, Common::TTimePoint AValue) = 0;
  virtual bool HasExtendedAttr(const std::string& AKey) const = 0;

  // The send operations only queue; the bytes leave during a later sync.
  virtual void SendInterested() = 0;
  virtual void SendNotInterested() = 0;
  virtual void SendChoke() = 0;
  virtual void SendUnchoke() = 0;
  virtual void SendRequest(int32_t APieceIndex, int32_t AOffset, int32_t ALength) = 0;
  virtual void SendCancel(int32_t APieceIndex, int32_t AOffset, int32_t ALength) = 0;
  virtual void SendHave(int32_t APieceIndex) = 0;
  // Under the Fast extension a full or an empty bitfield goes as have all or have none.
  virtual void SendBitfield(const TBitField& ABitfield) = 0;
  // Fast extension only (nothing goes out without it).
  virtual void SendRejectRequest(int32_t APieceIndex, int32_t AOffset, int32_t ALength) = 0;
  virtual void SendAllowedFast(int32_t APieceIndex) = 0;
  // The block of ASize bytes at AStart of ABuffer (a whole piece, say), sent from there without a copy while
  // the buffers the send queue keeps alive this way stay within the peer's bound; beyond it the block is
  // copied out, so that a peer asking for blocks of many pieces holds no more than their blocks.
  virtual void SendPiece(int32_t APieceIndex, int32_t AOffset, const Basic::TUniString& ABuffer, int32_t AStart,
                         int32_t ASize) = 0;
  void SendPiece(int32_t APieceIndex, int32_t AOffset, const Basic::TUniString& ABlock) {
    SendPiece(APieceIndex, AOffset, ABlock, 0, ABlock.Len());
  }
  // A handshake goes out under identifier 0; any other extension under the identifier the remote side
  // assigned to its name, and not at all when the remote side did not announce it.
  virtual void SendExtension(const IExtensionPtr& AExtension) = 0;
  virtual void SendPort(uint16_t APort) = 0;
  // Takes the requests that are still queued (not written yet) out of the send queue and returns them.
  virtual std::vector<std::shared_ptr<IRequestMessage>> WithdrawRequests() = 0;
  // The bytes of the messages queued and not yet taken for writing.
  virtual size_t GetSendQueueBytes() = 0;
  // The bytes of the whole buffers that queued or unsent blocks refer to (see SendPiece).
  virtual size_t GetHeldBufferBytes() = 0;

  // Closes the connection at once, ending a dial, a handshake wait or a write that a running sync is in;
  // the next sync calls OnDisconnect (and so does every later one). Safe from any thread.
  virtual void Disconnect() = 0;
};

class TPeer : public Common::TBusy, public IPeer, public std::enable_shared_from_this<TPeer> {
public:
  static constexpr int32_t MaxSendPerSync = 500;
  // One write carries at most this many bytes of queued messages (and always one message).
  static constexpr size_t MaxBatchBytes = 256 * 1024;
  static constexpr int32_t MaxReceivePerSync = 100;
  static constexpr size_t MaxSendQueueBytes = 16 * 1024 * 1024;
  // Whole buffers (pieces) that queued and unsent blocks refer to, beyond the blocks themselves: a buffer is
  // referred to while the total stays within this, or when it is the only one; else its block is copied. It
  // is well above what a queue at the upload pace's ceiling refers to in pieces of usual sizes, since the
  // pieces are mostly shared with the cache and the other peers, while a copy is the peer's own.
  // So a peer keeps at most MaxSendQueueBytes + MaxBatchBytes of messages and max(MaxHeldBufferBytes, one
  // piece) of buffers alive.
  static constexpr size_t MaxHeldBufferBytes = 32 * 1024 * 1024;
  // Bounds of the Fast extension's state: blocks asked for and not answered yet (beyond, one of them is no
  // longer tracked, and its reject is ignored), pieces allowed to us and suggested.
  static constexpr size_t MaxTrackedRequests = 4096;
  static constexpr size_t MaxAllowedFast = 32;
  static constexpr size_t MaxSuggested = 16;

  // An outgoing peer of the torrent AInfoHash on a connection not dialled yet (see IConnectionFactory);
  // it is dialled at the first sync.
  TPeer(Common::TThreadPool& AThreadPoolEx, IConnectionPtr AConnection, const Basic::TUniString& AInfoHash,
        const Basic::TUniString& AClientID, const TPeerTimeouts& ATimeouts = {});
  // A peer on an accepted connection; the info hash comes from the remote handshake.
  TPeer(Common::TThreadPool& AThreadPoolEx, IConnectionPtr AConnection, const Basic::TUniString& AOurClientID,
        const TPeerTimeouts& ATimeouts = {});

  Basic::TUniString GetInfoHash() const override;
  Basic::TUniString GetClientID() const override;
  TBitField GetBitfield() const override;
  void SetPiecesCount(int32_t ACount) override;
  std::vector<TExtensionItem> GetExtensionsSupports() const override;
  bool SupportsExtension(const std::string& AName) const override;
  bool GetConnectionEstablished() const override { return FConnectionEstablished; }
  bool GetConnected() const override { return FConnection->GetConnected(); }
  TPeerFlags GetFlags() const override { return FFlags; }
  bool GetSupportsFast() const override { return FFast; }
  std::vector<int32_t> GetAllowedFast() const override;
  std::vector<int32_t> GetSuggested() const override;

  TPeerConnectHandler GetOnConnect() const override { return Get(FOnConnect); }
  void SetOnConnect(TPeerConnectHandler AValue) override { Set(FOnConnect, std::move(AValue)); }
  TPeerHandler GetOnDisconnect() const override { return Get(FOnDisconnect); }
  void SetOnDisconnect(TPeerHandler AValue) override { Set(FOnDisconnect, std::move(AValue)); }
  TPeerHandler GetOnChoke() const override { return Get(FOnChoke); }
  void SetOnChoke(TPeerHandler AValue) override { Set(FOnChoke, std::move(AValue)); }
  TPeerHandler GetOnUnchoke() const override { return Get(FOnUnchoke); }
  void SetOnUnchoke(TPeerHandler AValue) override { Set(FOnUnchoke, std::move(AValue)); }
  TPeerHandler GetOnInterest() const override { return Get(FOnInterest); }
  void SetOnInterest(TPeerHandler AValue) override { Set(FOnInterest, std::move(AValue)); }
  TPeerHandler GetOnNotInterest() const override { return Get(FOnNotInterest); }
  void SetOnNotInterest(TPeerHandler AValue) override { Set(FOnNotInterest, std::move(AValue)); }
  TPeerBitfieldHandler GetOnBitfield() const override { return Get(FOnBitfield); }
  void SetOnBitfield(TPeerBitfieldHandler AValue) override { Set(FOnBitfield, std::move(AValue)); }
  TPeerHaveHandler GetOnHave() const override { return Get(FOnHave); }
  void SetOnHave(TPeerHaveHandler AValue) override { Set(FOnHave, std::move(AValue)); }
  TPeerRequestHandler GetOnRequestPiece() const override { return Get(FOnRequestPiece); }
  void SetOnRequestPiece(TPeerRequestHandler AValue) override { Set(FOnRequestPiece, std::move(AValue)); }
  TPeerCancelHandler GetOnCancel() const override { return Get(FOnCancel); }
  void SetOnCancel(TPeerCancelHandler AValue) override { Set(FOnCancel, std::move(AValue)); }
  TPeerRequestHandler GetOnReject() const override { return Get(FOnReject); }
  void SetOnReject(TPeerRequestHandler AValue) override { Set(FOnReject, std::move(AValue)); }
  TPeerPieceHandler GetOnPiece() const override { return Get(FOnPiece); }
  void SetOnPiece(TPeerPieceHandler AValue) override { Set(FOnPiece, std::move(AValue)); }
  TPeerPortHandler GetOnPort() const override { return Get(FOnPort); }
  void SetOnPort(TPeerPortHandler AValue) override { Set(FOnPort, std::move(AValue)); }
  TPeerExtensionHandler GetOnExtendedMessage() const override { return Get(FOnExtendedMessage); }
  void SetOnExtendedMessage(TPeerExtensionHandler AValue) override { Set(FOnExtendedMessage, std::move(AValue)); }
  TPeerExceptionHandler GetOnException() const override { return Get(FOnException); }
  void SetOnException(TPeerExceptionHandler AValue) override { Set(FOnException, std::move(AValue)); }
  TPeerHandler GetOnSendDrained() const override { return Get(FOnSendDrained); }
  void SetOnSendDrained(TPeerHandler AValue) override { Set(FOnSendDrained, std::move(AValue)); }

  std::string GetHost() const override { return FConnection->GetHost(); }
  uint16_t GetPort() const override { return FConnection->GetPort(); }
  Net::TIPVersion GetIPVersion() const override { return FConnection->GetIPVersion(); }
  TConnectionType GetConnectionType() const override { return FConnection->GetConnectionType(); }
  bool GetOverUtp() const override { return FConnection->GetOverUtp(); }
  uint64_t GetPayloadSent() const override { return FPayloadSent; }
  uint64_t GetPayloadRecv() const override { return FPayloadRecv; }
  ICounterPtr GetCounter() const override { return FCounter; }
  float GetRate() const override;
  Common::TTimePoint GetLastUnchokedTime() const override;
  int32_t GetHashCode() const override { return FHashCode; }
  Common::TTimePoint GetExtendedAttr(const std::string& AKey) const override;
  void SetExtendedAttr(const std::string& AKey, Common::TTimePoint AValue) override;
  bool HasExtendedAttr(const std::string& AKey) const override;

  void SendInterested() override;
  void SendNotInterested() override;
  void SendChoke() override;
  void SendUnchoke() override;
  void SendRequest(int32_t APieceIndex, int32_t AOffset, int32_t ALength) override;
  void SendCancel(int32_t APieceIndex, int32_t AOffset, int32_t ALength) override;
  void SendHave(int32_t APieceIndex) override;
  void SendBitfield(const TBitField& ABitfield) override;
  void SendRejectRequest(int32_t APieceIndex, int32_t AOffset, int32_t ALength) override;
  void SendAllowedFast(int32_t APieceIndex) override;
  using IPeer::SendPiece;
  void SendPiece(int32_t APieceIndex, int32_t AOffset, const Basic::TUniString& ABuffer, int32_t AStart,
                 int32_t ASize) override;
  void SendExtension(const IExtensionPtr& AExtension) override;
  void SendPort(uint16_t APort) override;
  std::vector<std::shared_ptr<IRequestMessage>> WithdrawRequests() override;
  size_t GetSendQueueBytes() override;
  size_t GetHeldBufferBytes() override;
  void Disconnect() override;

  // The identity of a remote address and port (lookup3 of the UTF-16LE text "host:port").
  static int32_t HashCodeOf(const std::string& AHost, uint16_t APort);

  // Set before the first sync of an outgoing peer: asked before the dial, which waits for a later sync
  // while it answers false (IConnectionFactory::TakeDialTurn). Without it the first sync dials.
  using TDialTurn = std::function<bool()>;
  void SetDialTurn(TDialTurn AValue) { FDialTurn = std::move(AValue); }

protected:
  // Hands one sync task to the worker pool, when it has something to do.
  void DoSync() override;

private:
  bool NeedsSync();
  // Whether this sync would dial and the dial's turn has not come.
  bool AwaitsDialTurn();
  void SyncBody();
  // Puts the socket into the readiness wait, once, within a sync task.
  void CreateWatch();
  // Asks for the next readiness; after a sync task, outside its hold, so that a readiness that comes at
  // once finds the peer idle and syncs it.
  void WatchSocket();
  void SendQueued();
  // The oldest queued messages, at most AMaxCount and MaxBatchBytes (at least one while any is queued).
  std::vector<IMessagePtr> TakeBatch(int32_t AMaxCount);
  bool HasQueued();
  // Makes the bitfield hold AIndex for a have: of the piece count when known, else as far as the haves
  // reach. Under FStateLock.
  void MakeRoomFor(int32_t AIndex);
  // Reads and dispatches up to MaxReceivePerSync messages; true when at least one came. Leaves FReadable
  // set when it stopped with messages left.
  bool ReceiveQueued();
  void Dispatch(const IMessagePtr& AMessage);
  // The Fast extension's messages, and the bitfield kinds' order; under no lock.
  void DispatchFast(const IFixedMessage& AMessage);
  void TakeBitfield(TBitField ABitfield);
  // A piece index from the remote side that the torrent cannot have raises.
  void CheckPieceIndex(int32_t AIndex) const;
  // Our requests on the wire: noted as they are queued, resolved by a block or a reject.
  void NoteRequested(int32_t APieceIndex, int32_t AOffset, int32_t ALength);
  bool ResolveRequested(int32_t APieceIndex, int32_t AOffset, int32_t ALength);
  void DoExtendedMessage(const IExtensionPtr& AExtension);
  void OutgoingHandshake();
  void IncomingHandshake();
  // Checks the remote handshake, records its info hash (incoming) and identifier, and calls OnConnect.
  void RecordHandshake(const IMessagePtr& AMessage);
  IMessagePtr OurHandshake() const;
  void MarkEstablished(Common::TTimePoint ANow);

  void Enqueue(IMessagePtr AMessage);
  // Queues AMessage within MaxSendQueueBytes (else marks the overflow); false when it was not queued. Under
  // FSendLock.
  bool Push(IMessagePtr AMessage);
  // The message for a block of ABuffer: referring to it when the held buffers allow (and then counted as
  // held by it), else with a copy of the block. Under FSendLock.
  IMessagePtr PieceMessage(int32_t APieceIndex, int32_t AOffset, const Basic::TUniString& ABuffer, int32_t AStart,
                           int32_t ASize);
  // What AMessage held, if anything. Under FSendLock.
  void Unhold(const IMessage* AMessage);
  // What the messages of a batch that has left held. Takes FSendLock.
  void Release(const std::vector<IMessagePtr>& ABatch);
  void SetFlag(TPeerFlag AFlag, bool AValue);

  template <typename T>
  T Get(const T& AField) const {
    std::lock_guard lock(FCallbackLock);
    return AField;
  }
  template <typename T>
  void Set(T& AField, T AValue) {
    std::lock_guard lock(FCallbackLock);
    AField = std::move(AValue);
  }
  // Calls a callback (a copy taken under the lock) when it is set.
  template <typename T, typename... TArgs>
  void Call(const T& AField, TArgs&&... AArgs) {
    if (T handler = Get(AField)) handler(shared_from_this(), std::forward<TArgs>(AArgs)...);
  }

  Common::TThreadPool* FThreadPool;
  const TPeerTimeouts FTimeouts;
  const IConnectionPtr FConnection;
  TDialTurn FDialTurn;
  const Basic::TUniString FOurClientID;
  const int32_t FHashCode;

  mutable std::mutex FStateLock;  // the fields below up to FSuggested
  Basic::TUniString FInfoHash;
  Basic::TUniString FClientID;
  TBitField FBitfield;
  int32_t FPiecesCount = 0;  // 0 while unknown
  std::vector<TExtensionItem> FExtensionsSupports;
  Common::TTimePoint FLastUnchokedTime = LongAgo;
  std::map<std::string, Common::TTimePoint> FExtendedAttr;
  bool FHaveAll = false;          // a have all before the piece count was known
  bool FBitfieldCame = false;     // a bitfield, have all or have none arrived
  using TBlockKey = std::tuple<int32_t, int32_t, int32_t>;
  std::set<TBlockKey> FRequested;  // see NoteRequested
  bool FRequestsEvicted = false;   // FRequested was full once: a reject of a block not in it is let pass
  TPieceHints FAllowedFast{MaxAllowedFast};
  TPieceHints FSuggested{MaxSuggested};

  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FConnectionEstablished{false};
  std::atomic<bool> FFast{false};
  std::atomic<TPeerFlags> FFlags{pfWeChoke | pfTheyChoke};
  std::atomic<uint64_t> FPayloadSent{0};
  std::atomic<uint64_t> FPayloadRecv{0};

  // Written only by the sync task (and read by DoSync, which never runs beside it).
  Common::TTimePoint FLastKeepAlive;
  Common::TTimePoint FLastResponse;
  // Created by the first sync task after the handshakes (so that nothing is read before the owner has
  // installed its callbacks), destroyed before the connection.
  IReadinessWatchPtr FWatch;
  // FWatch once made, for WatchSocket, which runs outside the sync task's hold beside the next sync task.
  std::atomic<IReadinessWatch*> FArmable{nullptr};
  std::mutex FArmLock;  // see WatchSocket
  // The readiness wait found the socket readable, or the last sync left messages unread.
  std::atomic<bool> FReadable{false};

  std::mutex FSendLock;  // the send queue and the buffers held
  std::deque<IMessagePtr> FSendQueue;
  size_t FSendQueueBytes = 0;
  bool FSendOverflow = false;
  struct THeldBuffer {
    size_t Bytes = 0;
    int32_t Blocks = 0;  // messages queued or unsent that refer to it
  };
  std::unordered_map<const uint8_t*, THeldBuffer> FHeldBuffers;  // by the buffer's first byte
  std::unordered_map<const IMessage*, const uint8_t*> FHolders;   // each referring message's buffer
  size_t FHeldBytes = 0;
  // Written only by the sync task: the batch the connection still writes.
  std::vector<IMessagePtr> FWriting;

  ICounterPtr FCounter;
  ICounterAccessPtr FCounterAccess;

  mutable std::mutex FCallbackLock;
  TPeerConnectHandler FOnConnect;
  TPeerHandler FOnDisconnect;
  TPeerHandler FOnChoke;
  TPeerHandler FOnUnchoke;
  TPeerHandler FOnInterest;
  TPeerHandler FOnNotInterest;
  TPeerBitfieldHandler FOnBitfield;
  TPeerHaveHandler FOnHave;
  TPeerRequestHandler FOnRequestPiece;
  TPeerCancelHandler FOnCancel;
  TPeerRequestHandler FOnReject;
  TPeerPieceHandler FOnPiece;
  TPeerPortHandler FOnPort;
  TPeerExtensionHandler FOnExtendedMessage;
  TPeerExceptionHandler FOnException;
  TPeerHandler FOnSendDrained;
};

}  // namespace Bittorrent
