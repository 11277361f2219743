/*
 * Implements the bencoded value tree. Each value keeps its raw bytes in FValueRaw and its children
 * in FChilds; a dictionary's children are two-child pairs whose first child is a string key.
 * AttachChild appends without sorting, while Add re-sorts a sorting container at once. Encoding a
 * sorting container sorts a copy, so parsed trees keep the input order in storage. TBencodeParser
 * walks the input recursively and attaches each value to its parent as soon as it is created.
 * BencodeParse returns a root whose children are the top-level values.
 */
#include "Basic.Bencoding.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace Basic {

namespace {

template <typename I>
bool Is(const IBencodedValuePtr& AValue) {
  return dynamic_cast<const I*>(AValue.get()) != nullptr;
}

// A pair missing its key or value still encodes that slot as the empty string "0:", which keeps
// the output parseable.
void EncodeOrEmpty(const IBencodedValuePtr& AValue, TUniString& AOut) {
  if (AValue)
    AValue->EncodeTo(AOut);
  else
    AOut += "0:";
}

int32_t HashOrZero(const IBencodedValuePtr& AValue) { return AValue ? AValue->GetHashCode() : 0; }

}  // namespace

// TBencodedValue

void TBencodedValue::ValidateChild(const IBencodedValuePtr&) const {}

bool TBencodedValue::Equals(const IBencodedValuePtr&) const {
  // Values that do not override Equals, such as TBencodeDictPair, end up here.
  throw EAbstractError("\"Equals\" not supported on abstract object");
}

void TBencodedValue::AttachChild(const IBencodedValuePtr& AChild) {
  ZT_ASSERT(AChild);
  // Validation comes before the push, so a refused child leaves FChilds unchanged.
  ValidateChild(AChild);
  FChilds.push_back(AChild);
}

// TBencodedInteger

TBencodedInteger::TBencodedInteger(int64_t AData) : FValue(AData) { FValueRaw = std::to_string(AData); }

// The raw text is kept exactly as parsed, so encoding reproduces the input: "i-0e" stores raw "-0"
// with value 0 and encodes back to "i-0e", not "i0e".
TBencodedInteger::TBencodedInteger(const TUniString& AValueRaw, int64_t AValue) : FValue(AValue) {
  FValueRaw = AValueRaw;
}

void TBencodedInteger::EncodeTo(TUniString& AOut) const {
  AOut += "i";
  AOut += FValueRaw;
  AOut += "e";
}

bool TBencodedInteger::Equals(const IBencodedValuePtr& AOther) const {
  const auto* other = dynamic_cast<const IBencodedInteger*>(AOther.get());
  return other && other->GetValue() == FValue;
}

int32_t TBencodedInteger::GetHashCode() const {
  uint8_t bytes[sizeof(FValue)];
  // The value is laid out as little-endian bytes by shifting, so the hash does not depend on the
  // host's byte order.
  for (size_t i = 0; i < sizeof(FValue); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(FValue) >> (8 * i));
  return static_cast<int32_t>(HashLittle(bytes, sizeof(bytes), 0));
}

// TBencodedString

TBencodedString::TBencodedString(const TUniString& AValue) { FValueRaw = AValue; }

void TBencodedString::EncodeTo(TUniString& AOut) const {
  // The length prefix counts the raw bytes, so "spam" encodes as "4:spam".
  AOut += std::to_string(FValueRaw.Len());
  AOut += ":";
  AOut += FValueRaw;
}

// Only another byte string can be equal: comparing raw values alone would make a string equal to an
// integer of the same digits, but not the other way round.
bool TBencodedString::Equals(const IBencodedValuePtr& AOther) const {
  return Is<IBencodedString>(AOther) && AOther->GetValueRaw() == FValueRaw;
}

int32_t TBencodedString::GetHashCode() const { return FValueRaw.GetHashCode(); }

// TBencodedList

void TBencodedList::Add(const IBencodedValuePtr& AItem) {
  ZT_ASSERT(AItem);
  FChilds.push_back(AItem);
  if (FSorting) Sorting(FChilds);
}

// Items compare by raw value over the shorter length only, so containers (empty raw values) are all equal.
void TBencodedList::Sorting(TBencodedValues& AItems) const {
  std::stable_sort(AItems.begin(), AItems.end(), [](const IBencodedValuePtr& A, const IBencodedValuePtr& B) {
    return TUniString::Compare(A->GetValueRaw(), B->GetValueRaw(), false) < 0;
  });
}

void TBencodedList::EncodeChilds(TUniString& AOut) const {
  if (!FSorting) {
    for (const auto& child : FChilds) child->EncodeTo(AOut);
    return;
  }
  // Only a copy is sorted. FChilds keeps its stored order, which Equals and lookups still use.
  TBencodedValues sorted = FChilds;
  Sorting(sorted);
  for (const auto& child : sorted) child->EncodeTo(AOut);
}

void TBencodedList::EncodeTo(TUniString& AOut) const {
  AOut += "l";
  EncodeChilds(AOut);
  AOut += "e";
}

bool TBencodedList::Equals(const IBencodedValuePtr& AOther) const {
  const auto* other = dynamic_cast<const IBencodedList*>(AOther.get());
  if (!other || other->Childs().size() != FChilds.size()) return false;
  // Children compare pairwise in stored order. Two parsed lists holding the same items in a
  // different order are therefore unequal, even when both sort to the same encoding.
  for (size_t i = 0; i < FChilds.size(); ++i)
    if (!FChilds[i]->Equals(other->Childs()[i])) return false;
  return true;
}

int32_t TBencodedList::GetHashCode() const {
  int32_t result = 0;
  // XOR ignores order, and equal children cancel out: [x, x] hashes to 0, the same as an empty
  // list.
  for (const auto& child : FChilds) result ^= child->GetHashCode();
  return result;
}

// TBencodeDictPair

void TBencodeDictPair::SetValue(const IBencodedValuePtr& AValue) {
  ZT_ASSERT(AValue);
  // A full pair has its second child replaced directly, which skips ValidateChild, since that
  // check refuses a third child. An incomplete pair goes through AttachChild, so a pair with no
  // key takes AValue as its key and that value must be a string.
  if (IsFull())
    FChilds[1] = AValue;
  else
    AttachChild(AValue);
}

void TBencodeDictPair::ValidateChild(const IBencodedValuePtr& AChild) const {
  if (FChilds.empty() && !Is<IBencodedString>(AChild))
    throw EBencodeDictPairException("Ключом может являться только строка");
  if (FChilds.size() >= 2) throw EBencodeDictPairException("Нельзя использовать более 2-х элементов в одной паре");
}

void TBencodeDictPair::EncodeTo(TUniString& AOut) const {
  EncodeOrEmpty(Key(), AOut);
  EncodeOrEmpty(Value(), AOut);
}

int32_t TBencodeDictPair::GetHashCode() const { return HashOrZero(Key()) ^ HashOrZero(Value()); }

// TBencodedDictionary

TBencodeDictPair* TBencodedDictionary::FindPair(const TUniString& AKeyName) const {
  // This is a linear scan in stored order, so with duplicate keys from parsed input the first pair
  // wins. It asserts that every child is a pair with a string key.
  for (const auto& child : FChilds) {
    auto* pair = dynamic_cast<TBencodeDictPair*>(child.get());
    ZT_ASSERT(pair);
    const auto key = pair->Key();
    ZT_ASSERT(Is<IBencodedString>(key));
    if (key->GetValueRaw() == AKeyName) return pair;
  }
  return nullptr;
}

IBencodedValuePtr TBencodedDictionary::FindValueByKey(const TUniString& AKeyName) const {
  const auto* pair = FindPair(AKeyName);
  return pair ? pair->Value() : nullptr;
}

bool TBencodedDictionary::TryGetValue(const TUniString& AKeyName, IBencodedValuePtr& AValue) const {
  AValue = FindValueByKey(AKeyName);
  return AValue != nullptr;
}

void TBencodedDictionary::Add(const IBencodedStringPtr& AKey, const IBencodedValuePtr& AValue) {
  auto pair = std::make_shared<TBencodeDictPair>();
  pair->AttachChild(AKey);
  pair->AttachChild(AValue);
  // The pair is added through the list's Add, so a sorting dictionary re-sorts its pairs right
  // away.
  Add(IBencodedValuePtr(pair));
}

void TBencodedDictionary::Add(const TUniString& AKey, const IBencodedValuePtr& AValue) {
  Add(BencodedString(AKey), AValue);
}

void TBencodedDictionary::SetItem(const TUniString& AKeyName, const IBencodedValuePtr& AValue) {
  if (auto* pair = FindPair(AKeyName))
    pair->SetValue(AValue);
  else
    Add(AKeyName, AValue);
}

void TBencodedDictionary::EncodeTo(TUniString& AOut) const {
  AOut += "d";
  EncodeChilds(AOut);
  AOut += "e";
}

// Pairs order by key bytes, unsigned, a key that is a prefix of another first.
void TBencodedDictionary::Sorting(TBencodedValues& AItems) const {
  // Keys are fetched once into a side vector rather than inside the comparator. The stable sort
  // keeps pairs with equal keys in their stored order, and the items are then moved back into
  // AItems.
  std::vector<std::pair<TUniString, IBencodedValuePtr>> keyed;
  keyed.reserve(AItems.size());
  for (const auto& item : AItems) {
    const auto* pair = dynamic_cast<const IBencodeDictPair*>(item.get());
    const auto key = pair ? pair->Key() : nullptr;
    ZT_ASSERT_MSG(Is<IBencodedString>(key), "key is not bencoded string");
    keyed.emplace_back(key->GetValueRaw(), item);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& A, const auto& B) {
    return TUniString::Compare(A.first, B.first, true) < 0;
  });
  for (size_t i = 0; i < keyed.size(); ++i) AItems[i] = std::move(keyed[i].second);
}

// TBencodedBase

IBencodedValuePtr TBencodedBase::FindDictValueByKey(const TUniString& AKeyName) const {
  // Only dictionaries directly under the root are searched, not those nested inside lists or other
  // dictionaries.
  for (const auto& child : FChilds)
    if (const auto* dictionary = dynamic_cast<const IBencodedDictionary*>(child.get()))
      if (auto value = dictionary->FindValueByKey(AKeyName)) return value;
  return nullptr;
}

// The root has no wrapper, so its encoding is its top-level values concatenated.
void TBencodedBase::EncodeTo(TUniString& AOut) const { EncodeChilds(AOut); }

// Factories

IBencodedStringPtr BencodedString(const TUniString& AValue) { return std::make_shared<TBencodedString>(AValue); }

IBencodedStringPtr BencodedString(std::u16string_view AValue) {
  return std::make_shared<TBencodedString>(TUniString(AValue));
}

IBencodedIntegerPtr BencodedInteger(int64_t AData) { return std::make_shared<TBencodedInteger>(AData); }

IBencodedListPtr BencodedList(bool ANeedSort) { return std::make_shared<TBencodedList>(ANeedSort); }

IBencodedDictionaryPtr BencodedDictionary(bool ANeedSort) {
  return std::make_shared<TBencodedDictionary>(ANeedSort);
}

// Parser

namespace {

class TBencodeParser {
public:
  // FData is held by reference, so the parser must not outlive the string it reads. BencodeParse
  // keeps both within one call.
  TBencodeParser(const TUniString& AData, bool ANeedSort) : FData(AData), FNeedSort(ANeedSort) {}

  IBencodedBasePtr Run(const TBencodeParseCallback& ACallback) {
    auto root = std::make_shared<TBencodedBase>(FNeedSort);
    while (FPos < FData.Len()) {
      const auto value = ParseValue(*root, 0);
      // The callback receives the position just past each top-level value. Returning false leaves
      // the rest of the input unparsed, and the root is still returned.
      if (ACallback && !ACallback(FPos, value)) break;
    }
    return root;
  }

private:
  const TUniString& FData;
  const bool FNeedSort;
  int32_t FPos = 0;

  // The byte at the position; 0 at or past the end of the input.
  uint8_t Peek() const { return FData.Bytes(FPos); }

  IBencodedValuePtr ParseValue(TBencodedValue& AParent, int ADepth) {
    const uint8_t token = Peek();
    // A leading digit starts a string's length prefix. Each container raises the depth by one, so
    // a top-level list sits at depth 1.
    if (token >= '0' && token <= '9') return Attach(AParent, ParseString());
    switch (token) {
      case 'i':
        return Attach(AParent, ParseInteger());
      case 'l':
        return ParseList(AParent, ADepth + 1);
      case 'd':
        return ParseDictionary(AParent, ADepth + 1);
      default:
        throw EBencodeParseToken("Unknown token \"" + std::string(1, static_cast<char>(token)) + "\"");
    }
  }

  static IBencodedValuePtr Attach(TBencodedValue& AParent, const IBencodedValuePtr& AChild) {
    AParent.AttachChild(AChild);
    return AChild;
  }

  static void CheckDepth(int ADepth) {
    // With BencodeMaxDepth at 512, 512 nested lists parse and the 513th is refused before it is
    // allocated.
    if (ADepth > BencodeMaxDepth)
      throw EBencodeDepthException(
          Format("Lists and dictionaries are nested deeper than %d levels", BencodeMaxDepth));
  }

  static EBencodeParseIntegerException InvalidNumber(const std::string& AText) {
    return EBencodeParseIntegerException("Invalid number format \"" + AText + "\"");
  }

  // Collects a sign-or-digit followed by digits up to ATerminator, which is consumed.
  std::string CollectNumber(char ATerminator) {
    std::string text;
    for (;;) {
      const char c = static_cast<char>(Peek());
      // Peek gives 0 at the end, which is neither a terminator nor a digit. Truncated input such
      // as "i12" therefore throws instead of reading past the end.
      if (c == ATerminator) {
        ++FPos;
        return text;
      }
      if (!((c >= '0' && c <= '9') || (c == '-' && text.empty()))) throw InvalidNumber(text + c);
      text += c;
      ++FPos;
    }
  }

  // The number in AText, or nothing when it cannot be read (empty, a lone sign, out of range).
  static std::optional<int64_t> ReadNumber(const std::string& AText) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
    if (ec != std::errc() || end != AText.data() + AText.size()) return std::nullopt;
    return value;
  }

  IBencodedValuePtr ParseInteger() {
    ++FPos;
    const std::string text = CollectNumber('e');
    // "i03e" is refused, while "i0e" and "i-0e" pass, because only text that begins with '0' is
    // checked.
    if (text.size() >= 2 && text[0] == '0') throw EBencodeParseIntegerException("Number can not be start from zero");
    // Text that an int64 cannot hold, or the empty text from "ie", still yields an integer of
    // value 0, and its raw text encodes back unchanged.
    return std::make_shared<TBencodedInteger>(TUniString(text), ReadNumber(text).value_or(0));
  }

  // A length that is negative or longer than the rest of the input is refused before anything is allocated.
  IBencodedValuePtr ParseString() {
    const std::string text = CollectNumber(':');
    const auto length = ReadNumber(text);
    // Example: "5:abc" leaves only 3 bytes after the colon, so length 5 is refused. "-1:" is
    // refused as well.
    if (!length || *length < 0 || *length > FData.Len() - FPos) throw InvalidNumber(text);
    const auto count = static_cast<int32_t>(*length);
    auto value = std::make_shared<TBencodedString>(FData.Copy(FPos, count));
    FPos += count;
    return value;
  }

  IBencodedValuePtr ParseList(TBencodedValue& AParent, int ADepth) {
    CheckDepth(ADepth);
    auto list = std::make_shared<TBencodedList>(FNeedSort);
    // The container is attached before its items are parsed. An exception discards the whole tree,
    // so no partial tree escapes.
    AParent.AttachChild(list);
    ++FPos;
    while (Peek() != 'e') ParseValue(*list, ADepth);
    // This consumes the closing 'e'. The loop ends only at an 'e', because any other byte,
    // including the 0 past the end, goes to ParseValue, which throws.
    ++FPos;
    return list;
  }

  IBencodedValuePtr ParseDictionary(TBencodedValue& AParent, int ADepth) {
    CheckDepth(ADepth);
    auto dictionary = std::make_shared<TBencodedDictionary>(FNeedSort);
    AParent.AttachChild(dictionary);
    ++FPos;
    while (Peek() != 'e') {
      auto pair = std::make_shared<TBencodeDictPair>();
      // Each pair is attached first and then filled until it holds a key and a value. "d1:ae"
      // throws because the 'e' arrives where the value is expected. A key that is not a string is
      // refused by the pair's ValidateChild.
      dictionary->AttachChild(pair);
      while (!pair->IsFull()) ParseValue(*pair, ADepth);
    }
    ++FPos;
    return dictionary;
  }
};

}  // namespace

IBencodedBasePtr BencodeParse(const TUniString& AData, bool ANeedSort, const TBencodeParseCallback& ACallback) {
  // Empty input gives nullptr rather than an empty root, so callers must test the result.
  if (AData.Empty()) return nullptr;
  return TBencodeParser(AData, ANeedSort).Run(ACallback);
}

}  // namespace Basic
