#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "Bittorrent.MagnetLink.h"

using Basic::TUniString;
using Bittorrent::TMagnetLink;

namespace {

const std::string Hash = "0123456789abcdef0123456789abcdef01234567";
const std::string Link = "magnet:?xt=urn:btih:" + Hash;

}  // namespace

TEST(MagnetLink, ValidLinksFollowTheirOneShape) {
  struct {
    std::string URL;
    bool Valid;
  } cases[] = {
      {Link, true},
      {"MAGNET:?XT=URN:BTIH:" + Hash, true},
      {"magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567", true},
      {Link + "&dn=Big+Buck%20Bunny.mp4", true},
      {Link + "&dn=a&tr=udp%3A%2F%2Ft%3A80&tr=http://t/announce", true},
      {Link + "&tr=http://t/announce&TR=udp://u:1", true},
      {Link + "&tr=http://t/announce&dn=a", false},  // a tracker before the display name
      {Link + "&dn=a&dn=b", false},
      {Link + "&xl=10", false},
      {Link + "&dn=", false},
      {Link + "&dn=a b", false},
      {Link + "&dn=a/b", false},  // '/' only in trackers
      {Link + "&tr=http://t/a?b", false},
      {Link + "&", false},
      {Link + "&&tr=x", false},
      {Link + "0", false},
      {"magnet:?xt=urn:btih:" + Hash.substr(1), false},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef0123456g", false},
      {"magnet:?xt=urn:btih:CIGMGSOE7OWMLWHSJ4JG7VXAPNYZ3FVD", false},  // base32
      {"magnet:?dn=a&xt=urn:btih:" + Hash, false},
      {" " + Link, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TMagnetLink::IsValidURL(c.URL), c.Valid) << c.URL;
}

// The parameter-wise check agrees with the one pattern on short links, which that pattern can match safely.
TEST(MagnetLink, ValidationAgreesWithTheFullPattern) {
  const std::regex pattern(
      R"(^magnet:\?xt=urn:btih:[a-f0-9]{40}((&dn=[a-z0-9%:_\+\.-]+)?|$)?((&tr=[a-z0-9%:_\+\.\-\/]+)+|$)?$)",
      std::regex::ECMAScript | std::regex::icase);
  const std::vector<std::string> pieces = {"&dn=", "&tr=", "&DN=", "&xt=", "&", "=", "a", "Z", "%", "/", " ", "+", "-",
                                           "?", ".", ":", "_", "\xd0", "0"};
  std::mt19937 random(7);
  int valid = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string url = random() % 8 ? Link : "magnet:?xt=urn:btih:" + Hash.substr(0, 39 + random() % 3);
    for (int n = random() % 8; n > 0; --n) url += pieces[random() % pieces.size()];
    const bool expected = std::regex_match(url, pattern);
    valid += expected;
    ASSERT_EQ(TMagnetLink::IsValidURL(url), expected) << url;
  }
  EXPECT_GT(valid, 100) << "the generator must reach valid links too";
}

TEST(MagnetLink, LongLinksAreCheckedWithoutExhaustingTheStack) {
  std::string trackers = Link + "&dn=" + std::string(50'000, 'n');
  while (trackers.size() < 200'000) trackers += "&tr=udp://tracker.example.org:6969/announce";
  EXPECT_TRUE(TMagnetLink::IsValidURL(trackers));
  EXPECT_FALSE(TMagnetLink::IsValidURL(trackers + " "));
  EXPECT_EQ(TMagnetLink(trackers).TrackersCount(), 1);
}

TEST(MagnetLink, ParsesHashNameAndTrackers) {
  const TMagnetLink upper("magnet:?xt=urn:btih:" + std::string("0123456789ABCDEF0123456789ABCDEF01234567") +
                          "&dn=a+b%20c%D0%A4&tr=udp%3A%2F%2Ft%3A80&tr=http://x/a%zz&tr=udp://t:80&tr=udp%3a%2f%2ft%3a80");
  EXPECT_EQ(upper.InfoHash(), Basic::UniStringFromHex(Hash));
  EXPECT_EQ(upper.InfoHash().Len(), 20);
  EXPECT_EQ(upper.DisplayName(), "a b c\xd0\xa4");
  EXPECT_EQ(upper.Trackers(), (std::vector<std::string>{"udp://t:80", "http://x/a%zz"}));
  EXPECT_EQ(upper.TrackersCount(), 2);

  const TMagnetLink plain(Link);
  EXPECT_EQ(plain.InfoHash(), TMagnetLink("MAGNET:?xt=urn:btih:" + Hash).InfoHash());
  EXPECT_EQ(plain.DisplayName(), "");
  EXPECT_EQ(plain.TrackersCount(), 0);

  EXPECT_EQ(TMagnetLink(Link + "&dn=%FFa").DisplayName(), "\xef\xbf\xbd" "a") << "names are valid UTF-8";
  EXPECT_EQ(TMagnetLink(Link + "&dn=first&dn=second").DisplayName(), "second");
  EXPECT_EQ(TMagnetLink(Link + "&&xl=5&").InfoHash().Len(), 20) << "empty and unknown parameters are skipped";
  EXPECT_TRUE(TMagnetLink("Magnet:").InfoHash().Empty());
  EXPECT_TRUE(TMagnetLink("magnet:?").InfoHash().Empty());
}

TEST(MagnetLink, WrongStructureIsAnAssertion) {
  for (const std::string& url : {"magnet:?xt=URN:BTIH:" + Hash,  // valid by IsValidURL, yet refused here
                                "http:?xt=urn:btih:" + Hash, "magnet?xt=urn:btih:" + Hash,
                                "magnet:?xt=urn:btih:" + Hash.substr(1), Link + "&xt=urn:btih:" + Hash,
                                "magnet:?xt=urn:sha1:" + Hash, Link + "&x=1", Link + "&tr", Link + "&tr=a=b"}) {
    EXPECT_THROW(TMagnetLink{url}, Basic::EAssertionFailed) << url;
  }
  EXPECT_TRUE(TMagnetLink::IsValidURL("magnet:?xt=URN:BTIH:" + Hash));
}
