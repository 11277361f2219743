#pragma once
// TUDPTracker: announces a torrent to a UDP tracker (BEP 15) and periodically asks it for the torrent's
// seeder count. Each exchange is one request and one answer datagram on a client socket of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Bittorrent.Tracker.h"
#include "Net.h"
#include "UDP.Client.h"

namespace Bittorrent {

class IUDPTracker : public virtual IWebTracker {};
using IUDPTrackerPtr = std::shared_ptr<IUDPTracker>;

class TUDPTracker : public TWebTracker, public virtual IUDPTracker {
public:
  static constexpr int64_t ProtocolID = 0x41727101980;
  static constexpr Net::TTimeout DefaultReceiveTimeout{15000};

  // ATrackerURL must name a port ("udp://host:port/..."); raises ETrackerException otherwise.
  TUDPTracker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash, uint16_t AAnnouncePort,
              int32_t AAnnounceInterval, int32_t ARetrackInterval, const std::string& ATrackerURL,
              const Basic::TUniString& APeerID);

  // How long each exchange waits for its answer; only while the tracker is idle.
  void SetReceiveTimeout(Net::TTimeout ATimeout) { FReceiveTimeout = ATimeout; }
  // The counts of the last successful announce.
  int32_t GetSeeders() const { return FSeeders; }
  int32_t GetLeechers() const { return FLeechers; }

  // An address "scheme://host:port/path" split into its parts; raises ETrackerException without a host or port.
  struct TURI {
    std::string Host;
    std::string Port;  // as written; read as a number by each exchange
    std::string Path;
  };
  static TURI ParseURI(const std::string& AURL);
  // A port written in decimal; raises ETrackerFailure for anything else.
  static uint16_t ParsePort(const std::string& AText);

protected:
  void DoAnnounce() override;
  void DoRetrack() override;

private:
  const TURI FTrackerURI;
  const int32_t FKey;
  const Basic::TUniString FPeerID;
  int64_t FConnectionID = 0;
  int32_t FTransactionID = 0;
  bool FConnected = false;
  Common::TTimePoint FConnectedAt{};
  std::atomic<int32_t> FLeechers{0};
  std::atomic<int32_t> FSeeders{0};
  Net::TTimeout FReceiveTimeout = DefaultReceiveTimeout;

  // Whether a connection identifier less than a minute old is held.
  // The IP version the tracker is reached over, which sets the size of the peers it answers with.
  Net::TIPVersion TrackerIPVersion() const;
  bool HoldsConnection() const;
  void NewTransactionID();
  // Runs one exchange on a new client connected to the tracker; errors are not caught here.
  void ExecUDP(const std::function<void(UDP::TUDPClient&)>& AExchange);
  // Waits for the answer and checks its size, action and transaction identifier.
  void ReceiveAnswer(UDP::TUDPClient& AClient, int32_t AMinSize, int32_t AAction);
  void ConnectExchange(UDP::TUDPClient& AClient);
  void AnnounceExchange(UDP::TUDPClient& AClient);
  void ScrapeExchange(UDP::TUDPClient& AClient);
};

}  // namespace Bittorrent
