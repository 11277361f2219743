#pragma once
// TUniString: the engine's byte string. Value semantics over shared, copy-on-write storage, so that
// multi-megabyte piece buffers pass through many layers in constant time.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Basic.Exceptions.h"

namespace Basic {

using TBytes = std::vector<uint8_t>;

class EUniStringException : public Exception {
public:
  using Exception::Exception;
};

class EUnsupportedVariantTypeException : public EUniStringException {
public:
  using EUniStringException::EUniStringException;
};

// A small tagged value standing in for the platform variant: the kind codes are the variant type codes
// that error messages report.
class TVariant {
public:
  enum TVarType : uint16_t {
    varEmpty = 0x0000, varSmallint = 0x0002, varInteger = 0x0003, varDouble = 0x0005,
    varBoolean = 0x000B, varShortInt = 0x0010, varByte = 0x0011, varWord = 0x0012,
    varLongWord = 0x0013, varInt64 = 0x0014, varUInt64 = 0x0015, varString = 0x0100,
    varUString = 0x0102, varByteArray = 0x2011,
  };
  using TValue = std::variant<std::monostate, int16_t, int32_t, double, bool, int8_t, uint8_t, uint16_t,
                              uint32_t, int64_t, uint64_t, std::string, std::u16string, TBytes>;

  TVariant() = default;
  template <typename T>
  TVariant(T AValue) : FValue(std::move(AValue)) {}

  TVarType VarType() const;
  const TValue& Value() const { return FValue; }

private:
  TValue FValue;
};

class TUniString {
public:
  TUniString() = default;
  // 8-bit character strings and byte arrays: bytes copied unchanged.
  TUniString(const char* AText) : TUniString(std::string_view(AText)) {}
  TUniString(std::string_view AText);
  TUniString(const std::string& AText) : TUniString(std::string_view(AText)) {}
  TUniString(const TBytes& ABytes);
  // Text: one byte per UTF-16 code unit, its low 8 bits.
  TUniString(std::u16string_view AText);
  TUniString(const std::u16string& AText) : TUniString(std::u16string_view(AText)) {}
  explicit TUniString(const TVariant& AValue);

  static TUniString Create(int32_t ALen);
  // ALen bytes left as they are, for a caller that writes every one of them (a read from disk into it):
  // zeroing a piece's megabyte first would only be overwritten.
  static TUniString CreateForOverwrite(int32_t ALen);
  static TUniString Create(uint8_t AChar, int32_t ALen);
  static TUniString FromRandom(int32_t ALen);
  static TUniString FromUnicode(std::u16string_view AData);
  static int32_t Compare(const TUniString& A, const TUniString& B, bool ACompareLen);

  int32_t Len() const { return FData ? static_cast<int32_t>(FData->size()) : 0; }
  bool Empty() const { return Len() == 0; }
  void SetLen(int32_t ALen);

  // Reads past the end give 0; writes past the end are ignored.
  uint8_t Bytes(int32_t AIndex) const {
    return AIndex >= 0 && AIndex < Len() ? (*FData)[static_cast<size_t>(AIndex)] : 0;
  }
  uint8_t operator[](int32_t AIndex) const { return Bytes(AIndex); }
  void SetByte(int32_t AIndex, uint8_t AValue);

  const uint8_t* Data(int32_t AOffset = 0) const { return FData ? FData->data() + AOffset : nullptr; }
  uint8_t* MutableData(int32_t AOffset = 0);

  TUniString Copy(int32_t AIndex, int32_t ACount) const;
  TUniString Copy() const { return *this; }
  std::vector<TUniString> Split(int32_t ALength) const;
  void Delete(int32_t AIndex, int32_t ACount);
  void Insert(int32_t AIndex, const TUniString& AData);
  void Assign(const TUniString& ASource) { *this = ASource; }
  void FillChar(uint8_t AChar);
  void FillRandom();
  void FillRandom(int32_t ALen);

  int32_t GetHashCode() const;
  int32_t AsInteger() const;
  uint16_t AsWord() const;
  uint64_t AsUInt64() const;
  std::string ToHexString() const;
  std::string ToBase64String() const;

  // ISO 8859-1 reading: one code unit per byte.
  std::u16string AsString() const;
  // The bytes unchanged, as an 8-bit character string.
  std::string AsAnsiString() const;
  std::string_view AsView() const {
    return FData ? std::string_view(reinterpret_cast<const char*>(FData->data()), FData->size()) : std::string_view();
  }
  TBytes AsBytes() const { return FData ? TBytes(FData->begin(), FData->end()) : TBytes(); }
  TVariant AsVariant() const { return TVariant(AsBytes()); }
  explicit operator std::string() const { return AsAnsiString(); }
  explicit operator std::u16string() const { return AsString(); }

  TUniString& operator+=(const TUniString& AOther);
  TUniString& operator+=(std::string_view AText) { return Append(AText.data(), AText.size()); }
  TUniString& operator+=(const char* AText) { return *this += std::string_view(AText); }
  TUniString& operator+=(const std::string& AText) { return *this += std::string_view(AText); }
  TUniString& operator+=(std::u16string_view AText);
  TUniString& operator+=(const std::u16string& AText) { return *this += std::u16string_view(AText); }
  TUniString& operator+=(uint8_t AValue) { return Append(&AValue, 1); }
  TUniString& operator+=(uint16_t AValue) { return AppendLE(AValue); }
  TUniString& operator+=(uint32_t AValue) { return AppendLE(AValue); }
  TUniString& operator+=(int32_t AValue) { return AppendLE(static_cast<uint32_t>(AValue)); }
  TUniString& operator+=(uint64_t AValue) { return AppendLE(AValue); }
  // A plain char would otherwise promote to a 4-byte integer.
  TUniString& operator+=(char) = delete;

  template <typename T>
  friend TUniString operator+(TUniString A, const T& B) {
    A += B;
    return A;
  }

  friend bool operator==(const TUniString& A, const TUniString& B);
  friend std::strong_ordering operator<=>(const TUniString& A, const TUniString& B);

private:
  // Growing the storage without a value leaves the new bytes undefined (CreateForOverwrite); every other
  // growth names its value.
  template <typename T>
  struct TDefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
      using other = TDefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* APlace) noexcept(std::is_nothrow_default_constructible_v<U>) {
      ::new (static_cast<void*>(APlace)) U;
    }
    template <typename U, typename... TArgs>
    void construct(U* APlace, TArgs&&... AArgs) {
      ::new (static_cast<void*>(APlace)) U(std::forward<TArgs>(AArgs)...);
    }
  };
  using TStorage = std::vector<uint8_t, TDefaultInitAllocator<uint8_t>>;
  std::shared_ptr<TStorage> FData;

  TStorage& Unique();
  TUniString& Append(const void* ABytes, size_t ACount);
  template <typename T>
  TUniString& AppendLE(T AValue) {
    uint8_t raw[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) raw[i] = static_cast<uint8_t>(AValue >> (8 * i));
    return Append(raw, sizeof(T));
  }
};

// Bob Jenkins' lookup3 hashlittle over ALength bytes with the initial value AInitVal.
uint32_t HashLittle(const void* AKey, size_t ALength, uint32_t AInitVal);

struct TUniStringEqualityComparer {
  bool Equals(const TUniString& A, const TUniString& B) const { return A == B; }
  int32_t GetHashCode(const TUniString& AValue) const { return AValue.GetHashCode(); }
  bool operator()(const TUniString& A, const TUniString& B) const { return A == B; }
  size_t operator()(const TUniString& AValue) const { return static_cast<uint32_t>(AValue.GetHashCode()); }
};

// A function yielding A + ASeparator + B, for joining a list with a left fold.
std::function<TUniString(const TUniString&, const TUniString&)> ConcatUniStringList(const TUniString& ASeparator);

// Decodes hexadecimal text; decoding stops at the first pair that is not two hex digits.
TUniString UniStringFromHex(std::string_view AText);

// UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view AText);
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) as UTF-16 text; nothing
// for any other byte string.
std::optional<std::u16string> Utf8ToUtf16(std::string_view ABytes);
// UTF-8 as UTF-16 text, where each ill-formed part becomes U+FFFD and the rest reads as it is.
std::u16string Utf8ToUtf16Lossy(std::string_view ABytes);

}  // namespace Basic

template <>
struct std::hash<Basic::TUniString> {
  size_t operator()(const Basic::TUniString& AValue) const noexcept {
    return static_cast<uint32_t>(AValue.GetHashCode());
  }
};
