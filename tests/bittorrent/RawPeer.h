#pragma once
// A remote peer driven by a test on a raw socket, one message at a time, for tests of how the engine
// behaves towards a peer on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Bittorrent.Extensions.h"
#include "Bittorrent.Messages.h"

namespace TestSupport {

// Where a test runs the engine and its raw peer, in its private network.
inline constexpr const char* EngineAddress = "127.0.0.2";
inline constexpr const char* RawPeerAddress = "127.0.0.3";

// A remote peer driven by the test, one message at a time.
class TRawPeer : public Bittorrent::IIOHandler {
public:
  // AReceiveBuffer, when given, is the socket's receive buffer in bytes: a peer that stops reading then lets
  // little of what it is sent pile up in its socket.
  TRawPeer(const char* ALocal, const char* ARemote, uint16_t APort, int AReceiveBuffer = 0) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (AReceiveBuffer > 0) setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof AReceiveBuffer);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, ALocal, &local.sin_addr);
    inet_pton(AF_INET, ARemote, &remote.sin_addr);
    remote.sin_port = htons(APort);
    if (bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(FSocket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
      throw std::runtime_error("cannot connect the raw peer");
  }
  ~TRawPeer() override {
    if (FSocket >= 0) close(FSocket);
  }

  void Send(const Bittorrent::IMessagePtr& AMessage) { Write(AMessage->Encode()); }
  void SendExtension(uint8_t AID, const Bittorrent::IExtensionPtr& AExtension) {
    Send(std::make_shared<Bittorrent::TExtensionMessage>(AID, AExtension));
  }

  // The next message, or none when nothing arrives within ATimeout.
  Bittorrent::IMessagePtr Receive(bool AHandshake, std::chrono::milliseconds ATimeout = std::chrono::seconds(5)) {
    pollfd wait{FSocket, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(ATimeout.count())) <= 0) return nullptr;
    return Bittorrent::TFixedMessage::ParseMessage(*this, AHandshake);
  }

  // The next ut_metadata message, skipping every other kind; none when the engine closed the connection.
  Bittorrent::IExtensionMetadataPtr ReceiveMetadata(std::chrono::milliseconds ATimeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      Bittorrent::IMessagePtr message;
      try {
        message = Receive(false, left);
      } catch (const std::runtime_error&) {
        return nullptr;
      }
      if (auto extension = std::dynamic_pointer_cast<Bittorrent::IExtensionMessage>(message))
        if (auto metadata = std::dynamic_pointer_cast<Bittorrent::IExtensionMetadata>(extension->GetExtension())) return metadata;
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
  // Drops the connection with a reset, as a client that goes away abruptly does.
  void Reset() {
    const linger abort{1, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(FSocket);
    FSocket = -1;
  }
  void Write(const Basic::TUniString& AData) override {
    ASSERT_EQ(send(FSocket, AData.Data(), static_cast<size_t>(AData.Len()), MSG_NOSIGNAL), AData.Len());
  }

private:
  int FSocket = -1;
};

}  // namespace TestSupport
