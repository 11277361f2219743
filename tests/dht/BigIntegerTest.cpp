/*
 * Checks TBigInteger through hex byte strings: building from big-endian bytes, converting back to
 * the shortest byte form, bit counts, comparison, addition, subtraction, division by a small
 * divisor, exclusive or and hashing. Every value is built with Hex and read back with HexOf, so
 * each expectation is the minimal big-endian hex of the result.
 */
#include <gtest/gtest.h>

#include "Basic.BigInteger.h"

using Basic::TBigInteger;
using Basic::TBytes;

namespace {

// Parses the hex text into bytes and builds the integer from them as a big-endian value; the empty
// string gives zero, as the first case below shows.
TBigInteger Hex(const char* AText) { return TBigInteger(Basic::UniStringFromHex(AText)); }
std::string HexOf(const TBigInteger& AValue) { return Basic::TUniString(AValue.ToBytes()).ToHexString(); }

}  // namespace

TEST(BigIntegerTest, BytesRoundTripIsMinimalBigEndian) {
  // Out is the expected hex after the round trip and Bits the expected BitCount; zero prints as
  // the single byte 00 and counts 0 bits, while 0102030405 counts 33 because its top byte 01 holds
  // one bit above four full bytes.
  struct TCase { const char* In; const char* Out; int Bits; };
  const TCase cases[] = {
      {"", "00", 0},
      {"00000000", "00", 0},
      {"0001", "01", 1},
      {"0102030405", "0102030405", 33},
      {"80000000000000000000", "80000000000000000000", 80},
      {"000000FFFFFFFF", "FFFFFFFF", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    const TBigInteger value = Hex(c.In);
    EXPECT_EQ(HexOf(value), c.Out);
    EXPECT_EQ(value.BitCount(), c.Bits);
  }
}

TEST(BigIntegerTest, CompareIgnoresLeadingZeroBytes) {
  EXPECT_EQ(Hex("00000001"), TBigInteger(1));
  // 0100000000 is 2^32, one more than FFFFFFFF, so Compare yields 1 here and -1 with the operands
  // swapped.
  EXPECT_EQ(TBigInteger::Compare(Hex("0100000000"), Hex("FFFFFFFF")), 1);
  EXPECT_EQ(TBigInteger::Compare(Hex("FFFFFFFF"), Hex("0100000000")), -1);
  EXPECT_LT(Hex("01FFFFFFFF"), Hex("0200000000"));
  EXPECT_TRUE(Hex("05") == 5u);
  EXPECT_TRUE(Hex("05") != 6u);
}

TEST(BigIntegerTest, AdditionCarriesAcrossLimbs) {
  // Adding one to eight FF bytes carries through all of them into a ninth byte.
  EXPECT_EQ(HexOf(Hex("FFFFFFFFFFFFFFFF") + TBigInteger(1)), "010000000000000000");
  EXPECT_EQ(HexOf(TBigInteger(0) + TBigInteger(0)), "00");
  // 2^160 - 1 + 1 needs 161 bits.
  const TBigInteger max160 = Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ((max160 + TBigInteger(1)).BitCount(), 161);
}

TEST(BigIntegerTest, SubtractionBorrowsAndRefusesNegativeResults) {
  EXPECT_EQ(HexOf(Hex("010000000000000000") - TBigInteger(1)), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(HexOf(Hex("1234") - TBigInteger(0)), "1234");
  EXPECT_EQ(HexOf(Hex("1234") - Hex("1234")), "00");
  for (const auto& [a, b] : {std::pair{"00", "01"}, std::pair{"01", "0100000000"}}) {
    try {
      (void)(Hex(a) - Hex(b));
      ADD_FAILURE() << a << " - " << b << " did not raise";
    } catch (const Basic::EWouldReturnNegValException& e) {
      EXPECT_STREQ(e.what(), "Operation would return a negative value");
    }
  }
}

TEST(BigIntegerTest, DivisionTruncatesAndRejectsNonPositiveDivisors) {
  EXPECT_EQ(HexOf(Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF") / 2), "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  // 2^32 / 3 truncates to 0x55555555, dropping the remainder 1.
  EXPECT_EQ(HexOf(Hex("0100000000") / 3), "55555555");
  EXPECT_EQ(HexOf(TBigInteger(7) / 8), "00");
  // A negative divisor throws the same EDivByZero as zero does.
  for (int32_t divisor : {0, -1}) {
    try {
      (void)(TBigInteger(7) / divisor);
      ADD_FAILURE() << "division by " << divisor << " did not raise";
    } catch (const Basic::EDivByZero& e) {
      EXPECT_STREQ(e.what(), "Divizion by zero");
    }
  }
}

TEST(BigIntegerTest, ExclusiveOrPadsTheShorterValue) {
  EXPECT_EQ(HexOf(Hex("FF00000000") ^ Hex("0F")), "FF0000000F");
  EXPECT_EQ(HexOf(Hex("FF00000001") ^ Hex("FF00000001")), "00");
  EXPECT_EQ((Hex("FF00000001") ^ Hex("FF00000001")).BitCount(), 0);
}

TEST(BigIntegerTest, HashIsExclusiveOrOfLimbs) {
  // Split into 32-bit limbs this value is 1 and 2, whose exclusive or is 3; leading zero bytes add
  // only zero limbs, which leave the hash unchanged.
  EXPECT_EQ(Hex("0000000100000002").GetHashCode(), 3);
  EXPECT_EQ(Hex("000000000000000002").GetHashCode(), Hex("02").GetHashCode());
}
