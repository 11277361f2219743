#pragma once
// The datagram of a uTP stream: a 20-byte header (type and version, the first extension, connection id,
// send time and the delay the sender last measured, its receive window, sequence and acknowledgement
// numbers), a chain of extensions and the payload. Parsing takes bytes from anyone: it checks every length
// against the datagram and bounds the extension chain, and refuses with EBadPacket rather than guess.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Basic.Exceptions.h"

namespace UTP {

class EBadPacket : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

enum class TPacketType : uint8_t { Data = 0, Fin = 1, State = 2, Reset = 3, Syn = 4 };

inline constexpr uint8_t ProtocolVersion = 1;
inline constexpr size_t HeaderSize = 20;
// The longest selective acknowledgement (one bit per packet after the next expected one) that the
// extension's length byte can state. We send whole 4-byte words; libtorrent sends other lengths and masks
// longer than ours, so any length but 0 is taken.
inline constexpr size_t MaxSelectiveAckBytes = 255;
// Extensions we do not know are skipped; a chain longer than this is refused.
inline constexpr size_t MaxExtensions = 8;

struct TPacketHeader {
  TPacketType Type = TPacketType::Data;
  uint16_t ConnectionId = 0;
  uint32_t Timestamp = 0;            // the sender's clock when sent, in microseconds (wrapping)
  uint32_t TimestampDifference = 0;  // the sender's last measured one-way delay of our packets, microseconds
  uint32_t WindowSize = 0;           // bytes the sender can still take in
  uint16_t SeqNr = 0;
  uint16_t AckNr = 0;
  // Bit i (of byte i / 8, least significant first) set: packet AckNr + 2 + i has arrived. Empty: none.
  std::vector<uint8_t> SelectiveAck;

  bool operator==(const TPacketHeader&) const = default;
};

struct TPacket {
  TPacketHeader Header;
  std::span<const uint8_t> Payload;  // within the parsed datagram
};

// Whether a datagram's first byte can begin a uTP packet (version 1, a known type). Datagrams of other
// protocols on the same socket (bencoded messages start with 'd') never pass.
bool IsUtpDatagram(std::span<const uint8_t> ADatagram);

// Raises EBadPacket for anything short, of another version or type, with an extension running past the
// end, an empty or second selective acknowledgement, too many extensions, or a payload on a packet type
// that carries none.
TPacket ParsePacket(std::span<const uint8_t> ADatagram);

// The datagram of AHeader followed by APayload (a selective acknowledgement when AHeader has one).
std::vector<uint8_t> FormatPacket(const TPacketHeader& AHeader, std::span<const uint8_t> APayload = {});

}  // namespace UTP
