// uTP packets from strangers: parsing never fails other than by refusing; an accepted packet has a
// selective acknowledgement within the bound and a payload only on data packets, and formatting it again gives a packet that parses to the same header and payload.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "UTP.Packet.h"

using namespace UTP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  TPacket packet;
  try {
    packet = ParsePacket(std::span(AData, ASize));
  } catch (const EBadPacket&) {
    return 0;
  }
  if (!IsUtpDatagram(std::span(AData, ASize))) std::abort();
  const size_t sack = packet.Header.SelectiveAck.size();
  if (sack > MaxSelectiveAckBytes) std::abort();
  if (!packet.Payload.empty() && packet.Header.Type != TPacketType::Data) std::abort();
  if (packet.Payload.data() < AData || packet.Payload.data() + packet.Payload.size() > AData + ASize) std::abort();
  const std::vector<uint8_t> again = FormatPacket(packet.Header, packet.Payload);
  const TPacket reparsed = ParsePacket(again);
  if (!(reparsed.Header == packet.Header)) std::abort();
  if (!std::equal(reparsed.Payload.begin(), reparsed.Payload.end(), packet.Payload.begin(), packet.Payload.end()))
    std::abort();
  return 0;
}
