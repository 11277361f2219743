/*
 * Runs the encryption handshake for peer connections and provides a stream that applies RC4 to the
 * bytes passing through once it is settled. TKeyExchange performs Diffie-Hellman over a fixed
 * prime with generator 2, and SHA-1 hashes of the resulting secret and the info hash key the two
 * RC4 ciphers. TEncryptedStream wraps a Net::IStream, and HandshakeOutgoing or HandshakeIncoming
 * runs once through THandshake's deadline-bounded reads and writes. Settle then installs the
 * ciphers and any bytes read ahead of the peer wire, which reads hand out before touching the
 * stream. Dial connects and, under Allowed, redials in plaintext when the peer hangs up.
 */
#include "Bittorrent.Encryption.h"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Basic.Sha1.h"
#include "Common.Log.h"

namespace Bittorrent {

namespace Encryption {

namespace {

constexpr const char* PrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

struct TBigNumFree {
  // BN_clear_free wipes the number before freeing it, as these hold private exponents and shared
  // secrets.
  void operator()(BIGNUM* ANumber) const { BN_clear_free(ANumber); }
};
using TBigNum = std::unique_ptr<BIGNUM, TBigNumFree>;

struct TBigNumContextFree {
  void operator()(BN_CTX* AContext) const { BN_CTX_free(AContext); }
};

TBigNum FromBytes(std::span<const uint8_t> ABytes) {
  // BN_bin2bn reads the bytes as big-endian; a null result (allocation failure) stops at the
  // assertion.
  TBigNum number(BN_bin2bn(ABytes.data(), static_cast<int>(ABytes.size()), nullptr));
  ZT_ASSERT(number);
  return number;
}

TBigNum Prime() {
  BIGNUM* prime = nullptr;
  // Hex has two digits per byte, so requiring 2 * KeySize digits ties the prime's width to TKey.
  ZT_ASSERT(BN_hex2bn(&prime, PrimeHex) == static_cast<int>(2 * KeySize));
  return TBigNum(prime);
}

// ABase ^ AExponent mod the prime, as KeySize big-endian bytes.
TKey ModPower(const BIGNUM& ABase, std::span<const uint8_t> AExponent) {
  const TBigNum prime = Prime();
  const TBigNum exponent = FromBytes(AExponent);
  // The exponent is the private key, so OpenSSL is asked for its constant-time exponentiation.
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  const std::unique_ptr<BN_CTX, TBigNumContextFree> context(BN_CTX_new());
  const TBigNum result(BN_new());
  ZT_ASSERT(context && result && BN_mod_exp(result.get(), &ABase, exponent.get(), prime.get(), context.get()) == 1);
  TKey bytes{};
  // Padding on the left with zeros makes a result with leading zero bytes still fill all KeySize
  // bytes.
  ZT_ASSERT(BN_bn2binpad(result.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()));
  return bytes;
}

}  // namespace

TKeyExchange::TKeyExchange() {
  // The private exponent is KeySize random bytes; when no randomness is available the assertion
  // stops the program rather than using a weak key.
  ZT_ASSERT_MSG(RAND_bytes(FPrivate.data(), static_cast<int>(FPrivate.size())) == 1, "No random bytes for a key");
  const TBigNum generator(BN_new());
  ZT_ASSERT(generator && BN_set_word(generator.get(), 2) == 1);
  FPublic = ModPower(*generator, FPrivate);
}

TKey TKeyExchange::SharedSecret(const TKey& ARemote) const {
  const TBigNum remote = FromBytes(ARemote);
  const TBigNum highest = Prime();
  ZT_ASSERT(BN_sub_word(highest.get(), 2) == 1);
  // highest is p - 2, so only remote keys from 2 to p - 2 pass; 0, 1, p - 1 and larger values are
  // refused because they force the secret to a few known values.
  if (BN_cmp(remote.get(), BN_value_one()) <= 0 || BN_cmp(remote.get(), highest.get()) > 0)
    throw EEncryptionError("The peer's public key is out of range");
  return ModPower(*remote, FPrivate);
}

Basic::TUniString Hash(std::string_view AName, std::initializer_list<std::span<const uint8_t>> AParts) {
  Basic::TSha1 digest;
  digest.Update(AName.data(), AName.size());
  // The name is hashed first and then each part in order; Hash("req1", {S}) is SHA-1 of the four
  // bytes "req1" followed by S.
  for (const std::span<const uint8_t> part : AParts) digest.Update(part.data(), part.size());
  return digest.Final();
}

TRC4 Cipher(std::string_view AName, const TKey& ASecret, const Basic::TUniString& AInfoHash) {
  const Basic::TUniString key =
      Hash(AName, {ASecret, std::span<const uint8_t>(AInfoHash.Data(), static_cast<size_t>(AInfoHash.Len()))});
  TRC4 cipher(std::span<const uint8_t>(key.Data(), static_cast<size_t>(key.Len())));
  // Both sides discard the same DiscardedKeyStream bytes of keystream, so their ciphers start at
  // the same point.
  cipher.Discard(DiscardedKeyStream);
  return cipher;
}

}  // namespace Encryption

using namespace Encryption;

// --- TEncryptedStream ---

TEncryptedStream::TEncryptedStream(std::shared_ptr<Net::IStream> AStream) : FStream(std::move(AStream)) {
  ZT_ASSERT(FStream);
}

// Called once after a handshake. Without ciphers, bytes pass unchanged. AReceived holds bytes
// already taken from the socket, already in plain form, that must be read before the socket.
void TEncryptedStream::Settle(TCiphers ACiphers, std::vector<uint8_t> AReceived) {
  FCiphers = std::move(ACiphers);
  FReceived = std::move(AReceived);
  FReceivedAt = 0;
  FHasReceived = !FReceived.empty();
}

std::shared_ptr<Net::IStream> TEncryptedStream::Beneath() const {
  std::lock_guard lock(FLock);
  return FStream;
}

void TEncryptedStream::Replace(std::shared_ptr<Net::IStream> AStream) {
  std::lock_guard lock(FLock);
  // A Close that came first makes the redial fail here instead of being undone by the new stream.
  if (FClosed) throw Net::EConnectionClosed("The connection was closed while it was dialled");
  FStream = std::move(AStream);
}

void TEncryptedStream::Close() noexcept {
  std::lock_guard lock(FLock);
  FClosed = true;
  FStream->Close();
}

bool TEncryptedStream::IsClosed() const noexcept { return Beneath()->IsClosed(); }

// Bytes still held count as connected and readable even when the socket has closed.
bool TEncryptedStream::IsConnected() const noexcept { return FHasReceived.load() || Beneath()->IsConnected(); }

bool TEncryptedStream::WaitReadable(Net::TTimeout ATimeout) const {
  return FHasReceived.load() || Beneath()->WaitReadable(ATimeout);
}

Net::IReadinessWatchPtr TEncryptedStream::WatchReadable(Common::TThreadPool& APool,
                                                        Common::TThreadPool::TReadyFunc AOnReady) {
  // A watch on the socket would not fire for bytes already buffered here, so watching is allowed
  // only after they have been read.
  ZT_ASSERT_MSG(!FHasReceived.load(), "Bytes received ahead of the peer wire are still unread");
  return Beneath()->WatchReadable(APool, std::move(AOnReady));
}

size_t TEncryptedStream::TakeReceived(uint8_t* ABuffer, size_t ASize) {
  if (!FHasReceived.load()) return 0;
  // Example: with 20 bytes held and ASize 8, the first call copies 8 and leaves FReceivedAt at 8;
  // the third copies the last 4 and empties the buffer.
  const size_t count = std::min(ASize, FReceived.size() - FReceivedAt);
  std::memcpy(ABuffer, FReceived.data() + FReceivedAt, count);
  FReceivedAt += count;
  if (FReceivedAt == FReceived.size()) {
    FReceived = {};
    FReceivedAt = 0;
    FHasReceived = false;
  }
  return count;
}

size_t TEncryptedStream::ReadSome(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) {
  auto* buffer = static_cast<uint8_t*>(ABuffer);
  // Held bytes are returned on their own, not topped up from the socket in the same call, and are
  // not decrypted again.
  if (const size_t taken = TakeReceived(buffer, ASize); taken > 0) return taken;
  const size_t count = FStream->ReadSome(buffer, ASize, ATimeout);
  // The second cipher of the pair decrypts exactly the bytes read, which keeps its keystream in
  // step with the peer's.
  if (FCiphers) FCiphers->second.Apply(buffer, count);
  return count;
}

void TEncryptedStream::ReadExact(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) {
  auto* buffer = static_cast<uint8_t*>(ABuffer);
  const size_t taken = TakeReceived(buffer, ASize);
  if (taken == ASize) return;
  FStream->ReadExact(buffer + taken, ASize - taken, ATimeout);
  // Only the part read from the socket is decrypted; the taken bytes were plain already.
  if (FCiphers) FCiphers->second.Apply(buffer + taken, ASize - taken);
}

void TEncryptedStream::WriteAll(const void* AData, size_t ASize, Net::TTimeout ATimeout) {
  const iovec part{const_cast<void*>(AData), ASize};
  WriteAll(std::span<const iovec>(&part, 1), ATimeout);
}

void TEncryptedStream::WriteAll(std::span<const iovec> AParts, Net::TTimeout ATimeout) {
  if (!FCiphers) return FStream->WriteAll(AParts, ATimeout);
  const Net::TDeadline deadline(ATimeout);
  // The cipher writes every byte of the buffer it fills, so the buffer is never cleared first.
  if (!FScratch) FScratch = std::make_unique_for_overwrite<uint8_t[]>(WriteChunk);
  FScratchUsed = FScratchSent = 0;
  for (const iovec& part : AParts) {
    const auto* data = static_cast<const uint8_t*>(part.iov_base);
    for (size_t done = 0; done < part.iov_len;) {
      // Plaintext is encrypted into one WriteChunk-sized scratch buffer that is sent each time it
      // fills, so a large write needs no larger buffer; the first cipher must see bytes in send
      // order.
      const size_t count = std::min(part.iov_len - done, WriteChunk - FScratchUsed);
      FCiphers->first.Apply(data + done, FScratch.get() + FScratchUsed, count);
      FScratchUsed += count;
      done += count;
      if (FScratchUsed == WriteChunk) Flush(deadline);
    }
  }
  // The last, partly filled chunk goes out; all chunks share one deadline.
  Flush(deadline);
}

size_t TEncryptedStream::WriteSome(std::span<const iovec> AParts) {
  if (!FCiphers) return FStream->WriteSome(AParts);
  // New plaintext is encrypted only after the previous chunk has gone out entirely; until then the
  // call sends what is left of that chunk and does not read AParts.
  if (FScratchSent == FScratchUsed) {
    if (!FScratch) FScratch = std::make_unique_for_overwrite<uint8_t[]>(WriteChunk);
    FScratchUsed = FScratchSent = 0;
    for (const iovec& part : AParts) {
      // At most WriteChunk bytes are taken per call; a part that does not fit is cut and the loop
      // stops.
      const size_t count = std::min(part.iov_len, WriteChunk - FScratchUsed);
      FCiphers->first.Apply(static_cast<const uint8_t*>(part.iov_base), FScratch.get() + FScratchUsed, count);
      FScratchUsed += count;
      if (FScratchUsed == WriteChunk) break;
    }
  }
  const iovec encrypted{FScratch.get() + FScratchSent, FScratchUsed - FScratchSent};
  const size_t taken = FStream->WriteSome(std::span<const iovec>(&encrypted, 1));
  FScratchSent += taken;
  // The count is of ciphertext sent, which equals the plaintext consumed because RC4 maps byte for
  // byte.
  return taken;
}

void TEncryptedStream::Flush(const Net::TDeadline& ADeadline) {
  if (FScratchUsed > 0) FStream->WriteAll(FScratch.get(), FScratchUsed, ADeadline.Remaining());
  FScratchUsed = FScratchSent = 0;
}

// --- The handshake ---

namespace {

using TBytes = std::vector<uint8_t>;

constexpr size_t HashSize = Basic::Sha1Size;

constexpr std::string_view PlaintextHandshakeStart = "\x13" "BitTorrent protocol";

void PutBE(TBytes& ATo, uint32_t AValue, size_t ASize) {
  // Big-endian: PutBE(v, 0x0102, 2) appends 0x01 and then 0x02.
  for (size_t i = ASize; i-- > 0;) ATo.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
}

uint32_t GetBE(const uint8_t* AFrom, size_t ASize) {
  uint32_t value = 0;
  for (size_t i = 0; i < ASize; ++i) value = value << 8 | AFrom[i];
  return value;
}

std::span<const uint8_t> Bytes(const Basic::TUniString& AValue) {
  return {AValue.Data(), static_cast<size_t>(AValue.Len())};
}

void Append(TBytes& ATo, std::span<const uint8_t> AFrom) { ATo.insert(ATo.end(), AFrom.begin(), AFrom.end()); }

// A pad of 0 to MaxPadSize random bytes.
TBytes RandomPad() {
  uint16_t size = 0;
  ZT_ASSERT(RAND_bytes(reinterpret_cast<uint8_t*>(&size), sizeof size) == 1);
  // A random 16-bit value modulo MaxPadSize + 1 gives a length from 0 to MaxPadSize.
  TBytes pad(size % (MaxPadSize + 1));
  ZT_ASSERT(pad.empty() || RAND_bytes(pad.data(), static_cast<int>(pad.size())) == 1);
  return pad;
}

// The reads and writes of one handshake, all within one deadline.
class THandshake {
public:
  THandshake(Net::IStream& AStream, Net::TTimeout ATimeout) : FStream(AStream), FDeadline(ATimeout) {}

  TBytes Read(size_t ASize) {
    TBytes bytes(ASize);
    // ReadExact fills the whole buffer or throws, so a short vector is never returned.
    if (ASize > 0) Bounded([&] { FStream.ReadExact(bytes.data(), ASize, Remaining()); });
    return bytes;
  }
  // Reads ASize bytes and decrypts them with ACipher.
  TBytes Read(size_t ASize, TRC4& ACipher) {
    TBytes bytes = Read(ASize);
    ACipher.Apply(bytes.data(), bytes.size());
    return bytes;
  }
  // Reads a pad's length field and then the pad, both encrypted with ACipher.
  void SkipPad(TRC4& ACipher, const char* AName) {
    // The pad is read and decrypted even though it is discarded, because skipping it would leave
    // the cipher behind the peer's.
    const size_t size = GetBE(Read(2, ACipher).data(), 2);
    if (size > MaxPadSize)
      throw EEncryptionError(Basic::Format("The peer's %s of %zu bytes is over %zu", AName, size, MaxPadSize));
    Read(size, ACipher);
  }
  void Write(const TBytes& AData) {
    Bounded([&] { FStream.WriteAll(AData.data(), AData.size(), Remaining()); });
  }

  // Reads up to and including the first occurrence of APattern, which must end within ALimit bytes. Reads no
  // further than the pattern's end: what follows belongs to the next step. A read asks only for as many
  // bytes as a match could at the earliest still need.
  void SkipTo(std::span<const uint8_t> APattern, size_t ALimit, const char* AWhat) {
    TBytes seen;
    seen.reserve(ALimit);
    while (!EndsWith(seen, APattern)) {
      // Asking only for what a match could still need keeps the next step's bytes in the stream.
      // For a 20-byte pattern, with seen ending in its first 3 bytes, 17 more are requested.
      const size_t want = APattern.size() - Overlap(seen, APattern);
      if (seen.size() + want > ALimit)
        throw EEncryptionError(Basic::Format("No %s within the first %zu bytes from the peer", AWhat, ALimit));
      const size_t at = seen.size();
      seen.resize(at + want);
      size_t count = 0;
      Bounded([&] { count = FStream.ReadSome(seen.data() + at, want, Remaining()); });
      // A zero-byte read means the peer closed; without this check the loop would spin.
      if (count == 0) throw Net::EConnectionClosed("The peer closed the connection during the encryption handshake");
      seen.resize(at + count);
    }
  }

private:
  Net::IStream& FStream;
  const Net::TDeadline FDeadline;

  [[noreturn]] void TimedOut() const {
    throw Net::ETimeoutError(Basic::Format("The encryption handshake took over %lld ms",
                                           static_cast<long long>(FDeadline.Timeout().count())));
  }
  Net::TTimeout Remaining() const {
    // An expired deadline is reported as the handshake's time-out before any further wait starts.
    if (FDeadline.Expired()) TimedOut();
    return FDeadline.Remaining();
  }
  // Runs one wait of the handshake; the stream's time-out is the handshake's.
  template <typename F>
  void Bounded(F AWait) const {
    try {
      AWait();
    } catch (const Net::ETimeoutError&) {
      // The stream's own time-out is rethrown with the handshake's total time-out in its message.
      TimedOut();
    }
  }
  static bool EndsWith(const TBytes& AData, std::span<const uint8_t> APattern) {
    return AData.size() >= APattern.size() && std::equal(APattern.begin(), APattern.end(), AData.end() - APattern.size());
  }
  // The length of the longest proper start of APattern that AData ends with.
  static size_t Overlap(const TBytes& AData, std::span<const uint8_t> APattern) {
    // Sizes are tried longest first, so the first match is the longest; the full pattern is
    // excluded because EndsWith covers it.
    for (size_t size = std::min(APattern.size() - 1, AData.size()); size > 0; --size)
      if (std::equal(APattern.begin(), APattern.begin() + size, AData.end() - size)) return size;
    return 0;
  }
};

TKey ToKey(const TBytes& ABytes) {
  TKey key{};
  ZT_ASSERT(ABytes.size() == key.size());
  std::copy(ABytes.begin(), ABytes.end(), key.begin());
  return key;
}

// HASH('req2', SKEY) xor HASH('req3', S): how the dialling side names its torrent without showing it.
TBytes NameTorrent(const Basic::TUniString& AInfoHash, const TKey& ASecret) {
  const Basic::TUniString req2 = Hash("req2", {Bytes(AInfoHash)});
  const Basic::TUniString req3 = Hash("req3", {ASecret});
  TBytes name(static_cast<size_t>(req2.Len()));
  // Both digests are HashSize bytes, so req3 can be indexed for each byte of req2.
  for (size_t i = 0; i < name.size(); ++i) name[i] = req2.Data()[i] ^ req3.Data()[i];
  return name;
}

// The ciphers of the method chosen: none for plaintext.
std::optional<std::pair<TRC4, TRC4>> CiphersOf(uint32_t AMethod, const TRC4& ASend, const TRC4& AReceive) {
  if (AMethod != cmRC4) return std::nullopt;
  return std::pair(ASend, AReceive);
}

struct TAccepted {
  Basic::TUniString InfoHash;
  std::optional<std::pair<TRC4, TRC4>> Ciphers;
  TBytes Initial;  // the peer's initial payload
};

// The method the accepting side picks from a dialler's crypto_provide. Under Required only RC4; otherwise
// plaintext where offered: the handshake stays obfuscated and the payload is spared the cipher's cost, as
// other clients answer by default.
uint32_t SelectMethod(uint32_t AProvide, TEncryptionPolicy APolicy) {
  // Example: a provide with both bits set yields plaintext under Allowed and RC4 under Required; a
  // provide with neither bit throws.
  if ((AProvide & cmPlaintext) && APolicy != TEncryptionPolicy::Required) return cmPlaintext;
  if (AProvide & cmRC4) return cmRC4;
  throw EEncryptionError(Basic::Format("The peer offers no encryption method we take (0x%x)", AProvide));
}

// The accepting side's handshake once the first bytes showed a public key: AStart is its beginning.
TAccepted AcceptEncrypted(THandshake& AHandshake, const TBytes& AStart, TEncryptionPolicy APolicy,
                          const TInfoHashes& AInfoHashes) {
  TBytes remoteKey = AStart;
  // AStart holds the bytes already read to test for a plaintext handshake, and the rest of the key
  // follows.
  Append(remoteKey, AHandshake.Read(KeySize - AStart.size()));
  const TKeyExchange exchange;
  const TKey secret = exchange.SharedSecret(ToKey(remoteKey));
  TBytes answer(exchange.PublicKey().begin(), exchange.PublicKey().end());
  Append(answer, RandomPad());
  AHandshake.Write(answer);

  // The dialler may send up to MaxPadSize pad bytes after its key, so HASH('req1', S) must end
  // within MaxPadSize + HashSize bytes; the search consumes that pad.
  AHandshake.SkipTo(Bytes(Hash("req1", {secret})), MaxPadSize + HashSize, "start of the encrypted handshake");
  // HASH('req2', SKEY) from what the peer sent, to be matched against each torrent's.
  TBytes wanted = AHandshake.Read(HashSize);
  const Basic::TUniString req3 = Hash("req3", {secret});
  for (size_t i = 0; i < wanted.size(); ++i) wanted[i] ^= req3.Data()[i];
  std::optional<Basic::TUniString> infoHash;
  for (const Basic::TUniString& candidate : AInfoHashes())
    if (std::ranges::equal(Bytes(Hash("req2", {Bytes(candidate)})), wanted)) infoHash = candidate;
  if (!infoHash) throw EEncryptionError("The peer asks for a torrent that is not ours");

  // The accepting side receives with keyA and sends with keyB, the reverse of the dialler, so both
  // directions share a key.
  TRC4 receive = Cipher("keyA", secret, *infoHash), send = Cipher("keyB", secret, *infoHash);
  const TBytes head = AHandshake.Read(VerificationSize + 4, receive);
  // The constant decrypts to zeros only when both sides derived the same secret and info hash.
  if (!std::all_of(head.begin(), head.begin() + VerificationSize, [](uint8_t AByte) { return AByte == 0; }))
    throw EEncryptionError("The peer's verification constant is wrong");
  const uint32_t provide = GetBE(head.data() + VerificationSize, 4);
  AHandshake.SkipPad(receive, "PadC");
  // The peer's initial payload is read in full and kept, to be handed out before the socket.
  TBytes initial = AHandshake.Read(GetBE(AHandshake.Read(2, receive).data(), 2), receive);

  const uint32_t select = SelectMethod(provide, APolicy);
  TBytes reply(VerificationSize, 0);
  PutBE(reply, select, 4);
  PutBE(reply, 0, 2);  // no PadD
  // The reply is encrypted even when plaintext is selected, because the choice takes effect only
  // after it.
  send.Apply(reply.data(), reply.size());
  AHandshake.Write(reply);
  return {*infoHash, CiphersOf(select, send, receive), std::move(initial)};
}

}  // namespace

void TEncryptedStream::HandshakeOutgoing(const Basic::TUniString& AInfoHash, uint32_t AProvide, Net::TTimeout ATimeout) {
  // A stream handshakes only once, and at least one method must be offered.
  ZT_ASSERT(!FHandshaken && (AProvide & (cmPlaintext | cmRC4)) != 0);
  FHandshaken = true;
  THandshake handshake(*FStream, ATimeout);
  const TKeyExchange exchange;
  TBytes offer(exchange.PublicKey().begin(), exchange.PublicKey().end());
  Append(offer, RandomPad());
  handshake.Write(offer);

  // The peer's key arrives right after ours; any pad the peer sends comes after its key and is
  // skipped with the verification search below.
  const TKey secret = exchange.SharedSecret(ToKey(handshake.Read(KeySize)));
  TRC4 send = Cipher("keyA", secret, AInfoHash), receive = Cipher("keyB", secret, AInfoHash);
  TBytes request;
  Append(request, Bytes(Hash("req1", {secret})));
  Append(request, NameTorrent(AInfoHash, secret));
  TBytes head(VerificationSize, 0);
  PutBE(head, AProvide, 4);
  PutBE(head, 0, 2);  // no PadC
  PutBE(head, 0, 2);  // no initial payload: the peer wire follows the handshake
  // Only this tail is encrypted; the req1 hash and the torrent name go as they are.
  send.Apply(head.data(), head.size());
  Append(request, head);
  handshake.Write(request);

  TBytes verification(VerificationSize, 0);
  receive.Apply(verification.data(), verification.size());
  // Encrypting zeros with the receive cipher gives the constant's form on the wire and advances
  // the cipher past it, so the next Read decrypts the select field in step.
  handshake.SkipTo(verification, MaxPadSize + VerificationSize, "verification constant");
  const uint32_t select = GetBE(handshake.Read(4, receive).data(), 4);
  handshake.SkipPad(receive, "PadD");
  // The peer must choose exactly one method, and that method must be one we offered.
  if ((select != cmPlaintext && select != cmRC4) || (select & AProvide) == 0)
    throw EEncryptionError(Basic::Format("The peer chose encryption method 0x%x, not one of 0x%x", select, AProvide));
  Settle(CiphersOf(select, send, receive), {});
}

Basic::TUniString TEncryptedStream::HandshakeIncoming(TEncryptionPolicy APolicy, const TInfoHashes& AInfoHashes,
                                                      Net::TTimeout ATimeout) {
  ZT_ASSERT(!FHandshaken);
  FHandshaken = true;
  THandshake handshake(*FStream, ATimeout);
  TBytes start = handshake.Read(PlaintextHandshakeStart.size());
  // Anything other than the plaintext handshake's fixed start is taken as the first bytes of a
  // public key.
  if (std::equal(start.begin(), start.end(), PlaintextHandshakeStart.begin())) {
    if (APolicy == TEncryptionPolicy::Required)
      throw EEncryptionError("A plaintext peer is refused: encryption is required");
    // The bytes read are kept for the peer wire's reader, which needs the whole handshake.
    Settle(std::nullopt, std::move(start));
    return {};
  }
  if (APolicy == TEncryptionPolicy::Off) throw EEncryptionError("An encrypted peer is refused: encryption is off");
  TAccepted accepted = AcceptEncrypted(handshake, start, APolicy, AInfoHashes);
  Settle(std::move(accepted.Ciphers), std::move(accepted.Initial));
  return accepted.InfoHash;
}

namespace {

// A peer that speaks no encryption drops the connection when our public key arrives instead of a handshake.
bool HungUp(const Net::ESocketError& AError) {
  // An encryption error means the peer answered wrongly, not that it hung up, so it never leads to
  // a plaintext redial.
  if (dynamic_cast<const EEncryptionError*>(&AError)) return false;
  return dynamic_cast<const Net::EConnectionClosed*>(&AError) || AError.ErrorCode() == ECONNRESET ||
         AError.ErrorCode() == EPIPE;
}

}  // namespace

void TEncryptedStream::Dial(TEncryptionPolicy APolicy, const Basic::TUniString& AInfoHash, Net::TTimeout AHandshakeTimeout,
                            const TDialer& ADialer) {
  ADialer.Connect(*FStream);
  if (APolicy == TEncryptionPolicy::Off) return;
  try {
    // Required offers only RC4, while Allowed offers both.
    HandshakeOutgoing(AInfoHash, APolicy == TEncryptionPolicy::Required ? cmRC4 : cmRC4 | cmPlaintext,
                      AHandshakeTimeout);
    return;
  } catch (const Net::ESocketError& error) {
    // A plaintext retry happens only under Allowed and only when the peer hung up.
    if (APolicy == TEncryptionPolicy::Required || !HungUp(error)) {
      Close();  // a failed handshake leaves nothing to speak over
      throw;
    }
    ZT_LOG(Peer, Debug, "the peer hung up during the encryption handshake (", error.what(), "); dialling in plaintext");
  }
  // The peer closed the old stream, so a fresh one is dialled. Replace throws if Close came first,
  // and Settle clears any ciphers.
  std::shared_ptr<Net::IStream> fresh = ADialer.Make();
  Replace(fresh);
  Settle(std::nullopt, {});
  ADialer.Connect(*fresh);
}

}  // namespace Bittorrent
