#include "Bittorrent.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace Bittorrent {

namespace {

// The position of AValue in ATable, or -1.
template <size_t N>
int32_t TablePosition(const std::array<uint8_t, N>& ATable, int64_t AValue) {
  auto it = std::find_if(ATable.begin(), ATable.end(), [AValue](uint8_t AEntry) { return AEntry == AValue; });
  return it == ATable.end() ? -1 : static_cast<int32_t>(std::distance(ATable.begin(), it));
}

constexpr std::array<uint8_t, 11> MessageIDs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20};
constexpr std::array<uint8_t, 3> MetadataMessageTypes = {0, 1, 2};
constexpr std::array<uint8_t, 2> CommentMessageTypes = {0, 1};

template <typename TException, typename TEnum, size_t N>
TEnum FromTable(const std::array<uint8_t, N>& ATable, int64_t AValue) {
  int32_t position = TablePosition(ATable, AValue);
  if (position < 0) throw TException(Basic::Format("Invalid value %lld", static_cast<long long>(AValue)));
  return static_cast<TEnum>(position);
}

}  // namespace

TMessageType MessageTypeFromWire(int64_t AValue) {
  return FromTable<EParseMessageIDException, TMessageType>(MessageIDs, AValue);
}

TMetadataMessageType MetadataMessageTypeFromWire(int64_t AValue) {
  return FromTable<EParseMetadataMessageTypeException, TMetadataMessageType>(MetadataMessageTypes, AValue);
}

TCommentMessageType CommentMessageTypeFromWire(int64_t AValue) {
  return FromTable<EParseCommentMessageTypeException, TCommentMessageType>(CommentMessageTypes, AValue);
}

TRate RateFromWire(int64_t AValue) {
  if (AValue < 0 || AValue > MaxRate)
    throw EParseRateException(Basic::Format("Invalid value %lld", static_cast<long long>(AValue)));
  return static_cast<TRate>(AValue);
}

bool FilePriorityFromWire(int64_t AValue, TFilePriority& ATarget) {
  if (AValue < fpSkip || AValue > fpImmediate) return false;
  ATarget = static_cast<TFilePriority>(AValue);
  return true;
}

uint8_t MessageTypeToWire(TMessageType AType) { return MessageIDs.at(static_cast<size_t>(AType)); }

}  // namespace Bittorrent
