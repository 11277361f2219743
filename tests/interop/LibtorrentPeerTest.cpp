// Our peer against libtorrent (python3-libtorrent) seeding a small torrent, each at its own 127.x address
// in a private network namespace: we dial it, and it dials our listener.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Bittorrent.Peer.h"
#include "Bittorrent.Server.h"
#include "Common.ThreadPool.h"
#include "InteropSupport.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace InteropTest;
using namespace TestSupport;
using namespace std::chrono_literals;
using Basic::TUniString;

namespace {

const std::string SeedHost = "127.0.0.2";
const uint16_t SeedPort = 6881;
const std::string OurHost = "127.0.0.3";
const uint16_t OurPort = 6882;
const TUniString OurID = TUniString("-ZT0100-") + TUniString::Create('7', 12);
constexpr int32_t PieceLength = 32768;
constexpr size_t ContentSize = 3 * PieceLength + 1696;

#define ENTER_LIBTORRENT_LAB_OR_SKIP()                                                        \
  ENTER_PRIVATE_NETWORK_OR_SKIP();                                                            \
  if (!HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed for " << Python

TTorrentBuilder SmallTorrent() {
  return TTorrentBuilder(PieceLength).AddFile("data.bin", TTorrentBuilder::RandomContent(ContentSize, 7)).SingleFile();
}

// libtorrent seeding ATorrent from a folder of its own; with APeer it dials that address once it seeds.
class TLibtorrentSeed {
public:
  TLibtorrentSeed(const TTorrentBuilder& ATorrent, const TTempDir& ADir, const std::string& APeer = "")
      : FReady(ADir.Path() / "ready") {
    const auto torrentFile = ADir.Path() / "seed.torrent";
    WriteFile(torrentFile, ATorrent.Bytes().AsAnsiString());
    ATorrent.WriteFiles(ADir.Path() / "seed");
    std::vector<std::string> args = {Python, TestSupport::SourceDir().string() + "/tests/interop/scripts/lt_seed.py",
                                     torrentFile.string(), (ADir.Path() / "seed").string(), SeedHost,
                                     std::to_string(SeedPort), FReady.string()};
    if (!APeer.empty()) args.insert(args.end(), {"--peer", APeer});
    FLog = ADir.Path() / "lt_seed.log";
    FProcess.emplace(args, FLog);
  }

  // Waits until libtorrent has checked the data and seeds it.
  bool WaitReady() {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (std::filesystem::exists(FReady)) return true;
      if (!FProcess->Running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Log() const { return ReadFile(FLog); }

private:
  std::filesystem::path FReady;
  std::filesystem::path FLog;
  std::optional<TChildProcess> FProcess;
};

// What a peer's callbacks delivered, for the test thread to look at.
struct TObserved {
  std::mutex Lock;
  IHandshakeMessagePtr Handshake;
  std::optional<TBitField> Bitfield;
  IExtensionHandshakePtr ExtensionHandshake;
  IExtensionMetadataPtr Metadata;
  bool Unchoked = false;
  std::map<std::pair<int32_t, int32_t>, TUniString> Blocks;
  std::vector<std::string> Errors;

  void Attach(const IPeerPtr& APeer) {
    APeer->SetOnConnect([this](const IPeerPtr&, const IHandshakeMessagePtr& A) { Set(Handshake, A); });
    APeer->SetOnBitfield([this](const IPeerPtr&, const TUniString&, const TBitField& A) { Set(Bitfield, A); });
    APeer->SetOnUnchoke([this](const IPeerPtr&) { Set(Unchoked, true); });
    APeer->SetOnPiece([this](const IPeerPtr&, int32_t APiece, int32_t AOffset, const TUniString& ABlock) {
      std::lock_guard lock(Lock);
      Blocks[{APiece, AOffset}] = ABlock;
    });
    APeer->SetOnExtendedMessage([this](const IPeerPtr&, const IExtensionPtr& A) {
      if (auto handshake = std::dynamic_pointer_cast<IExtensionHandshake>(A)) Set(ExtensionHandshake, handshake);
      if (auto metadata = std::dynamic_pointer_cast<IExtensionMetadata>(A)) Set(Metadata, metadata);
    });
    APeer->SetOnException([this](const IPeerPtr&, const std::exception& A) {
      std::lock_guard lock(Lock);
      Errors.push_back(A.what());
    });
  }
  bool Holds(const std::function<bool(TObserved&)>& APredicate) {
    std::lock_guard lock(Lock);
    return APredicate(*this);
  }

private:
  template <typename T, typename V>
  void Set(T& AField, V AValue) {
    std::lock_guard lock(Lock);
    AField = std::move(AValue);
  }
};

// Syncs APeer until APredicate holds (or an error ends it, or the time runs out).
bool PumpUntil(const IPeerPtr& APeer, TObserved& AObserved, const std::function<bool(TObserved&)>& APredicate,
               std::chrono::milliseconds ATimeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    APeer->Sync();
    APeer->WaitFor(1000);
    if (AObserved.Holds(APredicate)) return true;
    if (AObserved.Holds([](TObserved& A) { return !A.Errors.empty(); })) return false;
  }
  return false;
}

std::string Describe(TObserved& AObserved, const TLibtorrentSeed& ASeed) {
  std::lock_guard lock(AObserved.Lock);
  std::string text = "errors:";
  for (const auto& error : AObserved.Errors) text += " [" + error + "]";
  return text + "\nlibtorrent log:\n" + ASeed.Log();
}

}  // namespace

TEST(LibtorrentPeerTest, OurPeerDownloadsBlocksAndMetadataFromLibtorrent) {
  ENTER_LIBTORRENT_LAB_OR_SKIP();
  TTempDir dir;
  const TTorrentBuilder torrent = SmallTorrent();
  TLibtorrentSeed seed(torrent, dir);
  ASSERT_TRUE(seed.WaitReady()) << seed.Log();

  TObserved observed;  // outlives the pool, whose tasks call into it
  Common::TThreadPool pool(0, 2);
  auto peer = std::make_shared<TPeer>(pool, TTcpConnectionFactory().CreateOutgoing({SeedHost, SeedPort}),
                                      torrent.InfoHash(), OurID);
  // libtorrent announces its pieces by have all, which takes the torrent's size to make a bitfield of.
  peer->SetPiecesCount(torrent.PiecesCount());
  observed.Attach(peer);

  // Handshake both ways; libtorrent announces the extension protocol.
  ASSERT_TRUE(PumpUntil(peer, observed, [](TObserved& A) { return A.Handshake != nullptr; }))
      << Describe(observed, seed);
  EXPECT_TRUE(peer->GetConnectionEstablished());
  EXPECT_TRUE(observed.Handshake->GetSupportsExtended());
  EXPECT_EQ(observed.Handshake->GetInfoHash(), torrent.InfoHash());
  EXPECT_EQ(peer->GetClientID().Copy(0, 3), TUniString("-LT"));

  const int32_t metadataSize = torrent.InfoDictionary()->Encode().Len();
  peer->SendExtension(std::make_shared<TExtensionHandshake>(u"ZUP-Torrent", OurPort, 0));
  peer->SendInterested();

  // Its bitfield (a seed: every piece) and its extension handshake with ut_metadata and the metadata size.
  ASSERT_TRUE(PumpUntil(peer, observed, [](TObserved& A) {
    return A.Bitfield && A.ExtensionHandshake && A.Unchoked;
  })) << Describe(observed, seed);
  EXPECT_GE(observed.Bitfield->Len(), torrent.PiecesCount());
  EXPECT_EQ(observed.Bitfield->CheckedCount(), torrent.PiecesCount());
  EXPECT_TRUE(observed.ExtensionHandshake->GetSupports().count("ut_metadata"));
  EXPECT_EQ(observed.ExtensionHandshake->GetMetadataSize(), metadataSize);
  EXPECT_NE(observed.ExtensionHandshake->GetClientVersion(), u"unknown");
  EXPECT_TRUE(peer->SupportsExtension("ut_metadata"));

  // Blocks: a whole one from the middle of the first piece and the short tail of the last piece.
  const int32_t last = torrent.PiecesCount() - 1;
  const int32_t tail = static_cast<int32_t>(ContentSize) - last * PieceLength;
  peer->SendRequest(0, 16384, 16384);
  peer->SendRequest(last, 0, tail);
  // And the info dictionary over ut_metadata, addressed with the identifier libtorrent assigned.
  peer->SendExtension(std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 0));
  ASSERT_TRUE(PumpUntil(peer, observed, [](TObserved& A) { return A.Blocks.size() == 2 && A.Metadata; }))
      << Describe(observed, seed);
  EXPECT_EQ(observed.Blocks[std::make_pair(0, 16384)], torrent.PieceData(0).Copy(16384, 16384));
  EXPECT_EQ(observed.Blocks[std::make_pair(last, 0)], torrent.PieceData(last));
  EXPECT_EQ(peer->GetPayloadRecv(), 16384u + static_cast<uint64_t>(tail));
  EXPECT_EQ(observed.Metadata->GetMessageType(), TMetadataMessageType::Data);
  EXPECT_EQ(observed.Metadata->GetTotalSize(), metadataSize);
  EXPECT_EQ(observed.Metadata->GetPieceData(), torrent.InfoDictionary()->Encode());
  EXPECT_TRUE(observed.Errors.empty()) << Describe(observed, seed);
}

// libtorrent's defaults first try an encrypted handshake, which we do not speak; it falls back to the plain
// protocol on a new connection. Every connection it makes becomes an incoming peer of ours, and the one that
// completes the handshake carries the rest of the test.
TEST(LibtorrentPeerTest, LibtorrentDialsOurListener) {
  ENTER_LIBTORRENT_LAB_OR_SKIP();
  TTempDir dir;
  const TTorrentBuilder torrent = SmallTorrent();

  struct TCandidate {
    IPeerPtr Peer;
    std::unique_ptr<TObserved> Observed = std::make_unique<TObserved>();
  };
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::shared_ptr<TCandidate>> candidates;  // outlive the pool, whose tasks call into them
  Common::TThreadPool pool(0, 2);
  TServer server;
  server.SetBindings({{OurHost, OurPort}});
  server.SetOnConnect([&](const IConnectionPtr& AConnection) {
    auto candidate = std::make_shared<TCandidate>(TCandidate{std::make_shared<TPeer>(pool, AConnection, OurID)});
    candidate->Peer->SetPiecesCount(torrent.PiecesCount());
    candidate->Observed->Attach(candidate->Peer);
    std::lock_guard guard(lock);
    candidates.push_back(std::move(candidate));
    arrived.notify_all();
  });
  server.SetActive(true);
  ASSERT_EQ(server.GetBindings()[0].Port, OurPort);

  TLibtorrentSeed seed(torrent, dir, OurHost + ":" + std::to_string(OurPort));
  ASSERT_TRUE(seed.WaitReady()) << seed.Log();

  // Syncs every connection that arrives until one of them has completed the handshake.
  std::shared_ptr<TCandidate> chosen;
  std::vector<std::string> failures;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !chosen && std::chrono::steady_clock::now() < deadline;) {
    std::vector<std::shared_ptr<TCandidate>> current;
    {
      std::unique_lock guard(lock);
      arrived.wait_for(guard, 100ms, [&] { return !candidates.empty(); });
      current = candidates;
    }
    for (const auto& candidate : current) {
      candidate->Peer->Sync();
      candidate->Peer->WaitFor(2000);
      if (candidate->Observed->Holds([](TObserved& A) { return A.Handshake != nullptr; })) chosen = candidate;
    }
  }
  ASSERT_TRUE(chosen) << seed.Log();
  IPeerPtr peer = chosen->Peer;
  TObserved& observed = *chosen->Observed;
  EXPECT_EQ(peer->GetHost(), SeedHost);
  EXPECT_EQ(peer->GetInfoHash(), torrent.InfoHash());
  EXPECT_TRUE(peer->GetConnectionEstablished());
  EXPECT_EQ(peer->GetClientID().Copy(0, 3), TUniString("-LT"));

  peer->SendBitfield(TBitField(torrent.PiecesCount()));  // we have nothing yet
  peer->SendExtension(std::make_shared<TExtensionHandshake>(u"ZUP-Torrent", OurPort, 0));
  peer->SendInterested();
  ASSERT_TRUE(PumpUntil(peer, observed, [](TObserved& A) { return A.Bitfield && A.ExtensionHandshake && A.Unchoked; }))
      << Describe(observed, seed);
  EXPECT_EQ(observed.Bitfield->CheckedCount(), torrent.PiecesCount());
  peer->SendRequest(1, 0, 16384);
  ASSERT_TRUE(PumpUntil(peer, observed, [](TObserved& A) { return A.Blocks.size() == 1; })) << Describe(observed, seed);
  EXPECT_EQ(observed.Blocks[std::make_pair(1, 0)], torrent.PieceData(1).Copy(0, 16384));
  server.SetActive(false);
}
