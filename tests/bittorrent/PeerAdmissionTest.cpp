// How the engine treats peers that stay silent, that leave, that misbehave, and transfers waiting for a
// place: silent peers cost no threads and are still served when they speak; an address black-listed for a
// fault is neither dialled again nor accepted while listed, but a peer that merely dropped the connection is
// welcome back; a download that the downloads limit deactivated gets its place back when one frees.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <vector>

#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "Net.TcpListener.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using TestSupport::EngineAddress;
using TestSupport::Eventually;
using TestSupport::RawPeerAddress;
using TestSupport::TRawPeer;

namespace {

constexpr int32_t PieceLength = 32768;

size_t ProcessThreads() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

class PeerAdmissionTest : public testing::Test {
protected:
  TestSupport::TTempDir FDir;
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(PieceLength).SingleFile().AddFile(
      "data.bin", TestSupport::TTorrentBuilder::RandomContent(PieceLength * 8, 3));
  std::shared_ptr<TBittorrent> FEngine;

  void StartEngine() {
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
    FEngine->Start();
  }
  // A completed transfer of FTorrent that serves incoming peers.
  ISeedingPtr AddSeed() {
    FTorrent.WriteFiles(FDir.Path() / "data");
    ISeedingPtr seed = FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string());
    EXPECT_TRUE(Eventually([&] { return seed->GetStates().Contains(ssCompleted); }, 30s)) << "the seed checks its files";
    return seed;
  }
  // A raw peer whose handshake the engine has answered.
  std::unique_ptr<TRawPeer> Connect() {
    auto peer = std::make_unique<TRawPeer>(RawPeerAddress, EngineAddress, FEngine->GetListenPort());
    peer->Send(std::make_shared<THandshakeMessage>(FTorrent.MetaFile()->InfoHash(), Basic::TUniString::FromRandom(20),
                                                   true, false, true));
    EXPECT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(peer->Receive(true))) << "no handshake from the engine";
    return peer;
  }
  // Reads the engine's messages until one of type T arrives (true) or the connection ends or stays quiet.
  template <typename T>
  static bool ReceiveA(TRawPeer& APeer) {
    try {
      for (;;) {
        const IMessagePtr message = APeer.Receive(false);
        if (!message) return false;
        if (std::dynamic_pointer_cast<T>(message)) return true;
      }
    } catch (const std::runtime_error&) {
      return false;  // closed
    }
  }
  static bool Closed(TRawPeer& APeer) {
    try {
      while (APeer.Receive(false)) {
      }
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }
};

// Sixty peers that said nothing after their handshakes: the engine runs no thread for them (before, each
// was polled on a pool thread every pass), and each is answered at once when it speaks.
TEST_F(PeerAdmissionTest, SilentPeersCostNoThreadsAndAreServedWhenTheySpeak) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  constexpr size_t Peers = 60;
  StartEngine();
  ISeedingPtr seed = AddSeed();
  std::vector<std::unique_ptr<TRawPeer>> peers;
  peers.push_back(Connect());
  ASSERT_TRUE(Eventually([&] { return seed->GetPeersCount() == 1; }));
  ASSERT_TRUE(ReceiveA<IBitfieldMessage>(*peers.front()));
  std::this_thread::sleep_for(200ms);  // the engine settles with one peer
  const size_t base = ProcessThreads();
  while (peers.size() < Peers) peers.push_back(Connect());
  ASSERT_TRUE(Eventually([&] { return seed->GetPeersCount() == static_cast<int32_t>(Peers); }));
  size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    most = std::max(most, ProcessThreads());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(most, base + 2) << "threads with one peer: " << base;

  for (auto& peer : peers) peer->Send(std::make_shared<TInterestedMessage>());
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_TRUE(ReceiveA<IUnchokeMessage>(*peers[i])) << "peer " << i;
  peers.back()->Send(std::make_shared<TRequestMessage>(3, 0, 16384));
  EXPECT_TRUE(ReceiveA<IPieceMessage>(*peers.back()));
}

// A peer that goes away (here with a reset in the middle of its requests) is welcome back; one that broke
// the protocol (a request beyond the last piece) is refused while its address is black-listed.
TEST_F(PeerAdmissionTest, APeerThatLeftIsWelcomeBackAndOneThatBrokeTheProtocolIsNot) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  StartEngine();
  ISeedingPtr seed = AddSeed();
  const struct {
    const char* Name;
    int32_t Piece;   // of its last request
    bool Welcome;    // accepted again afterwards
  } cases[] = {{"leaves with a reset", 2, true}, {"asks for a piece out of range", 1000, false}};
  for (const auto& c : cases) {
    auto peer = Connect();
    peer->Send(std::make_shared<TInterestedMessage>());
    ASSERT_TRUE(ReceiveA<IUnchokeMessage>(*peer)) << c.Name;
    for (int32_t offset = 0; offset < PieceLength; offset += 16384)
      peer->Send(std::make_shared<TRequestMessage>(c.Piece, offset, 16384));
    if (c.Welcome) peer->Reset();
    ASSERT_TRUE(Eventually([&] { return seed->GetPeersCount() == 0; })) << c.Name;
    peer = Connect();
    if (c.Welcome) {
      EXPECT_TRUE(Eventually([&] { return seed->GetPeersCount() == 1; })) << c.Name;
      peer->Send(std::make_shared<TInterestedMessage>());
      EXPECT_TRUE(ReceiveA<IUnchokeMessage>(*peer)) << c.Name;
      peer.reset();
      ASSERT_TRUE(Eventually([&] { return seed->GetPeersCount() == 0; })) << c.Name;
    } else {
      EXPECT_TRUE(Closed(*peer)) << c.Name;
      EXPECT_EQ(seed->GetPeersCount(), 0) << c.Name;
    }
  }
}

// A peer that answered our dial with garbage is black-listed: adding its address again dials nothing. With
// encryption allowed the first dial is an encrypted attempt, whose answer is random bytes anyway: garbage
// there is a peer hanging up on it, and only the plaintext dial that follows can show the fault.
TEST_F(PeerAdmissionTest, ABlackListedAddressIsNotDialledAgain) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  for (const auto& [policy, dials] : {std::pair{TEncryptionPolicy::Off, 1}, std::pair{TEncryptionPolicy::Allowed, 2}}) {
    SCOPED_TRACE(dials);
    StartEngine();
    FEngine->SetEncryptionPolicy(policy);
    Net::TTcpListener listener;
    listener.Bind(Net::TSocketAddress::FromNumeric(RawPeerAddress, 0));
    listener.Listen(4);
    const uint16_t port = listener.LocalAddress().Port();
    ISeedingPtr download = FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string());
    FEngine->AddPeer(download->GetInfoHash(), RawPeerAddress, port, Net::TIPVersion::IPv4);
    for (int dial = 0; dial < dials; ++dial) {
      const std::unique_ptr<Net::TTcpSocket> dialled = listener.Accept(10s);
      ASSERT_TRUE(dialled) << "the engine never dialled";
      dialled->WriteAll(std::string(68, 'x'), 5s);
      dialled->Close();
    }
    ASSERT_TRUE(Eventually([&] { return download->GetPeersCount() == 0; }));
    FEngine->AddPeer(download->GetInfoHash(), RawPeerAddress, port, Net::TIPVersion::IPv4);
    EXPECT_EQ(download->GetPeersCount(), 0) << "the black-listed address was admitted again";
  }
}

// With a limit of one, a download that the limit deactivated becomes active again as soon as the other
// one stops; the stopped one stays stopped.
TEST_F(PeerAdmissionTest, ADownloadDeactivatedByTheLimitGetsThePlaceThatFrees) {
  ENTER_PRIVATE_NETWORK_OR_SKIP();
  StartEngine();
  TestSupport::TTorrentBuilder other = TestSupport::TTorrentBuilder(PieceLength).SingleFile().AddFile(
      "other.bin", TestSupport::TTorrentBuilder::RandomContent(PieceLength * 4, 4));
  FEngine->SetDownloadsLimit(2);
  const ISeedingPtr downloads[] = {FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string()),
                                   FEngine->AddTorrent(other.MetaFile(), FDir.Path().string())};
  auto active = [](const ISeedingPtr& ASeeding) { return ASeeding->GetStates().Contains(ssActive); };
  for (const ISeedingPtr& download : downloads) download->Touch();  // as a peer calling in does
  ASSERT_TRUE(Eventually([&] { return active(downloads[0]) && active(downloads[1]); }));
  FEngine->SetDownloadsLimit(1);
  ASSERT_TRUE(Eventually([&] { return active(downloads[0]) != active(downloads[1]); }));
  const ISeedingPtr& running = active(downloads[0]) ? downloads[0] : downloads[1];
  const ISeedingPtr& waiting = active(downloads[0]) ? downloads[1] : downloads[0];
  running->Stop();
  EXPECT_TRUE(Eventually([&] { return active(waiting); })) << "the waiting download never got the free place";
  EXPECT_FALSE(active(running));
}

}  // namespace
