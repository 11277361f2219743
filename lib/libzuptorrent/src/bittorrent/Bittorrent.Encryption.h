#pragma once
// Message stream encryption: the handshake that opens a peer connection with a Diffie-Hellman key exchange
// (the 768-bit prime, generator 2) and agrees on how the rest of the stream goes, plaintext or RC4 with keys
// drawn from the shared secret and the torrent's info-hash; and the stream that then carries the peer wire.
//
// The dialling side (A) knows the torrent; the accepting side (B) finds it among its own torrents by a hash
// that only a peer knowing the info-hash can form. Every length a peer sends is bounded (pads to 512 bytes,
// the search for the point where the encrypted part starts to the pad's bound) and every read of the
// handshake shares one deadline, so that a hostile peer gets a clear error, never a hang or a large buffer.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.h"
#include "Bittorrent.RC4.h"
#include "Net.Stream.h"

namespace Bittorrent {

// A handshake that failed through the peer: malformed or out of bounds, or nothing in common with our policy.
class EEncryptionError : public Net::ESocketError {
public:
  using Net::ESocketError::ESocketError;
};

// The methods of the handshake's crypto_provide and crypto_select bit fields.
enum TCryptoMethod : uint32_t { cmPlaintext = 0x01, cmRC4 = 0x02 };

namespace Encryption {

constexpr size_t KeySize = 96;             // a public key or the shared secret, big-endian
constexpr size_t MaxPadSize = 512;         // PadA to PadD
constexpr size_t VerificationSize = 8;     // VC: zero bytes whose encryption marks where the encrypted part starts
constexpr size_t DiscardedKeyStream = 1024;
using TKey = std::array<uint8_t, KeySize>;

// One side's Diffie-Hellman key pair: a fresh 160-bit private key and its public key.
class TKeyExchange {
public:
  TKeyExchange();
  const TKey& PublicKey() const { return FPublic; }
  // The shared secret with the remote side's public key; raises EEncryptionError for a key outside
  // 2 .. prime - 2, which no honest peer sends and which would make the secret guessable.
  TKey SharedSecret(const TKey& ARemote) const;

private:
  std::array<uint8_t, 20> FPrivate{};
  TKey FPublic{};
};

// SHA-1 of AName followed by the parts, as the handshake forms its hashes ("req1", "keyA", ...).
Basic::TUniString Hash(std::string_view AName, std::initializer_list<std::span<const uint8_t>> AParts);
// The RC4 cipher of the side named AName ("keyA": the dialling side's sending, "keyB": the accepting side's),
// with the first DiscardedKeyStream bytes of its key stream gone.
TRC4 Cipher(std::string_view AName, const TKey& ASecret, const Basic::TUniString& AInfoHash);

}  // namespace Encryption

// The info-hashes of our torrents, asked once per encrypted incoming handshake to find the one it is for.
using TInfoHashes = std::function<std::vector<Basic::TUniString>()>;

// How a dialled stream is made: a fresh stream, not yet connected, and the dial over it.
struct TDialer {
  std::function<std::shared_ptr<Net::IStream>()> Make;
  std::function<void(Net::IStream&)> Connect;
};

// The stream a connection speaks the peer wire over. It passes bytes unchanged until one of the handshakes has
// run over it; that may choose RC4, which then decrypts everything read and encrypts everything written. Bytes
// the peer sent ahead of the peer wire (its initial payload, or those read to tell a plaintext handshake from a
// public key) are read first. Reading and writing may go on in two threads at once (each direction has its own
// cipher); Close may come from any thread, also during a dial or a handshake, which it then ends.
class TEncryptedStream : public Net::IStream {
public:
  explicit TEncryptedStream(std::shared_ptr<Net::IStream> AStream);

  // Connects the stream it was made with through ADialer and runs the dialling side's handshake as APolicy asks:
  // none under Off, RC4 alone offered under Required, both under Allowed. Under Allowed a peer that hangs up or
  // resets the connection during the handshake (one that speaks no encryption) is dialled once more, over a
  // fresh stream of ADialer's that takes the place of the first, and spoken to in plaintext. AHandshakeTimeout
  // bounds the handshake.
  void Dial(TEncryptionPolicy APolicy, const Basic::TUniString& AInfoHash, Net::TTimeout AHandshakeTimeout,
            const TDialer& ADialer);
  // The dialling side's handshake over the connected stream for the torrent AInfoHash, offering AProvide (a set
  // of TCryptoMethod). Raises EEncryptionError for a malformed answer or a choice outside AProvide, and the
  // stream's own errors (a hang-up: EConnectionClosed, or a reset); the whole exchange takes at most ATimeout.
  void HandshakeOutgoing(const Basic::TUniString& AInfoHash, uint32_t AProvide, Net::TTimeout ATimeout);
  // The accepting side's: tells a plaintext peer wire handshake (byte 19 and "BitTorrent protocol") from a public
  // key by the first 20 bytes, then takes the peer as APolicy allows (refused with EEncryptionError: a plaintext
  // peer under Required, an encrypted one under Off, one whose torrent is none of AInfoHashes, one offering no
  // method we take). Plaintext is chosen when offered and APolicy is not Required, RC4 otherwise. Returns the info-hash of the torrent the
  // encryption handshake named, empty for a plaintext peer. The whole exchange takes at most ATimeout.
  Basic::TUniString HandshakeIncoming(TEncryptionPolicy APolicy, const TInfoHashes& AInfoHashes, Net::TTimeout ATimeout);

  TCryptoMethod Method() const { return FCiphers ? cmRC4 : cmPlaintext; }
  // The stream beneath (safe from any thread; Dial may replace it by another).
  std::shared_ptr<Net::IStream> Beneath() const;

  void Close() noexcept override;
  bool IsClosed() const noexcept override;
  bool IsConnected() const noexcept override;
  bool WaitReadable(Net::TTimeout ATimeout) const override;
  size_t ReadSome(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) override;
  // After a failure the stream is out of step (bytes taken, cipher not advanced) and should be dropped.
  void ReadExact(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) override;
  void WriteAll(const void* AData, size_t ASize, Net::TTimeout ATimeout) override;
  // Under RC4 the parts are encrypted into one buffer, which leaves in writes of up to WriteChunk bytes.
  void WriteAll(std::span<const iovec> AParts, Net::TTimeout ATimeout) override;
  // Under RC4 up to WriteChunk bytes are encrypted at a time; what the stream beneath does not take of them
  // waits, encrypted, for the next call, which offers the same bytes again and gets them from there.
  size_t WriteSome(std::span<const iovec> AParts) override;
  // The watch of the stream beneath. Bytes received ahead of the peer wire do not wake it: they are there for
  // the first read, the peer wire handshake's, which takes them all.
  Net::IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) override;

private:
  static constexpr size_t WriteChunk = 64 * 1024;

  using TCiphers = std::optional<std::pair<TRC4, TRC4>>;  // sending, receiving

  // What a handshake settled: the ciphers when RC4 was chosen, and bytes received ahead of the peer wire.
  void Settle(TCiphers ACiphers, std::vector<uint8_t> AReceived);
  // Moves up to ASize bytes of FReceived into ABuffer; returns how many.
  size_t TakeReceived(uint8_t* ABuffer, size_t ASize);
  // Puts AStream in the place of the stream beneath; raises EConnectionClosed when Close came first.
  void Replace(std::shared_ptr<Net::IStream> AStream);
  // Writes the FScratchUsed bytes FScratch holds.
  void Flush(const Net::TDeadline& ADeadline);

  mutable std::mutex FLock;  // guards FStream and FClosed against Replace
  std::shared_ptr<Net::IStream> FStream;
  bool FClosed = false;
  bool FHandshaken = false;
  TCiphers FCiphers;
  std::vector<uint8_t> FReceived;
  size_t FReceivedAt = 0;
  std::atomic<bool> FHasReceived{false};  // for IsConnected and WaitReadable from other threads
  std::unique_ptr<uint8_t[]> FScratch;    // encrypted bytes on their way out, WriteChunk of them once used
  size_t FScratchUsed = 0;
  size_t FScratchSent = 0;  // of FScratchUsed, by WriteSome; the rest is what its caller offers again
};

}  // namespace Bittorrent
