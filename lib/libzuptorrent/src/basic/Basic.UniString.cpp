/*
 * Implements the copy-on-write byte string and its helpers. Each mutator first calls Unique, which
 * gives this object its own storage when the shared vector has other owners, so copies stay cheap
 * until one of them writes. An empty string holds no storage at all, which is why Len, Data and
 * MutableData test FData, and why SetLen and Delete drop the storage on reaching zero length.
 * Around the string sit a seeded per-thread generator for random fills, a 32-bit byte hash for
 * GetHashCode, little-endian readers and writers, hex and Base64 output, and UTF-8/UTF-16
 * conversion.
 */
#include "Basic.UniString.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace Basic {

namespace {

// The program's general pseudo-random generator (not cryptographic), one per thread.
std::mt19937& GeneralRandom() {
  // Seeded once per thread from std::random_device, so threads neither share nor lock one
  // generator.
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

// Each caller passes k between 4 and 25, so neither shift reaches 32.
inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Stirs the three state words after each 12-byte block; each step feeds on the words the previous
// step just changed, so the order of the statements matters.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}

// Applied once after the tail bytes are added; the hash is then read from c.
inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}

inline uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads at most sizeof(T) leading bytes, little-endian, and missing bytes count as zero: bytes 01
// 02 give 0x0201 = 513 at any width, and an empty string gives 0.
template <typename T>
T ReadLE(const TUniString& S) {
  T result = 0;
  const int32_t n = std::min<int32_t>(S.Len(), sizeof(T));
  for (int32_t i = 0; i < n; ++i) result |= static_cast<T>(S.Bytes(i)) << (8 * i);
  return result;
}

// -1 marks a character that is not a hex digit, which UniStringFromHex takes as the end of the
// input.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint32_t HashLittle(const void* AKey, size_t ALength, uint32_t AInitVal) {
  const auto* k = static_cast<const uint8_t*>(AKey);
  uint32_t a, b, c;
  // The length and AInitVal both enter the state before any byte is added.
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(ALength) + AInitVal;
  // The loop stops while 1 to 12 bytes remain, so the last block, even a full one, goes through
  // the tail switch and Final rather than Mix.
  while (ALength > 12) {
    a += ReadLE32(k);
    b += ReadLE32(k + 4);
    c += ReadLE32(k + 8);
    Mix(a, b, c);
    ALength -= 12;
    k += 12;
  }
  // Each case adds one byte and falls through to the lower ones: a 5-byte tail adds k[4] into b
  // and k[0..3] into a.
  switch (ALength) {
    case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
    case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
    case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
    case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
    case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
    case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
    case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    // After the loop a length of 0 is only possible for an empty key, which hashes to the initial
    // c without Final.
    case 0: return c;
  }
  Final(a, b, c);
  return c;
}

TVariant::TVarType TVariant::VarType() const {
  static constexpr TVarType kinds[] = {varEmpty, varSmallint, varInteger, varDouble, varBoolean,
                                       varShortInt, varByte, varWord, varLongWord, varInt64,
                                       varUInt64, varString, varUString, varByteArray};
  // kinds must list the codes in the same order as TValue's alternatives; the assertion checks
  // only that the counts match.
  static_assert(std::size(kinds) == std::variant_size_v<TValue>);
  return kinds[FValue.index()];
}

TUniString::TUniString(std::string_view AText) { Append(AText.data(), AText.size()); }

TUniString::TUniString(const TBytes& ABytes) { Append(ABytes.data(), ABytes.size()); }

TUniString::TUniString(std::u16string_view AText) { *this += AText; }

TUniString::TUniString(const TVariant& AValue) {
  // Unsigned integers are appended little-endian at their own width, int32_t and int64_t as their
  // unsigned bit patterns, and text and byte arrays by content. int16_t, int8_t, double, bool and
  // the empty variant raise EUnsupportedVariantTypeException with the type code.
  std::visit(
      [this, &AValue](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                      std::is_same_v<T, uint64_t>)
          AppendLE(v);
        else if constexpr (std::is_same_v<T, int32_t>)
          AppendLE(static_cast<uint32_t>(v));
        else if constexpr (std::is_same_v<T, int64_t>)
          AppendLE(static_cast<uint64_t>(v));
        else if constexpr (std::is_same_v<T, std::string>)
          *this += std::string_view(v);
        else if constexpr (std::is_same_v<T, std::u16string>)
          *this += std::u16string_view(v);
        else if constexpr (std::is_same_v<T, TBytes>)
          Append(v.data(), v.size());
        else
          throw EUnsupportedVariantTypeException(Format("Unsupported variant type (%d)", AValue.VarType()));
      },
      AValue.Value());
}

TUniString TUniString::Create(int32_t ALen) {
  TUniString result;
  // SetLen fills with zero bytes; a zero or negative ALen gives the empty string.
  result.SetLen(ALen);
  return result;
}

TUniString TUniString::CreateForOverwrite(int32_t ALen) {
  TUniString result;
  // resize goes through the allocator's default construct, so the bytes are not zeroed; ALen <= 0
  // leaves the string without storage.
  if (ALen > 0) result.Unique().resize(static_cast<size_t>(ALen));
  return result;
}

TUniString TUniString::Create(uint8_t AChar, int32_t ALen) {
  TUniString result = Create(ALen);
  result.FillChar(AChar);
  return result;
}

TUniString TUniString::FromRandom(int32_t ALen) {
  TUniString result;
  result.FillRandom(ALen);
  return result;
}

TUniString TUniString::FromUnicode(std::u16string_view AData) {
  TUniString result;
  // Each unit goes through the uint16_t append as two little-endian bytes, unlike the u16string
  // constructor, which keeps one byte per unit: u"A" gives 41 00 here.
  for (char16_t ch : AData) result += static_cast<uint16_t>(ch);
  return result;
}

// Returns the difference of the first unequal bytes ('a' against 'c' gives -2). On a shared prefix
// it returns the length difference only when ACompareLen is set, so without it "ab" and "abc"
// compare equal.
int32_t TUniString::Compare(const TUniString& A, const TUniString& B, bool ACompareLen) {
  const int32_t n = std::min(A.Len(), B.Len());
  for (int32_t i = 0; i < n; ++i)
    if (A.Bytes(i) != B.Bytes(i)) return int32_t(A.Bytes(i)) - int32_t(B.Bytes(i));
  return ACompareLen ? A.Len() - B.Len() : 0;
}

// After this returns, this object is the only owner of its storage and may write to it; another
// owner keeps the old bytes.
TUniString::TStorage& TUniString::Unique() {
  if (!FData)
    FData = std::make_shared<TStorage>();
  else if (FData.use_count() > 1)
    FData = std::make_shared<TStorage>(*FData);
  return *FData;
}

TUniString& TUniString::Append(const void* ABytes, size_t ACount) {
  // Appending nothing never allocates, so an empty string stays without storage.
  if (ACount == 0) return *this;
  auto& data = Unique();
  const auto* p = static_cast<const uint8_t*>(ABytes);
  data.insert(data.end(), p, p + ACount);
  return *this;
}

void TUniString::SetLen(int32_t ALen) {
  // Negative lengths count as 0. Length 0 drops the storage, like every other path to emptiness,
  // and growth pads with zero bytes.
  ALen = std::max(ALen, 0);
  if (ALen == Len()) return;
  if (ALen == 0) {
    FData.reset();
    return;
  }
  Unique().resize(static_cast<size_t>(ALen), 0);
}

void TUniString::SetByte(int32_t AIndex, uint8_t AValue) {
  if (AIndex >= 0 && AIndex < Len()) Unique()[static_cast<size_t>(AIndex)] = AValue;
}

// Empty strings give nullptr. Otherwise the storage is unshared first, so writes through the
// pointer never show in other copies; the caller keeps AOffset within Len.
uint8_t* TUniString::MutableData(int32_t AOffset) { return FData ? Unique().data() + AOffset : nullptr; }

TUniString TUniString::Copy(int32_t AIndex, int32_t ACount) const {
  // The sum is taken in 64 bits, so a large AIndex + ACount cannot wrap around int32_t before the
  // comparison.
  ZT_ASSERT_MSG(int64_t(AIndex) + ACount <= Len(), "Count is too large");
  ZT_ASSERT(AIndex >= 0 && ACount >= 0);
  TUniString result;
  result.Append(Data(AIndex), static_cast<size_t>(ACount));
  return result;
}

std::vector<TUniString> TUniString::Split(int32_t ALength) const {
  ZT_ASSERT(ALength > 0);
  std::vector<TUniString> result;
  result.reserve(static_cast<size_t>(Len() / ALength));
  // Only whole pieces are returned: 10 bytes split by 4 give two 4-byte pieces, and the last 2
  // bytes are dropped.
  for (int32_t pos = 0; pos + ALength <= Len(); pos += ALength) result.push_back(Copy(pos, ALength));
  return result;
}

void TUniString::Delete(int32_t AIndex, int32_t ACount) {
  // An index outside the string or a count of zero or less does nothing. The count is clipped at
  // the end, so Delete(3, 100) on 5 bytes removes the last 2.
  if (AIndex < 0 || AIndex >= Len() || ACount <= 0) return;
  ACount = std::min(ACount, Len() - AIndex);
  auto& data = Unique();
  data.erase(data.begin() + AIndex, data.begin() + AIndex + ACount);
  if (data.empty()) FData.reset();
}

// Overwrites the bytes from AIndex on rather than shifting them: "abcdef" with "XY" at 4 gives
// "abcdXY", and "ab" with "XY" at 4 gives "ab", two zero bytes, then "XY".
void TUniString::Insert(int32_t AIndex, const TUniString& AData) {
  ZT_ASSERT(AIndex >= 0);
  if (AData.Empty()) return;
  const TUniString source = AData;  // keeps the bytes alive when AData is this string
  // Growing first makes room for the copy, and MutableData then unshares, so other copies keep
  // their bytes.
  if (Len() < AIndex + source.Len()) SetLen(AIndex + source.Len());
  std::memcpy(MutableData(AIndex), source.Data(), static_cast<size_t>(source.Len()));
}

void TUniString::FillChar(uint8_t AChar) {
  // The first Unique call leaves this the only owner, so both calls return the same vector and
  // begin and end match.
  if (!Empty()) std::fill(Unique().begin(), Unique().end(), AChar);
}

void TUniString::FillRandom() {
  if (Empty()) return;
  std::uniform_int_distribution<int> byte(0, 255);
  // The length stays the same and each byte becomes a uniform value from 0 to 255.
  for (auto& b : Unique()) b = static_cast<uint8_t>(byte(GeneralRandom()));
}

void TUniString::FillRandom(int32_t ALen) {
  SetLen(ALen);
  FillRandom();
}

int32_t TUniString::GetHashCode() const {
  // With initial value 0, equal bytes hash alike; two empty strings both hash a null pointer with
  // length 0.
  return static_cast<int32_t>(HashLittle(Data(), static_cast<size_t>(Len()), 0));
}

// A short string reads as its bytes with zeros above them; a longer one reads only its first
// bytes.
int32_t TUniString::AsInteger() const { return static_cast<int32_t>(ReadLE<uint32_t>(*this)); }
uint16_t TUniString::AsWord() const { return ReadLE<uint16_t>(*this); }
uint64_t TUniString::AsUInt64() const { return ReadLE<uint64_t>(*this); }

std::string TUniString::ToHexString() const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(static_cast<size_t>(Len()) * 2);
  for (int32_t i = 0; i < Len(); ++i) {
    // Upper-case digits, high nibble first: the bytes 0A FF give "0AFF".
    result += digits[Bytes(i) >> 4];
    result += digits[Bytes(i) & 0x0F];
  }
  return result;
}

std::string TUniString::ToBase64String() const {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  result.reserve(static_cast<size_t>((Len() + 2) / 3) * 4);
  for (int32_t i = 0; i < Len(); i += 3) {
    const int32_t n = std::min(3, Len() - i);
    // Bytes past the end read as 0, so a short last group needs no special read.
    const uint32_t group = uint32_t(Bytes(i)) << 16 | uint32_t(Bytes(i + 1)) << 8 | Bytes(i + 2);
    // Outputs n + 1 characters and pads the rest with '=': the single byte 'M' (0x4D) gives group
    // 0x4D0000, then 'T', 'Q', and "==".
    for (int32_t j = 0; j < 4; ++j) result += j <= n ? alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=';
  }
  return result;
}

std::u16string TUniString::AsString() const {
  std::u16string result;
  result.reserve(static_cast<size_t>(Len()));
  for (int32_t i = 0; i < Len(); ++i) result += static_cast<char16_t>(Bytes(i));
  return result;
}

std::string TUniString::AsAnsiString() const { return std::string(AsView()); }

TUniString& TUniString::operator+=(const TUniString& AOther) {
  // An empty left side simply shares AOther's storage.
  if (Empty()) return *this = AOther;
  // The local copy keeps AOther's bytes alive and in place while Unique and insert change this
  // string's storage, which matters when AOther is *this.
  const TUniString keep = AOther;  // appending a string to itself
  return Append(keep.Data(), static_cast<size_t>(keep.Len()));
}

TUniString& TUniString::operator+=(std::u16string_view AText) {
  if (AText.empty()) return *this;
  auto& data = Unique();
  data.reserve(data.size() + AText.size());
  for (char16_t ch : AText) data.push_back(static_cast<uint8_t>(ch & 0xFF));
  return *this;
}

bool operator==(const TUniString& A, const TUniString& B) {
  // Zero length is checked first because an empty string's Data is nullptr, which must not reach
  // memcmp.
  return A.Len() == B.Len() && (A.Len() == 0 || std::memcmp(A.Data(), B.Data(), static_cast<size_t>(A.Len())) == 0);
}

std::strong_ordering operator<=>(const TUniString& A, const TUniString& B) {
  // Orders by length first and only then by bytes, unlike Compare: "b" sorts before "aa".
  if (A.Len() != B.Len()) return A.Len() <=> B.Len();
  const int c = A.Len() == 0 ? 0 : std::memcmp(A.Data(), B.Data(), static_cast<size_t>(A.Len()));
  return c <=> 0;
}

std::function<TUniString(const TUniString&, const TUniString&)> ConcatUniStringList(const TUniString& ASeparator) {
  // The separator is captured by value, so the function stays usable after the argument is gone.
  return [ASeparator](const TUniString& A, const TUniString& B) { return A + ASeparator + B; };
}

TUniString UniStringFromHex(std::string_view AText) {
  ZT_ASSERT_MSG(AText.size() % 2 == 0, "invalid string length");
  // The result is sized up front, so a bad pair leaves it and each later byte zero: "41zz42" gives
  // 41 00 00.
  TUniString result = TUniString::Create(static_cast<int32_t>(AText.size() / 2));
  for (size_t i = 0; i < AText.size(); i += 2) {
    const int hi = HexDigit(AText[i]);
    const int lo = HexDigit(AText[i + 1]);
    if (hi < 0 || lo < 0) break;
    result.SetByte(static_cast<int32_t>(i / 2), static_cast<uint8_t>(hi << 4 | lo));
  }
  return result;
}

std::string Utf16ToUtf8(std::u16string_view AText) {
  std::string result;
  result.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    uint32_t code = AText[i];
    // A high surrogate followed by a low one joins into one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600. Any other surrogate becomes U+FFFD.
    if (code >= 0xD800 && code <= 0xDFFF) {
      const bool paired = code <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF;
      code = paired ? 0x10000 + ((code - 0xD800) << 10) + (AText[++i] - 0xDC00) : 0xFFFD;
    }
    // Uses 1 to 4 bytes depending on the code point's size: U+20AC gives E2 82 AC.
    if (code < 0x80) {
      result += static_cast<char>(code);
    } else if (code < 0x800) {
      result += static_cast<char>(0xC0 | code >> 6);
      result += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      result += static_cast<char>(0xE0 | code >> 12);
      result += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      result += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | code >> 18);
      result += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      result += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      result += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return result;
}

namespace {

// Decodes UTF-8; an ill-formed sequence either ends the decoding (nothing is returned) or, with AReplace,
// becomes one U+FFFD for each maximal part of a sequence that went wrong, as Unicode recommends.
std::optional<std::u16string> DecodeUtf8(std::string_view ABytes, bool AReplace) {
  std::u16string result;
  result.reserve(ABytes.size());
  for (size_t i = 0; i < ABytes.size();) {
    const auto lead = static_cast<uint8_t>(ABytes[i]);
    // Continuation bytes needed and the range allowed for the first of them.
    size_t need = 0;
    // The first continuation byte's range rules out overlong forms after E0 and F0, surrogates
    // after ED, and code points above 10FFFF after F4. Lead bytes C0 and C1, which could only
    // start overlong forms, are rejected below.
    uint8_t low = 0x80, high = 0xBF;
    uint32_t code = lead;
    bool valid = true;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2, code = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3, code = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else if (lead >= 0x80) {
      valid = false;
    }
    size_t taken = 1;  // the lead and the continuation bytes that fit so far
    // A failing byte is not counted in taken, so it is read again as a new lead: E2 82 41 gives
    // one U+FFFD for E2 82, then 'A'.
    for (size_t k = 1; valid && k <= need; ++k, ++taken) {
      if (i + k >= ABytes.size()) {
        valid = false;  // cut short
        break;
      }
      const auto next = static_cast<uint8_t>(ABytes[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
        valid = false;
        break;
      }
      code = code << 6 | (next & 0x3F);
    }
    i += taken;
    if (!valid) {
      if (!AReplace) return std::nullopt;
      result += u'\uFFFD';
    } else if (code >= 0x10000) {
      // Code points above FFFF become a surrogate pair: 0x1F600 gives D83D DE00.
      result += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      result += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      result += static_cast<char16_t>(code);
    }
  }
  return result;
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view ABytes) { return DecodeUtf8(ABytes, false); }

// With AReplace set, DecodeUtf8 never returns nothing, so dereferencing the result is sound.
std::u16string Utf8ToUtf16Lossy(std::string_view ABytes) { return *DecodeUtf8(ABytes, true); }

}  // namespace Basic
