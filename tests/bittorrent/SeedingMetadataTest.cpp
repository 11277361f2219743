// The ut_metadata exchange of a transfer started from a magnet link, against a hand-driven peer on a raw
// socket: requests before the metadata is known are rejected, announced sizes are bounded, and pieces of
// the wrong size never enter the assembled dictionary.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "Bittorrent.Extensions.h"
#include "Bittorrent.MagnetLink.h"
#include "Bittorrent.Messages.h"
#include "Bittorrent.Seeding.h"
#include "Bittorrent.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

namespace {

constexpr const char* EngineAddress = "127.0.0.2";
constexpr const char* PeerAddress = "127.0.0.3";

// A remote peer driven by the test, one message at a time.
class TRawPeer : public IIOHandler {
public:
  TRawPeer(const char* ALocal, const char* ARemote, uint16_t APort) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, ALocal, &local.sin_addr);
    inet_pton(AF_INET, ARemote, &remote.sin_addr);
    remote.sin_port = htons(APort);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(FSocket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      throw std::runtime_error("cannot connect the raw peer");
  }
  ~TRawPeer() override { close(FSocket); }

  void Send(const IMessagePtr& AMessage) { Write(AMessage->Encode()); }
  void SendExtension(uint8_t AID, const IExtensionPtr& AExtension) {
    Send(std::make_shared<TExtensionMessage>(AID, AExtension));
  }

  // The next message, or none when nothing arrives within ATimeout.
  IMessagePtr Receive(bool AHandshake, std::chrono::milliseconds ATimeout = 5s) {
    pollfd wait{FSocket, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(ATimeout.count())) <= 0) return nullptr;
    return TFixedMessage::ParseMessage(*this, AHandshake);
  }

  // The next ut_metadata message, skipping every other kind; none when the engine closed the connection.
  IExtensionMetadataPtr ReceiveMetadata(std::chrono::milliseconds ATimeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      IMessagePtr message;
      try {
        message = Receive(false, left);
      } catch (const std::runtime_error&) {
        return nullptr;
      }
      if (auto extension = std::dynamic_pointer_cast<IExtensionMessage>(message))
        if (auto metadata = std::dynamic_pointer_cast<IExtensionMetadata>(extension->GetExtension())) return metadata;
    }
    return nullptr;
  }

  void Read(uint8_t* ABuffer, size_t ACount) override {
    for (size_t done = 0; done < ACount;) {
      pollfd wait{FSocket, POLLIN, 0};
      ssize_t n = poll(&wait, 1, 5000) > 0 ? recv(FSocket, ABuffer + done, ACount - done, 0) : 0;
      if (n <= 0) throw std::runtime_error("raw peer: connection closed");
      done += static_cast<size_t>(n);
    }
  }
  void Write(const Basic::TUniString& AData) override {
    ASSERT_EQ(send(FSocket, AData.Data(), static_cast<size_t>(AData.Len()), MSG_NOSIGNAL), AData.Len());
  }

private:
  int FSocket = -1;
};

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

  void SetUp() override {
    ENTER_PRIVATE_NETWORK_OR_SKIP();
    FEngine = std::make_shared<TBittorrent>(Basic::TUniString(), 0, EngineAddress);
    FEngine->Start();
    const IMetaFilePtr metafile = FTorrent.MetaFile();
    ASSERT_GT(metafile->Metadata().Len(), 2 * 16384);
    FSeeding = FEngine->AddMagnet(std::make_shared<TMagnetLink>("magnet:?xt=urn:btih:" + metafile->InfoHash().ToHexString()),
                                  FDir.Path().string());
    FPeer = std::make_unique<TRawPeer>(PeerAddress, EngineAddress, FEngine->GetListenPort());
    FPeer->Send(std::make_shared<THandshakeMessage>(metafile->InfoHash(), Basic::TUniString::FromRandom(20), true, false, true));
    ASSERT_TRUE(std::dynamic_pointer_cast<IHandshakeMessage>(FPeer->Receive(true)));
    // The engine greets an incoming peer with its extension handshake too.
    for (IMessagePtr message; (message = FPeer->Receive(false));)
      if (auto extension = std::dynamic_pointer_cast<IExtensionMessage>(message))
        if (auto handshake = std::dynamic_pointer_cast<IExtensionHandshake>(extension->GetExtension())) {
          FMetadataID = handshake->GetSupports().at(TExtensionMetadata::ClassSupportName);
          break;
        }
    ASSERT_NE(FMetadataID, 0);
    Announce(0);  // our extension table, without metadata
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

}  // namespace
