// The engine unit: wire-value conversions and the state set.
#include <gtest/gtest.h>

#include "Bittorrent.h"

using namespace Bittorrent;

TEST(WireConversions, MessageIdentifiersMapToKindsAndBack) {
  const struct { int64_t Wire; TMessageType Kind; } cases[] = {
      {0, TMessageType::Choke}, {4, TMessageType::Have}, {7, TMessageType::Piece},
      {9, TMessageType::Port},  {20, TMessageType::Extended},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageTypeFromWire(c.Wire), c.Kind) << c.Wire;
    EXPECT_EQ(MessageTypeToWire(c.Kind), c.Wire);
  }
}

TEST(WireConversions, ValuesOutsideTheTablesRaiseTheirParseErrors) {
  EXPECT_THROW(MessageTypeFromWire(13), EParseMessageIDException);
  EXPECT_THROW(MessageTypeFromWire(10), EParseMessageIDException);
  EXPECT_THROW(MetadataMessageTypeFromWire(3), EParseMetadataMessageTypeException);
  EXPECT_THROW(CommentMessageTypeFromWire(2), EParseCommentMessageTypeException);
  EXPECT_THROW(RateFromWire(6), EParseRateException);
  EXPECT_THROW(RateFromWire(-1), EParseRateException);
  try {
    MessageTypeFromWire(13);
  } catch (const EParseException& e) {
    EXPECT_STREQ(e.what(), "Invalid value 13");
  }
  EXPECT_EQ(MetadataMessageTypeFromWire(2), TMetadataMessageType::Reject);
  EXPECT_EQ(CommentMessageTypeFromWire(1), TCommentMessageType::Response);
  EXPECT_EQ(RateFromWire(5), 5);
}

TEST(WireConversions, AFilePriorityOutsideItsRangeLeavesTheTargetUnchanged) {
  TFilePriority priority = fpHigh;
  EXPECT_FALSE(FilePriorityFromWire(7, priority));
  EXPECT_EQ(priority, fpHigh);
  EXPECT_TRUE(FilePriorityFromWire(0, priority));
  EXPECT_EQ(priority, fpSkip);
}

TEST(SeedingStates, ByteFormHasOneBitPerState) {
  TSeedingStates states{ssHaveMetadata, ssCompleted};
  EXPECT_EQ(states.ToByte(), 1 + 32);
  EXPECT_EQ(TSeedingStates::FromByte(0x88), (TSeedingStates{ssDownloading, ssError}));
  states = states - TSeedingStates{ssCompleted} + TSeedingStates{ssActive};
  EXPECT_TRUE(states.Contains(ssActive));
  EXPECT_FALSE(states.Contains(ssCompleted));
  EXPECT_TRUE(TSeedingStates().Empty());
}

TEST(ExceptionTree, ClassesDeriveAsTheEngineCatchesThem) {
  EXPECT_THROW(throw EFileSystemCheckException("x"), EFileSystemException);
  EXPECT_THROW(throw EExtensionCommentException("x"), EMessageException);
  EXPECT_THROW(throw EPeerSelfConnect("x"), EServerException);
  EXPECT_THROW(throw ETrackerNoResponse("x"), EBittorrentException);
  EXPECT_THROW(throw EProtocolWrongPiece("x"), Basic::Exception);
}
