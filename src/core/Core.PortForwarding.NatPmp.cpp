/*
 * Keeps a port forwarded through the default IPv4 gateway with PCP, or with NAT-PMP once the
 * gateway answers that it does not speak PCP. DefaultGatewayOf picks the gateway from the kernel's
 * routing table text. TNatPmpClient builds MAP requests on a connected UDP socket, and Exchange
 * resends them with doubling waits until a parser accepts an answer. TNatPmpForwarding runs a
 * thread that creates the client, renews the TCP and UDP mappings, sleeps until the next renewal
 * or the stop, and then asks for their removal. FLock guards FStop, FClient, FMappings and
 * FLastError, which that thread shares with Mapping, LastError and the destructor.
 */
#include "Core.PortForwarding.NatPmp.h"

#include <arpa/inet.h>
#include <net/route.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <openssl/rand.h>

#include "Common.Log.h"
#include "Net.UdpSocket.h"

namespace Core {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t PcpVersion = 2, NatPmpVersion = 0;
constexpr uint8_t PcpMapOpcode = 1, ResponseBit = 0x80;
// Sizes in bytes: a PCP MAP message is 60, answers up to 1100 are read, a NAT-PMP mapping answer
// is 16 and its shortest answer, which still carries the result code, is 8.
constexpr size_t PcpMapSize = 60, PcpMaxSize = 1100, NatPmpMapSize = 16, NatPmpErrorSize = 8;
// Result code 1 means an unsupported version in both protocols, which is what triggers the switch
// to NAT-PMP.
constexpr unsigned UnsupportedVersion = 1;
// Removal at the end is tried briefly: the program is quitting, and an unremoved mapping expires by itself.
constexpr int RemovalTries = 2;

// Both protocols put numbers in network byte order, high byte first.
void PutU16(uint8_t* AAt, uint16_t AValue) {
  AAt[0] = uint8_t(AValue >> 8);
  AAt[1] = uint8_t(AValue);
}

void PutU32(uint8_t* AAt, uint32_t AValue) {
  for (int i = 0; i < 4; ++i) AAt[i] = uint8_t(AValue >> (24 - 8 * i));
}

uint16_t GetU16(const uint8_t* AAt) { return uint16_t(AAt[0] << 8 | AAt[1]); }

uint32_t GetU32(const uint8_t* AAt) {
  return uint32_t(AAt[0]) << 24 | uint32_t(AAt[1]) << 16 | uint32_t(AAt[2]) << 8 | AAt[3];
}

// Index 1 is TCP, IP protocol 6; index 0 is UDP, 17. CheckProtocol rejects every other index
// before this is used.
uint8_t IpProtocol(int32_t AProtocolIndex) { return AProtocolIndex == 1 ? 6 : 17; }

void CheckProtocol(int32_t AProtocolIndex) {
  if (AProtocolIndex != 0 && AProtocolIndex != 1)
    throw EPortForwardingException(Basic::Format("Invalid protocol index %d", AProtocolIndex));
}

const char* PcpResultText(unsigned ACode) {
  static const char* const Texts[] = {"success", "unsupported version", "not authorized", "malformed request",
                                      "unsupported opcode", "unsupported option", "malformed option",
                                      "network failure", "no resources", "unsupported protocol",
                                      "user quota exceeded", "cannot provide the external port",
                                      "address mismatch", "excessive remote peers"};
  return ACode < std::size(Texts) ? Texts[ACode] : "unknown error";
}

const char* NatPmpResultText(unsigned ACode) {
  static const char* const Texts[] = {"success", "unsupported version", "not authorized", "network failure",
                                      "out of resources", "unsupported opcode"};
  return ACode < std::size(Texts) ? Texts[ACode] : "unknown error";
}

std::chrono::seconds Seconds(std::chrono::seconds AValue) {
  // The lifetime field holds 32 bits: a negative value becomes 0 and anything above 4294967295 s
  // is capped, so the cast in Map cannot wrap.
  return std::clamp(AValue, 0s, std::chrono::seconds(std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// Reads the lines after the title row as Iface, Destination, Gateway, Flags, RefCnt, Use, Metric
// and Mask. It keeps only default routes that are up and go through a gateway, and returns the
// gateway with the lowest metric, or nothing.
std::optional<std::string> DefaultGatewayOf(std::string_view ARouteTable) {
  std::istringstream table{std::string(ARouteTable)};
  std::string line;
  std::getline(table, line);  // the column titles
  std::optional<std::string> best;
  unsigned long bestMetric = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    try {
      const unsigned long flagBits = std::stoul(flags, nullptr, 16), metricValue = std::stoul(metric);
      if (std::stoul(destination, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0) continue;
      if ((flagBits & RTF_UP) == 0 || (flagBits & RTF_GATEWAY) == 0) continue;
      // The kernel prints the address as the number it stores in network byte order.
      in_addr address{};
      // On a little-endian host the text "0100000A" gives 0x0100000A, stored as the bytes 0A 00 00
      // 01, which prints as 10.0.0.1.
      address.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));
      char text[INET_ADDRSTRLEN] = {};
      if (address.s_addr == 0 || !inet_ntop(AF_INET, &address, text, sizeof text)) continue;
      // Strictly lower: on a tie, the earlier line wins.
      if (!best || metricValue < bestMetric) {
        best = text;
        bestMetric = metricValue;
      }
    } catch (const std::exception& error) {
      // A line that is not a route is skipped.
      ZT_LOG(Core, Debug, "routing table line skipped: ", error.what());
    }
  }
  return best;
}

// What a valid answer to the request under way said.
struct TNatPmpClient::TAnswer {
  enum class TKind { Granted, Refused, OlderVersion } Kind = TKind::Granted;
  unsigned ResultCode = 0;
  TNatPmpMapping Mapping;
};

TNatPmpClient::TNatPmpClient(const std::string& AGateway, const TNatPmpOptions& AOptions)
    : FGateway(AGateway), FOptions(AOptions) {
  // One random nonce per protocol index for the client's lifetime, so the renewals and the removal
  // of a mapping present the same one, and answers are matched against it.
  for (auto& nonce : FNonces)
    if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) throw Net::ESocketError("No random bytes for a nonce");
  Reconnect();
}

TNatPmpClient::~TNatPmpClient() = default;

// Exchange checks IsClosed before each attempt, so a closed socket ends any further tries.
void TNatPmpClient::Cancel() noexcept { FSocket->Close(); }

void TNatPmpClient::Reconnect() {
  auto socket = std::make_unique<Net::TUdpSocket>();
  socket->Connect(Net::TSocketAddress::FromNumeric(FGateway, FOptions.GatewayPort));
  // PCP names the client's address in the request; the gateway checks it against the sender's.
  const std::string local = socket->LocalAddress().Host();
  in_addr address{};
  if (inet_pton(AF_INET, local.c_str(), &address) != 1) throw Net::ESocketError("The gateway is not an IPv4 address");
  FClientAddress.fill(0);
  // The client address is sent as the IPv4-mapped IPv6 address ::ffff:a.b.c.d. The old socket is
  // replaced only after every step has succeeded.
  FClientAddress[10] = FClientAddress[11] = 0xFF;
  std::memcpy(&FClientAddress[12], &address, 4);
  FSocket = std::move(socket);
}

// Sends up to ATries times and waits FirstWait, then twice that, and so on. With FirstWait 250 ms
// and 3 tries the waits are 250, 500 and 1000 ms. Datagrams that AParse rejects are ignored while
// the wait lasts.
template <class TParse>
std::optional<TNatPmpClient::TAnswer> TNatPmpClient::Exchange(const uint8_t* ARequest, size_t ASize, int ATries,
                                                             TParse AParse) {
  uint8_t buffer[PcpMaxSize];
  std::chrono::milliseconds wait = FOptions.FirstWait;
  for (int attempt = 0; attempt < ATries; ++attempt, wait *= 2) {
    if (FSocket->IsClosed()) return std::nullopt;
    try {
      FSocket->Send(ARequest, ASize);
    } catch (const Net::ESocketError& error) {
      // An unreachable gateway (an ICMP error of the previous send) is tried again after the wait.
      ZT_LOG(Core, Debug, "PCP/NAT-PMP request not sent: ", error.what());
    }
    const Net::TDeadline deadline(wait);
    while (!deadline.Expired()) {
      const std::optional<size_t> size = FSocket->ReceiveFrom(buffer, sizeof buffer, deadline.Remaining());
      if (!size) break;
      if (*size > sizeof buffer) continue;  // longer than any answer
      if (std::optional<TAnswer> answer = AParse(buffer, *size)) return answer;
    }
  }
  return std::nullopt;
}

std::optional<TNatPmpMapping> TNatPmpClient::Map(int32_t AProtocolIndex, uint16_t AInternalPort,
                                                 uint16_t ASuggestedPort, std::chrono::seconds ALifetime,
                                                 int ATries) {
  CheckProtocol(AProtocolIndex);
  // A lifetime of zero asks the gateway to delete the mapping.
  const uint32_t lifetime = uint32_t(Seconds(ALifetime).count());
  const bool removal = lifetime == 0;
  const char* protocolText = AProtocolIndex == 1 ? "TCP" : "UDP";
  auto refused = [&](const char* AReason) {
    return EPortForwardingException(Basic::Format("The gateway refused to %s the mapping of %s port %u: %s",
                                                  removal ? "remove" : "add", protocolText, unsigned(AInternalPort),
                                                  AReason));
  };
  using TKind = TAnswer::TKind;

  if (!FUseNatPmp) {
    const auto& nonce = FNonces[AProtocolIndex];
    // PCP layout: version, opcode, lifetime at byte 4, client address at 8, nonce at 24, protocol
    // at 36, internal port at 40, suggested external port at 42, suggested external address at 44.
    uint8_t request[PcpMapSize] = {PcpVersion, PcpMapOpcode};
    PutU32(request + 4, lifetime);
    std::copy(FClientAddress.begin(), FClientAddress.end(), request + 8);
    std::copy(nonce.begin(), nonce.end(), request + 24);
    request[36] = IpProtocol(AProtocolIndex);
    PutU16(request + 40, AInternalPort);
    PutU16(request + 42, ASuggestedPort);
    request[54] = request[55] = 0xFF;  // no preferred external address: ::ffff:0.0.0.0
    auto parse = [&](const uint8_t* AAnswer, size_t ASize) -> std::optional<TAnswer> {
      // A gateway that speaks only NAT-PMP answers in its own version with a short header.
      if (ASize >= 4 && AAnswer[0] == NatPmpVersion && GetU16(AAnswer + 2) == UnsupportedVersion)
        return TAnswer{TKind::OlderVersion, 0, {}};
      if (ASize < PcpMapSize || ASize % 4 != 0 || AAnswer[0] != PcpVersion ||
          AAnswer[1] != (ResponseBit | PcpMapOpcode))
        return std::nullopt;
      // An answer with another nonce, protocol or internal port belongs to a different request and
      // is skipped.
      if (!std::equal(nonce.begin(), nonce.end(), AAnswer + 24) || AAnswer[36] != request[36] ||
          GetU16(AAnswer + 40) != AInternalPort)
        return std::nullopt;
      const unsigned result = AAnswer[3];
      if (result == UnsupportedVersion) return TAnswer{TKind::OlderVersion, 0, {}};
      if (result != 0) return TAnswer{TKind::Refused, result, {}};
      const TNatPmpMapping mapping{AInternalPort, GetU16(AAnswer + 42), std::chrono::seconds(GetU32(AAnswer + 4))};
      // For an addition, a grant with no port or no lifetime is ignored as if unanswered; for a
      // removal both are expected to be zero.
      if (!removal && (mapping.ExternalPort == 0 || mapping.Lifetime == 0s)) return std::nullopt;
      return TAnswer{TKind::Granted, 0, mapping};
    };
    const std::optional<TAnswer> answer = Exchange(request, sizeof request, ATries, parse);
    if (!answer) return std::nullopt;
    if (answer->Kind == TKind::Refused) throw refused(PcpResultText(answer->ResultCode));
    if (answer->Kind == TKind::Granted) return answer->Mapping;
    // The switch lasts as long as the client, Reconnect included, and this same call goes on in
    // NAT-PMP.
    FUseNatPmp = true;
  }

  const uint8_t opcode = AProtocolIndex == 1 ? 2 : 1;
  // NAT-PMP layout: version 0, opcode (1 UDP, 2 TCP), two reserved bytes, internal port at 4,
  // suggested external port at 6, lifetime at 8.
  uint8_t request[12] = {NatPmpVersion, opcode};
  PutU16(request + 4, AInternalPort);
  PutU16(request + 6, removal ? 0 : ASuggestedPort);
  PutU32(request + 8, lifetime);
  auto parse = [&](const uint8_t* AAnswer, size_t ASize) -> std::optional<TAnswer> {
    if (ASize < NatPmpErrorSize || AAnswer[0] != NatPmpVersion || AAnswer[1] != (ResponseBit | opcode))
      return std::nullopt;
    const unsigned result = GetU16(AAnswer + 2);
    if (result != 0) return TAnswer{TKind::Refused, result, {}};
    // A mapping answer carries the internal port at 8, the external port at 10 and the lifetime at
    // 12.
    if (ASize < NatPmpMapSize || GetU16(AAnswer + 8) != AInternalPort) return std::nullopt;
    const TNatPmpMapping mapping{AInternalPort, GetU16(AAnswer + 10), std::chrono::seconds(GetU32(AAnswer + 12))};
    if (!removal && (mapping.ExternalPort == 0 || mapping.Lifetime == 0s)) return std::nullopt;
    return TAnswer{TKind::Granted, 0, mapping};
  };
  const std::optional<TAnswer> answer = Exchange(request, sizeof request, ATries, parse);
  if (!answer) return std::nullopt;
  if (answer->Kind == TKind::Refused) throw refused(NatPmpResultText(answer->ResultCode));
  return answer->Mapping;
}

TNatPmpForwarding::TNatPmpForwarding(uint16_t APort, TNatPmpOptions AOptions)
    : FPort(APort), FOptions(std::move(AOptions)), FThread([this] { Run(); }) {}

TNatPmpForwarding::~TNatPmpForwarding() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
    // Closing the socket ends a request in progress; if the client does not exist yet, Run sees
    // FStop after creating it and drops it.
    if (FClient) FClient->Cancel();
  }
  FWake.notify_all();
  FThread.join();
}

std::optional<TNatPmpMapping> TNatPmpForwarding::Mapping(int32_t AProtocolIndex) const {
  CheckProtocol(AProtocolIndex);
  std::lock_guard lock(FLock);
  return FMappings[AProtocolIndex];
}

std::string TNatPmpForwarding::LastError() const {
  std::lock_guard lock(FLock);
  return FLastError;
}

void TNatPmpForwarding::Run() {
  std::string gateway = FOptions.Gateway;
  if (gateway.empty()) {
    std::ifstream routes("/proc/net/route");
    std::stringstream text;
    text << routes.rdbuf();
    gateway = DefaultGatewayOf(text.str()).value_or("");
  }
  // Without a gateway the thread ends at once and leaves LastError empty.
  if (gateway.empty()) return;
  try {
    auto client = std::make_unique<TNatPmpClient>(gateway, FOptions);
    std::lock_guard lock(FLock);
    if (FStop) return;
    FClient = std::move(client);
  } catch (const std::exception& error) {
    ZT_LOG(Core, Info, "PCP/NAT-PMP port forwarding: ", error.what());
    std::lock_guard lock(FLock);
    FLastError = error.what();
    return;
  }
  for (;;) {
    const std::chrono::milliseconds next = RenewAll();
    std::unique_lock lock(FLock);
    // The wait returns true only once FStop is set; a timeout leads to the next renewal.
    if (FWake.wait_for(lock, next, [this] { return FStop; })) break;
  }
  RemoveAll();
}

// Each mapping is renewed at half the lifetime granted, keeping the external port it has.
std::chrono::milliseconds TNatPmpForwarding::RenewAll() {
  // Starts at RetryAfter, and each granted mapping can shorten it; a grant of 7200 s gives 3600000
  // ms. TCP goes first, then UDP, so FLastError ends up with UDP's result.
  std::chrono::milliseconds next = FOptions.RetryAfter;
  for (const int32_t protocol : {1, 0}) {
    std::optional<TNatPmpMapping> mapping;
    std::string error;
    try {
      // Suggesting the current external port asks the gateway to keep it.
      const uint16_t suggested = FMappings[protocol] ? FMappings[protocol]->ExternalPort : FPort;
      mapping = FClient->Map(protocol, FPort, suggested, FOptions.Lifetime, FOptions.Tries);
      if (!mapping) error = "The gateway did not answer";
    } catch (const EPortForwardingException& refusal) {
      error = refusal.what();
    }
    if (!error.empty()) ZT_LOG(Core, Info, "PCP/NAT-PMP mapping of port ", FPort, " failed: ", error);
    std::lock_guard lock(FLock);
    // A request that the end cut short says nothing about the mapping, which is still to be removed.
    if (FStop) break;
    // A failure clears the stored mapping, so Mapping reports none until a later renewal succeeds.
    FMappings[protocol] = mapping;
    FLastError = error;
    if (mapping) next = std::min(next, std::chrono::milliseconds(mapping->Lifetime) / 2);
  }
  return next;
}

void TNatPmpForwarding::RemoveAll() {
  try {
    // The destructor's Cancel closed the socket, so a fresh one is needed before any removal can
    // be sent.
    FClient->Reconnect();
  } catch (const std::exception& error) {
    // The mappings expire by themselves.
    ZT_LOG(Core, Info, "PCP/NAT-PMP mappings left to expire: ", error.what());
    return;
  }
  for (const int32_t protocol : {1, 0}) {
    std::optional<TNatPmpMapping> mapping;
    {
      std::lock_guard lock(FLock);
      // Taking the mapping out under the lock makes Mapping report none from here on.
      mapping.swap(FMappings[protocol]);
    }
    if (!mapping) continue;
    try {
      // Lifetime zero is the removal request; it gets only RemovalTries attempts.
      FClient->Map(protocol, FPort, mapping->ExternalPort, 0s, RemovalTries);
    } catch (const EPortForwardingException& error) {
      // It expires by itself.
      ZT_LOG(Core, Info, "PCP/NAT-PMP mapping left to expire: ", error.what());
    }
  }
}

}  // namespace Core
