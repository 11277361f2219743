/*
 * Drives one connection to a remote peer. Sync passes run on the thread pool: first the handshake
 * (outgoing or incoming), then on each pass keep-alives, the silence check, writing queued
 * messages in bounded batches, and reading received messages and dispatching them to the owner's
 * callbacks. Messages from any thread are queued under FSendLock. The bitfield, IDs, extension
 * list and tracked requests are guarded by FStateLock, and the flags are atomic. Once the
 * connection is established, a readiness watch starts a new sync whenever the socket becomes
 * readable, or writable while a batch is unsent. A piece message may share the caller's buffer,
 * which stays held until the batch carrying it has been written.
 */
#include "Bittorrent.Peer.h"

#include <algorithm>
#include <utility>

#include "Common.Log.h"

namespace Bittorrent {

using namespace Basic;

namespace {

// Compares whole milliseconds from AThen to ANow, so the interval counts as elapsed at exactly
// AInterval too.
bool Elapsed(Common::TTimePoint ANow, Common::TTimePoint AThen, std::chrono::milliseconds AInterval) {
  return Common::MilliSecondsBetween(ANow, AThen) >= AInterval.count();
}

// ABits with ALength bits: its common prefix, the rest clear.
TBitField Resized(const TBitField& ABits, int32_t ALength) {
  TBitField result(ALength);
  result.CopyFrom(ABits);
  return result;
}

}  // namespace

// --- Construction and identity ---

TPeer::TPeer(Common::TThreadPool& AThreadPoolEx, IConnectionPtr AConnection, const TUniString& AInfoHash,
             const TUniString& AClientID, const TPeerTimeouts& ATimeouts)
    : TPeer(AThreadPoolEx, std::move(AConnection), AClientID, ATimeouts) {
  // An outgoing peer knows its torrent from the start. An incoming one leaves FInfoHash to be
  // filled from the remote handshake in RecordHandshake.
  FInfoHash = AInfoHash;
}

// FHashCode reads FConnection, so it relies on FConnection being initialised first. FCounterAccess
// is the same counter seen through ICounterAccess; adding the connection's counter as a child
// makes the peer's counter include the connection's traffic.
TPeer::TPeer(Common::TThreadPool& AThreadPoolEx, IConnectionPtr AConnection, const TUniString& AOurClientID,
             const TPeerTimeouts& ATimeouts)
    : FThreadPool(&AThreadPoolEx),
      FTimeouts(ATimeouts),
      FConnection(std::move(AConnection)),
      FOurClientID(AOurClientID),
      FHashCode(HashCodeOf(FConnection->GetHost(), FConnection->GetPort())),
      FCounter(std::make_shared<TCounter>()),
      FCounterAccess(std::dynamic_pointer_cast<ICounterAccess>(FCounter)) {
  FCounterAccess->AddChildCounter(FConnection->GetCounter());
}

int32_t TPeer::HashCodeOf(const std::string& AHost, uint16_t APort) {
  const std::string text = AHost + ":" + std::to_string(APort);
  std::u16string wide(text.begin(), text.end());
  TUniString bytes;
  for (char16_t unit : wide) bytes += static_cast<uint16_t>(unit);  // little-endian code units
  return static_cast<int32_t>(HashLittle(bytes.Data(), static_cast<size_t>(bytes.Len()), 0));
}

// --- Getters ---

TUniString TPeer::GetInfoHash() const {
  std::lock_guard lock(FStateLock);
  return FInfoHash;
}

TUniString TPeer::GetClientID() const {
  std::lock_guard lock(FStateLock);
  return FClientID;
}

TBitField TPeer::GetBitfield() const {
  std::lock_guard lock(FStateLock);
  return FBitfield;
}

std::vector<int32_t> TPeer::GetAllowedFast() const {
  std::lock_guard lock(FStateLock);
  return FAllowedFast.List();
}

std::vector<int32_t> TPeer::GetSuggested() const {
  std::lock_guard lock(FStateLock);
  return FSuggested.List();
}

std::vector<TExtensionItem> TPeer::GetExtensionsSupports() const {
  std::lock_guard lock(FStateLock);
  return FExtensionsSupports;
}

// A HaveAll that came before the count only set FHaveAll; the full bitfield is built here. An
// empty bitfield (nothing announced yet) stays empty.
void TPeer::SetPiecesCount(int32_t ACount) {
  ZT_ASSERT(ACount > 0);
  std::lock_guard lock(FStateLock);
  FPiecesCount = ACount;
  if (FHaveAll) FBitfield = ~TBitField(ACount);
  // Haves that came before the count was known may have grown the bitfield past it.
  if (FBitfield.Len() > 0 && FBitfield.Len() != ACount) FBitfield = Resized(FBitfield, ACount);
}

// Called with FStateLock held. A negative index, or one that no length can reach, is left as is,
// so the bounds check in the caller raises. For example, with no piece count, an empty bitfield
// and a have for 5 give length 6; a later have for 6 gives max(7, 12) = 12.
void TPeer::MakeRoomFor(int32_t AIndex) {
  if (AIndex < FBitfield.Len() || AIndex < 0) return;
  // Without the piece count the bitfield grows by doubling (haves in rising order cost no quadratic
  // copying), but never past what any torrent can have.
  const int32_t length = FPiecesCount > 0 ? FPiecesCount
                                          : std::min(std::max(AIndex + 1, 2 * FBitfield.Len()), MaxPiecesCount);
  if (length > FBitfield.Len()) FBitfield = Resized(FBitfield, length);
}

bool TPeer::SupportsExtension(const std::string& AName) const {
  std::lock_guard lock(FStateLock);
  return std::any_of(FExtensionsSupports.begin(), FExtensionsSupports.end(),
                     [&](const TExtensionItem& AItem) { return AItem.FName == AName; });
}

// Received payload per byte sent. No bytes sent counts as 1, so 1000 bytes received and none sent
// gives 1000 rather than a division by zero.
float TPeer::GetRate() const {
  const uint64_t sent = FPayloadSent;
  return static_cast<float>(FPayloadRecv) / static_cast<float>(sent == 0 ? 1 : sent);
}

Common::TTimePoint TPeer::GetLastUnchokedTime() const {
  std::lock_guard lock(FStateLock);
  return FLastUnchokedTime;
}

// The key must exist, so callers ask HasExtendedAttr first; a missing key is an assertion.
Common::TTimePoint TPeer::GetExtendedAttr(const std::string& AKey) const {
  std::lock_guard lock(FStateLock);
  auto it = FExtendedAttr.find(AKey);
  ZT_ASSERT(it != FExtendedAttr.end());
  return it->second;
}

void TPeer::SetExtendedAttr(const std::string& AKey, Common::TTimePoint AValue) {
  std::lock_guard lock(FStateLock);
  FExtendedAttr[AKey] = AValue;
}

bool TPeer::HasExtendedAttr(const std::string& AKey) const {
  std::lock_guard lock(FStateLock);
  return FExtendedAttr.count(AKey) != 0;
}

// --- Sending ---

void TPeer::Enqueue(IMessagePtr AMessage) {
  // Keeps a sync from starting while the message is being queued.
  const THold hold = Hold();
  // Hold is taken before FSendLock, the same order as in SendPiece.
  std::lock_guard lock(FSendLock);
  Push(std::move(AMessage));
}

// Must be called with FSendLock held. A message that would take the queue past MaxSendQueueBytes
// is dropped, and the overflow flag stays set, so the next TakeBatch fails the peer.
bool TPeer::Push(IMessagePtr AMessage) {
  const size_t size = AMessage->GetMessageSize();
  if (FSendQueueBytes + size > MaxSendQueueBytes) {
    FSendOverflow = true;
    return false;
  }
  FSendQueueBytes += size;
  FSendQueue.push_back(std::move(AMessage));
  return true;
}

// Called with FSendLock held. Buffers are keyed by their data pointer, so blocks cut from one
// buffer share a single entry whose bytes are counted once. A new buffer that would push the held
// total past MaxHeldBufferBytes has its block copied instead. The first buffer is always shared,
// whatever its size, because the bound only applies while others are held.
IMessagePtr TPeer::PieceMessage(int32_t APieceIndex, int32_t AOffset, const TUniString& ABuffer, int32_t AStart,
                                int32_t ASize) {
  const uint8_t* key = ABuffer.Data();
  const auto held = FHeldBuffers.find(key);
  const size_t bytes = static_cast<size_t>(ABuffer.Len());
  if (held == FHeldBuffers.end() && !FHeldBuffers.empty() && FHeldBytes + bytes > MaxHeldBufferBytes)
    return std::make_shared<TPieceMessage>(APieceIndex, AOffset, ABuffer.Copy(AStart, ASize));
  auto message = std::make_shared<TPieceMessage>(APieceIndex, AOffset, ABuffer, AStart, ASize);
  THeldBuffer& buffer = held != FHeldBuffers.end() ? held->second : FHeldBuffers[key];
  if (buffer.Blocks++ == 0) {
    buffer.Bytes = bytes;
    FHeldBytes += bytes;
  }
  // Maps the message to its buffer so that Unhold can find it when the message is released.
  FHolders.emplace(message.get(), key);
  return message;
}

// A message without an entry (a copied block or a non-piece message) is ignored. Only the last
// block of a buffer frees its bytes from FHeldBytes.
void TPeer::Unhold(const IMessage* AMessage) {
  const auto holder = FHolders.find(AMessage);
  if (holder == FHolders.end()) return;
  const auto held = FHeldBuffers.find(holder->second);
  FHolders.erase(holder);
  if (--held->second.Blocks > 0) return;
  FHeldBytes -= held->second.Bytes;
  FHeldBuffers.erase(held);
}

// Called once a batch has left the connection, or has been dropped from it.
void TPeer::Release(const std::vector<IMessagePtr>& ABatch) {
  std::lock_guard lock(FSendLock);
  for (const IMessagePtr& message : ABatch) Unhold(message.get());
}

void TPeer::SetFlag(TPeerFlag AFlag, bool AValue) {
  if (AValue)
    FFlags.fetch_or(AFlag);
  else
    FFlags.fetch_and(static_cast<TPeerFlags>(~AFlag));
}

void TPeer::SendInterested() {
  Enqueue(std::make_shared<TInterestedMessage>());
  SetFlag(pfWeInterested, true);
}

void TPeer::SendNotInterested() {
  Enqueue(std::make_shared<TNotInterestedMessage>());
  SetFlag(pfWeInterested, false);
}

void TPeer::SendChoke() {
  Enqueue(std::make_shared<TChokeMessage>());
  SetFlag(pfWeChoke, true);
}

// The unchoke time is recorded after the message is queued, under FStateLock, for
// GetLastUnchokedTime.
void TPeer::SendUnchoke() {
  Enqueue(std::make_shared<TUnchokeMessage>());
  SetFlag(pfWeChoke, false);
  std::lock_guard lock(FStateLock);
  FLastUnchokedTime = Common::Now();
}

void TPeer::SendRequest(int32_t APieceIndex, int32_t AOffset, int32_t ALength) {
  NoteRequested(APieceIndex, AOffset, ALength);
  Enqueue(std::make_shared<TRequestMessage>(APieceIndex, AOffset, ALength));
}

// Requests are tracked only with the Fast extension, where rejects must be matched to them. At the
// bound the container's first entry is dropped, and from then on FRequestsEvicted makes every
// ResolveRequested report a match.
void TPeer::NoteRequested(int32_t APieceIndex, int32_t AOffset, int32_t ALength) {
  if (!FFast) return;
  std::lock_guard lock(FStateLock);
  if (FRequested.size() >= MaxTrackedRequests) {
    FRequested.erase(FRequested.begin());
    FRequestsEvicted = true;
  }
  FRequested.emplace(APieceIndex, AOffset, ALength);
}

// True when the block was still tracked, or when an eviction means a stale answer can no longer be
// told apart. Without the Fast extension nothing is tracked, so it is false.
bool TPeer::ResolveRequested(int32_t APieceIndex, int32_t AOffset, int32_t ALength) {
  std::lock_guard lock(FStateLock);
  return FRequested.erase({APieceIndex, AOffset, ALength}) > 0 || FRequestsEvicted;
}

void TPeer::SendCancel(int32_t APieceIndex, int32_t AOffset, int32_t ALength) {
  Enqueue(std::make_shared<TCancelMessage>(APieceIndex, AOffset, ALength));
}

void TPeer::SendHave(int32_t APieceIndex) { Enqueue(std::make_shared<THaveMessage>(APieceIndex)); }

// With the Fast extension, a full bitfield is sent as HaveAll and one with no pieces (an empty one
// included) as HaveNone. Otherwise the bitfield itself is sent.
void TPeer::SendBitfield(const TBitField& ABitfield) {
  if (FFast && ABitfield.Len() > 0 && ABitfield.CheckedCount() == ABitfield.Len())
    Enqueue(std::make_shared<THaveAllMessage>());
  else if (FFast && ABitfield.CheckedCount() == 0)
    Enqueue(std::make_shared<THaveNoneMessage>());
  else
    Enqueue(std::make_shared<TBitfieldMessage>(ABitfield));
}

void TPeer::SendRejectRequest(int32_t APieceIndex, int32_t AOffset, int32_t ALength) {
  if (FFast) Enqueue(std::make_shared<TRejectRequestMessage>(APieceIndex, AOffset, ALength));
}

void TPeer::SendAllowedFast(int32_t APieceIndex) {
  if (FFast) Enqueue(std::make_shared<TAllowedFastMessage>(APieceIndex));
}

// If the queue overflows, the message is dropped, so its hold on the buffer is undone at once. The
// scope ends before the payload counter is updated so the locks are not held for it.
void TPeer::SendPiece(int32_t APieceIndex, int32_t AOffset, const TUniString& ABuffer, int32_t AStart, int32_t ASize) {
  {
    const THold hold = Hold();
    std::lock_guard lock(FSendLock);
    IMessagePtr message = PieceMessage(APieceIndex, AOffset, ABuffer, AStart, ASize);
    const IMessage* queued = message.get();
    if (!Push(std::move(message))) Unhold(queued);
  }
  FPayloadSent += static_cast<uint64_t>(ASize);
}

// The extension handshake always goes as identifier 0. Any other extension uses the identifier the
// remote side announced for its name.
void TPeer::SendExtension(const IExtensionPtr& AExtension) {
  if (std::dynamic_pointer_cast<IExtensionHandshake>(AExtension)) {
    Enqueue(std::make_shared<TExtensionMessage>(0, AExtension));
    return;
  }
  const std::string name = AExtension->GetSupportName();
  uint8_t id = 0;
  {
    std::lock_guard lock(FStateLock);
    auto it = std::find_if(FExtensionsSupports.begin(), FExtensionsSupports.end(),
                           [&](const TExtensionItem& AItem) { return AItem.FName == name; });
    if (it == FExtensionsSupports.end()) return;  // the remote side does not speak it
    id = it->FMsgID;
  }
  Enqueue(std::make_shared<TExtensionMessage>(id, AExtension));
}

void TPeer::SendPort(uint16_t APort) { Enqueue(std::make_shared<TPortMessage>(APort)); }

// Takes requests that have not been written yet out of the queue, adjusting the queued byte count,
// and stops tracking them so the owner can ask for them elsewhere. Tracking is updated after
// FSendLock is released.
std::vector<std::shared_ptr<IRequestMessage>> TPeer::WithdrawRequests() {
  std::vector<std::shared_ptr<IRequestMessage>> withdrawn;
  {
    std::lock_guard lock(FSendLock);
    std::erase_if(FSendQueue, [&](const IMessagePtr& AMessage) {
      auto request = std::dynamic_pointer_cast<IRequestMessage>(AMessage);
      if (!request) return false;
      FSendQueueBytes -= AMessage->GetMessageSize();
      withdrawn.push_back(std::move(request));
      return true;
    });
  }
  for (const auto& request : withdrawn) ResolveRequested(request->GetPieceIndex(), request->GetOffset(), request->GetSize());
  return withdrawn;
}

// The next sync pass sees FDisconnecting and reports the disconnection through FOnDisconnect.
void TPeer::Disconnect() {
  FDisconnecting = true;
  FConnection->Disconnect();
}

// --- The sync task ---

void TPeer::DoSync() {
  // The task keeps a hold during SyncBody only and drops it before rearming the watch, so the
  // rearm does not run under it.
  if (!NeedsSync() || AwaitsDialTurn()) return;
  FThreadPool->Exec([self = shared_from_this(), hold = Hold()]() mutable {
    self->SyncBody();
    hold.reset();
    self->WatchSocket();
    return false;
  });
}

// A batch the socket did not take waits for the readiness wait to say it has room (or for its time-out):
// until then the queue behind it has nothing to do.
bool TPeer::NeedsSync() {
  // Until the watch exists (handshake pending, or a watch that could not be made), every pass
  // runs.
  if (!FWatch || FDisconnecting || FReadable || FConnection->HasReceived()) return true;
  if (FConnection->HasUnsent()) return FConnection->WriteOverdue();
  if (HasQueued()) return true;
  const Common::TTimePoint now = Common::Now();
  return Elapsed(now, FLastKeepAlive, FTimeouts.KeepAlive) || Elapsed(now, FLastResponse, FTimeouts.Silence);
}

// The pass that dials runs the whole handshake (OutgoingHandshake); the passes are one at a time.
bool TPeer::AwaitsDialTurn() {
  // FDialTurn is asked only for an outgoing peer that is not yet established. A false answer makes
  // this pass wait.
  const bool dials = FDialTurn && FConnection->GetConnectionType() == ctOutgoing && !FConnectionEstablished &&
                     !FDisconnecting;
  return dials && !FDialTurn();
}

// Asks for room too while a batch is unsent. The check and the arming go together under FArmLock: a sync
// that ran meanwhile and left a batch unsent arms after this one, with the batch seen.
void TPeer::WatchSocket() {
  // FArmable is set only by CreateWatch, so a peer without a watch is never armed.
  IReadinessWatch* watch = FArmable;
  if (!watch || !FConnectionEstablished || FDisconnecting) return;
  std::lock_guard lock(FArmLock);
  if (FConnection->HasUnsent())
    watch->ArmWritable();
  else
    watch->Arm();
}

// The callback holds only a weak pointer, so the watch does not keep the peer alive. A watch is
// made once; later calls return at once.
void TPeer::CreateWatch() {
  if (FWatch) return;
  try {
    // FReadable is set before Sync so that NeedsSync lets the started pass run.
    FWatch = FConnection->WatchReadable(*FThreadPool, [weak = weak_from_this()] {
      if (const std::shared_ptr<TPeer> self = weak.lock()) {
        self->FReadable = true;
        self->Sync();
      }
    });
    FArmable = FWatch.get();
  } catch (const std::exception& error) {
    // The socket closed meanwhile: the next sync finds it so.
    ZT_LOG(Peer, Debug, "peer ", GetHost(), ":", GetPort(), " not watched: ", error.what());
  }
}

// Any failure ends in one callback: FOnDisconnect if we were disconnecting, otherwise
// FOnException.
void TPeer::SyncBody() {
  try {
    const Common::TTimePoint now = Common::Now();
    const bool connected = FConnection->GetConnected();
    if (connected && FConnectionEstablished) {
      // The keep-alive is queued before the silence check so it is sent in this same pass.
      if (Elapsed(now, FLastKeepAlive, FTimeouts.KeepAlive)) {
        Enqueue(std::make_shared<TKeepAliveMessage>());
        FLastKeepAlive = now;
      }
      if (Elapsed(now, FLastResponse, FTimeouts.Silence)) {
        FConnection->Disconnect();
        throw EPeerConnectionTimeout("Connection timeout");
      }
      // Cleared before reading, so a readiness signalled during the read sets it again for the
      // next pass.
      FReadable = false;
      SendQueued();
      // Silence is measured from the last pass that received something, not from the last one that
      // sent.
      if (ReceiveQueued()) FLastResponse = now;
      CreateWatch();
    } else if (FConnectionEstablished) {
      // The remote side closed an established connection: the peer is gone.
      FDisconnecting = true;
    } else if (!FDisconnecting) {
      if (FConnection->GetConnectionType() == ctOutgoing)
        OutgoingHandshake();
      else if (connected)
        IncomingHandshake();
    }
    // Reached after an established connection closed, or after Disconnect; FConnectionEstablished
    // is cleared so later passes do not treat the peer as connected.
    if (FDisconnecting) {
      ZT_LOG(Peer, Debug, "peer ", GetHost(), ":", GetPort(), " disconnected");
      FConnection->Disconnect();
      FConnectionEstablished = false;
      Call(FOnDisconnect);
    }
  } catch (const std::exception& e) {
    try {
      // A failure after we chose to disconnect is that disconnection (a closed socket), not the peer's fault.
      if (FDisconnecting) {
        FConnectionEstablished = false;
        Call(FOnDisconnect);
        return;
      }
      ZT_LOG(Peer, Debug, "peer ", GetHost(), ":", GetPort(), " failed: ", e.what());
      Call(FOnException, e);
    } catch (...) {
      // The owner's error handler failed too; only the log is left to tell.
      ZT_LOG(Peer, Error, "peer ", GetHost(), ":", GetPort(), ": its failure's handler failed: ", Common::CaughtText());
    }
  }
}

// Raises on an overflowed queue before taking anything. The first message is always taken, even
// one larger than MaxBatchBytes; each further one only while the batch stays within MaxBatchBytes
// and AMaxCount.
std::vector<IMessagePtr> TPeer::TakeBatch(int32_t AMaxCount) {
  std::vector<IMessagePtr> batch;
  size_t bytes = 0;
  std::lock_guard lock(FSendLock);
  if (FSendOverflow) throw EPeerException("Send queue overflow");
  while (!FSendQueue.empty() && static_cast<int32_t>(batch.size()) < AMaxCount &&
         (batch.empty() || bytes + FSendQueue.front()->GetMessageSize() <= MaxBatchBytes)) {
    const size_t size = FSendQueue.front()->GetMessageSize();
    bytes += size;
    FSendQueueBytes -= size;
    batch.push_back(std::move(FSendQueue.front()));
    FSendQueue.pop_front();
  }
  return batch;
}

bool TPeer::HasQueued() {
  std::lock_guard lock(FSendLock);
  return !FSendQueue.empty() || FSendOverflow;
}

size_t TPeer::GetSendQueueBytes() {
  std::lock_guard lock(FSendLock);
  return FSendQueueBytes;
}

size_t TPeer::GetHeldBufferBytes() {
  std::lock_guard lock(FSendLock);
  return FHeldBytes;
}

// A queue that this sync has emptied is offered to the owner once per batch written, within the sync's
// bound on messages. Writing stops at the first batch the socket does not take whole.
// The batch the connection keeps unsent holds its buffers until it has left.
void TPeer::SendQueued() {
  // False means an earlier batch is still pending; its buffers stay held in FWriting until a flush
  // succeeds.
  if (!FConnection->FlushWrite()) return;
  if (!FWriting.empty()) Release(std::exchange(FWriting, {}));
  for (int32_t sent = 0; sent < MaxSendPerSync && FConnection->GetConnected();) {
    std::vector<IMessagePtr> batch = TakeBatch(MaxSendPerSync - sent);
    // The owner may refill an emptied queue (for example with more pieces) from FOnSendDrained;
    // the new messages are taken within the same bound on messages.
    if (batch.empty() && sent > 0) {
      Call(FOnSendDrained);
      batch = TakeBatch(MaxSendPerSync - sent);
    }
    if (batch.empty()) return;
    sent += static_cast<int32_t>(batch.size());
    if (!FConnection->WriteMessages(batch)) {
      FWriting = std::move(batch);
      return;
    }
    Release(batch);
  }
}

// Reads at most MaxReceivePerSync messages. Hitting the bound sets FReadable, so NeedsSync asks
// for another pass to read the rest. Replies are written between messages whenever no batch is
// pending.
bool TPeer::ReceiveQueued() {
  bool received = false;
  for (int32_t i = 0; i < MaxReceivePerSync; ++i) {
    IMessagePtr message = FConnection->ReceiveMessage(false);
    if (!message) break;
    received = true;
    Dispatch(message);
    if (HasQueued() && !FConnection->HasUnsent()) SendQueued();
    if (i + 1 == MaxReceivePerSync) FReadable = true;
  }
  return received;
}

// Callbacks run on the sync thread with no lock held.
void TPeer::Dispatch(const IMessagePtr& AMessage) {
  if (std::dynamic_pointer_cast<IKeepAliveMessage>(AMessage)) return;
  auto fixed = std::dynamic_pointer_cast<IFixedMessage>(AMessage);
  if (!fixed) throw EUnknownMessageException("Unknown message");
  switch (fixed->GetMessageType()) {
    case TMessageType::Choke:
      SetFlag(pfTheyChoke, true);
      if (!FFast) {
        // Without the Fast extension a choke discards our requests: nothing answers them.
        std::lock_guard lock(FStateLock);
        FRequested.clear();
      }
      Call(FOnChoke);
      return;
    case TMessageType::Unchoke:
      SetFlag(pfTheyChoke, false);
      Call(FOnUnchoke);
      return;
    case TMessageType::Interested:
      // fetch_or returns the earlier flags, so a repeated Interested does not fire FOnInterest
      // again; NotInterested works the same way.
      if (FFlags.fetch_or(pfTheyInterested) & pfTheyInterested) return;
      Call(FOnInterest);
      return;
    case TMessageType::NotInterested:
      if (!(FFlags.fetch_and(static_cast<TPeerFlags>(~pfTheyInterested)) & pfTheyInterested)) return;
      Call(FOnNotInterest);
      return;
    case TMessageType::Have: {
      const int32_t index = std::dynamic_pointer_cast<IHaveMessage>(AMessage)->GetPieceIndex();
      {
        std::lock_guard lock(FStateLock);
        MakeRoomFor(index);
        // A repeated have for a piece already set is an assertion.
        ZT_ASSERT(!FBitfield.Bits(index));  // raises "Index out of bounds" outside the bitfield
        FBitfield.SetBits(index, true);
      }
      Call(FOnHave, index);
      return;
    }
    case TMessageType::Bitfield:
      TakeBitfield(std::dynamic_pointer_cast<IBitfieldMessage>(AMessage)->GetBitfield());
      return;
    case TMessageType::Request: {
      auto request = std::dynamic_pointer_cast<IRequestMessage>(AMessage);
      Call(FOnRequestPiece, request->GetPieceIndex(), request->GetOffset(), request->GetSize());
      return;
    }
    case TMessageType::Piece: {
      auto piece = std::dynamic_pointer_cast<IPieceMessage>(AMessage);
      const TUniString block = piece->GetBlock();
      ResolveRequested(piece->GetPieceIndex(), piece->GetOffset(), block.Len());
      Call(FOnPiece, piece->GetPieceIndex(), piece->GetOffset(), block);
      // The received byte count is added after the owner has taken the block.
      FPayloadRecv += static_cast<uint64_t>(block.Len());
      return;
    }
    case TMessageType::Cancel: {
      auto cancel = std::dynamic_pointer_cast<ICancelMessage>(AMessage);
      Call(FOnCancel, cancel->GetPieceIndex(), cancel->GetOffset());
      return;
    }
    case TMessageType::Port:
      Call(FOnPort, std::dynamic_pointer_cast<IPortMessage>(AMessage)->GetPort());
      return;
    case TMessageType::Extended:
      DoExtendedMessage(std::dynamic_pointer_cast<IExtensionMessage>(AMessage)->GetExtension());
      return;
    case TMessageType::SuggestPiece:
    case TMessageType::HaveAll:
    case TMessageType::HaveNone:
    case TMessageType::RejectRequest:
    case TMessageType::AllowedFast:
      DispatchFast(*fixed);
      return;
  }
  throw EUnknownMessageException("Unknown message");
}

// The peer's pieces are announced once, by the first message after the handshakes; some clients (aria2)
// announce them again. A peer never loses a piece, so a later announcement adds what it names, and the
// owner hears of the added pieces alone (its counts of who has what stay right).
void TPeer::TakeBitfield(TBitField ABitfield) {
  // For example, an earlier 1100 and a new 1010 give added 0010 and a stored bitfield of 1110. A
  // first bitfield, or one of another length, replaces the stored one, and all its pieces count as
  // added.
  TUniString infoHash;
  TBitField added = ABitfield;
  {
    std::lock_guard lock(FStateLock);
    if (FBitfieldCame && FBitfield.Len() == ABitfield.Len()) {
      added = ABitfield & ~FBitfield;
      FBitfield = FBitfield ^ added;
    } else {
      FBitfield = ABitfield;
    }
    FBitfieldCame = true;
    infoHash = FInfoHash;
  }
  Call(FOnBitfield, infoHash, added);
}

// Without the piece count, MaxPiecesCount is the only bound an index can be checked against.
void TPeer::CheckPieceIndex(int32_t AIndex) const {
  std::lock_guard lock(FStateLock);
  const int32_t count = FPiecesCount > 0 ? FPiecesCount : MaxPiecesCount;
  if (AIndex < 0 || AIndex >= count)
    throw EArgumentOutOfRangeException(Format("Index out of bounds (%d from %d)", AIndex, count));
}

// Messages of the Fast extension from a peer that did not announce it in its handshake are a
// protocol error.
void TPeer::DispatchFast(const IFixedMessage& AMessage) {
  if (!FFast) throw EPeerProtocolError("Fast extension message without the extension");
  switch (AMessage.GetMessageType()) {
    case TMessageType::HaveAll: {
      int32_t count = 0;
      {
        std::lock_guard lock(FStateLock);
        count = FPiecesCount;
        // Without the piece count the bitfield is made when it comes (SetPiecesCount).
        if (count == 0 && !FBitfieldCame) FHaveAll = true;
      }
      // Without the count an empty bitfield is passed, so the owner hears of no pieces until
      // SetPiecesCount builds them.
      TakeBitfield(count > 0 ? ~TBitField(count) : TBitField());
      return;
    }
    case TMessageType::HaveNone: {
      int32_t count = 0;
      {
        std::lock_guard lock(FStateLock);
        count = FPiecesCount;
      }
      // With a count of 0 this is an empty bitfield.
      TakeBitfield(TBitField(count));
      return;
    }
    case TMessageType::RejectRequest: {
      const auto& reject = dynamic_cast<const IRejectRequestMessage&>(AMessage);
      // libtorrent answers a cancel with a reject, also of a block it had rejected already: a reject of a
      // block no longer asked for is stale, not a fault.
      if (!ResolveRequested(reject.GetPieceIndex(), reject.GetOffset(), reject.GetSize())) {
        ZT_LOG(Peer, Debug, "peer ", GetHost(), ":", GetPort(), " rejected block ", reject.GetPieceIndex(), ":",
               reject.GetOffset(), " that was no longer asked for");
        return;
      }
      if (FFlags & pfTheyChoke) {
        // An allowed piece that the choking peer rejects is not asked again until it unchokes us.
        std::lock_guard lock(FStateLock);
        FAllowedFast.Remove(reject.GetPieceIndex());
      }
      Call(FOnReject, reject.GetPieceIndex(), reject.GetOffset(), reject.GetSize());
      return;
    }
    case TMessageType::AllowedFast: {
      const int32_t index = dynamic_cast<const IAllowedFastMessage&>(AMessage).GetPieceIndex();
      CheckPieceIndex(index);
      std::lock_guard lock(FStateLock);
      FAllowedFast.Add(index);
      return;
    }
    case TMessageType::SuggestPiece: {
      const int32_t index = dynamic_cast<const ISuggestPieceMessage&>(AMessage).GetPieceIndex();
      CheckPieceIndex(index);
      std::lock_guard lock(FStateLock);
      FSuggested.Add(index);
      return;
    }
    default: throw EUnknownMessageException("Unknown message");
  }
}

// A handshake replaces the whole list of names and identifiers used by SendExtension and
// SupportsExtension. The owner hears of every extension message, the handshake too.
void TPeer::DoExtendedMessage(const IExtensionPtr& AExtension) {
  if (!AExtension) return;  // an identifier we never announced
  if (auto handshake = std::dynamic_pointer_cast<IExtensionHandshake>(AExtension)) {
    std::vector<TExtensionItem> supports;
    for (const auto& [name, id] : handshake->GetSupports()) supports.push_back({name, id});
    std::lock_guard lock(FStateLock);
    FExtensionsSupports = std::move(supports);
  }
  Call(FOnExtendedMessage, AExtension);
}

// --- Handshakes ---

IMessagePtr TPeer::OurHandshake() const {
  return std::make_shared<THandshakeMessage>(GetInfoHash(), FOurClientID, true, true, true);
}

// An outgoing peer must answer for our torrent, or the assertion fails the handshake. An incoming
// peer tells us which torrent it wants. FFast decides from here on which Fast messages are sent
// and accepted.
void TPeer::RecordHandshake(const IMessagePtr& AMessage) {
  auto handshake = std::dynamic_pointer_cast<IHandshakeMessage>(AMessage);
  ZT_ASSERT(handshake);
  {
    std::lock_guard lock(FStateLock);
    if (FConnection->GetConnectionType() == ctOutgoing)
      ZT_ASSERT_MSG(handshake->GetInfoHash() == FInfoHash, "Peer answered for another torrent");
    else
      FInfoHash = handshake->GetInfoHash();
    FClientID = handshake->GetPeerID();
  }
  FFast = handshake->GetSupportsFastPeer();
  Call(FOnConnect, handshake);
}

// Both timers start at the moment of connection, so neither the keep-alive nor the silence check
// fires on the first pass.
void TPeer::MarkEstablished(Common::TTimePoint ANow) {
  ZT_LOG(Peer, Debug, "peer ", GetHost(), ":", GetPort(), " connected");
  FConnectionEstablished = true;
  FLastResponse = ANow;
  FLastKeepAlive = ANow;
}

// A peer that closes the connection at our handshake is lost, not to blame: a client that still holds a
// connection from our address and port (libtorrent does for some seconds after we went) closes the new one,
// and must be dialled again later rather than black-listed like one that does not answer at all.
void TPeer::OutgoingHandshake() {
  // A failure of Connect itself is outside the try and propagates unwrapped. A closed connection
  // and no answer are rethrown as they are; every other failure becomes EPeerInvalidPeer. The
  // socket is closed first in every case.
  FConnection->Connect();
  try {
    FConnection->SendMessage(OurHandshake());
    IMessagePtr answer = FConnection->ReceiveMessage(true);
    if (!answer && !FConnection->GetConnected())
      throw Net::EConnectionClosed("Peer closed the connection at our handshake");
    if (!answer) throw EPeerNoResponse("Peer has no response");
    RecordHandshake(answer);
    MarkEstablished(Common::Now());
  } catch (const EPeerNoResponse&) {
    FConnection->Disconnect();
    throw;
  } catch (const Net::EConnectionClosed&) {
    FConnection->Disconnect();
    throw;
  } catch (const std::exception& error) {
    FConnection->Disconnect();
    ZT_LOG(Peer, Debug, "handshake with ", GetHost(), ":", GetPort(), " failed: ", error.what());
    throw EPeerInvalidPeer("Invalid peer");
  }
}

// The remote handshake is read first because it names the torrent, which ours must then repeat.
// Failures are treated as in OutgoingHandshake, except that there is no distinct case for a closed
// connection.
void TPeer::IncomingHandshake() {
  try {
    IMessagePtr handshake = FConnection->ReceiveMessage(true);
    if (!handshake) throw EPeerNoResponse("Peer has no response");
    RecordHandshake(handshake);
    FConnection->SendMessage(OurHandshake());
    MarkEstablished(Common::Now());
  } catch (const EPeerNoResponse&) {
    FConnection->Disconnect();
    throw;
  } catch (const std::exception& error) {
    FConnection->Disconnect();
    ZT_LOG(Peer, Debug, "handshake with ", GetHost(), ":", GetPort(), " failed: ", error.what());
    throw EPeerInvalidPeer("Invalid peer");
  }
}

}  // namespace Bittorrent
