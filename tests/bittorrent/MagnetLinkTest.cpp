/*
 * Checks the magnet link parser against literal URLs: which ones IsValidURL accepts, what a
 * TMagnetLink built from them reports (info hash, name, trackers, web seeds, peers, exact length,
 * selected files), how large links stay bounded, and how FileSelected reads ranges. Valid links
 * must pass IsValidURL before construction, because construction throws on the same input that
 * IsValidURL refuses. Every accepted case names the same torrent, so one hex hash is the expected
 * info hash throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Bittorrent.MagnetLink.h"

using Basic::TUniString;
using Bittorrent::TFileRange;
using Bittorrent::TMagnetLink;
using Bittorrent::TMagnetPeer;

namespace {

const std::string Hash = "0123456789abcdef0123456789abcdef01234567";
// The 20 bytes give 40 hex digits of 4 bits each, or 32 base32 digits of 5 bits each; either form
// must decode to the hex Hash.
const std::string Base32 = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";  // the same 20 bytes
const std::string Link = "magnet:?xt=urn:btih:" + Hash;
// Used twice: next to a btih value the link is accepted, but on its own the link is refused as
// having no BitTorrent v1 hash.
const std::string Multihash = "urn:btmh:1220" + std::string(64, 'c');

}  // namespace

// Links as people paste them: every parameter in any order, in any letter case of its key, numbered forms,
// blanks around the link; what each yields.
TEST(MagnetLink, EveryFormOfALinkYieldsItsParts) {
  // The defaults let most cases give only URL, name and trackers; an ExactLength of -1 is what the
  // parser reports when no usable xl was given.
  struct TCase {
    std::string URL;
    std::string DisplayName;
    std::vector<std::string> Trackers;
    std::vector<std::string> WebSeeds = {};
    std::vector<TMagnetPeer> Peers = {};
    int64_t ExactLength = -1;
    std::vector<TFileRange> Selected = {};
  };
  const TCase cases[] = {
      {Link, "", {}},
      {"MAGNET:?XT=URN:BTIH:" + Hash, "", {}},
      {"magnet:?xt=urn:btih:" + Base32, "", {}},
      {"magnet:?xt=urn:btih:aerukz4jvpg66ajdivtytk6n54asgrlh", "", {}},
      {"magnet:?dn=Big+Buck%20Bunny.mp4&xt=urn:btih:" + Hash, "Big Buck Bunny.mp4", {}},
      {"magnet:?tr=udp%3A%2F%2Ft%3A80&dn=a&xt=urn:btih:" + Hash + "&tr=http://t/announce", "a",
       {"udp://t:80", "http://t/announce"}},
      {Link + "&dn=Фильм 1080p (2009).mkv", "Фильм 1080p (2009).mkv", {}},
      {Link + "&tr.1=http%3A%2F%2Ft%2Fannounce%3Fpasskey%3Dab%26x%3D1&tr.2=udp://u:1&TR=udp://u:1", "",
       {"http://t/announce?passkey=ab&x=1", "udp://u:1"}},
      {Link + "&tr=http://t/announce?passkey=ab", "", {"http://t/announce?passkey=ab"}},
      {Link + "&xl=10826029&ws=http%3A%2F%2Fmirror%2Fa.mkv&ws=http://m2/a.mkv", "", {}, {"http://mirror/a.mkv", "http://m2/a.mkv"},
       {}, 10826029},
      {Link + "&x.pe=127.0.0.1:6881&x.pe=%5B::1%5D:6882&x.pe=peer.example:7000&x.pe=127.0.0.1:6881", "", {}, {},
       {{"127.0.0.1", 6881}, {"::1", 6882}, {"peer.example", 7000}}},
      {Link + "&so=0,2,4-6", "", {}, {}, {}, -1, {{0, 0}, {2, 2}, {4, 6}}},
      {"magnet:?xt=" + Multihash + "&xt=urn:btih:" + Hash + "&dn=hybrid", "hybrid", {}},
      {"magnet:?xt.1=urn:btih:" + Hash + "&xt.2=urn:btih:" + Base32, "", {}},
      // Unknown keys, empty pieces and values that do not read are ignored.
      {"  " + Link + "&&kt=a+b&x.foo=1&xl=big&x.pe=noport&x.pe=h:0&so=1-&as=http://x&=v&novalue&\r\n", "", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.URL);
    ASSERT_TRUE(TMagnetLink::IsValidURL(c.URL));
    const TMagnetLink link(c.URL);
    // Every case must resolve to these 20 bytes, whether the hash was written in hex or base32,
    // and whatever other xt values the link holds.
    EXPECT_EQ(link.InfoHash(), Basic::UniStringFromHex(Hash));
    EXPECT_EQ(link.DisplayName(), c.DisplayName);
    EXPECT_EQ(link.Trackers(), c.Trackers);
    // TrackersCount has to agree with the size of Trackers.
    EXPECT_EQ(link.TrackersCount(), static_cast<int32_t>(c.Trackers.size()));
    EXPECT_EQ(link.WebSeeds(), c.WebSeeds);
    EXPECT_EQ(link.Peers(), c.Peers);
    EXPECT_EQ(link.ExactLength(), c.ExactLength);
    EXPECT_EQ(link.SelectedFiles(), c.Selected);
  }
}

// What is not a BitTorrent magnet link is refused, by IsValidURL and by the parser alike.
TEST(MagnetLink, WhatIsNotABittorrentLinkIsRefused) {
  // Refused: no xt, a scheme other than magnet:, 39 or 41 hex digits, a non-hex letter, a base32
  // string with the non-digit 1, a btmh value alone, other urn kinds, and two btih values that
  // differ.
  for (const std::string& url : std::vector<std::string>{"", "magnet:", "magnet:?",
                                 "http://x/?xt=urn:btih:" + Hash, "magnet?xt=urn:btih:" + Hash,
                                 "magnet:?dn=only+a+name&tr=http://t/a",
                                 "magnet:?xt=urn:btih:" + Hash.substr(1),
                                 "magnet:?xt=urn:btih:" + Hash + "0",
                                 "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef0123456g",
                                 "magnet:?xt=urn:btih:" + Base32.substr(0, 31) + "1",  // 1 is no base32 digit
                                 "magnet:?xt=" + Multihash,                           // a v2-only torrent
                                 "magnet:?xt=urn:sha1:" + Hash, "magnet:?xt=urn:ed2k:" + Hash,
                                 Link + "&xt=urn:btih:" + std::string(40, 'f')}) {
    EXPECT_FALSE(TMagnetLink::IsValidURL(url)) << url;
    // The constructor reports a refused link by throwing Basic::EAssertionFailed.
    EXPECT_THROW(TMagnetLink{url}, Basic::EAssertionFailed) << url;
  }
}

TEST(MagnetLink, NamesAreValidUtf8AndTheLastOneCounts) {
  // The invalid byte %FF becomes U+FFFD (EF BF BD in UTF-8), so the name stays valid UTF-8.
  EXPECT_EQ(TMagnetLink(Link + "&dn=%FFa").DisplayName(), "\xef\xbf\xbd" "a");
  // Both + and %20 decode to a space, and %D0%A4 is kept as one two-byte UTF-8 character.
  EXPECT_EQ(TMagnetLink(Link + "&dn=a+b%20c%D0%A4").DisplayName(), "a b c\xd0\xa4");
  // When dn is repeated, the later value replaces the earlier one.
  EXPECT_EQ(TMagnetLink(Link + "&dn=first&dn=second").DisplayName(), "second");
}

// Lists stay bounded whatever a link holds, and a long link is read without exhausting the stack.
TEST(MagnetLink, LongLinksAreReadWithinBounds) {
  // The name is 50,000 characters long and is kept whole. Each of the 1000 rounds adds one tr, ws,
  // x.pe and so, each with a distinct value, so every list overflows.
  std::string link = Link + "&dn=" + std::string(50'000, 'n');
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    link += "&tr=udp://t" + n + ":1&ws=http://w" + n + "/&x.pe=10.0.0.1:" + std::to_string(1000 + i) + "&so=" + n;
  }
  // One more tracker after the thousand still leaves Trackers at MaxListed.
  link += "&tr=udp://tracker.example.org:6969/announce";
  ASSERT_TRUE(TMagnetLink::IsValidURL(link));
  const TMagnetLink parsed(link);
  EXPECT_EQ(parsed.DisplayName().size(), 50'000u);
  EXPECT_EQ(parsed.Trackers().size(), TMagnetLink::MaxListed);
  EXPECT_EQ(parsed.WebSeeds().size(), TMagnetLink::MaxListed);
  EXPECT_EQ(parsed.Peers().size(), TMagnetLink::MaxListed);
  EXPECT_EQ(parsed.SelectedFiles().size(), TMagnetLink::MaxListed);
}

TEST(MagnetLink, FileSelectionCoversItsRangesOrEveryFile) {
  const std::vector<TFileRange> ranges = {{0, 0}, {2, 2}, {4, 6}};
  // Ranges include both ends: 0 and 2 match their one-file ranges, 4 to 6 fall in {4,6}, and 1, 3
  // and 7 fall in no range.
  const std::vector<bool> expected = {true, false, true, false, true, true, true, false};
  for (int32_t i = 0; i < static_cast<int32_t>(expected.size()); ++i)
    EXPECT_EQ(Bittorrent::FileSelected(ranges, i), expected[static_cast<size_t>(i)]) << i;
  // An empty range list selects every file, here index 12.
  EXPECT_TRUE(Bittorrent::FileSelected({}, 12));
}
