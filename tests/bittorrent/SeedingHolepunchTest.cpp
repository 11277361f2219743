// A transfer as the relay of ut_holepunch rendezvous, against hand-driven peers on raw sockets: a rendezvous
// for a connected peer that speaks ut_holepunch sends each side a connect naming the other, and every other
// one is answered with its error; a peer's messages are bounded.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Bittorrent.Holepunch.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.h"
#include "RawPeer.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using TestSupport::EngineAddress;
using TestSupport::TRawPeer;

namespace {

class SeedingHolepunchTest : public testing::Test {
protected:
  static constexpr int32_t PieceLength = 16384;
  TestSupport::TTempDir FDir;
  TestSupport::TTorrentBuilder FTorrent = TestSupport::TTorrentBuilder(PieceLength).Name("clip").AddFile(
      "clip.bin", TestSupport::TTorrentBuilder::RandomContent(2 * PieceLength, 4));
  std::shared_ptr<TBittorrent> FEngine;
  ISeedingPtr FSeeding;

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FTorrent.WriteFiles(FDir.Path() / "clip");
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
    FEngine->Start();
    FSeeding = FEngine->AddTorrent(FTorrent.MetaFile(), FDir.Path().string(),
                                   (~TBitField(FTorrent.PiecesCount())).ToUniString(),
                                   TSeedingStates{ssHaveMetadata, ssCompleted}, {}, "clip");
  }

  // A peer at AHost that dialled the engine and announced AExtensions ("m" entries under the engine's own
  // identifiers, so that what it receives decodes) and its listen port AListenPort.
  std::unique_ptr<TRawPeer> Connect(const char* AHost, uint16_t AListenPort, const std::string& AExtensions) {
    auto peer = std::make_unique<TRawPeer>(AHost, EngineAddress, FEngine->GetListenPort());
    peer->Send(std::make_shared<THandshakeMessage>(FTorrent.InfoHash(), Basic::TUniString::FromRandom(20), true, false, true));
    EXPECT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(peer->Receive(true)));
    peer->SendExtension(0, std::make_shared<TExtensionHandshake>(Basic::TUniString(
                               "d1:md" + AExtensions + "11:ut_metadatai1ee1:pi" + std::to_string(AListenPort) + "ee")));
    Barrier(*peer);
    return peer;
  }

  // Messages are handled in the order they come: once the answer to a metadata request arrives, everything
  // the peer sent before has been handled.
  static void Barrier(TRawPeer& APeer) {
    APeer.SendExtension(1, std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 0));
    ASSERT_TRUE(APeer.ReceiveMetadata());
  }

  static void Rendezvous(TRawPeer& APeer, const std::string& AHost, uint16_t APort) {
    APeer.SendExtension(TExtension::RegisteredID(TExtensionHolepunch::ClassSupportName),
                        std::make_shared<TExtensionHolepunch>(THolepunchType::Rendezvous, AHost, APort));
  }

  // The next holepunch message before the answer to a metadata request sent now; none when none came.
  static IExtensionHolepunchPtr NextHolepunch(TRawPeer& APeer) {
    APeer.SendExtension(1, std::make_shared<TExtensionMetadata>(TMetadataMessageType::Request, 0));
    IExtensionHolepunchPtr found;
    for (IMessagePtr message; (message = APeer.Receive(false));) {
      const auto extension = std::dynamic_pointer_cast<IExtensionMessage>(message);
      if (!extension) continue;
      if (std::dynamic_pointer_cast<IExtensionMetadata>(extension->GetExtension())) return found;
      if (auto holepunch = std::dynamic_pointer_cast<IExtensionHolepunch>(extension->GetExtension()); holepunch && !found)
        found = holepunch;
    }
    return found;
  }
};

const std::string Holepunch = "12:ut_holepunchi4e";

TEST_F(SeedingHolepunchTest, ARendezvousSendsBothSidesAConnectOrItsError) {
  const auto asking = Connect("127.0.0.3", 7003, Holepunch);
  const auto target = Connect("127.0.0.4", 7004, Holepunch);
  const auto unable = Connect("127.0.0.5", 7005, "");

  // Each names the other where it listens (both dialled us over TCP, from ports of no use to the other).
  // The asking peer's answer first: the engine handles each peer's messages in order, the two peers' in any.
  Rendezvous(*asking, "127.0.0.4", 7004);
  const auto toAsking = NextHolepunch(*asking);
  ASSERT_TRUE(toAsking);
  EXPECT_EQ(toAsking->GetMessageType(), THolepunchType::Connect);
  EXPECT_EQ(toAsking->GetHost() + ":" + std::to_string(toAsking->GetPort()), "127.0.0.4:7004");
  const auto toTarget = NextHolepunch(*target);
  ASSERT_TRUE(toTarget);
  EXPECT_EQ(toTarget->GetMessageType(), THolepunchType::Connect);
  EXPECT_EQ(toTarget->GetHost() + ":" + std::to_string(toTarget->GetPort()), "127.0.0.3:7003");

  struct TCase {
    const char* Name;
    std::string Host;
    uint16_t Port;
    THolepunchError Error;
  };
  for (const TCase& c : {TCase{"unknown", "127.0.0.9", 7009, THolepunchError::NoSuchPeer},
                         TCase{"listen port unknown", "127.0.0.4", 7005, THolepunchError::NoSuchPeer},
                         TCase{"itself", "127.0.0.3", 7003, THolepunchError::NoSelf},
                         TCase{"without ut_holepunch", "127.0.0.5", 7005, THolepunchError::NoSupport}}) {
    SCOPED_TRACE(c.Name);
    Rendezvous(*asking, c.Host, c.Port);
    const auto answer = NextHolepunch(*asking);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetMessageType(), THolepunchType::Error);
    EXPECT_EQ(answer->GetHost() + ":" + std::to_string(answer->GetPort()), c.Host + ":" + std::to_string(c.Port));
    EXPECT_EQ(answer->GetError(), static_cast<uint32_t>(c.Error));
    EXPECT_FALSE(NextHolepunch(*target)) << "the target heard of a rendezvous that failed";
  }
  // A malformed message ends the sender's connection, not the others'.
  asking->SendExtension(TExtension::RegisteredID(TExtensionHolepunch::ClassSupportName),
                        std::make_shared<TExtensionHandshake>(Basic::TUniString("d1:v1:xe")));
  EXPECT_FALSE(asking->ReceiveMetadata());
  Barrier(*target);
}

// A peer that asks without end is answered up to its budget, then dropped silently until a minute has passed.
TEST_F(SeedingHolepunchTest, APeersRendezvousAreBounded) {
  const auto asking = Connect("127.0.0.3", 7003, Holepunch);
  for (int32_t i = 0; i < THolepunch::MaxActionsPerMinute; ++i) {
    Rendezvous(*asking, "127.0.0.9", static_cast<uint16_t>(8000 + i));
    const auto answer = NextHolepunch(*asking);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->GetPort(), 8000 + i);
  }
  Rendezvous(*asking, "127.0.0.9", 9000);
  EXPECT_FALSE(NextHolepunch(*asking));
}

}  // namespace
