#pragma once
// One stream to a remote peer (TCP, or another transport's Net::IStream): dialled by us (TOutgoingConnection)
// or accepted by the listener (TIncomingConnection). It counts every message that passes, sends whole
// messages and receives them with the short polling wait that a peer's periodic sync relies on.
//
// Messages leave in batches of our own (SendMessages), so Nagle's algorithm is off in both directions of a
// TCP connection: it would only hold the end of a batch back until the remote side acknowledged the one
// before, which a client's delayed acknowledgement puts off by tens of milliseconds (a request answered that
// much later).
//
// Every wait is bounded: dialling, the handshake wait, the rest of a message once its first byte is there
// (one deadline for the whole message, so a peer trickling bytes cannot stretch it) and every write (a peer
// that stops reading cannot hold the writing thread). The time-outs are injectable so that tests need not wait
// a minute.
//
// Past the handshakes a peer writes without waiting (WriteMessages): what the stream does not take at once
// stays with the connection, and leaves with FlushWrite when the readiness wait says the stream has room, so a
// peer that stops reading holds no thread; it is given up when its batch makes no progress for the write
// time-out.
//
// Whatever the transport, the peer wire goes through a TEncryptedStream over it: plaintext until a message
// stream encryption handshake (Connect's on a dialled connection, AcceptEncryption's on an accepted one)
// has chosen RC4.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Bittorrent.Counter.h"
#include "Bittorrent.Encryption.h"
#include "Bittorrent.Messages.h"
#include "Common.ThreadPool.h"
#include "Net.Stream.h"
#include "Net.TcpSocket.h"
#include "Proxy.h"

namespace Bittorrent {

enum TConnectionType : uint8_t { ctUnknown = 0, ctOutgoing = 1, ctIncoming = 2 };

struct TConnectionTimeouts {
  // Dialling an outgoing connection (through its proxy, if any).
  Net::TTimeout Connect{60000};
  // The rest of any message once it has begun.
  Net::TTimeout Read{60000};
  // The whole remote handshake, from the start of the wait to its last byte, in either direction: a peer
  // that trickles its handshake cannot hold a thread for longer.
  Net::TTimeout Handshake{10000};
  // The first byte of the remote handshake on an accepted connection (within Handshake). As long as the
  // whole handshake: a peer on a slow path or a busy machine may take seconds to speak, and the listener's
  // bound on pending hand-overs, not this wait, keeps silent connections from crowding out the others.
  Net::TTimeout IncomingHandshake{10000};
  // The wait for the next message outside the handshake: none, since a peer reads when the pool's
  // readiness wait says that its socket is readable.
  Net::TTimeout Poll{0};
  // Writing one message.
  Net::TTimeout Write{60000};
};

// A connection's place in a readiness wait, as its stream makes it: a TCP connection watches its descriptor
// in the pool's wait; a transport without a descriptor of its own (streams over one shared UDP socket) calls
// the function when a datagram for the stream arrives.
using IReadinessWatch = Net::IReadinessWatch;
using IReadinessWatchPtr = Net::IReadinessWatchPtr;

class IConnection {
public:
  virtual ~IConnection() = default;
  // Remote address: the address the host name resolved to (outgoing) or the accepted peer's (incoming).
  virtual const std::string& GetHost() const = 0;
  virtual uint16_t GetPort() const = 0;
  virtual Net::TIPVersion GetIPVersion() const = 0;
  // Connected and not closed by the remote side. Never raises; safe from any thread.
  virtual bool GetConnected() const = 0;
  virtual TConnectionType GetConnectionType() const = 0;
  // Whether the stream is uTP, whose datagrams come from the remote side's listening port.
  virtual bool GetOverUtp() const = 0;
  virtual ICounterPtr GetCounter() const = 0;
  // Dials if not yet connected (outgoing); nothing for an incoming connection.
  virtual void Connect() = 0;
  // Closes the socket if it is connected; never raises; safe from any thread.
  virtual void Disconnect() = 0;
  // Encodes and writes one message; raises when not connected.
  virtual void SendMessage(const IMessagePtr& AMessage) = 0;
  // Encodes the messages one after the other and writes them in one go; raises when not connected.
  virtual void SendMessages(const std::vector<IMessagePtr>& AMessages) = 0;
  // The same without waiting: writes what the stream takes at once and keeps the rest (HasUnsent) for
  // FlushWrite; true when all of it left. Raises when not connected or while a batch is unsent.
  virtual bool WriteMessages(const std::vector<IMessagePtr>& AMessages) = 0;
  // Writes what the stream takes at once of the batch kept by WriteMessages; true when none is left. Raises
  // ETimeoutError when the batch has taken no byte for the write time-out.
  virtual bool FlushWrite() = 0;
  // A batch is kept unsent. Safe from any thread.
  virtual bool HasUnsent() const = 0;
  // The kept batch has taken no byte for the write time-out: the next FlushWrite raises.
  virtual bool WriteOverdue() const = 0;
  // Reads one whole message (a handshake when AHandshake is set): at once when its first bytes have been
  // read ahead already, else after a brief wait for data; nullptr when nothing arrived in the wait, or when
  // the remote side closed the stream between two messages (the connection is then closed). Raises when not
  // connected, on parse errors and on socket errors.
  virtual IMessagePtr ReceiveMessage(bool AHandshake) = 0;
  // Whether bytes read ahead wait in our buffer: the socket may then be quiet with a message to read.
  virtual bool HasReceived() const = 0;
  // Watches the connected stream for readiness, calling AOnReady (which must be brief) on APool's readiness
  // thread or one of its jobs; the watch must go before the connection. Raises when not connected; null
  // when the pool is terminated.
  virtual IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) = 0;
};
using IConnectionPtr = std::shared_ptr<IConnection>;

// How a dialled connection treats encryption. The handshake names the torrent, so a connection for none
// (an empty info-hash) is plaintext whatever the policy.
struct TOutgoingEncryption {
  TEncryptionPolicy Policy = TEncryptionPolicy::Off;
  Basic::TUniString InfoHash;
};

class TConnection : public IConnection {
public:
  ~TConnection() override;
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  const std::string& GetHost() const override { return FHost; }
  uint16_t GetPort() const override { return FPort; }
  Net::TIPVersion GetIPVersion() const override { return FIPVersion; }
  bool GetConnected() const override { return FStream->IsConnected(); }
  TConnectionType GetConnectionType() const override { return FConnectionType; }
  bool GetOverUtp() const override { return false; }
  ICounterPtr GetCounter() const override { return FCounter; }
  void Disconnect() override;
  void SendMessage(const IMessagePtr& AMessage) override;
  void SendMessages(const std::vector<IMessagePtr>& AMessages) override;
  bool WriteMessages(const std::vector<IMessagePtr>& AMessages) override;
  bool FlushWrite() override;
  bool HasUnsent() const override { return FHasUnsent; }
  bool WriteOverdue() const override { return FHasUnsent && FUnsent->Stalled(); }
  IMessagePtr ReceiveMessage(bool AHandshake) override;
  bool HasReceived() const override { return FIOHandler.HasReadAhead(); }
  // The stream's own watch (a TCP socket's descriptor in the pool's readiness wait).
  IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) override;
  // The accepting side's encryption handshake, before the peer wire's, as APolicy allows (see
  // TEncryptedStream::HandshakeIncoming): the first byte within the incoming handshake's wait, the whole
  // exchange within the handshake's. Returns the torrent an encrypted peer named; empty for a plaintext peer.
  Basic::TUniString AcceptEncryption(TEncryptionPolicy APolicy, const TInfoHashes& AInfoHashes);
  // The encryption in use: cmRC4 or cmPlaintext.
  TCryptoMethod GetCryptoMethod() const { return FStream->Method(); }

protected:
  // AStream is shared with the transport when the transport routes to it (streams over one UDP socket).
  TConnection(TConnectionType AConnectionType, std::shared_ptr<Net::IStream> AStream,
              const TConnectionTimeouts& ATimeouts);

  const TConnectionType FConnectionType;
  const TConnectionTimeouts FTimeouts;
  std::string FHost;
  uint16_t FPort = 0;
  Net::TIPVersion FIPVersion = Net::TIPVersion::IPv4;
  ICounterPtr FCounter;
  ICounterAccessPtr FCounterAccess;
  // The transport's stream as the peer wire goes over it.
  const std::shared_ptr<TEncryptedStream> FStream;

  // Dials through ADialer, once, and runs the dialling side's encryption handshake as AEncryption asks (see
  // TEncryptedStream::Dial) within the handshake time-out.
  void Dial(const TOutgoingEncryption& AEncryption, const TDialer& ADialer);

private:
  static constexpr TPause PaceSlice = std::chrono::milliseconds(100);
  static constexpr size_t FirstPacedSliceBytes = 4 * 1024;
  static constexpr size_t MinPacedSliceBytes = 1024;

  // A batch of messages as it goes on the wire, as parts in order: a piece message is its header and its
  // block, which is referred to, not copied; any other message is its encoding.
  class TWireParts {
  public:
    // AMessages must outlive the parts.
    explicit TWireParts(const std::vector<IMessagePtr>& AMessages);
    size_t Size() const { return FSize; }
    // The parts covering bytes [AFrom, AFrom + ACount) of the batch.
    std::vector<iovec> Range(size_t AFrom, size_t ACount) const;

  private:
    // What the parts point into besides the messages' blocks: encodings and piece headers (shared storage:
    // it stays in place as the vector grows).
    std::vector<Basic::TUniString> FKept;
    std::vector<iovec> FParts;
    size_t FSize = 0;
  };

  // A batch on its way out, booked against the upload limit a slice at a time (see Book) and written as
  // far as the stream took it.
  class TOutgoingBatch {
  public:
    TOutgoingBatch(std::vector<IMessagePtr> AMessages, Net::TTimeout AWriteTimeout);
    bool Done() const { return FWritten == FParts.Size(); }
    // Books the next slice once every booked byte is written; returns the pause the limit asks for first.
    TPause Book(ICounterAccess& ACounter);
    // The booked bytes not written yet.
    std::vector<iovec> Booked() const { return FParts.Range(FWritten, FBooked - FWritten); }
    size_t BookedLeft() const { return FBooked - FWritten; }
    void Wrote(size_t ACount);
    // No byte was taken for the write time-out.
    bool Stalled() const { return FStall.Expired(); }

  private:
    const std::vector<IMessagePtr> FMessages;  // before FParts, which refers into them
    const TWireParts FParts;
    const Net::TTimeout FWriteTimeout;
    uint64_t FCounted = 0, FCountedBooked = 0;
    size_t FBooked = 0, FWritten = 0;
    size_t FSlice = FirstPacedSliceBytes;
    Net::TDeadline FStall;
  };

  // Writes ABatch whole, waiting for the limit and the stream.
  void WriteWaiting(TOutgoingBatch& ABatch);

  // The stream as a message stream: reads share the deadline of the message being read.
  // Reads ahead into a buffer, so that a stream of small messages costs one receive call per buffer rather
  // than several per message; a read larger than half the buffer goes straight to its destination.
  class TSocketIOHandler : public IIOHandler {
  public:
    static constexpr size_t ReadAheadBytes = 128 * 1024;

    explicit TSocketIOHandler(TConnection& AOwner) : FOwner(AOwner) {}
    void BeginMessage(const Net::TDeadline& ADeadline) { FDeadline.emplace(ADeadline); }
    bool HasReadAhead() const { return FBegin < FEnd; }
    // Reads what the stream holds into the empty buffer; false when the remote side has closed the stream.
    bool ReadAhead(const Net::TDeadline& ADeadline);
    void Read(uint8_t* ABuffer, size_t ACount) override;
    void Write(const Basic::TUniString& AData) override;
    // Every byte that leaves the connection passes here, in the order it goes on the wire.
    void Write(std::span<const iovec> AParts);

  private:
    TConnection& FOwner;
    std::optional<Net::TDeadline> FDeadline;
    std::vector<uint8_t> FBuffer;
    size_t FBegin = 0, FEnd = 0;  // the unread bytes of FBuffer
  };

  void CheckConnected() const;
  TSocketIOHandler FIOHandler{*this};
  bool FDialled = false;
  // The batch WriteMessages left unsent; FHasUnsent tells other threads about it.
  std::unique_ptr<TOutgoingBatch> FUnsent;
  std::atomic<bool> FHasUnsent{false};
};

class TOutgoingConnection : public TConnection {
public:
  // Resolves AHost for AIPVer at once (blocking); nothing is dialled yet. AProxy may be empty. ALocalAddress,
  // when given, is the numeric local address the connection leaves from.
  TOutgoingConnection(const std::string& AHost, uint16_t APort, Proxy::IProxyPtr AProxy, Net::TIPVersion AIPVer,
                      const TConnectionTimeouts& ATimeouts = {}, const std::string& ALocalAddress = {},
                      const TOutgoingEncryption& AEncryption = {});
  // Dials once, then runs the encryption handshake (a plaintext retry dials a second socket).
  void Connect() override;

private:
  const Proxy::IProxyPtr FProxy;
  const std::string FLocalAddress;
  const TOutgoingEncryption FEncryption;
};

// Where an outgoing connection goes, and how.
struct TDialTarget {
  TDialTarget(std::string AHost, uint16_t APort, Net::TIPVersion AIPVersion = Net::TIPVersion::IPv4,
              Proxy::IProxyPtr AProxy = nullptr, std::string ALocalAddress = {}, Basic::TUniString AInfoHash = {})
      : Host(std::move(AHost)), Port(APort), IPVersion(AIPVersion), Proxy(std::move(AProxy)),
        LocalAddress(std::move(ALocalAddress)), InfoHash(std::move(AInfoHash)) {}

  std::string Host;
  uint16_t Port;
  Net::TIPVersion IPVersion;
  Proxy::IProxyPtr Proxy;    // may be empty
  std::string LocalAddress;  // the numeric local address it leaves from; empty: the system chooses
  Basic::TUniString InfoHash;  // the torrent it is dialled for, which an encryption handshake names; may be empty
};

// Makes the connections that transfers dial. The engine hands one to each transfer, so that the transport
// (TCP here) is chosen in one place and a peer never knows which it speaks over.
class IConnectionFactory {
public:
  virtual ~IConnectionFactory() = default;
  // Resolves the host at once (blocking); nothing is dialled before the connection's Connect.
  virtual IConnectionPtr CreateOutgoing(const TDialTarget& ATarget) = 0;
  // A peer exchange named the peer at AHost:APort (a numeric address) as one that prefers uTP.
  virtual void NotePrefersUtp(const std::string& AHost, uint16_t APort) = 0;
  // Whether a connection made here may be dialled now; false: its peer waits and asks again at its next sync.
  virtual bool TakeDialTurn() = 0;
};
using IConnectionFactoryPtr = std::shared_ptr<IConnectionFactory>;

class TTcpConnectionFactory : public IConnectionFactory {
public:
  explicit TTcpConnectionFactory(const TConnectionTimeouts& ATimeouts = {}) : FTimeouts(ATimeouts) {}
  IConnectionPtr CreateOutgoing(const TDialTarget& ATarget) override;
  // It dials TCP alone, each connection at once.
  void NotePrefersUtp(const std::string&, uint16_t) override {}
  bool TakeDialTurn() override { return true; }

private:
  const TConnectionTimeouts FTimeouts;
};

class TIncomingConnection : public TConnection {
public:
  // Takes ownership of a connection the listener accepted.
  explicit TIncomingConnection(std::shared_ptr<Net::TTcpSocket> ASocket, const TConnectionTimeouts& ATimeouts = {});
  void Connect() override {}
};

}  // namespace Bittorrent
