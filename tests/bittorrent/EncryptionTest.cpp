// Message stream encryption over real loopback TCP connections: RC4 against published vectors, the key
// exchange, every pairing of the two sides' policies with the bytes that cross, and peers that break the
// handshake (hand-built from the same building blocks) in both directions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Basic.UniString.h"
#include "Bittorrent.Encryption.h"
#include "Net.TcpListener.h"
#include "TestSupport.h"

using namespace Bittorrent;
using namespace Bittorrent::Encryption;
using namespace std::chrono_literals;
using Basic::TUniString;
using TBytes = std::vector<uint8_t>;

namespace {

// Converts hex text to bytes through the string type's parser; keys, expected key streams and
// public keys are all given this way.
TBytes FromHex(std::string_view AHex) { return Basic::UniStringFromHex(AHex).AsBytes(); }

// --- RC4 ---

struct TRC4Vector {
  const char* Key;
  // How many bytes of key stream come before the 16 that are compared.
  size_t Offset;
  const char* Stream;  // 16 bytes of key stream at Offset
};

// RFC 6229, test vectors for RC4.
const TRC4Vector RC4Vectors[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
    {"833222772a", 1008, "6da453dbf81e82334a3d8866cb50a1e3"},
};

// Each vector is checked twice, both times by applying the cipher to zero bytes: XOR with zero
// leaves the key stream itself. The first cipher skips Offset bytes with Discard and then fills 16
// bytes in calls of 5 and 11. The second encrypts Offset + 16 zeros in one call, so its last 16
// bytes must equal the first result.
TEST(RC4Test, KeyStreamMatchesPublishedVectors) {
  for (const TRC4Vector& vector : RC4Vectors) {
    SCOPED_TRACE(std::string(vector.Key) + " at " + std::to_string(vector.Offset));
    const TBytes key = FromHex(vector.Key);
    // Discarding, and applying in uneven pieces, walk the same key stream as one call.
    TRC4 cipher(key);
    cipher.Discard(vector.Offset);
    TBytes stream(16, 0);
    cipher.Apply(stream.data(), 5);
    cipher.Apply(stream.data() + 5, 11);
    EXPECT_EQ(stream, FromHex(vector.Stream));

    TRC4 whole(key);
    // For example, Offset 1024 gives 1040 zeros, and the compared tail holds key stream bytes 1024
    // to 1039.
    TBytes zeros(vector.Offset + 16, 0);
    whole.Apply(zeros.data(), zeros.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), zeros.end() - 16));
  }
}

// The cipher only XORs its key stream into the data, so a second cipher with the same key undoes
// the first. The inequality check relies on 3000 random bytes not all meeting a zero stream byte.
TEST(RC4Test, DecryptingWithTheSameKeyGivesTheTextBack) {
  const TBytes key = FromHex("0102030405");
  const TBytes text = TUniString::FromRandom(3000).AsBytes();
  TBytes data = text;
  // Each call uses a temporary cipher, so both passes start at stream position zero. Reusing one
  // object would carry on the stream and not restore the text.
  TRC4(key).Apply(data.data(), data.size());
  EXPECT_NE(data, text);
  TRC4(key).Apply(data.data(), data.size());
  EXPECT_EQ(data, text);
}

// --- Key exchange ---

TKey KeyFromHex(std::string_view AHex) {
  // The bytes are right-aligned in a zero-filled key, read as a big-endian number: "01" gives a
  // key whose last byte is 1 and all others 0. The hex must not give more bytes than the key
  // holds.
  TKey key{};
  const TBytes bytes = FromHex(AHex);
  std::copy(bytes.begin(), bytes.end(), key.end() - static_cast<ptrdiff_t>(bytes.size()));
  return key;
}

// The modulus as hex. The refusal test builds its neighbours by editing the last byte.
const char* const PrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

// The third exchange has its own private value, so against b it reaches a different secret from
// a's. The test therefore expects every exchange to draw a fresh private value.
TEST(KeyExchangeTest, BothSidesReachOneSecret) {
  const TKeyExchange a, b;
  EXPECT_NE(a.PublicKey(), b.PublicKey());
  const TKey secret = a.SharedSecret(b.PublicKey());
  EXPECT_EQ(secret, b.SharedSecret(a.PublicKey()));
  EXPECT_NE(secret, TKeyExchange().SharedSecret(b.PublicKey()));
}

// The accepted range runs from 2 up to the prime minus 2. Both edges of each bound are checked,
// and 96 bytes of 0xFF stand for a value above the prime. The last byte 0x63 becomes 0x62 for the
// prime minus 1 and 0x61 for the prime minus 2; no borrow is needed.
TEST(KeyExchangeTest, PublicKeysOutOfRangeAreRefused) {
  const TKeyExchange exchange;
  const std::string prime = PrimeHex;
  const std::string primeMinus1 = prime.substr(0, prime.size() - 2) + "62";
  const std::string primeMinus2 = prime.substr(0, prime.size() - 2) + "61";
  for (const std::string& refused : {std::string("00"), std::string("01"), primeMinus1, prime, std::string(192, 'F')}) {
    SCOPED_TRACE(refused);
    // The whole message is compared, so the same refusal is expected from each of these values.
    EXPECT_EQ(TestSupport::MessageOf<EEncryptionError>([&] { exchange.SharedSecret(KeyFromHex(refused)); }),
              "The peer's public key is out of range");
  }
  for (const std::string& taken : {std::string("02"), primeMinus2}) EXPECT_NO_THROW(exchange.SharedSecret(KeyFromHex(taken)));
}

// --- Streams over loopback ---

// A TCP connection that keeps a copy of every byte read from it as it came off the wire.
class TRecordingStream : public Net::IStream {
public:
  // Every call is passed to the owned socket. Only reads are copied into the record; writes are
  // not.
  explicit TRecordingStream(std::unique_ptr<Net::TTcpSocket> ASocket) : FSocket(std::move(ASocket)) {}
  void Close() noexcept override { FSocket->Close(); }
  bool IsClosed() const noexcept override { return FSocket->IsClosed(); }
  bool IsConnected() const noexcept override { return FSocket->IsConnected(); }
  bool WaitReadable(Net::TTimeout ATimeout) const override { return FSocket->WaitReadable(ATimeout); }
  // Only the count actually read is recorded, which may be fewer than ASize.
  size_t ReadSome(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) override {
    const size_t count = FSocket->ReadSome(ABuffer, ASize, ATimeout);
    Record(ABuffer, count);
    return count;
  }
  // The bytes are recorded only after the full read returns. A read that throws records nothing.
  void ReadExact(void* ABuffer, size_t ASize, Net::TTimeout ATimeout) override {
    FSocket->ReadExact(ABuffer, ASize, ATimeout);
    Record(ABuffer, ASize);
  }
  void WriteAll(const void* AData, size_t ASize, Net::TTimeout ATimeout) override {
    FSocket->WriteAll(AData, ASize, ATimeout);
  }
  size_t WriteSome(std::span<const iovec> AParts) override { return FSocket->WriteSome(AParts); }
  // Readiness comes from the socket, and the reads that follow still go through ReadSome and
  // ReadExact, so they are recorded.
  Net::IReadinessWatchPtr WatchReadable(Common::TThreadPool& APool, Common::TThreadPool::TReadyFunc AOnReady) override {
    return FSocket->WatchReadable(APool, std::move(AOnReady));
  }
  // Returns a copy taken under the lock, so the caller gets a snapshot while Record may still
  // append.
  TBytes Recorded() const {
    std::lock_guard lock(FLock);
    return FRecorded;
  }

private:
  std::unique_ptr<Net::TTcpSocket> FSocket;
  mutable std::mutex FLock;
  TBytes FRecorded;
  void Record(const void* AData, size_t ASize) {
    std::lock_guard lock(FLock);
    FRecorded.insert(FRecorded.end(), static_cast<const uint8_t*>(AData), static_cast<const uint8_t*>(AData) + ASize);
  }
};

// Bounds every blocking accept, connect, read and write in the loopback tests that do not run on
// ShortHandshake.
constexpr Net::TTimeout Patience = 10s;

// A listener on loopback, with dials to it.
class TLoopback {
public:
  // Port 0 lets the system choose a free port; the dialler reads it back through LocalAddress.
  TLoopback() {
    FListener.Bind(Net::TSocketAddress::FromNumeric("127.0.0.1", 0));
    FListener.Listen(8);
  }
  // How a dialling side reaches the listener, counting its dials.
  TDialer Dialer() {
    // The first function makes a fresh socket and the second connects it and counts the dial. The
    // count shows whether a dialling stream redialled, for example after an encrypted try was
    // refused.
    return {[] { return std::make_shared<Net::TTcpSocket>(); },
            [this](Net::IStream& AStream) {
              ++FDials;
              // The cast holds because the stream is the TCP socket made by the first function.
              static_cast<Net::TTcpSocket&>(AStream).Connect(FListener.LocalAddress(), Patience);
            }};
  }
  // Each call to Dialer builds a new TDialer, but both capture this, so the count is shared and
  // one call to Dial adds one dial.
  std::shared_ptr<Net::TTcpSocket> Dial() {
    auto socket = Dialer().Make();
    Dialer().Connect(*socket);
    return std::static_pointer_cast<Net::TTcpSocket>(socket);
  }
  // Returns null when nothing arrives within Patience or the listener is closed; Serve's loop
  // stops on that null.
  std::unique_ptr<Net::TTcpSocket> Accept() { return FListener.Accept(Patience); }
  void Close() { FListener.Close(); }
  int Dials() const { return FDials; }

private:
  Net::TTcpListener FListener;
  // Atomic because dials can run on a thread other than the one that reads the count.
  std::atomic<int> FDials{0};
};

// ReadExact throws on timeout or close, so a short read never comes back as a partial result.
TBytes Read(Net::IStream& AStream, size_t ASize) {
  TBytes bytes(ASize);
  AStream.ReadExact(bytes.data(), ASize, Patience);
  return bytes;
}

void Write(Net::IStream& AStream, const TBytes& AData) { AStream.WriteAll(AData.data(), AData.size(), Patience); }

// With an empty needle std::search returns the start, so the result would be true.
bool Contains(const TBytes& AHaystack, const TBytes& ANeedle) {
  return std::search(AHaystack.begin(), AHaystack.end(), ANeedle.begin(), ANeedle.end()) != AHaystack.end();
}

const TUniString InfoHash = TUniString::FromRandom(20);
// A random hash comes before InfoHash, so the accepting side has to match the request against
// several torrents, not just take the first.
const TInfoHashes OurTorrents = [] { return std::vector<TUniString>{TUniString::FromRandom(20), InfoHash}; };

// A peer wire handshake for InfoHash: what a dialling peer sends first.
TBytes PeerHandshake() {
  // The prefix byte 0x13 is 19, the length of the protocol name. Eight zero reserved bytes, the
  // 20-byte info hash and a 20-byte random peer id follow, 68 bytes in all; the hash therefore
  // starts at offset 28.
  TBytes handshake = TUniString("\x13" "BitTorrent protocol").AsBytes();
  handshake.resize(handshake.size() + 8, 0);
  const TBytes hash = InfoHash.AsBytes();
  handshake.insert(handshake.end(), hash.begin(), hash.end());
  const TBytes id = TUniString::FromRandom(20).AsBytes();
  handshake.insert(handshake.end(), id.begin(), id.end());
  return handshake;
}

enum class TOutcome { Plaintext, RC4, Refused };

// Outcomes are compared as text so that a failure prints their names.
std::string ToString(TOutcome AOutcome) {
  switch (AOutcome) {
    case TOutcome::Plaintext: return "plaintext";
    case TOutcome::RC4: return "RC4";
    case TOutcome::Refused: return "refused";
  }
  return "?";
}

// What the accepting side saw of the connection that got through.
struct TAcceptedSide {
  TCryptoMethod Method = cmPlaintext;
  TUniString InfoHash;
  TBytes Wire;  // every byte as it arrived
  TBytes Read;  // the same as the stream gave it
};

// Accepts connections with APolicy until one completes the handshake and an exchange (the peer's handshake and
// AUpload in, ADownload out), or the listener is closed.
std::optional<TAcceptedSide> Serve(TLoopback& ALoopback, TEncryptionPolicy APolicy, const TBytes& AUpload,
                                   const TBytes& ADownload) {
  // The loop goes on after a refused connection because an Allowed dialler facing an Off acceptor
  // redials in plaintext. The reference to the recording stream stays valid while the encrypted
  // stream that owns it lives.
  while (std::unique_ptr<Net::TTcpSocket> socket = ALoopback.Accept()) {
    auto recording = std::make_unique<TRecordingStream>(std::move(socket));
    TRecordingStream& wire = *recording;
    TEncryptedStream stream(std::move(recording));
    try {
      TAcceptedSide side;
      // The hash learned from the encryption handshake. The checks below expect it empty when
      // either side is Off.
      side.InfoHash = stream.HandshakeIncoming(APolicy, OurTorrents, Patience);
      side.Method = stream.Method();
      // The 68-byte peer handshake plus the whole upload.
      side.Read = Read(stream, PeerHandshake().size() + AUpload.size());
      Write(stream, ADownload);
      // Taken after all reads, so the record holds every byte of handshake and upload as it
      // crossed the wire.
      side.Wire = wire.Recorded();
      return side;
    } catch (const Net::ESocketError&) {
      // refused: the next dial may be the peer trying again
    }
  }
  // Reached when the listener is closed before any connection got through.
  return std::nullopt;
}

struct TPolicyCase {
  TEncryptionPolicy Dialler, Acceptor;
  TOutcome Outcome;
  // The TCP connections the dialler makes before it succeeds or gives up.
  int Dials;
};

// Only Allowed against Off takes two dials: the encrypted try is refused and the dialler comes
// back in plaintext. Allowed against Allowed settles on plaintext in one dial, and Required
// against Off is refused after one.
const TPolicyCase PolicyCases[] = {
    {TEncryptionPolicy::Off, TEncryptionPolicy::Off, TOutcome::Plaintext, 1},
    {TEncryptionPolicy::Off, TEncryptionPolicy::Allowed, TOutcome::Plaintext, 1},
    {TEncryptionPolicy::Off, TEncryptionPolicy::Required, TOutcome::Refused, 1},
    {TEncryptionPolicy::Allowed, TEncryptionPolicy::Off, TOutcome::Plaintext, 2},
    {TEncryptionPolicy::Allowed, TEncryptionPolicy::Allowed, TOutcome::Plaintext, 1},
    {TEncryptionPolicy::Allowed, TEncryptionPolicy::Required, TOutcome::RC4, 1},
    {TEncryptionPolicy::Required, TEncryptionPolicy::Off, TOutcome::Refused, 1},
    {TEncryptionPolicy::Required, TEncryptionPolicy::Allowed, TOutcome::RC4, 1},
    {TEncryptionPolicy::Required, TEncryptionPolicy::Required, TOutcome::RC4, 1},
};

// The acceptor runs Serve on another thread while this thread dials, sends the peer handshake with
// the upload, and reads the download. A refusal shows up on the dialling side as a socket error.
TEST(EncryptionTest, PoliciesOfBothSidesDecideTheStream) {
  const TBytes upload = TUniString::FromRandom(300 * 1024).AsBytes();
  const TBytes download = TUniString::FromRandom(200 * 1024).AsBytes();
  for (const TPolicyCase& test : PolicyCases) {
    SCOPED_TRACE(::testing::Message() << "dialler " << int(test.Dialler) << ", acceptor " << int(test.Acceptor));
    TLoopback loopback;
    std::future<std::optional<TAcceptedSide>> server =
        std::async(std::launch::async, [&] { return Serve(loopback, test.Acceptor, upload, download); });
    TOutcome outcome = TOutcome::Refused;
    TBytes downloaded;
    try {
      TEncryptedStream stream(std::make_shared<Net::TTcpSocket>());
      stream.Dial(test.Dialler, InfoHash, Patience, loopback.Dialer());
      TBytes sent = PeerHandshake();
      sent.insert(sent.end(), upload.begin(), upload.end());
      Write(stream, sent);
      downloaded = Read(stream, download.size());
      outcome = stream.Method() == cmRC4 ? TOutcome::RC4 : TOutcome::Plaintext;
    } catch (const Net::ESocketError&) {
      outcome = TOutcome::Refused;
    }
    // Closing before server.get ends Serve's wait in Accept. Without it, the refused cases would
    // block there for Patience.
    loopback.Close();
    const std::optional<TAcceptedSide> accepted = server.get();
    EXPECT_EQ(ToString(outcome), ToString(test.Outcome));
    EXPECT_EQ(loopback.Dials(), test.Dials);
    if (test.Outcome == TOutcome::Refused) {
      EXPECT_FALSE(accepted);
      continue;
    }
    ASSERT_TRUE(accepted);
    EXPECT_EQ(downloaded, download);
    // Only the tail is compared with the upload because the stream's first 68 bytes are the peer
    // handshake.
    EXPECT_TRUE(std::equal(upload.begin(), upload.end(), accepted->Read.end() - static_cast<ptrdiff_t>(upload.size())));
    // Bytes 28 to 47 of the peer handshake are its info hash.
    EXPECT_EQ(TUniString(accepted->Read).Copy(28, 20), InfoHash);
    const bool rc4 = test.Outcome == TOutcome::RC4;
    EXPECT_EQ(accepted->Method, rc4 ? cmRC4 : cmPlaintext);
    // The torrent is known from the encryption handshake only when there was one.
    EXPECT_EQ(accepted->InfoHash, test.Dialler == TEncryptionPolicy::Off || test.Acceptor == TEncryptionPolicy::Off
                                      ? TUniString()
                                      : InfoHash);
    // Under RC4 neither the handshake's protocol name nor the payload crosses in the clear.
    EXPECT_EQ(Contains(accepted->Wire, TUniString("BitTorrent protocol").AsBytes()), !rc4);
    // Under RC4 the payload's first 64 random bytes must not show up in the clear.
    EXPECT_EQ(Contains(accepted->Wire, TBytes(upload.begin(), upload.begin() + 64)), !rc4);
  }
}

// --- Peers that break the handshake ---

// One side of the handshake built by hand, to send what a sound peer would not.
class THandBuilt {
public:
  // Only a reference to the stream is kept, so the caller must keep the stream alive while this
  // object is used.
  explicit THandBuilt(Net::IStream& AStream) : FStream(AStream) {}

  // Sends our public key, or AKey in its place (such as all zeros), followed by APad bytes of
  // 0x5a.
  void SendKey(size_t APad, std::optional<TKey> AKey = std::nullopt) {
    const TKey key = AKey.value_or(FExchange.PublicKey());
    TBytes data(key.begin(), key.end());
    data.resize(data.size() + APad, 0x5a);
    Write(FStream, data);
  }
  // Reads exactly KeySize bytes and leaves the other side's padding unread. SharedSecret refuses a
  // key out of range, just as it does on our side.
  void ReceiveKey() {
    const TBytes remote = Read(FStream, KeySize);
    TKey key{};
    std::copy(remote.begin(), remote.end(), key.begin());
    FSecret = FExchange.SharedSecret(key);
  }
  const TKey& Secret() const { return FSecret; }
  // The dialling side's request: the synchronising hash, the torrent's name, then encrypted the verification
  // constant, the methods offered, PadC, the initial payload and AAfter (as if the peer wire followed).
  void SendRequest(const TUniString& AInfoHash, uint32_t AProvide, size_t APadC, const TBytes& AInitial,
                   const TBytes& AAfter = {}, uint8_t AVerification = 0) {
    // The request opens with a hash of "req1" and the secret. It goes on with hash("req2",
    // torrent) XOR hash("req3", secret), so the acceptor can recover which torrent is asked for by
    // checking its own list.
    TBytes request = Hash("req1", {FSecret}).AsBytes();
    const TBytes req2 = Hash("req2", {AInfoHash.AsBytes()}).AsBytes(), req3 = Hash("req3", {FSecret}).AsBytes();
    for (size_t i = 0; i < req2.size(); ++i) request.push_back(req2[i] ^ req3[i]);
    // Each byte of the verification constant is AVerification. The "wrong verification constant"
    // case sets it to 1.
    TBytes plain(VerificationSize, AVerification);
    // The fields are big-endian: 4 bytes of offered methods, a 2-byte PadC length, PadC zeros, a
    // 2-byte length of the initial payload, that payload, then AAfter.
    Put(plain, AProvide, 4);
    Put(plain, static_cast<uint32_t>(APadC), 2);
    plain.resize(plain.size() + APadC, 0);
    Put(plain, static_cast<uint32_t>(AInitial.size()), 2);
    plain.insert(plain.end(), AInitial.begin(), AInitial.end());
    plain.insert(plain.end(), AAfter.begin(), AAfter.end());
    // One cipher covers the whole plain part, so AAfter continues the keyA stream straight after
    // the initial payload.
    Cipher("keyA", FSecret, AInfoHash).Apply(plain.data(), plain.size());
    request.insert(request.end(), plain.begin(), plain.end());
    Write(FStream, request);
  }
  // The accepting side's answer after the key: APadB bytes, then encrypted the verification constant, the
  // method chosen, PadD and AAfter. Returns the cipher that follows (for what the dialler sends next).
  TRC4 SendAnswer(size_t APadB, uint32_t ASelect, size_t APadD, const TBytes& AAfter = {}) {
    // PadB goes before the encrypted part and is itself sent unencrypted.
    TBytes answer(APadB, 0xa5);
    TBytes plain(VerificationSize, 0);
    Put(plain, ASelect, 4);
    Put(plain, static_cast<uint32_t>(APadD), 2);
    plain.resize(plain.size() + APadD, 0);
    plain.insert(plain.end(), AAfter.begin(), AAfter.end());
    // The answer is encrypted under keyB. The returned keyA cipher is a separate, fresh object.
    Cipher("keyB", FSecret, InfoHash).Apply(plain.data(), plain.size());
    answer.insert(answer.end(), plain.begin(), plain.end());
    Write(FStream, answer);
    return Cipher("keyA", FSecret, InfoHash);
  }
  // Sends ASize bytes one at a time, AGap apart, until they are gone or the other side has closed.
  void Trickle(size_t ASize, std::chrono::milliseconds AGap) {
    try {
      for (size_t i = 0; i < ASize; ++i) {
        Write(FStream, {0x42});
        std::this_thread::sleep_for(AGap);
      }
    } catch (const Net::ESocketError&) {
    }
  }

private:
  Net::IStream& FStream;
  TKeyExchange FExchange;
  TKey FSecret{};

  // Writes the ASize low-order bytes, most significant first: Put(v, 0x0102, 2) appends 0x01 then
  // 0x02.
  static void Put(TBytes& ATo, uint32_t AValue, size_t ASize) {
    for (size_t i = ASize; i-- > 0;) ATo.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
  }
};

// The timeout in the "took over 300 ms" messages below.
constexpr Net::TTimeout ShortHandshake = 300ms;

// Plays the hand-built peer APeer on APeerSide while our side's handshake runs in AOurs; returns the message of
// our side's error.
std::string Play(Net::IStream& APeerSide, const std::function<void(THandBuilt&)>& APeer, std::future<std::string>& AOurs) {
  // An error on the hand-built side is swallowed, so the test's verdict always comes from our
  // side's result, which get waits for.
  THandBuilt peer(APeerSide);
  try {
    APeer(peer);
  } catch (const Net::ESocketError&) {
    // our side may have given up first
  }
  return AOurs.get();
}

// AExpected: a part of the error's message; empty: no error.
void ExpectError(const std::string& AError, const std::string& AExpected) {
  // The "no exception" text is what the checks expect MessageOf to return when nothing is thrown.
  if (AExpected.empty())
    EXPECT_EQ(AError, "no exception");
  else
    EXPECT_NE(AError.find(AExpected), std::string::npos) << AError;
}

struct TAcceptCase {
  const char* Name;
  TEncryptionPolicy Policy;
  std::function<void(THandBuilt&)> Dialler;
  std::string Error;  // empty: the handshake goes through
};

// The bound cases give pads just over MaxPadSize. The last case gives pads exactly at it and
// offers both methods under Required, and it must go through.
const TAcceptCase AcceptCases[] = {
    {"public key of zero", TEncryptionPolicy::Allowed, [](THandBuilt& APeer) { APeer.SendKey(0, TKey{}); },
     "The peer's public key is out of range"},
    {"pad over the bound", TEncryptionPolicy::Allowed,
     [](THandBuilt& APeer) {
       APeer.SendKey(MaxPadSize + 1);
       APeer.ReceiveKey();
       APeer.SendRequest(InfoHash, cmRC4, 0, {});
     },
     "No start of the encrypted handshake within the first 532 bytes from the peer"},
    {"no synchronising hash", TEncryptionPolicy::Allowed,
     [](THandBuilt& APeer) {
       APeer.SendKey(2000);
       APeer.ReceiveKey();
     },
     "No start of the encrypted handshake within the first 532 bytes from the peer"},
    {"torrent not ours", TEncryptionPolicy::Allowed,
     [](THandBuilt& APeer) {
       APeer.SendKey(10);
       APeer.ReceiveKey();
       APeer.SendRequest(TUniString::FromRandom(20), cmRC4, 0, {});
     },
     "The peer asks for a torrent that is not ours"},
    {"wrong verification constant", TEncryptionPolicy::Allowed,
     [](THandBuilt& APeer) {
       APeer.SendKey(10);
       APeer.ReceiveKey();
       APeer.SendRequest(InfoHash, cmRC4, 0, {}, {}, 1);
     },
     "The peer's verification constant is wrong"},
    {"PadC over the bound", TEncryptionPolicy::Allowed,
     [](THandBuilt& APeer) {
       APeer.SendKey(10);
       APeer.ReceiveKey();
       APeer.SendRequest(InfoHash, cmRC4, MaxPadSize + 1, {});
     },
     "The peer's PadC of 513 bytes is over 512"},
    {"unknown method", TEncryptionPolicy::Allowed,
     [](THandBuilt& APeer) {
       APeer.SendKey(10);
       APeer.ReceiveKey();
       APeer.SendRequest(InfoHash, 0x04, 0, {});
     },
     "The peer offers no encryption method we take (0x4)"},
    {"plaintext offered where encryption is required", TEncryptionPolicy::Required,
     [](THandBuilt& APeer) {
       APeer.SendKey(10);
       APeer.ReceiveKey();
       APeer.SendRequest(InfoHash, cmPlaintext, 0, {});
     },
     "The peer offers no encryption method we take (0x1)"},
    {"trickled key", TEncryptionPolicy::Allowed, [](THandBuilt& APeer) { APeer.Trickle(KeySize, 20ms); },
     "The encryption handshake took over 300 ms"},
    {"pads at their bounds", TEncryptionPolicy::Required,
     [](THandBuilt& APeer) {
       APeer.SendKey(MaxPadSize);
       APeer.ReceiveKey();
       APeer.SendRequest(InfoHash, cmRC4 | cmPlaintext, MaxPadSize, {});
     },
     ""},
};

// The dial happens on this thread and our accepting handshake runs on another. Play then drives
// the hand-built dialler against it and collects our side's error.
TEST(EncryptionTest, AcceptingSideRefusesBrokenHandshakes) {
  for (const TAcceptCase& test : AcceptCases) {
    SCOPED_TRACE(test.Name);
    TLoopback loopback;
    const std::shared_ptr<Net::TTcpSocket> dialled = loopback.Dial();
    std::future<std::string> acceptor = std::async(std::launch::async, [&] {
      return TestSupport::MessageOf<Net::ESocketError>([&] {
        // The stream is a temporary, so the accepted connection is closed as soon as the handshake
        // returns or throws.
        TEncryptedStream(loopback.Accept()).HandshakeIncoming(test.Policy, OurTorrents, ShortHandshake);
      });
    });
    ExpectError(Play(*dialled, test.Dialler, acceptor), test.Error);
  }
}

struct TSelectCase {
  uint32_t Provide;
  TEncryptionPolicy Policy;
  TCryptoMethod Selected;
};

// The initial payload that a dialling peer may send inside its request (the peer wire handshake, as libtorrent
// does) comes out of the accepted stream first, before what follows it, under the method the accepting side
// picks from the offer: plaintext where offered unless encryption is required.
TEST(EncryptionTest, InitialPayloadComesFirst) {
  // Offering both methods gives plaintext under Allowed; only Required makes the acceptor pick RC4
  // from the same offer.
  const TSelectCase cases[] = {
      {cmRC4, TEncryptionPolicy::Allowed, cmRC4},
      {cmPlaintext, TEncryptionPolicy::Allowed, cmPlaintext},
      {cmRC4 | cmPlaintext, TEncryptionPolicy::Allowed, cmPlaintext},
      {cmRC4 | cmPlaintext, TEncryptionPolicy::Required, cmRC4},
  };
  for (const TSelectCase& test : cases) {
    SCOPED_TRACE(::testing::Message() << "provide " << test.Provide << ", policy " << int(test.Policy));
    TLoopback loopback;
    const std::shared_ptr<Net::TTcpSocket> dialled = loopback.Dial();
    // The dial has already connected, so Accept returns at once. Our handshake then runs on
    // another thread while this thread plays the dialler.
    TEncryptedStream accepted(loopback.Accept());
    std::future<TUniString> acceptor = std::async(std::launch::async, [&] {
      return accepted.HandshakeIncoming(test.Policy, OurTorrents, Patience);
    });
    THandBuilt peer(*dialled);
    peer.SendKey(100);
    peer.ReceiveKey();
    const TBytes initial = PeerHandshake(), after = TUniString::FromRandom(5000).AsBytes();
    // Under plaintext what follows the request is sent as it is.
    const bool rc4 = test.Selected == cmRC4;
    // PadC is 7 bytes. Under RC4 the bytes that follow ride inside the encrypted request on the
    // keyA stream; under plaintext they are written raw after it.
    peer.SendRequest(InfoHash, test.Provide, 7, initial, rc4 ? after : TBytes{});
    if (!rc4) Write(*dialled, after);
    EXPECT_EQ(acceptor.get(), InfoHash);
    EXPECT_EQ(accepted.Method(), test.Selected);
    // The initial payload must come out before the bytes that followed the request.
    EXPECT_EQ(Read(accepted, initial.size()), initial);
    EXPECT_EQ(Read(accepted, after.size()), after);
  }
}

struct TDialCase {
  const char* Name;
  uint32_t Provide;
  std::function<void(THandBuilt&)> Acceptor;
  std::string Error;  // empty: the handshake goes through
};

// Each case breaks one step of the accepting side's answer. The last uses PadB and PadD of exactly
// MaxPadSize and must be taken.
const TDialCase DialCases[] = {
    {"public key of one", cmRC4, [](THandBuilt& APeer) { APeer.SendKey(0, KeyFromHex("01")); },
     "The peer's public key is out of range"},
    {"PadB over the bound", cmRC4,
     [](THandBuilt& APeer) {
       APeer.SendKey(0);
       APeer.ReceiveKey();
       APeer.SendAnswer(MaxPadSize + 1, cmRC4, 0);
     },
     "No verification constant within the first 520 bytes from the peer"},
    {"PadD over the bound", cmRC4,
     [](THandBuilt& APeer) {
       APeer.SendKey(0);
       APeer.ReceiveKey();
       APeer.SendAnswer(0, cmRC4, MaxPadSize + 1);
     },
     "The peer's PadD of 513 bytes is over 512"},
    {"two methods chosen", cmRC4 | cmPlaintext,
     [](THandBuilt& APeer) {
       APeer.SendKey(0);
       APeer.ReceiveKey();
       APeer.SendAnswer(0, cmRC4 | cmPlaintext, 0);
     },
     "The peer chose encryption method 0x3, not one of 0x3"},
    {"a method not offered", cmRC4,
     [](THandBuilt& APeer) {
       APeer.SendKey(0);
       APeer.ReceiveKey();
       APeer.SendAnswer(0, cmPlaintext, 0);
     },
     "The peer chose encryption method 0x1, not one of 0x2"},
    {"trickled key", cmRC4, [](THandBuilt& APeer) { APeer.Trickle(KeySize, 20ms); },
     "The encryption handshake took over 300 ms"},
    {"pads at their bounds", cmRC4,
     [](THandBuilt& APeer) {
       APeer.SendKey(0);
       APeer.ReceiveKey();
       APeer.SendAnswer(MaxPadSize, cmRC4, MaxPadSize);
     },
     ""},
};

// Our dialling handshake runs on another thread while this thread accepts and plays the hand-built
// acceptor.
TEST(EncryptionTest, DiallingSideRefusesBrokenAnswers) {
  for (const TDialCase& test : DialCases) {
    SCOPED_TRACE(test.Name);
    TLoopback loopback;
    std::future<std::string> dialler = std::async(std::launch::async, [&] {
      return TestSupport::MessageOf<Net::ESocketError>(
          [&] { TEncryptedStream(loopback.Dial()).HandshakeOutgoing(InfoHash, test.Provide, ShortHandshake); });
    });
    // Accept waits up to Patience for the dial made on the other thread.
    const std::unique_ptr<Net::TTcpSocket> accepted = loopback.Accept();
    ExpectError(Play(*accepted, test.Acceptor, dialler), test.Error);
  }
}

}  // namespace
