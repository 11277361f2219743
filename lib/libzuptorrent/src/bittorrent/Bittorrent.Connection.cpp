#include "Bittorrent.Connection.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "Common.Log.h"
#include "Net.Resolver.h"

namespace Bittorrent {

// --- TConnection ---

namespace {

// Turns Nagle's algorithm off (see the top of the header). A socket that refuses the option still works,
// only slower to answer: not a reason to drop the peer, so a failure is only logged.
void SendWithoutDelay(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort) noexcept {
  try {
    ASocket.SetNoDelay(true);
  } catch (const std::exception& error) {
    ZT_LOG(Peer, Debug, "peer ", AHost, ":", APort, " keeps Nagle's algorithm: ", error.what());
  }
}

// A TCP socket to dial, leaving from ALocalAddress when one is given.
std::shared_ptr<Net::TTcpSocket> UnconnectedSocket(const std::string& ALocalAddress) {
  auto socket = std::make_shared<Net::TTcpSocket>();
  if (!ALocalAddress.empty()) socket->SetLocalAddress(Net::TSocketAddress::FromNumeric(ALocalAddress, 0));
  return socket;
}

}  // namespace

TConnection::TConnection(TConnectionType AConnectionType, std::shared_ptr<Net::IStream> AStream,
                         const TConnectionTimeouts& ATimeouts)
    : FConnectionType(AConnectionType),
      FTimeouts(ATimeouts),
      FCounter(std::make_shared<TCounter>()),
      FCounterAccess(std::dynamic_pointer_cast<ICounterAccess>(FCounter)),
      FStream(std::make_shared<TEncryptedStream>(std::move(AStream))) {}

TConnection::~TConnection() { Disconnect(); }

void TConnection::Disconnect() {
  // Closing is idempotent and also releases a stream whose remote side has already gone.
  FStream->Close();
}

// A peer that sends nothing at all is let go after the incoming handshake's wait, as the peer wire
// handshake's own wait would.
Basic::TUniString TConnection::AcceptEncryption(TEncryptionPolicy APolicy, const TInfoHashes& AInfoHashes) {
  const Net::TDeadline deadline(FTimeouts.Handshake);
  if (!FStream->WaitReadable(std::min(FTimeouts.IncomingHandshake, FTimeouts.Handshake)))
    throw Net::ETimeoutError(Basic::Format("No handshake from %s:%u", FHost.c_str(), FPort));
  return FStream->HandshakeIncoming(APolicy, AInfoHashes, deadline.Remaining());
}

// A connection is dialled once: after a failure or a close it stays closed.
void TConnection::Dial(const TOutgoingEncryption& AEncryption, const TDialer& ADialer) {
  if (FDialled || FStream->IsClosed())
    throw Net::EConnectionClosed("Connection to " + FHost + " is closed");
  FDialled = true;
  const TEncryptionPolicy policy = AEncryption.InfoHash.Empty() ? TEncryptionPolicy::Off : AEncryption.Policy;
  FStream->Dial(policy, AEncryption.InfoHash, FTimeouts.Handshake, ADialer);
}

void TConnection::CheckConnected() const { ZT_ASSERT_MSG(GetConnected(), "Connection is not connected"); }

void TConnection::SendMessage(const IMessagePtr& AMessage) {
  CheckConnected();
  // Counted first: an upload limit holds the message back before it leaves.
  FCounterAccess->Add(0, AMessage->GetMessageSize());
  AMessage->WriteTo(FIOHandler);
}

// A batch leaves in one write: a burst of requests or blocks costs one system call, not one per message, and
// the blocks go from their buffers to the socket without being copied into one first.
void TConnection::SendMessages(const std::vector<IMessagePtr>& AMessages) {
  if (AMessages.empty()) return;
  CheckConnected();
  ZT_ASSERT_MSG(!FUnsent, "A batch is still unsent");
  TOutgoingBatch batch(AMessages, FTimeouts.Write);
  WriteWaiting(batch);
}

bool TConnection::WriteMessages(const std::vector<IMessagePtr>& AMessages) {
  if (AMessages.empty()) return true;
  CheckConnected();
  ZT_ASSERT_MSG(!FUnsent, "A batch is still unsent");
  FUnsent = std::make_unique<TOutgoingBatch>(AMessages, FTimeouts.Write);
  FHasUnsent = true;
  return FlushWrite();
}

// An upload limit's pause is waited for here, as in a waiting write: it is short (a slice's worth) and it
// is the limit's, not the peer's.
bool TConnection::FlushWrite() {
  if (!FUnsent) return true;
  CheckConnected();
  while (!FUnsent->Done()) {
    const TPause pause = FUnsent->Book(*FCounterAccess);
    if (pause > TPause::zero()) std::this_thread::sleep_for(pause);
    const size_t ahead = FUnsent->BookedLeft();
    const size_t taken = FStream->WriteSome(FUnsent->Booked());
    FUnsent->Wrote(taken);
    if (taken == ahead) continue;
    if (FUnsent->Stalled())
      throw Net::ETimeoutError(Basic::Format("Writing to %s:%u timed out after %lld ms", FHost.c_str(), FPort,
                                             static_cast<long long>(FTimeouts.Write.count())), ETIMEDOUT);
    return false;
  }
  FHasUnsent = false;
  FUnsent.reset();
  return true;
}

TConnection::TWireParts::TWireParts(const std::vector<IMessagePtr>& AMessages) {
  FKept.reserve(AMessages.size());
  FParts.reserve(2 * AMessages.size());
  const auto refer = [this](std::span<const uint8_t> ABytes) {
    FParts.push_back(iovec{const_cast<uint8_t*>(ABytes.data()), ABytes.size()});
    FSize += ABytes.size();
  };
  const auto add = [this, &refer](Basic::TUniString AData) {
    FKept.push_back(std::move(AData));
    refer({FKept.back().Data(), static_cast<size_t>(FKept.back().Len())});
  };
  // A block is referred to where its message holds it: the messages outlive the parts.
  for (const IMessagePtr& message : AMessages) {
    if (const auto* piece = dynamic_cast<const IPieceMessage*>(message.get())) {
      add(EncodePieceHeader(*piece));
      refer(piece->GetBlockBytes());
    } else {
      add(message->Encode());
    }
  }
}

std::vector<iovec> TConnection::TWireParts::Range(size_t AFrom, size_t ACount) const {
  std::vector<iovec> range;
  size_t start = 0;
  for (const iovec& part : FParts) {
    const size_t end = start + part.iov_len;
    if (end > AFrom && start < AFrom + ACount) {
      const size_t skip = AFrom > start ? AFrom - start : 0;
      const size_t take = std::min(end, AFrom + ACount) - (start + skip);
      range.push_back(iovec{static_cast<char*>(part.iov_base) + skip, take});
    }
    if (end >= AFrom + ACount) break;
    start = end;
  }
  return range;
}

// An upload limit asks for a wait before the bytes leave. Booked for a whole batch under a slow limit, that
// is one long wait and then one burst (a 256 KiB batch at 16 KiB/s: 16 s of nothing). So the first slice is
// booked alone; when it had to wait, the rest goes in slices of about PaceSlice at the rate that wait shows,
// each booked and waited for in turn, so that the rate stays even from second to second (on the wire and in
// the counters). Without a wait the rest is booked at once. Each slice counts its share of the batch's
// message bytes.
TConnection::TOutgoingBatch::TOutgoingBatch(std::vector<IMessagePtr> AMessages, Net::TTimeout AWriteTimeout)
    : FMessages(std::move(AMessages)), FParts(FMessages), FWriteTimeout(AWriteTimeout), FStall(AWriteTimeout) {
  for (const IMessagePtr& message : FMessages) FCounted += message->GetMessageSize();
}

TPause TConnection::TOutgoingBatch::Book(ICounterAccess& ACounter) {
  const size_t len = FParts.Size();
  if (FBooked > FWritten || FBooked == len) return TPause::zero();
  const size_t count = std::min(FSlice, len - FBooked);
  const uint64_t share = FCounted * (FBooked + count) / len - FCountedBooked;
  FCountedBooked += share;
  FBooked += count;
  const TPause pause = ACounter.Book(0, share);
  if (pause == TPause::zero()) {
    FSlice = len;
  } else {
    const double paced = static_cast<double>(count) * (std::chrono::duration<double>(PaceSlice) / pause);
    FSlice = static_cast<size_t>(std::clamp<double>(paced, MinPacedSliceBytes, static_cast<double>(len)));
  }
  return pause;
}

void TConnection::TOutgoingBatch::Wrote(size_t ACount) {
  if (ACount == 0) return;
  FWritten += ACount;
  FStall = Net::TDeadline(FWriteTimeout);
}

void TConnection::WriteWaiting(TOutgoingBatch& ABatch) {
  while (!ABatch.Done()) {
    const TPause pause = ABatch.Book(*FCounterAccess);
    if (pause > TPause::zero()) std::this_thread::sleep_for(pause);
    const size_t ahead = ABatch.BookedLeft();
    FIOHandler.Write(ABatch.Booked());
    ABatch.Wrote(ahead);
  }
}

// Checking the socket itself would cost a system call per message; a closed socket is caught by the flag, a
// stream the remote side closed by the read.
IMessagePtr TConnection::ReceiveMessage(bool AHandshake) {
  ZT_ASSERT_MSG(!FStream->IsClosed(), "Connection is not connected");
  Net::TTimeout wait = FTimeouts.Poll;
  const Net::TDeadline deadline(AHandshake ? FTimeouts.Handshake : FTimeouts.Read);
  if (AHandshake) {
    ZT_ASSERT(FConnectionType != ctUnknown);
    wait = FConnectionType == ctOutgoing ? FTimeouts.Handshake : std::min(FTimeouts.IncomingHandshake, FTimeouts.Handshake);
  }
  if (!FIOHandler.HasReadAhead()) {
    if (!FStream->WaitReadable(wait)) return nullptr;
    if (!FIOHandler.ReadAhead(deadline)) {
      FStream->Close();
      return nullptr;
    }
  }
  FIOHandler.BeginMessage(AHandshake ? deadline : Net::TDeadline(FTimeouts.Read));
  IMessagePtr message = TFixedMessage::ParseMessage(FIOHandler, AHandshake);
  FCounterAccess->Add(message->GetMessageSize(), 0);
  return message;
}

IReadinessWatchPtr TConnection::WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) {
  CheckConnected();
  return FStream->WatchReadable(APool, std::move(AOnReady));
}

bool TConnection::TSocketIOHandler::ReadAhead(const Net::TDeadline& ADeadline) {
  FBuffer.resize(ReadAheadBytes);
  FBegin = 0;
  FEnd = FOwner.FStream->ReadSome(FBuffer.data(), FBuffer.size(), ADeadline.Remaining());
  return FEnd > 0;
}

void TConnection::TSocketIOHandler::Read(uint8_t* ABuffer, size_t ACount) {
  const Net::TDeadline deadline = FDeadline ? *FDeadline : Net::TDeadline(FOwner.FTimeouts.Read);
  for (size_t done = 0; done < ACount;) {
    if (!HasReadAhead()) {
      if (ACount - done >= ReadAheadBytes / 2) {
        FOwner.FStream->ReadExact(ABuffer + done, ACount - done, deadline.Remaining());
        return;
      }
      if (!ReadAhead(deadline))
        throw Net::EConnectionClosed(Basic::Format("Connection closed by %s:%u after %zu of %zu bytes",
                                                   FOwner.FHost.c_str(), FOwner.FPort, done, ACount));
    }
    const size_t take = std::min(ACount - done, FEnd - FBegin);
    std::memcpy(ABuffer + done, FBuffer.data() + FBegin, take);
    FBegin += take;
    done += take;
  }
}

void TConnection::TSocketIOHandler::Write(const Basic::TUniString& AData) {
  const iovec part{const_cast<uint8_t*>(AData.Data()), static_cast<size_t>(AData.Len())};
  Write(std::span<const iovec>(&part, 1));
}

void TConnection::TSocketIOHandler::Write(std::span<const iovec> AParts) {
  FOwner.FStream->WriteAll(AParts, FOwner.FTimeouts.Write);
}

// --- TOutgoingConnection ---

TOutgoingConnection::TOutgoingConnection(const std::string& AHost, uint16_t APort, Proxy::IProxyPtr AProxy,
                                         Net::TIPVersion AIPVer, const TConnectionTimeouts& ATimeouts,
                                         const std::string& ALocalAddress, const TOutgoingEncryption& AEncryption)
    : TConnection(ctOutgoing, UnconnectedSocket(ALocalAddress), ATimeouts),
      FProxy(std::move(AProxy)),
      FLocalAddress(ALocalAddress),
      FEncryption(AEncryption) {
  FHost = Net::ResolveOne(AHost, APort, AIPVer).Host();
  FPort = APort;
  FIPVersion = AIPVer;
}

IConnectionPtr TTcpConnectionFactory::CreateOutgoing(const TDialTarget& ATarget) {
  return std::make_shared<TOutgoingConnection>(ATarget.Host, ATarget.Port, ATarget.Proxy, ATarget.IPVersion, FTimeouts,
                                               ATarget.LocalAddress);
}

void TOutgoingConnection::Connect() {
  if (GetConnected()) return;
  Dial(FEncryption, {[this] { return UnconnectedSocket(FLocalAddress); },
                     [this](Net::IStream& AStream) {
                       auto& socket = static_cast<Net::TTcpSocket&>(AStream);
                       Proxy::ConnectThrough(FProxy, socket, FHost, FPort, FTimeouts.Connect);
                       SendWithoutDelay(socket, FHost, FPort);
                     }});
}

// --- TIncomingConnection ---

TIncomingConnection::TIncomingConnection(std::shared_ptr<Net::TTcpSocket> ASocket, const TConnectionTimeouts& ATimeouts)
    : TConnection(ctIncoming, ASocket, ATimeouts) {
  Net::TTcpSocket& socket = *ASocket;
  const Net::TSocketAddress& remote = socket.RemoteAddress();
  FHost = remote.Host();
  FPort = remote.Port();
  FIPVersion = remote.IPVersion();
  SendWithoutDelay(socket, FHost, FPort);
}

}  // namespace Bittorrent
