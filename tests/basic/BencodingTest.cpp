/*
 * Checks the bencoding parser and encoder through their factories and tree methods. A parse yields
 * a root whose Childs are the top-level values. The helpers turn text into that tree and encoded
 * trees back into bytes for byte-exact comparison. The cases cover round trips that keep
 * non-canonical integer text, refused input with the exact exception class and message, the
 * nesting limit, the parse callback, sorted containers, dictionary lookups, broken pair structure,
 * and equality with hashing.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "Basic.Bencoding.h"
#include "TestSupport.h"

using namespace Basic;
using TestSupport::MessageOf;

namespace {

TUniString Bytes(std::string_view AText) { return TUniString(AText); }

// Compared as a byte string so that NUL and high bytes in expectations are kept.
std::string Encoded(const IBencodedValuePtr& AValue) { return AValue->Encode().AsAnsiString(); }

// Unsorted by default, so dictionaries keep the input's key order and round trips stay byte-exact.
IBencodedBasePtr Parse(std::string_view AText, bool ANeedSort = false) { return BencodeParse(Bytes(AText), ANeedSort); }

template <typename T>
std::shared_ptr<T> As(const IBencodedValuePtr& AValue) {
  // EXPECT rather than ASSERT: a wrong type is reported and null is returned, so each caller
  // decides whether to stop.
  auto result = std::dynamic_pointer_cast<T>(AValue);
  EXPECT_TRUE(result) << "value is not a " << typeid(T).name();
  return result;
}

}  // namespace

TEST(Bencoding, CanonicalInputEncodesBackToTheSameBytes) {
  // Unsorted keys ("d1:bi1e1:ai2ee"), the odd integers "i-0e", "ie" and "i-e", and several
  // top-level values in one input all encode back unchanged.
  for (const char* input : {"d3:cow3:moo4:spaml1:a1:bee", "d1:bi1e1:ai2ee", "i-0e", "ie", "i-e", "i-17e", "le", "de",
                            "0:", "i1e3:abcli2eed0:lee", "d4:infod6:lengthi5e4:name1:x12:piece lengthi16384eee"}) {
    const auto root = Parse(input);
    ASSERT_TRUE(root) << input;
    EXPECT_EQ(Encoded(root), input);
  }
}

TEST(Bencoding, IntegersKeepTheirTextAndReadTheirValue) {
  struct {
    const char* Input;
    int64_t Value;
  } cases[] = {{"i42e", 42}, {"i-42e", -42}, {"i0e", 0}, {"i-0e", 0}, {"ie", 0}, {"i-e", 0},
               {"i9223372036854775807e", INT64_MAX}, {"i-9223372036854775808e", INT64_MIN},
               {"i99999999999999999999e", 0}};
  // An integer too large for int64_t reads as 0 yet still encodes its original digits, so value
  // and text are kept apart.
  for (const auto& c : cases) {
    // at(0) because Parse gives the root, whose children are the top-level values.
    const auto value = As<TBencodedInteger>(Parse(c.Input)->Childs().at(0));
    ASSERT_TRUE(value) << c.Input;
    EXPECT_EQ(value->Value(), c.Value) << c.Input;
    EXPECT_EQ(value->Encode().AsAnsiString(), c.Input);
  }
  EXPECT_EQ(Encoded(BencodedInteger(-15)), "i-15e");
  // The uint16_t argument must not come out as a negative number.
  EXPECT_EQ(Encoded(BencodedInteger(uint16_t(65535))), "i65535e");
}

TEST(Bencoding, StringsReadTheirBytes) {
  // A length with a leading zero is accepted here, unlike "i03e" below, and re-encodes as plain
  // "5:hello".
  const auto hello = Parse("05:hello");
  EXPECT_EQ(hello->Childs().at(0)->GetValueRaw(), Bytes("hello"));
  EXPECT_EQ(Encoded(hello), "5:hello");

  // Built with an explicit length of 5 so the embedded NUL stays; substr(2) drops the "3:" prefix.
  const std::string binary("3:\0\xff\x01", 5);
  EXPECT_EQ(Parse(binary)->Childs().at(0)->GetValueRaw(), Bytes(binary.substr(2)));
  // Each UTF-16 unit is written as its low byte: U+00E9 gives 0xE9 and U+0416 gives 0x16, two
  // bytes in all.
  EXPECT_EQ(Encoded(BencodedString(u"\u00e9\u0416")), "2:\xe9\x16");
}

TEST(Bencoding, MalformedInputFailsWithItsMessage) {
  // Where input ends inside a number or container, the message shows a NUL at that point, so the
  // expectations append this one-character string.
  const std::string nul(1, '\0');
  struct {
    std::string Input;
    std::string Message;
  } integerErrors[] = {
      {"i03e", "Number can not be start from zero"},
      {"i-", "Invalid number format \"-" + nul + "\""},
      {"i12", "Invalid number format \"12" + nul + "\""},
      {"i1x2e", "Invalid number format \"1x\""},
      {"i--1e", "Invalid number format \"--\""},
      {"1-:a", "Invalid number format \"1-\""},
      {"12", "Invalid number format \"12" + nul + "\""},
      // Declared lengths beyond the input are refused instead of being padded with zero bytes.
      {"4:ab", "Invalid number format \"4\""},
      {"l9:abce", "Invalid number format \"9\""},
      {"99999999999999999999:x", "Invalid number format \"99999999999999999999\""},
      {"2147483648:x", "Invalid number format \"2147483648\""},
  };
  // Each case pins both the exception class, given as MessageOf's template argument, and its exact
  // text.
  for (const auto& c : integerErrors)
    EXPECT_EQ(MessageOf<EBencodeParseIntegerException>([&] { Parse(c.Input); }), c.Message) << c.Input;

  struct {
    std::string Input;
    std::string Message;
  } tokenErrors[] = {
      {"x", "Unknown token \"x\""},
      {"l1:a", "Unknown token \"" + nul + "\""},
      {"d1:a", "Unknown token \"" + nul + "\""},
      {"d1:ai1e", "Unknown token \"" + nul + "\""},
      {"i1e-", "Unknown token \"-\""},
  };
  // Unclosed containers report the NUL past the end, and a byte after a complete value ("i1e-") is
  // an unknown token.
  for (const auto& c : tokenErrors)
    EXPECT_EQ(MessageOf<EBencodeParseToken>([&] { Parse(c.Input); }), c.Message) << c.Input;

  // Non-string keys are refused whether the key is an integer, a list, or an integer inside a
  // nested dictionary.
  for (const char* input : {"di1ei2ee", "dlei1ee", "d1:ad1:bi1ei2ei3eee"})
    EXPECT_EQ(MessageOf<EBencodeDictPairException>([&] { Parse(input); }), "Ключом может являться только строка")
        << input;
}

TEST(Bencoding, NestingIsBoundedWithoutExhaustingTheStack) {
  // Builds ADepth opening tokens, then the innermost value, then one "e" per level; with "d1:a"
  // each level is a one-key dictionary.
  const auto nested = [](int ADepth, const std::string& AOpen, const std::string& AInner) {
    std::string text;
    for (int i = 0; i < ADepth; ++i) text += AOpen;
    text += AInner;
    for (int i = 0; i < ADepth; ++i) text += "e";
    return text;
  };
  // Exactly BencodeMaxDepth levels parse and round-trip, for lists and dictionaries alike.
  for (const std::string& deepest : {nested(BencodeMaxDepth, "l", ""), nested(BencodeMaxDepth, "d1:a", "i0e")})
    EXPECT_EQ(Encoded(Parse(deepest)), deepest);

  // The expected text writes the limit as a number, so it has to follow any change of
  // BencodeMaxDepth.
  const std::string tooDeep = "Lists and dictionaries are nested deeper than 512 levels";
  EXPECT_EQ(MessageOf<EBencodeDepthException>([&] { Parse(nested(BencodeMaxDepth + 1, "l", "")); }), tooDeep);
  // A million unclosed lists end with the depth error, not an end-of-input token error, so the
  // limit is checked as each level opens, long before the input runs out.
  EXPECT_EQ(MessageOf<EBencodeDepthException>([&] { Parse(std::string(1'000'000, 'l')); }), tooDeep);
  EXPECT_EQ(MessageOf<EBencodeDepthException>([&] { Parse(nested(100'000, "d1:a", "i0e")); }), tooDeep);
}

TEST(Bencoding, CallbackSeesEachTopLevelValueAndCanStopTheParse) {
  std::vector<int32_t> positions;
  // The position is the offset just after each top-level value: "d1:ai1ee" is 8 bytes, so 8.
  // Returning false stops there, so "<garbage>" is never parsed and the root keeps one child.
  const auto root = BencodeParse(Bytes("d1:ai1ee<garbage>"), false, [&](int32_t APosition, const IBencodedValuePtr& AValue) {
    positions.push_back(APosition);
    EXPECT_TRUE(std::dynamic_pointer_cast<IBencodedDictionary>(AValue));
    return false;
  });
  EXPECT_EQ(positions, std::vector<int32_t>{8});
  ASSERT_EQ(root->Childs().size(), 1u);

  positions.clear();
  // Returning true goes on: "i1e" ends at 3, "2:ab" at 7 and "le" at 9.
  const auto all = BencodeParse(Bytes("i1e2:able"), false, [&](int32_t APosition, const IBencodedValuePtr&) {
    positions.push_back(APosition);
    return true;
  });
  EXPECT_EQ(positions, (std::vector<int32_t>{3, 7, 9}));
  EXPECT_EQ(all->Childs().size(), 3u);
}

// Empty input gives no root at all, rather than a root without children.
TEST(Bencoding, EmptyInputYieldsNoTree) { EXPECT_EQ(BencodeParse(TUniString()), nullptr); }

TEST(Bencoding, SortingDictionaryOrdersKeysAsUnsignedBytes) {
  // Sorted at each Add: "Z" (0x5A) precedes the lower-case keys, "m" precedes "metadata_size" as
  // its prefix, and "\xff" comes last because bytes compare unsigned.
  const auto dict = BencodedDictionary(true);
  dict->Add("metadata_size", BencodedInteger(1));
  dict->Add("m", BencodedInteger(2));
  dict->Add(BencodedString(Bytes("p")), BencodedInteger(3));
  dict->Add("\xff", BencodedInteger(4));
  dict->Add("Z", BencodedInteger(5));
  EXPECT_EQ(Encoded(dict), "d1:Zi5e1:mi2e13:metadata_sizei1e1:pi3e1:\xffi4ee");
  EXPECT_EQ(As<IBencodeDictPair>(dict->Childs().front())->Key()->GetValueRaw(), Bytes("Z")) << "Add sorts at once";

  // A parsed tree sorts when asked to, and keeps the input order otherwise.
  EXPECT_EQ(Encoded(Parse("d1:bi1e1:ai2ee", true)), "d1:ai2e1:bi1ee");
  EXPECT_EQ(Encoded(Parse("d1:bi1e1:ai2ee", false)), "d1:bi1e1:ai2ee");
}

TEST(Bencoding, SortingListOrdersByRawValuePrefix) {
  const auto error = BencodedList(true);
  error->Add(BencodedString(Bytes("Server Error")));
  // The integer sorts by its text "201", and '2' is below 'S', so it goes first.
  error->Add(BencodedInteger(201));
  EXPECT_EQ(Encoded(error), "li201e12:Server Errore");

  // Only the shorter length is compared: "ab" and "abc" are equal and keep their order.
  const auto prefix = BencodedList(true);
  prefix->Add(BencodedString(Bytes("abc")));
  prefix->Add(BencodedString(Bytes("ab")));
  // "\x80" sorts after "b" because the bytes compare unsigned.
  prefix->Add(BencodedString(Bytes("\x80")));
  prefix->Add(BencodedString(Bytes("b")));
  // The literal is split after "\x80" so that "e" is not read as another hex digit of the escape.
  EXPECT_EQ(Encoded(prefix), "l3:abc2:ab1:b1:\x80" "e");
}

TEST(Bencoding, DictionaryItemsReplaceInPlaceOrAppend) {
  const auto dict = BencodedDictionary(false);
  dict->Add("b", BencodedInteger(1));
  dict->Add("a", BencodedInteger(2));
  dict->Add("b", BencodedInteger(3));  // duplicate keys can be built
  EXPECT_EQ(As<IBencodedInteger>(dict->FindValueByKey("b"))->GetValue(), 1) << "the first pair wins";

  // SetItem replaces the first pair with that key where it stands ("a" stays second) and appends
  // an unknown key at the end.
  dict->SetItem("a", BencodedString(Bytes("x")));
  dict->SetItem("c", BencodedInteger(4));
  EXPECT_EQ(Encoded(dict), "d1:bi1e1:a1:x1:bi3e1:ci4ee");

  IBencodedValuePtr value;
  EXPECT_TRUE(dict->TryGetValue("c", value));
  EXPECT_EQ(value, dict->GetItem("c"));
  // On a miss TryGetValue resets the out value, which still held the value found for "c".
  EXPECT_FALSE(dict->TryGetValue("d", value));
  EXPECT_EQ(value, nullptr);
  EXPECT_TRUE(dict->ContainsKey("a"));
  // Keys compare byte for byte, so case matters.
  EXPECT_FALSE(dict->ContainsKey("A"));

  // FindDictValueByKey searches the top-level dictionaries in order and skips the integer: "a"
  // comes from the first dictionary (1), not the second (3).
  const auto root = Parse("i1ed1:ai1eed1:bi2e1:ai3ee");
  EXPECT_EQ(As<IBencodedInteger>(root->FindDictValueByKey("b"))->GetValue(), 2);
  EXPECT_EQ(As<IBencodedInteger>(root->FindDictValueByKey("a"))->GetValue(), 1);
  EXPECT_EQ(root->FindDictValueByKey("c"), nullptr);
}

TEST(Bencoding, BrokenStructureIsAnAssertion) {
  const auto dict = BencodedDictionary(true);
  // Pushing a bare integer into Childs bypasses Add and leaves a child that is not a pair. Lookup
  // and encoding then fail with assertions, checked by the start of their messages through
  // rfind(..., 0).
  dict->Childs().push_back(BencodedInteger(1));
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { dict->FindValueByKey("a"); }).rfind("Assertion failure (lib/libzuptorrent/src/basic/Basic.Bencoding, line ", 0), 0u);
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { dict->Encode(); }).rfind("key is not bencoded string (", 0), 0u);

  // A pair takes a string key first, then one value, and refuses a third child.
  TBencodeDictPair pair;
  EXPECT_EQ(MessageOf<EBencodeDictPairException>([&] { pair.AttachChild(BencodedInteger(1)); }),
            "Ключом может являться только строка");
  pair.AttachChild(BencodedString(Bytes("k")));
  pair.AttachChild(BencodedInteger(1));
  EXPECT_EQ(MessageOf<EBencodeDictPairException>([&] { pair.AttachChild(BencodedInteger(2)); }),
            "Нельзя использовать более 2-х элементов в одной паре");
}

TEST(Bencoding, EqualityAndHashFollowTheValues) {
  // "i-0e" and "i0e" differ in text but compare by value, and their hashes agree.
  const auto first = Parse("i-0e3:abcli1e1:xe");
  const auto second = Parse("i0e3:abcli1e1:xe");
  EXPECT_TRUE(first->Equals(second));
  EXPECT_EQ(first->GetHashCode(), second->GetHashCode());
  EXPECT_FALSE(first->Equals(Parse("i0e3:abcli1e1:ye")));
  EXPECT_FALSE(first->Equals(Parse("i0e3:abcli1ee")));
  EXPECT_FALSE(first->Equals(nullptr));

  // A string equals only a string, in both directions.
  const auto digits = BencodedString(Bytes("12"));
  EXPECT_FALSE(digits->Equals(BencodedInteger(12)));
  EXPECT_FALSE(BencodedInteger(12)->Equals(digits));
  // A string hashes like the raw bytes it holds.
  EXPECT_EQ(digits->GetHashCode(), Bytes("12").GetHashCode());
  EXPECT_NE(BencodedInteger(1)->GetHashCode(), BencodedInteger(2)->GetHashCode());

  EXPECT_EQ(BencodedList()->GetHashCode(), 0);
  EXPECT_EQ(Parse("li1ei1ee")->Childs()[0]->GetHashCode(), 0) << "equal children cancel out";
  // Two empty dictionaries compare equal, but comparing dictionaries that hold pairs raises
  // EAbstractError.
  EXPECT_TRUE(BencodedDictionary()->Equals(BencodedDictionary()));
  EXPECT_EQ(MessageOf<EAbstractError>([] { Parse("d1:ai1ee")->Equals(Parse("d1:ai1ee")); }),
            "\"Equals\" not supported on abstract object");
}
