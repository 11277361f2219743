#pragma once
// The bencoded value tree (integers, byte strings, lists, dictionaries), its encoder and its parser.
// Parsed trees keep the input order, so a canonically encoded input encodes back to the same bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Basic.Exceptions.h"
#include "Basic.UniString.h"

namespace Basic {

class EBencodeException : public Exception {
public:
  using Exception::Exception;
};

class EBencodeParseToken : public EBencodeException {
public:
  using EBencodeException::EBencodeException;
};

class EBencodeParseIntegerException : public EBencodeException {
public:
  using EBencodeException::EBencodeException;
};

class EBencodeDictPairException : public EBencodeException {
public:
  using EBencodeException::EBencodeException;
};

// Input nested deeper than BencodeMaxDepth lists and dictionaries.
class EBencodeDepthException : public EBencodeException {
public:
  using EBencodeException::EBencodeException;
};

// Lists and dictionaries nested deeper than this are refused by the parser (the input is remote).
inline constexpr int BencodeMaxDepth = 512;

class IBencodedValue;
class IBencodedInteger;
class IBencodedString;
class IBencodedList;
class IBencodeDictPair;
class IBencodedDictionary;
class IBencodedBase;

using IBencodedValuePtr = std::shared_ptr<IBencodedValue>;
using IBencodedIntegerPtr = std::shared_ptr<IBencodedInteger>;
using IBencodedStringPtr = std::shared_ptr<IBencodedString>;
using IBencodedListPtr = std::shared_ptr<IBencodedList>;
using IBencodeDictPairPtr = std::shared_ptr<IBencodeDictPair>;
using IBencodedDictionaryPtr = std::shared_ptr<IBencodedDictionary>;
using IBencodedBasePtr = std::shared_ptr<IBencodedBase>;
using TBencodedValues = std::vector<IBencodedValuePtr>;

class IBencodedValue {
public:
  virtual ~IBencodedValue() = default;
  // The bencoding of the value.
  TUniString Encode() const {
    TUniString result;
    EncodeTo(result);
    return result;
  }
  // Appends the bencoding to AOut (one buffer for a whole tree).
  virtual void EncodeTo(TUniString& AOut) const = 0;
  virtual int32_t GetHashCode() const = 0;
  virtual bool Equals(const IBencodedValuePtr& AOther) const = 0;
  // The bytes of a string, the decimal text of an integer, empty for containers.
  virtual const TUniString& GetValueRaw() const = 0;
  virtual void SetValueRaw(const TUniString& AValue) = 0;
};

class IBencodedInteger : public virtual IBencodedValue {
public:
  virtual int64_t GetValue() const = 0;
};

class IBencodedString : public virtual IBencodedValue {};

class IBencodedList : public virtual IBencodedValue {
public:
  virtual TBencodedValues& Childs() = 0;
  virtual const TBencodedValues& Childs() const = 0;
  // Appends AItem; a sorting list re-sorts at once.
  virtual void Add(const IBencodedValuePtr& AItem) = 0;
};

class IBencodeDictPair : public virtual IBencodedValue {
public:
  // The first and second child, or nullptr.
  virtual IBencodedValuePtr Key() const = 0;
  virtual IBencodedValuePtr Value() const = 0;
  virtual bool IsFull() const = 0;
};

class IBencodedDictionary : public virtual IBencodedList {
public:
  using IBencodedList::Add;
  // The value of the first pair whose key bytes equal AKeyName, or nullptr.
  virtual IBencodedValuePtr FindValueByKey(const TUniString& AKeyName) const = 0;
  virtual bool ContainsKey(const TUniString& AKeyName) const = 0;
  virtual bool TryGetValue(const TUniString& AKeyName, IBencodedValuePtr& AValue) const = 0;
  // Appends a pair; an existing pair with the same key is not looked for.
  virtual void Add(const IBencodedStringPtr& AKey, const IBencodedValuePtr& AValue) = 0;
  virtual void Add(const TUniString& AKey, const IBencodedValuePtr& AValue) = 0;
  virtual IBencodedValuePtr GetItem(const TUniString& AKeyName) const = 0;
  // Replaces the value of an existing pair in place, else appends a new pair.
  virtual void SetItem(const TUniString& AKeyName, const IBencodedValuePtr& AValue) = 0;
};

class IBencodedBase : public virtual IBencodedList {
public:
  // The first value found for AKeyName in the top-level dictionaries, in order, or nullptr.
  virtual IBencodedValuePtr FindDictValueByKey(const TUniString& AKeyName) const = 0;
};

class TBencodedValue : public virtual IBencodedValue {
public:
  const TUniString& GetValueRaw() const override { return FValueRaw; }
  void SetValueRaw(const TUniString& AValue) override { FValueRaw = AValue; }
  bool Equals(const IBencodedValuePtr& AOther) const override;
  // Raises EBencodeDictPairException when AChild may not be attached to this value.
  virtual void ValidateChild(const IBencodedValuePtr& AChild) const;

  // Validates AChild against this value and appends it to the children without re-sorting.
  void AttachChild(const IBencodedValuePtr& AChild);

protected:
  TUniString FValueRaw;
  TBencodedValues FChilds;
};

class TBencodedInteger : public TBencodedValue, public IBencodedInteger {
public:
  explicit TBencodedInteger(int64_t AData);
  // A parsed integer: the text exactly as it stood in the input and its value.
  TBencodedInteger(const TUniString& AValueRaw, int64_t AValue);

  int64_t GetValue() const override { return FValue; }
  int64_t Value() const { return FValue; }
  const TUniString& ValueStr() const { return FValueRaw; }
  void EncodeTo(TUniString& AOut) const override;
  bool Equals(const IBencodedValuePtr& AOther) const override;
  int32_t GetHashCode() const override;

private:
  int64_t FValue;
};

class TBencodedString : public TBencodedValue, public IBencodedString {
public:
  explicit TBencodedString(const TUniString& AValue);
  const TUniString& Value() const { return FValueRaw; }
  void EncodeTo(TUniString& AOut) const override;
  bool Equals(const IBencodedValuePtr& AOther) const override;
  int32_t GetHashCode() const override;
};

class TBencodedList : public TBencodedValue, public virtual IBencodedList {
public:
  explicit TBencodedList(bool ANeedSort = false) : FSorting(ANeedSort) {}
  TBencodedValues& Childs() override { return FChilds; }
  const TBencodedValues& Childs() const override { return FChilds; }
  void Add(const IBencodedValuePtr& AItem) override;
  void EncodeTo(TUniString& AOut) const override;
  bool Equals(const IBencodedValuePtr& AOther) const override;
  int32_t GetHashCode() const override;

protected:
  // Reorders AItems the way this container sorts its children.
  virtual void Sorting(TBencodedValues& AItems) const;
  // Appends the children's encodings, in sorted order when the container sorts.
  void EncodeChilds(TUniString& AOut) const;

private:
  bool FSorting;
};

class TBencodeDictPair : public TBencodedValue, public IBencodeDictPair {
public:
  IBencodedValuePtr Key() const override { return FChilds.empty() ? nullptr : FChilds[0]; }
  IBencodedValuePtr Value() const override { return FChilds.size() < 2 ? nullptr : FChilds[1]; }
  bool IsFull() const override { return FChilds.size() == 2; }
  void SetValue(const IBencodedValuePtr& AValue);
  void ValidateChild(const IBencodedValuePtr& AChild) const override;
  void EncodeTo(TUniString& AOut) const override;
  int32_t GetHashCode() const override;
};

class TBencodedDictionary : public TBencodedList, public IBencodedDictionary {
public:
  using TBencodedList::TBencodedList;
  using TBencodedList::Add;
  IBencodedValuePtr FindValueByKey(const TUniString& AKeyName) const override;
  bool ContainsKey(const TUniString& AKeyName) const override { return FindPair(AKeyName) != nullptr; }
  bool TryGetValue(const TUniString& AKeyName, IBencodedValuePtr& AValue) const override;
  void Add(const IBencodedStringPtr& AKey, const IBencodedValuePtr& AValue) override;
  void Add(const TUniString& AKey, const IBencodedValuePtr& AValue) override;
  IBencodedValuePtr GetItem(const TUniString& AKeyName) const override { return FindValueByKey(AKeyName); }
  void SetItem(const TUniString& AKeyName, const IBencodedValuePtr& AValue) override;
  void EncodeTo(TUniString& AOut) const override;

protected:
  void Sorting(TBencodedValues& AItems) const override;

private:
  TBencodeDictPair* FindPair(const TUniString& AKeyName) const;
};

class TBencodedBase : public TBencodedList, public IBencodedBase {
public:
  using TBencodedList::TBencodedList;
  IBencodedValuePtr FindDictValueByKey(const TUniString& AKeyName) const override;
  void EncodeTo(TUniString& AOut) const override;
};

IBencodedStringPtr BencodedString(const TUniString& AValue);
// Text: one byte per UTF-16 code unit, its low 8 bits.
IBencodedStringPtr BencodedString(std::u16string_view AValue);
IBencodedIntegerPtr BencodedInteger(int64_t AData);
IBencodedListPtr BencodedList(bool ANeedSort = false);
// Dictionaries built for sending are created with ANeedSort true.
IBencodedDictionaryPtr BencodedDictionary(bool ANeedSort = true);

// Called after each top-level value with the position just past it; returning false stops the parse.
using TBencodeParseCallback = std::function<bool(int32_t APosition, const IBencodedValuePtr& AValue)>;

// Parses every top-level value of AData into a root; nullptr for empty input. Lists and dictionaries get
// the sorting flag ANeedSort. Errors raise EBencodeException subclasses; no partial tree is returned.
IBencodedBasePtr BencodeParse(const TUniString& AData, bool ANeedSort = false,
                              const TBencodeParseCallback& ACallback = {});

}  // namespace Basic
