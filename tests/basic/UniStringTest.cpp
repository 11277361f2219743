/*
 * Checks the byte string type TUniString and its helpers through what they return: ordering and
 * comparison, little-endian packing and reading of integers, text and variant conversions,
 * copy-on-write sharing, out-of-range access, hex, Base64 and lookup3 hashing, and strict and
 * lossy UTF-8/UTF-16 conversion. Hex builds inputs from hex text, and AssertionMessage turns a
 * library assertion into its message so a test can check it without failing. No test shares state
 * with another.
 */
#include <gtest/gtest.h>

#include "Basic.UniString.h"

using Basic::TUniString;
using Basic::TVariant;

namespace {

TUniString Hex(const char* AText) { return Basic::UniStringFromHex(AText); }

// Runs the action and returns the text of the first EAssertionFailed it raises, or "no assertion"
// if it raises none; other exceptions pass through.
std::string AssertionMessage(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const Basic::EAssertionFailed& e) {
    return e.Message();
  }
  return "no assertion";
}

}  // namespace

// Length decides first, so the two-byte "zz" sorts before the three-byte "aaa" even though its
// bytes are larger.
TEST(UniString, OrdersByLengthFirstThenUnsignedBytes) {
  EXPECT_LT(Hex("6162"), Hex("616263"));
  EXPECT_LT(Hex("7A7A"), Hex("616161"));
  EXPECT_GT(Hex("62"), Hex("61"));
  EXPECT_GT(Hex("FF"), Hex("01"));  // unsigned
  EXPECT_FALSE(Hex("6162") < Hex("6162"));
  EXPECT_FALSE(Hex("6162") > Hex("6162"));
  // A default string equals one built from "", but a single zero byte is not empty: length counts,
  // not a terminator.
  EXPECT_EQ(TUniString(), TUniString(""));
  EXPECT_NE(Hex("00"), TUniString());
}

TEST(UniString, CompareReturnsByteDifferenceAndOptionalLength) {
  // With the length flag, equal prefixes give the length difference: "ab" against "abcd" is 2 - 4
  // = -2. Without the flag they compare equal, and 0xFF against 0x01 gives 0xFE because bytes are
  // unsigned.
  EXPECT_EQ(TUniString::Compare("abc", "abd", true), 'c' - 'd');
  EXPECT_EQ(TUniString::Compare("ab", "abcd", true), -2);
  EXPECT_EQ(TUniString::Compare("ab", "abcd", false), 0);
  EXPECT_EQ(TUniString::Compare(Hex("FF"), Hex("01"), false), 0xFE);
}

TEST(UniString, AppendsIntegersLittleEndian) {
  // Each integer adds its own width low byte first: uint16 0x0203 adds 03 02, and int32 -1 adds
  // four FF bytes. A u16string adds one byte per code unit, so U+0416 adds only 16.
  const TUniString s = TUniString() + uint8_t(1) + uint16_t(0x0203) + uint32_t(0x04050607) + int32_t(-1) +
                       uint64_t(0x08090A0B0C0D0E0FULL) + "xy" + std::u16string(u"\u0416");
  EXPECT_EQ(s.ToHexString(), "01030207060504FFFFFFFF0F0E0D0C0B0A0908787916");
}

TEST(UniString, ReadsIntegersLittleEndian) {
  EXPECT_EQ(Hex("3412").AsInteger(), 0x1234);
  EXPECT_EQ(TUniString().AsInteger(), 0);
  EXPECT_EQ(Hex("3412").AsWord(), 0x1234);
  EXPECT_EQ(Hex("0102030405060708").AsUInt64(), 0x0807060504030201ULL);
  // Five FF bytes still read as -1, so the fifth byte does not change the 32-bit result.
  EXPECT_EQ(Hex("FFFFFFFFFF").AsInteger(), -1);
}

TEST(UniString, TextConvertsOneBytePerCodeUnit) {
  // The constructor keeps only the low byte of each code unit, so U+00E9 survives a round trip but
  // U+0416 becomes 0x16. FromUnicode keeps both bytes, low first: 'A' gives 41 00.
  const TUniString e(std::u16string(u"\u00E9"));
  EXPECT_EQ(e.ToHexString(), "E9");
  EXPECT_EQ(e.AsString(), u"\u00E9");
  EXPECT_EQ(TUniString(std::u16string(u"\u0416")).ToHexString(), "16");
  EXPECT_EQ(TUniString::FromUnicode(u"A\u0416").ToHexString(), "41001604");
  EXPECT_EQ(TUniString("\xC3\xA9").Len(), 2);  // 8-bit strings are copied unchanged
}

TEST(UniString, CopySplitDeleteInsert) {
  const TUniString seven = "abcdefg";
  EXPECT_EQ(seven.Copy(2, 5), TUniString("cdefg"));
  // Copy(3, 5) would need eight bytes of seven; rfind at position 0 checks that the message starts
  // with the given prefix.
  EXPECT_EQ(AssertionMessage([&] { seven.Copy(3, 5); }).rfind("Count is too large (lib/libzuptorrent/src/basic/Basic.UniString, line ", 0), 0u);

  const auto parts = TUniString::Create('x', 45).Split(20);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].Len(), 20);

  TUniString four = "abcd";
  // Deleting at or past the end changes nothing; a count past the end stops at the end, leaving
  // only "a".
  four.Delete(5, 1);
  EXPECT_EQ(four, TUniString("abcd"));
  four.Delete(1, 10);
  EXPECT_EQ(four, TUniString("a"));

  TUniString target = "abcd";
  // The bytes from position 2 on are replaced by "XY", giving "abXY". Inserting past the end of
  // "a" fills the gap with a zero byte: 61 00 58 59.
  target.Insert(2, "XY");
  EXPECT_EQ(target, TUniString("abXY"));
  TUniString shorter = "a";
  shorter.Insert(2, "XY");
  EXPECT_EQ(shorter.ToHexString(), "61005859");
}

TEST(UniString, CopiesShareStorageUntilChanged) {
  TUniString a = TUniString::Create('a', 1 << 20);
  // The copy points at the same data until SetByte writes through b, which gives b its own buffer
  // and leaves a unchanged.
  TUniString b = a;
  EXPECT_EQ(a.Data(), b.Data());
  b.SetByte(0, 'b');
  EXPECT_NE(a.Data(), b.Data());
  EXPECT_EQ(a[0], 'a');
  EXPECT_EQ(b[0], 'b');
  // Appending b to itself must read the old contents before growing: the length doubles to 2 MiB
  // and the first appended byte is 'b'.
  b += b;  // appending to itself
  EXPECT_EQ(b.Len(), 2 << 20);
  EXPECT_EQ(b[1 << 20], 'b');
}

TEST(UniString, OutOfRangeAccessIsHarmless) {
  TUniString s = "ab";
  // Reads outside the string give 0 and writes there are ignored; SetLen pads with zero bytes when
  // growing and cuts when shrinking.
  EXPECT_EQ(s[5], 0);
  EXPECT_EQ(s[-1], 0);
  s.SetByte(5, 'z');
  EXPECT_EQ(s, TUniString("ab"));
  s.SetLen(4);
  EXPECT_EQ(s.ToHexString(), "61620000");
  s.SetLen(1);
  EXPECT_EQ(s, TUniString("a"));
}

TEST(UniString, HexDecoding) {
  // Either letter case decodes and output is upper case. A non-hex digit in the first pair leaves
  // both bytes zero, the valid "12" included; an odd number of digits raises an assertion.
  EXPECT_EQ(Hex("0a1B").ToHexString(), "0A1B");
  EXPECT_EQ(Hex("0g12").ToHexString(), "0000");
  EXPECT_EQ(AssertionMessage([] { Hex("abc"); }).rfind("invalid string length", 0), 0u);
}

TEST(UniString, Base64) {
  EXPECT_EQ(TUniString("").ToBase64String(), "");
  // One byte gives two characters and "==", two give three and "=", three give four with no
  // padding.
  EXPECT_EQ(TUniString("f").ToBase64String(), "Zg==");
  EXPECT_EQ(TUniString("fo").ToBase64String(), "Zm8=");
  EXPECT_EQ(TUniString("foo").ToBase64String(), "Zm9v");
  EXPECT_EQ(TUniString("foobar").ToBase64String(), "Zm9vYmFy");
}

TEST(UniString, Lookup3HashLittle) {
  // Reference values published with lookup3.c.
  EXPECT_EQ(static_cast<uint32_t>(TUniString().GetHashCode()), 0xdeadbeefu);
  const char* text = "Four score and seven years ago";
  EXPECT_EQ(static_cast<uint32_t>(TUniString(text).GetHashCode()), 0x17770551u);
  // HashLittle's third argument is the seed, so the same 30 bytes give a value different from
  // GetHashCode's.
  EXPECT_EQ(Basic::HashLittle(text, 30, 1), 0xcd628161u);
}

TEST(UniString, VariantConversions) {
  // Each integer variant becomes its own width, low byte first: int64 -2 gives FE and seven FF. A
  // signed 16-bit value has no conversion and throws.
  EXPECT_EQ(TUniString(TVariant(uint8_t(7))).ToHexString(), "07");
  EXPECT_EQ(TUniString(TVariant(uint16_t(0x0102))).ToHexString(), "0201");
  EXPECT_EQ(TUniString(TVariant(int32_t(1))).ToHexString(), "01000000");
  EXPECT_EQ(TUniString(TVariant(int64_t(-2))).ToHexString(), "FEFFFFFFFFFFFFFF");
  EXPECT_EQ(TUniString(TVariant(std::u16string(u"ab"))), TUniString("ab"));
  EXPECT_EQ(TUniString(TUniString("xyz").AsVariant()), TUniString("xyz"));
  try {
    TUniString(TVariant(int16_t(1)));
    FAIL() << "a signed 16-bit integer is not accepted";
  } catch (const Basic::EUnsupportedVariantTypeException& e) {
    EXPECT_STREQ(e.what(), "Unsupported variant type (2)");
  }
}

TEST(UniString, ConcatJoinsWithSeparator) {
  // ConcatUniStringList(",") gives a callable that joins its two arguments with the separator.
  EXPECT_EQ(Basic::ConcatUniStringList(",")("a", "b"), TUniString("a,b"));
}

TEST(UniString, Utf8AndUtf16ConvertBothWays) {
  struct TCase {
    const char* Name;
    std::u16string Text;
    std::string Utf8;
  };
  const TCase cases[] = {
      {"ASCII", u"Nice", "Nice"},
      {"Latin-1", u"caf\u00e9", "caf\xC3\xA9"},
      {"Cyrillic", u"Отличное качество", "\xD0\x9E\xD1\x82\xD0\xBB\xD0\xB8\xD1\x87\xD0\xBD\xD0\xBE\xD0\xB5 "
                                         "\xD0\xBA\xD0\xB0\xD1\x87\xD0\xB5\xD1\x81\xD1\x82\xD0\xB2\xD0\xBE"},
      {"three bytes", u"\u20ac", "\xE2\x82\xAC"},
      {"four bytes (a surrogate pair)", u"\U0001F44D", "\xF0\x9F\x91\x8D"},
      {"empty", u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Basic::Utf16ToUtf8(c.Text), c.Utf8);
    EXPECT_EQ(Basic::Utf8ToUtf16(c.Utf8), c.Text);
  }
  // An unpaired surrogate has no UTF-8 form of its own.
  EXPECT_EQ(Basic::Utf16ToUtf8(std::u16string(1, char16_t(0xD83D)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(Basic::Utf16ToUtf8(std::u16string(1, char16_t(0xDC4D))), "\xEF\xBF\xBD");
}

// Each maximal part of a sequence that went wrong is one U+FFFD; the well-formed text around it stays.
TEST(UniString, LossyUtf8ReplacesOnlyTheBadBytes) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::u16string Text;
  };
  // C0 can never start a sequence, so each of its bytes is replaced alone. ED allows second bytes
  // only up to 9F, so ED, A0 and 80 are replaced one by one. F4 allows second bytes only up to 8F,
  // so all four bytes are replaced one by one.
  const TCase cases[] = {
      {"well-formed", "\xD0\x9E\xD0\xBA \xE2\x82\xAC", u"Ок \u20ac"},
      {"Latin-1 byte amid Cyrillic", "\xD0\x9E\xE9\xD0\xBA", u"О\uFFFDк"},
      {"stray continuation byte", "a\x80" "b", u"a\uFFFDb"},
      {"sequence cut short by text", "\xE2\x82z", u"\uFFFDz"},
      {"sequence cut short at the end", "ok\xF0\x9F\x91", u"ok\uFFFD"},
      {"overlong form: each byte", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"surrogate: lead, then each byte", "\xED\xA0\x80.", u"\uFFFD\uFFFD\uFFFD."},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Basic::Utf8ToUtf16Lossy(c.Bytes), c.Text);
  }
}

TEST(UniString, IllFormedUtf8IsRefused) {
  for (const char* bytes : {"caf\xE9", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF5\x80\x80\x80", "\x80", "\xD0", "\xF0\x9F\x91", "\xE2\x28\xA1"}) {
    SCOPED_TRACE(TUniString(bytes).ToHexString());
    // Where the lossy form substitutes, the strict form returns no value at all for the whole
    // input.
    EXPECT_FALSE(Basic::Utf8ToUtf16(bytes).has_value());
  }
}
