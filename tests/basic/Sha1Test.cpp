// SHA-1 of whole byte strings and of parts given in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Basic.Sha1.h"

using Basic::TUniString;

TEST(Sha1, KnownDigestsWholeAndInParts) {
  // FIPS 180-4 examples.
  struct TCase {
    std::string Text;
    const char* Digest;
  };
  const TCase cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text.substr(0, 16));
    EXPECT_EQ(Basic::Sha1(TUniString(c.Text)).ToHexString(), c.Digest);
    Basic::TSha1 parts;
    for (size_t at = 0; at < c.Text.size(); at += 4099)
      parts.Update(c.Text.data() + at, std::min<size_t>(4099, c.Text.size() - at));
    EXPECT_EQ(parts.Final().ToHexString(), c.Digest);
  }
}
