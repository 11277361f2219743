/*
 * Checks TBitField, a fixed-length bit set with a byte form for the wire, and TBitSum, a per-piece
 * counter built from bitfields. Helpers build fields from index lists or from a seeded generator
 * and read them back one bit at a time, so the word-wise queries can be compared with a plain
 * reading. Tests cover the wire layout, bounds errors, copy-on-write, inclusive range queries,
 * bitwise operators, checks on a peer's bitfield, and the counter's saturation, widening and
 * rarest-first choice of pieces.
 */
#include <gtest/gtest.h>

#include <random>

#include "Bittorrent.Bitfield.h"
#include "TestSupport.h"

using Basic::TUniString;
using Bittorrent::TBitField;
using Bittorrent::TBitSum;
using TestSupport::MessageOf;

namespace {

TUniString Hex(const char* AText) { return Basic::UniStringFromHex(AText); }

TBitField WithBits(int32_t ALength, std::initializer_list<int32_t> ASet) {
  TBitField result(ALength);
  for (const int32_t i : ASet) result.SetBits(i, true);
  return result;
}

// About one bit in three is set; the caller's seeded generator makes every run the same.
TBitField RandomBits(std::mt19937& ARandom, int32_t ALength) {
  TBitField result(ALength);
  for (int32_t i = 0; i < ALength; ++i) result.SetBits(i, ARandom() % 3 == 0);
  return result;
}

std::vector<bool> AsVector(const TBitField& A) {
  std::vector<bool> result;
  for (int32_t i = 0; i < A.Len(); ++i) result.push_back(A.Bits(i));
  return result;
}

}  // namespace

TEST(BitField, WireLayoutBothWays) {
  // Bit 0 is the top bit of the first byte (0x80) and bit 9 is 0x40 of the second. Read back, the
  // field is 8 bits per byte long, so the 10-bit field returns as 16 bits.
  const TBitField ten = WithBits(10, {0, 9});
  EXPECT_EQ(ten.ToUniString(), Hex("8040"));
  const TBitField back = TBitField::FromUniString(Hex("8040"));
  EXPECT_EQ(back.Len(), 16);
  EXPECT_EQ(back.CheckedCount(), 2);
  EXPECT_EQ(back.CheckedIndexes(), (std::vector<int32_t>{0, 9}));

  const TBitField full = TBitField::FromUniString(Hex("FFFFFF"));
  EXPECT_EQ(full.Len(), 24);
  EXPECT_EQ(full.CheckedCount(), 24);
  // FirstFalse returns -1 when every bit is set.
  EXPECT_EQ(full.FirstFalse(), -1);

  // Five bytes: a full word and a one-byte tail, which fills the second word from its top.
  const TBitField five = TBitField::FromUniString(Hex("0000000001"));
  // Bit 39 is the lowest bit of the fifth byte, and the tail is written back as one byte, not
  // padded to a word.
  EXPECT_EQ(five.CheckedIndexes(), (std::vector<int32_t>{39}));
  EXPECT_EQ(five.ToUniString(), Hex("0000000001"));
  EXPECT_EQ(TBitField(0).ToUniString(), TUniString());
}

TEST(BitField, SetAndClearKeepTheCount) {
  TBitField bits(40);
  bits.SetBits(33, true);
  // Setting a bit that is already set, or clearing one that is already clear, leaves the count
  // unchanged.
  bits.SetBits(33, true);
  EXPECT_EQ(bits.CheckedCount(), 1);
  bits.SetBits(33, false);
  EXPECT_EQ(bits.CheckedCount(), 0);
  bits.SetBits(33, false);
  EXPECT_EQ(bits.CheckedCount(), 0);
}

TEST(BitField, IndexOutOfBoundsNamesIndexAndLength) {
  TBitField bits(10);
  using E = Bittorrent::EArgumentOutOfRangeException;
  // The message names the index first and then the length; a zero-length field rejects index 0.
  EXPECT_EQ(MessageOf<E>([&] { (void)bits.Bits(10); }), "Index out of bounds (10 from 10)");
  EXPECT_EQ(MessageOf<E>([&] { bits.SetBits(-1, true); }), "Index out of bounds (-1 from 10)");
  EXPECT_EQ(MessageOf<E>([&] { (void)TBitField().Bits(0); }), "Index out of bounds (0 from 0)");
  EXPECT_THROW(TBitField(-1), Basic::EAssertionFailed);
}

TEST(BitField, CopiesShareStorageUntilOneChanges) {
  TBitField a = WithBits(70, {1, 65});
  TBitField b = a;
  // The write gives b its own words; a still has only 1 and 65, and CopyFrom into c likewise
  // leaves a unchanged.
  b.SetBits(2, true);
  EXPECT_EQ(a.CheckedIndexes(), (std::vector<int32_t>{1, 65}));
  EXPECT_EQ(b.CheckedIndexes(), (std::vector<int32_t>{1, 2, 65}));
  TBitField c = a;
  c.CopyFrom(TBitField(70));
  EXPECT_EQ(a.CheckedCount(), 2);
  EXPECT_EQ(c.CheckedCount(), 0);
}

TEST(BitField, RangeQueries) {
  const TBitField bits = WithBits(100, {3, 4, 31, 32, 63, 64, 99});
  // Both ends are inclusive: start must be below end and end below the length. (3, 4) counts bits
  // 3 and 4, and (4, 63) counts 4, 31, 32 and 63.
  EXPECT_THROW(bits.CheckedCountInRange(3, 3), Basic::EAssertionFailed);
  EXPECT_THROW(bits.CheckedCountInRange(0, 100), Basic::EAssertionFailed);
  EXPECT_EQ(bits.CheckedCountInRange(3, 4), 2);
  EXPECT_EQ(bits.CheckedCountInRange(4, 63), 4);
  EXPECT_EQ(bits.CheckedCountInRange(0, 99), 7);
  EXPECT_EQ(bits.CheckedIndexesInRange(4, 64), (std::vector<int32_t>{4, 31, 32, 63, 64}));
  EXPECT_EQ(bits.CheckedIndexesInRange(65, 98), std::vector<int32_t>{});

  // End is inclusive, so bit 8 is found only once the range reaches it. An end past the length is
  // cut to the length, so (65, 1000) finds 99.
  EXPECT_EQ(WithBits(20, {8}).FirstTrue(5, 7), -1);
  EXPECT_EQ(WithBits(20, {8}).FirstTrue(5, 8), 8);
  EXPECT_EQ(bits.FirstTrue(), 3);
  EXPECT_EQ(bits.FirstTrue(65, 1000), 99);
  EXPECT_EQ(TBitField(0).FirstTrue(), -1);
  EXPECT_EQ(TBitField(0).FirstFalse(), -1);
  EXPECT_EQ(bits.FirstFalse(3, 5), 5);
  EXPECT_EQ((~WithBits(40, {35})).FirstFalse(), 35);
  // Only bits below the length count, although the last word has room for more.
  EXPECT_EQ((~TBitField(33)).FirstFalse(), -1);
}

// The word-wise queries agree with a plain bit-by-bit reading on random fields of awkward lengths.
TEST(BitField, WordwiseQueriesMatchBitByBit) {
  std::mt19937 random(7);
  // The lengths sit on both sides of the 32-bit word boundaries, where word-wise code has partial
  // words at each end.
  for (const int32_t len : {1, 31, 32, 33, 64, 95, 257}) {
    const TBitField bits = RandomBits(random, len);
    const auto plain = AsVector(bits);
    for (int32_t start = 0; start < len; start += 7) {
      // End starts at start + 1 and stays below the length, which is the range CheckedCountInRange
      // accepts.
      for (int32_t end = start + 1; end < len; end += 5) {
        int32_t count = 0, firstTrue = -1, firstFalse = -1;
        for (int32_t i = start; i <= end; ++i) {
          count += plain[i];
          if (plain[i] && firstTrue < 0) firstTrue = i;
          if (!plain[i] && firstFalse < 0) firstFalse = i;
        }
        ASSERT_EQ(bits.CheckedCountInRange(start, end), count) << len << " " << start << " " << end;
        ASSERT_EQ(bits.FirstTrue(start, end), firstTrue);
        ASSERT_EQ(bits.FirstFalse(start, end), firstFalse);
      }
    }
    EXPECT_EQ(TBitField::FromUniString(bits.ToUniString()).CheckedIndexes(), bits.CheckedIndexes());
  }
}

TEST(BitField, BitwiseOperatorsTakeTheShorterLengthAndRecount) {
  const TBitField a = WithBits(10, {1, 2, 9});
  const TBitField b = WithBits(20, {2, 9, 15});
  // & and ^ keep the shorter length, 10, so b's bit 15 is dropped and the count is taken again
  // from the result.
  const TBitField both = a & b;
  EXPECT_EQ(both.Len(), 10);
  EXPECT_EQ(both.CheckedIndexes(), (std::vector<int32_t>{2, 9}));
  const TBitField either = b ^ a;
  EXPECT_EQ(either.Len(), 10);
  EXPECT_EQ(either.CheckedIndexes(), (std::vector<int32_t>{1}));

  const TBitField inverted = ~TBitField(10);
  EXPECT_EQ(inverted.CheckedCount(), 10);
  // Inverting 10 bits sets only those 10: FF C0, with the last six bits of the second byte left
  // clear.
  EXPECT_EQ(inverted.ToUniString(), Hex("FFC0"));
  EXPECT_EQ((~inverted).CheckedCount(), 0);
}

TEST(BitField, EqualityComparesWireBytes) {
  // Fields are equal when their bytes match: 10 and 16 bits both take two bytes, but 17 bits take
  // three.
  EXPECT_EQ(WithBits(10, {0, 9}), WithBits(16, {0, 9}));
  EXPECT_NE(WithBits(10, {0, 9}), WithBits(17, {0, 9}));
  EXPECT_NE(WithBits(10, {0}), WithBits(10, {1}));
  EXPECT_EQ(TBitField(), TBitField(0));
}

TEST(BitField, CopyFromCopiesAPrefixOrAWindow) {
  const TBitField source = WithBits(70, {0, 5, 40, 69});
  TBitField shorter(41);
  // The target keeps its length of 41 and takes only the source bits below it, so bit 69 is left
  // out.
  shorter.CopyFrom(source);
  EXPECT_EQ(shorter.Len(), 41);
  EXPECT_EQ(shorter.CheckedIndexes(), (std::vector<int32_t>{0, 5, 40}));

  TBitField window = WithBits(100, {99});
  window.CopyFrom(source, 5, 36);  // source bits 5..40 to 0..35
  EXPECT_EQ(window.CheckedIndexes(), (std::vector<int32_t>{0, 35, 99}));

  TBitField untouched = WithBits(50, {1});
  // 60 + 20 runs past the source's 70 bits and a start of -1 is below zero; both throw before the
  // target is changed.
  EXPECT_THROW(untouched.CopyFrom(source, 60, 20), Bittorrent::EArgumentOutOfRangeException);
  EXPECT_THROW(untouched.CopyFrom(source, -1, 20), Bittorrent::EArgumentOutOfRangeException);
  EXPECT_EQ(untouched.CheckedIndexes(), (std::vector<int32_t>{1}));
}

// A peer's bitfield message is checked against the torrent before anything is read from it.
TEST(BitField, FromWireRefusesWrongLengthAndSpareBits) {
  struct TCase {
    const char* FBytes;
    int32_t FPieces;
    const char* FError;  // nullptr: accepted
  };
  // The byte count must be the piece count rounded up to whole bytes: 10 pieces need 2. In "8020",
  // 0x20 in the second byte is bit 10, beyond pieces 0..9; "FFFF" with 9 pieces sets bits 9..15.
  const TCase cases[] = {
      {"8040", 10, nullptr},
      {"FFC0", 10, nullptr},
      {"FF", 8, nullptr},
      {"", 0, nullptr},
      {"80", 10, "Bitfield of 1 bytes does not match 10 pieces (2 bytes expected)"},
      {"804000", 10, "Bitfield of 3 bytes does not match 10 pieces (2 bytes expected)"},
      {"8020", 10, "Bitfield has bits set beyond its 10 pieces"},
      {"FFFF", 9, "Bitfield has bits set beyond its 9 pieces"},
  };
  for (const auto& c : cases) {
    if (c.FError == nullptr) {
      const TBitField bits = TBitField::FromWire(Hex(c.FBytes), c.FPieces);
      EXPECT_EQ(bits.Len(), c.FPieces);
      EXPECT_EQ(bits.ToUniString(), Hex(c.FBytes));
    } else {
      EXPECT_EQ(MessageOf<Bittorrent::EBitFieldException>([&] { TBitField::FromWire(Hex(c.FBytes), c.FPieces); }),
                c.FError)
          << c.FBytes;
    }
  }
}

TEST(BitSum, CountsFromBitfieldsSaturateAndNeverGoBelowZero) {
  TBitSum sum(WithBits(5, {0, 3}));
  EXPECT_EQ(sum.Len(), 5);
  EXPECT_EQ(sum[0], 1);
  EXPECT_EQ(sum[1], 0);

  // Piece 1 was 0 and stays 0 after subtracting, and piece 3 drops from 1 to 0.
  sum = sum - WithBits(5, {1, 3});
  EXPECT_EQ(sum[1], 0);
  EXPECT_EQ(sum[3], 0);

  // A longer bitfield widens the sum.
  sum = WithBits(8, {0, 7}) + sum;
  EXPECT_EQ(sum.Len(), 8);
  EXPECT_EQ(sum[0], 2);
  EXPECT_EQ(sum[7], 1);
  EXPECT_EQ((sum - WithBits(10, {9})).Len(), 10);

  TBitSum full(1);
  // Counts stop at 255, whether by Inc, by adding a bitfield or by adding a full sum.
  for (int i = 0; i < 300; ++i) full.Inc(0);
  EXPECT_EQ(full[0], 255);
  EXPECT_EQ((full + WithBits(1, {0}))[0], 255);
  EXPECT_EQ((full + full)[0], 255);
  EXPECT_THROW(full.Inc(1), Bittorrent::EArgumentOutOfRangeException);
  EXPECT_THROW((void)full[-1], Bittorrent::EArgumentOutOfRangeException);
}

TEST(BitSum, AddingSumsNeedsEqualLengths) {
  TBitSum a(5), b(6);
  try {
    (void)(a + b);
    FAIL();
  } catch (const Bittorrent::EBitSumDifferentLengthException& e) {
    EXPECT_STREQ(e.what(), "BitSums are of different lengths");
  }
  a.Inc(2);
  TBitSum copy = a;
  copy.Inc(2);
  EXPECT_EQ(a[2], 1);
  // The copy has its own counts, so a stays at 1 while the copy has 2, and their sum is 3.
  EXPECT_EQ((a + copy)[2], 3);
}

TEST(BitSum, BestPiecesAreRarestFirstWithoutExcludedOrAbsent) {
  TBitSum sum(6);
  // Counts per piece are 3, 1, 0, 2, 1, 5. Piece 2 has none and is never offered, so the choice is
  // 1 and 4 (one each), then 3, 0 and 5.
  const int counts[] = {3, 1, 0, 2, 1, 5};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < counts[i]; ++k) sum.Inc(i);

  const auto best = sum.GetBestPieces(5);
  ASSERT_EQ(best.size(), 5u);
  EXPECT_EQ(std::vector<int32_t>(best.begin(), best.begin() + 2), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(std::vector<int32_t>(best.begin() + 2, best.end()), (std::vector<int32_t>{3, 0, 5}));

  // With piece 1 excluded the two rarest are 4 and 3. Asking for more pieces than the five
  // present, or passing an exclusion field of the wrong length, raises an assertion.
  EXPECT_EQ(sum.GetBestPieces(2, WithBits(6, {1})), (std::vector<int32_t>{4, 3}));
  EXPECT_THROW(sum.GetBestPieces(6), Basic::EAssertionFailed);
  EXPECT_THROW(sum.GetBestPieces(2, TBitField(5)), Basic::EAssertionFailed);
}
