#include "Bittorrent.Tracker.UDP.h"

#include <algorithm>
#include <charconv>

#include "DHT.Peer.h"

namespace Bittorrent {

namespace {

constexpr int32_t ActionConnect = 0;
constexpr int32_t ActionAnnounce = 1;
constexpr int32_t ActionScrape = 2;
constexpr int32_t FailedAnnounceInterval = 60;
constexpr int64_t ConnectionLifetimeSeconds = 60;

// A value drawn uniformly from 0 to 2147483646 with the general generator.
int32_t RandomNonNegative() {
  for (;;) {
    const auto value = static_cast<uint32_t>(Basic::TUniString::FromRandom(4).AsInteger()) & 0x7FFFFFFFu;
    if (value != 0x7FFFFFFFu) return static_cast<int32_t>(value);
  }
}

[[noreturn]] void InvalidResponse() { throw ETrackerFailure("UDP tracker invalid response"); }

}  // namespace

TUDPTracker::TUDPTracker(Common::TThreadPool& AThreadPool, const Basic::TUniString& AInfoHash, uint16_t AAnnouncePort,
                         int32_t AAnnounceInterval, int32_t ARetrackInterval, const std::string& ATrackerURL,
                         const Basic::TUniString& APeerID)
    : TWebTracker(AThreadPool, AInfoHash, AAnnouncePort, AAnnounceInterval, ARetrackInterval, ATrackerURL),
      FTrackerURI(ParseURI(ATrackerURL)),
      FKey(RandomNonNegative()),
      FPeerID(APeerID) {}

uint16_t TUDPTracker::ParsePort(const std::string& AText) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (error != std::errc() || end != AText.data() + AText.size() || value > 65535)
    throw ETrackerFailure("UDP tracker port is not a number: " + AText);
  return static_cast<uint16_t>(value);
}

TUDPTracker::TURI TUDPTracker::ParseURI(const std::string& AURL) {
  const size_t scheme = AURL.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = AURL.find_first_of("/?#", start);
  const std::string authority = AURL.substr(start, end == std::string::npos ? std::string::npos : end - start);
  TURI result;
  result.Path = end == std::string::npos ? std::string() : AURL.substr(end);
  // "[v6 address]:port" or "host:port".
  const size_t closing = authority.starts_with("[") ? authority.find(']') : 0;
  const size_t colon = closing == std::string::npos ? std::string::npos : authority.find(':', closing);
  if (colon == std::string::npos || colon + 1 == authority.size())
    throw ETrackerException("UDP tracker address has no port: " + AURL);
  result.Host = closing > 0 ? authority.substr(1, closing - 1) : authority.substr(0, colon);
  result.Port = authority.substr(colon + 1);
  if (result.Host.empty()) throw ETrackerException("UDP tracker address has no host: " + AURL);
  return result;
}

// A numeric IPv6 host, or a name from an IPv6 local address, is reached over IPv6; the rest over IPv4.
Net::TIPVersion TUDPTracker::TrackerIPVersion() const {
  if (const auto version = Net::NumericIPVersion(FTrackerURI.Host)) return *version;
  return Net::NumericIPVersion(GetLocalAddress()).value_or(Net::TIPVersion::IPv4);
}

bool TUDPTracker::HoldsConnection() const {
  return FConnected && Common::SecondsBetween(Now(), FConnectedAt) < ConnectionLifetimeSeconds;
}

void TUDPTracker::NewTransactionID() {
  int32_t value;
  do value = RandomNonNegative();
  while (value == FTransactionID);
  FTransactionID = value;
}

void TUDPTracker::ExecUDP(const std::function<void(UDP::TUDPClient&)>& AExchange) {
  ZT_ASSERT(AExchange);
  UDP::TUDPClient client(FReceiveTimeout);
  client.SetHost(FTrackerURI.Host);
  client.SetPort(ParsePort(FTrackerURI.Port));
  // Only a SOCKS5 proxy relays datagrams; with another kind the exchange fails rather than go around it.
  client.SetProxy(GetProxy());
  client.SetLocalAddress(GetLocalAddress());
  client.SetIPVersion(TrackerIPVersion());
  client.Connect();
  AExchange(client);
  client.Disconnect();
}

// The wait is cut into short slices so that an abort ends it within one of them.
void TUDPTracker::ReceiveAnswer(UDP::TUDPClient& AClient, int32_t AMinSize, int32_t AAction) {
  constexpr Net::TTimeout Slice{100};
  const Net::TDeadline deadline(FReceiveTimeout);
  for (;;) {
    if (Aborted()) throw ETrackerNoResponse("UDP tracker request aborted");
    if (AClient.CheckForDataOnSource(deadline.Infinite() ? Slice : std::min(Slice, deadline.Remaining()))) break;
    if (deadline.Expired()) throw ETrackerNoResponse("UDP tracker has no response");
  }
  // Checked before any field is read: a short answer (an error answer too) is invalid as a whole.
  if (AClient.InputBufferSize() < AMinSize) InvalidResponse();
  const int32_t action = AClient.ReadInt32();
  const int32_t transactionID = AClient.ReadInt32();
  if (action != AAction || transactionID != FTransactionID) InvalidResponse();
}

void TUDPTracker::ConnectExchange(UDP::TUDPClient& AClient) {
  FConnected = false;
  NewTransactionID();
  AClient.WriteBufferOpen();
  AClient.Write(ProtocolID);
  AClient.Write(ActionConnect);
  AClient.Write(FTransactionID);
  AClient.WriteBufferFlush();
  ReceiveAnswer(AClient, 16, ActionConnect);
  FConnectionID = AClient.ReadInt64();
  FConnectedAt = Now();
  FConnected = true;
}

void TUDPTracker::AnnounceExchange(UDP::TUDPClient& AClient) {
  if (!HoldsConnection()) ConnectExchange(AClient);
  AClient.WriteBufferOpen();
  AClient.Write(FConnectionID);
  AClient.Write(ActionAnnounce);
  AClient.Write(FTransactionID);
  AClient.WriteUniString(GetInfoHash());
  AClient.WriteUniString(FPeerID);
  AClient.Write(GetBytesDownloaded());
  AClient.Write(GetBytesLeft());
  AClient.Write(GetBytesUploaded());
  AClient.Write(int32_t{0});   // event: none
  AClient.Write(int32_t{0});   // IP address: the sender's
  AClient.Write(FKey);
  AClient.Write(int32_t{-1});  // number wanted: the tracker's default
  AClient.Write(GetAnnouncePort());
  AClient.WriteBufferFlush();

  ReceiveAnswer(AClient, 20, ActionAnnounce);
  SetAnnounceInterval(AClient.ReadInt32());
  FLeechers = AClient.ReadInt32();
  FSeeders = AClient.ReadInt32();
  // A tracker reached over IPv6 answers with IPv6 peers. A remainder that is not whole compact peers
  // delivers none of them.
  const int32_t entrySize = TrackerIPVersion() == Net::TIPVersion::IPv6 ? DHT::TPeer::CompactPeer6Size
                                                                         : DHT::TPeer::CompactPeerSize;
  if (AClient.InputBufferIsEmpty() || AClient.InputBufferSize() % entrySize != 0) return;
  for (const DHT::IPeerPtr& peer : DHT::DecodeCompactPeers(AClient.ReadUniString(AClient.InputBufferSize()), entrySize))
    ResponsePeerInfo(peer->GetHost(), peer->GetPort());
}

void TUDPTracker::ScrapeExchange(UDP::TUDPClient& AClient) {
  AClient.WriteBufferOpen();
  AClient.Write(FConnectionID);
  AClient.Write(ActionScrape);
  AClient.Write(FTransactionID);
  AClient.WriteUniString(GetInfoHash());
  AClient.WriteBufferFlush();

  ReceiveAnswer(AClient, 12, ActionScrape);
  // More seeders than the last announce reported: announce again at the next sweep to meet them.
  if (AClient.ReadInt32() > FSeeders) SetAnnounceInterval(1);
}

void TUDPTracker::DoAnnounce() {
  if (!Request([this] { ExecUDP([this](UDP::TUDPClient& AClient) { AnnounceExchange(AClient); }); }))
    SetAnnounceInterval(FailedAnnounceInterval);
  TWebTracker::DoAnnounce();
}

void TUDPTracker::DoRetrack() {
  // A failed retrack changes nothing but the last error.
  if (HoldsConnection()) Request([this] { ExecUDP([this](UDP::TUDPClient& AClient) { ScrapeExchange(AClient); }); });
  TWebTracker::DoRetrack();
}

}  // namespace Bittorrent
