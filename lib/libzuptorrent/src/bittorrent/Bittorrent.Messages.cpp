/*
 * Turns peer wire messages into bytes and reads byte streams back into message objects. Encoding
 * goes through TFixedMessage::Encode, which writes the length field and identifier and then asks
 * each kind for its payload; piece, keep-alive and handshake messages build their bytes
 * themselves. Parsing starts in TFixedMessage::ParseMessage, which bounds the length field before
 * ParseFixedMessage reads the identifier and checks that the length fits that kind. Only then is
 * the payload read from the IIOHandler. TMemoryIOHandler lets the same code run over a buffer held
 * in memory.
 */
#include "Bittorrent.Messages.h"

#include <cstring>

namespace Bittorrent {

using namespace Basic;

namespace {

// The value is byte-swapped before it is appended; ReadBE32 and ReadBE16 rebuild values from the
// bytes in most-significant-first order.
void AppendBE32(TUniString& AOut, uint32_t AValue) { AOut += __builtin_bswap32(AValue); }
void AppendBE16(TUniString& AOut, uint16_t AValue) { AOut += __builtin_bswap16(AValue); }

// The start of every fixed message: its length field (identifier and payload) and its identifier.
void AppendMessageStart(TUniString& AOut, uint32_t ALength, TMessageType AType) {
  AppendBE32(AOut, ALength);
  AOut += MessageTypeToWire(AType);
}

uint8_t ReadByte(IIOHandler& AIOHandler) {
  uint8_t value = 0;
  AIOHandler.Read(&value, 1);
  return value;
}

uint32_t ReadBE32(IIOHandler& AIOHandler) {
  uint8_t raw[4];
  AIOHandler.Read(raw, sizeof(raw));
  // For example, the bytes 00 00 01 0D give 269.
  return uint32_t{raw[0]} << 24 | uint32_t{raw[1]} << 16 | uint32_t{raw[2]} << 8 | raw[3];
}

// The four bytes are reinterpreted as signed, so FF FF FF FF becomes -1; piece indices and offsets
// are not range-checked here.
int32_t ReadInt32(IIOHandler& AIOHandler) { return static_cast<int32_t>(ReadBE32(AIOHandler)); }

uint16_t ReadBE16(IIOHandler& AIOHandler) {
  uint8_t raw[2];
  AIOHandler.Read(raw, sizeof(raw));
  return static_cast<uint16_t>(raw[0] << 8 | raw[1]);
}

TUniString ReadString(IIOHandler& AIOHandler, uint32_t ACount) {
  // Read fills every byte or raises, so the buffer is not zeroed first (a block's bytes are touched once).
  TUniString result = TUniString::CreateForOverwrite(static_cast<int32_t>(ACount));
  // A zero count, such as an empty bitfield or a piece message with no block, skips the read and
  // returns an empty string.
  if (ACount > 0) AIOHandler.Read(result.MutableData(), ACount);
  return result;
}

// A payload length that the kind cannot have; raised before any of the payload is read.
void CheckPayload(bool AValid, TMessageType AType, uint32_t ALength) {
  if (!AValid)
    throw EParseMessageLengthException(
        Format("Invalid length %u of a message with identifier %u", ALength, MessageTypeToWire(AType)));
}

template <typename T>
IMessagePtr Atomic(TMessageType AType, uint32_t ALength) {
  // A length of 1 covers the identifier alone, so these kinds carry no payload.
  CheckPayload(ALength == 1, AType, ALength);
  return std::make_shared<T>();
}

template <typename T>
IMessagePtr PieceIndex(IIOHandler& AIOHandler, TMessageType AType, uint32_t ALength) {
  CheckPayload(ALength == 5, AType, ALength);
  return std::make_shared<T>(ReadInt32(AIOHandler));
}

IMessagePtr ParseFixedMessage(IIOHandler& AIOHandler, uint32_t ALength) {
  const TMessageType type = MessageTypeFromWire(ReadByte(AIOHandler));
  // ALength is at least 1 here because ParseMessage turns 0 into a keep-alive.
  const uint32_t payload = ALength - 1;
  switch (type) {
    case TMessageType::Choke: return Atomic<TChokeMessage>(type, ALength);
    case TMessageType::Unchoke: return Atomic<TUnchokeMessage>(type, ALength);
    case TMessageType::Interested: return Atomic<TInterestedMessage>(type, ALength);
    case TMessageType::NotInterested: return Atomic<TNotInterestedMessage>(type, ALength);
    case TMessageType::Have: return PieceIndex<THaveMessage>(AIOHandler, type, ALength);
    case TMessageType::SuggestPiece: return PieceIndex<TSuggestPieceMessage>(AIOHandler, type, ALength);
    case TMessageType::AllowedFast: return PieceIndex<TAllowedFastMessage>(AIOHandler, type, ALength);
    case TMessageType::HaveAll: return Atomic<THaveAllMessage>(type, ALength);
    case TMessageType::HaveNone: return Atomic<THaveNoneMessage>(type, ALength);
    case TMessageType::Bitfield:
      // The bitfield's size is limited only by MaxMessageLength, which ParseMessage has already
      // checked.
      return std::make_shared<TBitfieldMessage>(TBitField::FromUniString(ReadString(AIOHandler, payload)));
    case TMessageType::Request:
    case TMessageType::Cancel:
    case TMessageType::RejectRequest: {
      // Request, cancel and reject share the layout index, offset, size, so for example a length
      // of 13 gives a 12-byte payload.
      CheckPayload(payload == 12, type, ALength);
      const int32_t index = ReadInt32(AIOHandler);
      const int32_t offset = ReadInt32(AIOHandler);
      const int32_t size = ReadInt32(AIOHandler);
      if (type == TMessageType::Request) return std::make_shared<TRequestMessage>(index, offset, size);
      if (type == TMessageType::Cancel) return std::make_shared<TCancelMessage>(index, offset, size);
      return std::make_shared<TRejectRequestMessage>(index, offset, size);
    }
    case TMessageType::Piece: {
      // A piece message's length is 9 plus the block size: 16393 gives a 16384-byte block, and
      // anything above MaxPieceMessageLength (131081) is refused before the block is read.
      CheckPayload(payload >= 8 && ALength <= MaxPieceMessageLength, type, ALength);
      const int32_t index = ReadInt32(AIOHandler);
      const int32_t offset = ReadInt32(AIOHandler);
      return std::make_shared<TPieceMessage>(index, offset, ReadString(AIOHandler, payload - 8));
    }
    case TMessageType::Port:
      ZT_ASSERT(payload == 2);
      return std::make_shared<TPortMessage>(ReadBE16(AIOHandler));
    case TMessageType::Extended: {
      CheckPayload(payload >= 1, type, ALength);
      const uint8_t id = ReadByte(AIOHandler);
      // The first payload byte is the extension identifier and the rest is left undecoded until
      // GetExtension is called.
      return std::make_shared<TExtensionMessage>(id, ReadString(AIOHandler, payload - 1));
    }
  }
  ZT_ASSERT(false);
}

}  // namespace

// --- TMemoryIOHandler ---

void TMemoryIOHandler::Read(uint8_t* ABuffer, size_t ACount) {
  // The check is made before any bytes are copied, so a failed read leaves FPosition unchanged.
  // With a 10-byte input at position 8, a 3-byte read raises because only 2 bytes remain.
  if (ACount > static_cast<size_t>(FInput.Len()) - FPosition) throw EParseException("Unexpected end of data");
  std::memcpy(ABuffer, FInput.Data(static_cast<int32_t>(FPosition)), ACount);
  FPosition += ACount;
}

// --- TFixedMessage ---

TUniString TFixedMessage::Encode() const {
  TUniString result;
  // For a have message for piece 7, this writes length 5, the identifier and 4 index bytes, 9
  // bytes in all.
  AppendMessageStart(result, GetLength(), GetMessageType());
  EncodePayload(result);
  return result;
}

IMessagePtr TFixedMessage::ParseMessage(IIOHandler& AIOHandler, bool AHandshake) {
  if (AHandshake) return THandshakeMessage::Parse(AIOHandler);
  const uint32_t length = ReadBE32(AIOHandler);
  // A zero length field is a keep-alive and has no identifier byte after it.
  if (length == 0) return std::make_shared<TKeepAliveMessage>();
  // The length is bounded before anything else is read, so a peer cannot make the reader allocate
  // or wait for more than MaxMessageLength bytes.
  if (length > MaxMessageLength)
    throw EParseMessageLengthException(Format("Message too long (%u bytes, at most %u)", length, MaxMessageLength));
  return ParseFixedMessage(AIOHandler, length);
}

// --- Messages with a payload ---

template <TMessageType AType, typename AInterface>
void TPieceIndexMessage<AType, AInterface>::EncodePayload(TUniString& AOut) const {
  AppendBE32(AOut, static_cast<uint32_t>(FPieceIndex));
}

// EncodePayload is defined in this file, so these explicit instantiations provide the only
// definitions for the three aliases.
template class TPieceIndexMessage<TMessageType::Have, IHaveMessage>;
template class TPieceIndexMessage<TMessageType::SuggestPiece, ISuggestPieceMessage>;
template class TPieceIndexMessage<TMessageType::AllowedFast, IAllowedFastMessage>;

// FBitfield is declared before FWire, so it is initialised first and already holds the moved
// bitfield when FWire is built from it. The encoding is computed once, so PayloadLength and
// EncodePayload always agree.
TBitfieldMessage::TBitfieldMessage(TBitField ABitfield)
    : FBitfield(std::move(ABitfield)), FWire(FBitfield.ToUniString()) {}

template <TMessageType AType, typename AInterface>
void TBlockMessage<AType, AInterface>::EncodePayload(TUniString& AOut) const {
  AppendBE32(AOut, static_cast<uint32_t>(FPieceIndex));
  AppendBE32(AOut, static_cast<uint32_t>(FOffset));
  AppendBE32(AOut, static_cast<uint32_t>(FSize));
}

template class TBlockMessage<TMessageType::Request, IRequestMessage>;
template class TBlockMessage<TMessageType::Cancel, ICancelMessage>;
template class TBlockMessage<TMessageType::RejectRequest, IRejectRequestMessage>;

TUniString EncodePieceHeader(const IPieceMessage& AMessage) {
  TUniString result;
  // The length field counts the block even though the block is not appended here, so a caller must
  // send exactly GetBlockBytes().size() bytes after this header.
  AppendMessageStart(result, 1 + TPieceMessage::FieldBytes + static_cast<uint32_t>(AMessage.GetBlockBytes().size()),
                     TMessageType::Piece);
  AppendBE32(result, static_cast<uint32_t>(AMessage.GetPieceIndex()));
  AppendBE32(result, static_cast<uint32_t>(AMessage.GetOffset()));
  return result;
}

TPieceMessage::TPieceMessage(int32_t APieceIndex, int32_t AOffset, TUniString ABuffer, int32_t ABlockStart,
                             int32_t ABlockSize)
    : FPieceIndex(APieceIndex), FOffset(AOffset), FBlockStart(ABlockStart), FBlockSize(ABlockSize),
      FBuffer(std::move(ABuffer)) {
  // The sum is taken in 64 bits so that a large start plus size cannot wrap around. For a 100-byte
  // buffer, start 90 with size 10 passes, while size 11 fails.
  ZT_ASSERT(ABlockStart >= 0 && ABlockSize >= 0 && int64_t(ABlockStart) + ABlockSize <= FBuffer.Len());
}

TUniString TPieceMessage::GetBlock() const {
  // When the block spans the whole buffer, the buffer itself is returned; otherwise only the slice
  // is copied.
  return FBlockStart == 0 && FBlockSize == FBuffer.Len() ? FBuffer : FBuffer.Copy(FBlockStart, FBlockSize);
}

TUniString TPieceMessage::Encode() const {
  TUniString result = EncodePieceHeader(*this);
  // Only the block's slice of FBuffer is sent, not the whole buffer.
  result += std::string_view(reinterpret_cast<const char*>(FBuffer.Data(FBlockStart)), static_cast<size_t>(FBlockSize));
  return result;
}

void TPortMessage::EncodePayload(TUniString& AOut) const { AppendBE16(AOut, FPort); }

// --- TExtensionMessage ---

TExtensionMessage::TExtensionMessage(uint8_t AMessageID, TUniString AExtendedMsgData)
    : FMessageID(AMessageID), FMessageData(std::move(AExtendedMsgData)) {}

TExtensionMessage::TExtensionMessage(uint8_t AMessageID, IExtensionPtr AExtendedMsg)
    : FMessageID(AMessageID), FMessageData(AExtendedMsg->Encode()), FExtendedMsg(std::move(AExtendedMsg)) {}

IExtensionPtr TExtensionMessage::GetExtension() const {
  // The decoded extension is cached in a mutable field, so later calls return the same object. A
  // null result from Decode is not cached and is decoded again on the next call.
  if (!FExtendedMsg) FExtendedMsg = TExtension::Decode(FMessageID, FMessageData);
  return FExtendedMsg;
}

void TExtensionMessage::EncodePayload(TUniString& AOut) const {
  AOut += FMessageID;
  AOut += FMessageData;
}

// --- TKeepAliveMessage ---

TUniString TKeepAliveMessage::Encode() const { return TUniString::Create(0, 4); }

// --- THandshakeMessage ---

THandshakeMessage::THandshakeMessage(const TUniString& AInfoHash, const TUniString& APeerID, bool AEnableDHT,
                                     bool AEnableFastPeer, bool AEnableExtended)
    : FInfoHash(AInfoHash), FFlags(TUniString::Create(0, 8)), FPeerID(APeerID) {
  ZT_ASSERT(AInfoHash.Len() == 20 && APeerID.Len() == 20);
  // Reserved bits: byte 7 bit 0x01 for DHT, byte 7 bit 0x04 for fast peer, byte 5 bit 0x10 for
  // extended messages; the FlagSet getters test these same positions.
  if (AEnableDHT) FFlags.SetByte(7, FFlags[7] | 0x01);
  if (AEnableFastPeer) FFlags.SetByte(7, FFlags[7] | 0x04);
  if (AEnableExtended) FFlags.SetByte(5, FFlags[5] | 0x10);
}

THandshakeMessage::THandshakeMessage(TUniString AInfoHash, TUniString AFlags, TUniString APeerID)
    : FInfoHash(std::move(AInfoHash)), FFlags(std::move(AFlags)), FPeerID(std::move(APeerID)) {}

IHandshakeMessagePtr THandshakeMessage::Parse(IIOHandler& AIOHandler) {
  ZT_ASSERT(ReadByte(AIOHandler) == ProtocolName.size());
  ZT_ASSERT(ReadString(AIOHandler, ProtocolName.size()).AsView() == ProtocolName);
  // On the wire the reserved bytes come before the info hash, which is the reverse of the
  // constructor's argument order.
  TUniString flags = ReadString(AIOHandler, 8);
  TUniString infoHash = ReadString(AIOHandler, 20);
  TUniString peerID = ReadString(AIOHandler, 20);
  return std::make_shared<THandshakeMessage>(std::move(infoHash), std::move(flags), std::move(peerID));
}

TUniString THandshakeMessage::Encode() const {
  TUniString result;
  // The result is 1 + 19 + 8 + 20 + 20 bytes, matching HandshakeSize (68) when the hash and peer
  // ID are 20 bytes each.
  result += static_cast<uint8_t>(ProtocolName.size());
  result += ProtocolName;
  result += FFlags;
  result += FInfoHash;
  result += FPeerID;
  return result;
}

}  // namespace Bittorrent
