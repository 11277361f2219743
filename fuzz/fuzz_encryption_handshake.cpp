// Encryption handshakes with strangers, on either side: a handshake ends in a stream or a socket error, never
// another failure, and a stream it hands out gives the bytes that the peer sent after the handshake.
//
// The first byte picks our side and how the peer is played. Played raw, the rest of the input is all the peer
// sends. Played keyed, the peer is a real key exchange (so that the fuzzer gets past the shared secret it
// cannot guess): after our public key it sends its own, a pad of the input's choosing and then the rest of the
// input encrypted with its cipher, so that the lengths, methods and pads that follow are the input's plaintext.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <vector>

#include "Bittorrent.Encryption.h"

using namespace Bittorrent;
using namespace Bittorrent::Encryption;
using TBytes = std::vector<uint8_t>;

namespace {

const Basic::TUniString InfoHash = Basic::TUniString::Create(0x11, 20);

// The peer: what it has sent waits to be read; what we write goes to AOnWrite, which may send more.
class TPlayedPeer : public Net::IStream {
public:
  using TOnWrite = std::function<void(TPlayedPeer&, std::span<const uint8_t>)>;
  explicit TPlayedPeer(TOnWrite AOnWrite) : FOnWrite(std::move(AOnWrite)) {}

  void Send(std::span<const uint8_t> AData) { FSent.insert(FSent.end(), AData.begin(), AData.end()); }
  size_t Unread() const { return FSent.size() - FAt; }

  void Close() noexcept override { FClosed = true; }
  bool IsClosed() const noexcept override { return FClosed; }
  bool IsConnected() const noexcept override { return !FClosed && Unread() > 0; }
  bool WaitReadable(Net::TTimeout) const override { return true; }
  size_t ReadSome(void* ABuffer, size_t ASize, Net::TTimeout) override {
    const size_t count = std::min(ASize, Unread());
    std::copy_n(FSent.begin() + static_cast<ptrdiff_t>(FAt), count, static_cast<uint8_t*>(ABuffer));
    FAt += count;
    return count;
  }
  void ReadExact(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) override {
    if (Unread() < ASize) throw Net::EConnectionClosed("The played peer has sent all it had");
    ReadSome(ABuffer, ASize, ATimeout);
  }
  void WriteAll(const void* AData, size_t ASize, Net::TTimeout) override {
    if (FClosed) throw Net::EConnectionClosed("Closed");
    FOnWrite(*this, std::span(static_cast<const uint8_t*>(AData), ASize));
  }
  // A played peer takes every byte at once.
  size_t WriteSome(std::span<const iovec> AParts) override {
    size_t taken = 0;
    for (const iovec& part : AParts) {
      WriteAll(part.iov_base, part.iov_len, Net::TTimeout(0));
      taken += part.iov_len;
    }
    return taken;
  }
  Net::IReadinessWatchPtr WatchReadable(Common::TThreadPool&, Common::TThreadPool::TReadyFunc) override {
    throw Net::EConnectionClosed("A played peer is never waited for");
  }

private:
  TOnWrite FOnWrite;
  TBytes FSent;
  size_t FAt = 0;
  bool FClosed = false;
};

// The peer's keyed answer to our first write (our public key and pad): its key, APad, then AInput encrypted
// with the cipher named ACipher (the peer's sending one).
TPlayedPeer::TOnWrite KeyedAnswer(const TKeyExchange& AExchange, TBytes APad, TBytes AInput, const char* ACipher,
                                  bool ASendKeyFirst) {
  return [&AExchange, APad, AInput, ACipher, ASendKeyFirst, answered = false](TPlayedPeer& APeer,
                                                                               std::span<const uint8_t> AData) mutable {
    if (answered || AData.size() < KeySize) return;
    answered = true;
    TKey remote{};
    std::copy_n(AData.begin(), KeySize, remote.begin());
    const TKey secret = AExchange.SharedSecret(remote);
    if (!ASendKeyFirst) APeer.Send(AExchange.PublicKey());
    APeer.Send(APad);
    if (ASendKeyFirst) {  // the dialler's request: the synchronising hash and the torrent's name lead it
      APeer.Send(Hash("req1", {secret}).AsBytes());
      const TBytes req2 = Hash("req2", {InfoHash.AsBytes()}).AsBytes(), req3 = Hash("req3", {secret}).AsBytes();
      TBytes name(req2.size());
      for (size_t i = 0; i < name.size(); ++i) name[i] = req2[i] ^ req3[i];
      APeer.Send(name);
    }
    Cipher(ACipher, secret, InfoHash).Apply(AInput.data(), AInput.size());
    APeer.Send(AInput);
  };
}

void Drain(Net::IStream& AStream, size_t AExpected) {
  TBytes rest(AExpected + 1);
  size_t total = 0;
  while (const size_t count = AStream.ReadSome(rest.data(), rest.size(), Net::TTimeout(0))) total += count;
  if (total > AExpected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 3) return 0;
  const uint8_t mode = AData[0];
  const size_t padSize = AData[1] * 3u;  // up to 765: past the bound as well
  const TBytes rest(AData + 2, AData + ASize);
  const bool accepting = mode & 1, keyed = mode & 2;
  const TKeyExchange exchange;
  const TBytes pad(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(std::min(padSize, rest.size())));
  const TBytes input(rest.begin() + static_cast<ptrdiff_t>(pad.size()), rest.end());
  TPlayedPeer::TOnWrite onWrite = [](TPlayedPeer&, std::span<const uint8_t>) {};
  if (keyed) onWrite = KeyedAnswer(exchange, pad, input, accepting ? "keyA" : "keyB", accepting);
  auto played = std::make_unique<TPlayedPeer>(onWrite);
  TPlayedPeer& peer = *played;
  if (!keyed) peer.Send(rest);
  else if (accepting) peer.Send(exchange.PublicKey());
  TEncryptedStream stream(std::move(played));
  try {
    if (accepting) {
      const TEncryptionPolicy policy = static_cast<TEncryptionPolicy>((mode >> 2) % 3);
      const Basic::TUniString infoHash =
          stream.HandshakeIncoming(policy, [] { return std::vector{InfoHash}; }, Net::InfiniteTimeout);
      if (!infoHash.Empty() && infoHash != InfoHash) std::abort();
      if (infoHash.Empty() && stream.Method() != cmPlaintext) std::abort();
      Drain(stream, peer.Unread() + 65535);
    } else {
      const uint32_t provide = (mode >> 2) % 3 + 1;
      stream.HandshakeOutgoing(InfoHash, provide, Net::InfiniteTimeout);
      if ((stream.Method() & provide) == 0) std::abort();
      Drain(stream, peer.Unread());
    }
  } catch (const Net::ESocketError&) {
  }
  return 0;
}
