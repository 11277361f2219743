/*
 * Converts between uTP datagrams and TPacketHeader/TPacket. Multi-byte fields are big-endian at
 * fixed offsets; the type sits in the high nibble of byte 0 and the version in the low one. Byte 1
 * names the first extension, and each extension is a next-type byte, a length byte and its body.
 * IsUtpDatagram repeats ParsePacket's opening checks as a quick filter. ParsePacket then walks the
 * chain, and FormatPacket writes at most one extension, the selective acknowledgement.
 */
#include "UTP.Packet.h"

namespace UTP {

namespace {

constexpr uint8_t NoExtension = 0;
constexpr uint8_t SelectiveAckExtension = 1;
// The highest known type value; any higher type nibble is refused.
constexpr uint8_t LastType = static_cast<uint8_t>(TPacketType::Syn);

// Big-endian: bytes 0x12 0x34 give 0x1234.
uint16_t Get16(const uint8_t* AData) { return static_cast<uint16_t>(AData[0] << 8 | AData[1]); }
uint32_t Get32(const uint8_t* AData) {
  return static_cast<uint32_t>(AData[0]) << 24 | static_cast<uint32_t>(AData[1]) << 16 |
         static_cast<uint32_t>(AData[2]) << 8 | AData[3];
}
void Put16(std::vector<uint8_t>& AOut, uint16_t AValue) {
  AOut.push_back(static_cast<uint8_t>(AValue >> 8));
  AOut.push_back(static_cast<uint8_t>(AValue));
}
void Put32(std::vector<uint8_t>& AOut, uint32_t AValue) {
  Put16(AOut, static_cast<uint16_t>(AValue >> 16));
  Put16(AOut, static_cast<uint16_t>(AValue));
}

}  // namespace

bool IsUtpDatagram(std::span<const uint8_t> ADatagram) {
  // A first byte of 0x41 (type 4, Syn; version 1) passes; 0x64 has version nibble 4 and fails.
  return ADatagram.size() >= HeaderSize && (ADatagram[0] & 0x0f) == ProtocolVersion && (ADatagram[0] >> 4) <= LastType;
}

TPacket ParsePacket(std::span<const uint8_t> ADatagram) {
  if (ADatagram.size() < HeaderSize) throw EBadPacket("uTP packet shorter than its header");
  const uint8_t* data = ADatagram.data();
  if ((data[0] & 0x0f) != ProtocolVersion) throw EBadPacket("uTP packet of an unknown version");
  if ((data[0] >> 4) > LastType) throw EBadPacket("uTP packet of an unknown type");
  TPacket packet;
  TPacketHeader& header = packet.Header;
  header.Type = static_cast<TPacketType>(data[0] >> 4);
  // Offsets: id at 2, timestamp at 4, delay at 8, window at 12, sequence at 16, acknowledgement at
  // 18.
  header.ConnectionId = Get16(data + 2);
  header.Timestamp = Get32(data + 4);
  header.TimestampDifference = Get32(data + 8);
  header.WindowSize = Get32(data + 12);
  header.SeqNr = Get16(data + 16);
  header.AckNr = Get16(data + 18);

  size_t at = HeaderSize;
  // Byte 1 gives the first extension's type; each extension's own first byte gives the next one's.
  uint8_t extension = data[1];
  for (size_t count = 0; extension != NoExtension; ++count) {
    if (count == MaxExtensions) throw EBadPacket("uTP packet with too many extensions");
    // at never passes the datagram's size, so these subtractions cannot wrap.
    if (ADatagram.size() - at < 2) throw EBadPacket("uTP extension header past the end of the packet");
    const uint8_t next = data[at];
    const size_t length = data[at + 1];
    at += 2;
    if (ADatagram.size() - at < length) throw EBadPacket("uTP extension past the end of the packet");
    // Extensions of other types are skipped by their length.
    if (extension == SelectiveAckExtension) {
      if (length == 0) throw EBadPacket("uTP selective acknowledgement of no bytes");
      if (!header.SelectiveAck.empty()) throw EBadPacket("uTP packet with two selective acknowledgements");
      header.SelectiveAck.assign(data + at, data + at + length);
    }
    at += length;
    extension = next;
  }
  // Points into the caller's datagram and is valid only as long as that buffer lives.
  packet.Payload = ADatagram.subspan(at);
  if (!packet.Payload.empty() && header.Type != TPacketType::Data)
    throw EBadPacket("uTP packet with a payload on a type that carries none");
  return packet;
}

std::vector<uint8_t> FormatPacket(const TPacketHeader& AHeader, std::span<const uint8_t> APayload) {
  std::vector<uint8_t> out;
  out.reserve(HeaderSize + 2 + AHeader.SelectiveAck.size() + APayload.size());
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(AHeader.Type) << 4 | ProtocolVersion));
  // The selective acknowledgement is the only extension written, and the last one in the chain.
  out.push_back(AHeader.SelectiveAck.empty() ? NoExtension : SelectiveAckExtension);
  Put16(out, AHeader.ConnectionId);
  Put32(out, AHeader.Timestamp);
  Put32(out, AHeader.TimestampDifference);
  Put32(out, AHeader.WindowSize);
  Put16(out, AHeader.SeqNr);
  Put16(out, AHeader.AckNr);
  if (!AHeader.SelectiveAck.empty()) {
    out.push_back(NoExtension);
    out.push_back(static_cast<uint8_t>(AHeader.SelectiveAck.size()));
    out.insert(out.end(), AHeader.SelectiveAck.begin(), AHeader.SelectiveAck.end());
  }
  out.insert(out.end(), APayload.begin(), APayload.end());
  return out;
}

}  // namespace UTP
