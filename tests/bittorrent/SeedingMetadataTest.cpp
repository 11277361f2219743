// The ut_metadata exchange of a transfer started from a magnet link, against a hand-driven peer on a raw
// socket: requests before the metadata is known are rejected, announced sizes are bounded, pieces of the
// wrong size never enter the assembled dictionary, and metadata marked private ends the use of the DHT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "Bittorrent.Extensions.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.Tracker.DHT.h"
#include "Bittorrent.h"
#include "Common.ThreadPool.h"
#include "DHT.Engine.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;
using TestSupport::EngineAddress;
using TestSupport::TRawPeer;

namespace {

class SeedingMetadataTest : public testing::Test {
protected:
  TestSupport::TTempDir FDir;
  // An info dictionary of three ut_metadata pieces: many piece hashes.
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(16384).AddFile(
      "data.bin", TestSupport::TTorrentBuilder::RandomContent(16384 * 1700, 3));
  std::shared_ptr<TBittorrent> FEngine;
  ISeedingPtr FSeeding;
  std::unique_ptr<TRawPeer> FPeer;
  uint8_t FMetadataID = 0;  // the engine's identifier for ut_metadata
  bool FWithDHT = false;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
    if (FWithDHT) FEngine->InitializeDHT(Basic::TUniString(), 0, {}, {});
    FEngine->Start();
    const IMetaFilePtr metafile = FTorrent.MetaFile();
    ASSERT_GT(metafile->Metadata().Len(), 2 * 16384);
    FSeeding = FEngine->AddMagnet(std::make_shared<TMagnetLink>("magnet:?xt=urn:btih:" + metafile->InfoHash().ToHexString()),
                                  FDir.Path().string());
    Connect();
    ASSERT_NE(FMetadataID, 0);
    Announce(0);  // our extension table, without metadata
  }

  void Connect() {
    FPeer = std::make_unique<TRawPeer>(TestSupport::RawPeerAddress, EngineAddress, FEngine->GetListenPort());
    FPeer->Send(std::make_shared<THandshakeMessage>(FTorrent.InfoHash(), Basic::TUniString::FromRandom(20), true, false, true));
    ASSERT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(FPeer->Receive(true)));
    // The engine greets an incoming peer with its extension handshake too.
    for (IMessagePtr message; (message = FPeer->Receive(false));)
      if (auto extension = std::dynamic_pointer_cast<IExtensionMessage>(message))
        if (auto handshake = std::dynamic_pointer_cast<IExtensionHandshake>(extension->GetExtension())) {
          FMetadataID = handshake->GetSupports().at(TExtensionMetadata::ClassSupportName);
          break;
        }
  }

  // Announces the metadata and sends all of it, whatever the engine asks for.
  void SendMetadata() {
    const Basic::TUniString metadata = FTorrent.MetaFile()->Metadata();
    Announce(metadata.Len());
    for (int32_t piece = 0; piece * 16384 < metadata.Len(); ++piece)
      SendPiece(piece, metadata.Copy(piece * 16384, std::min(16384, metadata.Len() - piece * 16384)));
  }

  // The engine's answer to a request for metadata piece 0: it tells what the messages before it achieved.
  TMetadataMessageType AskForMetadata() {
    FPeer->SendExtension(FMetadataID, std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 0));
    for (IExtensionMetadataPtr answer; (answer = FPeer->ReceiveMetadata());)
      if (answer->GetMessageType() != TMetadataMessageType::Request) return answer->GetMessageType();
    return TMetadataMessageType::Request;
  }

  void Announce(int32_t AMetadataSize) {
    FPeer->SendExtension(0, std::make_shared<TExtensionHandshake>(u"raw", 6881, AMetadataSize));
  }
  void SendPiece(int32_t APiece, const Basic::TUniString& AData) {
    const Basic::TUniString metadata = FTorrent.MetaFile()->Metadata();
    FPeer->SendExtension(FMetadataID, std::make_shared<TExtensionMetadata>(TMetadataMessageType::Data, APiece, AData,
                                                                           metadata.Len()));
  }
};

// The same exchange for a private torrent, on an engine with a DHT.
class SeedingPrivateMetadataTest : public SeedingMetadataTest {
protected:
  SeedingPrivateMetadataTest() {
    FTorrent.Private();
    FWithDHT = true;
  }

  size_t DHTTrackers() const {
    const std::vector<ITrackerPtr> trackers = FSeeding->GetTrackers();
    return static_cast<size_t>(std::count_if(trackers.begin(), trackers.end(), [](const ITrackerPtr& ATracker) {
      return std::dynamic_pointer_cast<IDHTTracker>(ATracker) != nullptr;
    }));
  }
};

TEST_F(SeedingMetadataTest, ARequestBeforeTheMetadataIsKnownIsRejected) {
  FPeer->SendExtension(FMetadataID, std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 0));
  IExtensionMetadataPtr answer = FPeer->ReceiveMetadata();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetMessageType(), TMetadataMessageType::Reject);
  EXPECT_EQ(answer->GetPiece(), 0);
}

TEST_F(SeedingMetadataTest, AnOversizedAnnouncementGetsNoRequest) {
  Announce(Bittorrent::MaxMetadataSize + 1);
  EXPECT_FALSE(FPeer->ReceiveMetadata(1s));
}

TEST_F(SeedingMetadataTest, WrongSizedPiecesNeverEnterTheDictionary) {
  const Basic::TUniString metadata = FTorrent.MetaFile()->Metadata();
  Announce(metadata.Len());
  std::set<int32_t> requested;
  for (int32_t i = 0; i < 3; ++i) {
    IExtensionMetadataPtr request = FPeer->ReceiveMetadata();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetMessageType(), TMetadataMessageType::Request);
    requested.insert(request->GetPiece());
  }
  EXPECT_EQ(requested, (std::set<int32_t>{0, 1, 2}));

  // A first piece longer than 16384 bytes, a last piece of the wrong length and a piece past the end are
  // not kept; the right pieces then complete the dictionary.
  SendPiece(0, metadata.Copy(0, 16384) + Basic::TUniString("extra"));
  SendPiece(2, metadata.Copy(2 * 16384, metadata.Len() - 2 * 16384 - 1));
  SendPiece(3, Basic::TUniString("beyond"));
  SendPiece(1, metadata.Copy(16384, 16384));
  SendPiece(2, metadata.Copy(2 * 16384, metadata.Len() - 2 * 16384));
  // Messages are handled in order: the answer to a request tells what the pieces before it achieved.
  auto ask = [&] {
    FPeer->SendExtension(FMetadataID, std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 2));
    IExtensionMetadataPtr answer = FPeer->ReceiveMetadata();
    return answer ? answer->GetMessageType() : TMetadataMessageType::Request;
  };
  EXPECT_EQ(ask(), TMetadataMessageType::Reject) << "piece 0 is still missing";
  SendPiece(0, metadata.Copy(0, 16384));
  ASSERT_EQ(ask(), TMetadataMessageType::Data);
  ASSERT_TRUE(FSeeding->GetMetafile());
  EXPECT_EQ(FSeeding->GetMetafile()->Metadata(), metadata);
  EXPECT_TRUE(FSeeding->GetStates().Contains(ssHaveMetadata));
}

// A disk error keeps the metadata: a peer that offers it again afterwards is not taken up on it, and the
// files stay where they were to go instead of a folder nested in it.
TEST_F(SeedingMetadataTest, AfterADiskErrorTheMetadataIsNotTakenAgain) {
  SendMetadata();
  ASSERT_EQ(AskForMetadata(), TMetadataMessageType::Data);
  const std::string folder = FSeeding->GetDownloadPath();
  EXPECT_EQ(folder, (FDir.Path() / TorrentFolderName(FTorrent.MetaFile())).string());
  TestSupport::WriteFile(folder, "a file where the folder goes");

  // The first piece the engine asks for fails to be written.
  FPeer->Send(std::make_shared<TBitfieldMessage>(~TBitField(FTorrent.PiecesCount())));
  FPeer->Send(std::make_shared<TUnchokeMessage>());
  std::shared_ptr<IRequestMessage> request;
  for (IMessagePtr message; !request && (message = FPeer->Receive(false));)
    request = std::dynamic_pointer_cast<IRequestMessage>(message);
  ASSERT_TRUE(request);
  FPeer->Send(std::make_shared<TPieceMessage>(
      request->GetPieceIndex(), request->GetOffset(),
      FTorrent.PieceData(request->GetPieceIndex()).Copy(request->GetOffset(), request->GetSize())));
  ASSERT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetStates().Contains(ssError); }));
  EXPECT_TRUE(FSeeding->GetStates().Contains(ssHaveMetadata));

  // A peer offers the metadata again while the error stands; the transfer takes up its messages at the
  // latest once it goes on, when the cause is gone.
  Connect();
  SendMetadata();
  std::filesystem::remove(folder);
  FSeeding->Resume();
  ASSERT_EQ(AskForMetadata(), TMetadataMessageType::Data);
  EXPECT_EQ(FSeeding->GetDownloadPath(), folder);
  for (const ISeedingItemPtr& item : FSeeding->GetItems()) EXPECT_EQ(item->GetFullPath().rfind(folder + "/", 0), 0u);
  const TSeedingStates states = FSeeding->GetStates();
  EXPECT_TRUE(states.Contains(ssHaveMetadata) && states.Contains(ssDownloading) && !states.Contains(ssError));
}

// A magnet link cannot tell that its torrent is private: it gets a DHT tracker like any other, which goes
// as soon as the metadata shows the private flag, and none comes back.
TEST_F(SeedingPrivateMetadataTest, AMagnetThatTurnsOutPrivateLosesItsDHTTracker) {
  ASSERT_TRUE(TestSupport::Eventually([&] { return DHTTrackers() == 1; }));
  const Basic::TUniString metadata = FTorrent.MetaFile()->Metadata();
  Announce(metadata.Len());
  for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(FPeer->ReceiveMetadata());
  for (int32_t piece = 0; piece < 3; ++piece)
    SendPiece(piece, metadata.Copy(piece * 16384, std::min(16384, metadata.Len() - piece * 16384)));
  ASSERT_TRUE(TestSupport::Eventually([&] { return FSeeding->GetStates().Contains(ssHaveMetadata); }));
  EXPECT_TRUE(FSeeding->GetMetafile()->PrivateTorrent());
  EXPECT_EQ(DHTTrackers(), 0u);
  // Nor is one taken later.
  Common::TThreadPool pool(1, 0);
  DHT::TDHTEngineSettings settings;
  settings.BindHost = EngineAddress;
  DHT::TDHTEngine dht(Basic::TUniString(), 0, settings);
  const Basic::TUniString hash = FSeeding->GetInfoHash();
  FSeeding->AddTracker(std::make_shared<TDHTTracker>(pool, dht.Announce(hash, 6881), dht.GetPeers(hash)));
  EXPECT_EQ(DHTTrackers(), 0u);
}

}  // namespace
