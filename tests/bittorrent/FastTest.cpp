// The Fast extension's allowed-fast set against the published vectors, and the bounded piece lists a
// connection keeps of what a peer allowed or suggested.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Bittorrent.Fast.h"

using namespace Bittorrent;

namespace {

Basic::TUniString InfoHashOfAA() { return Basic::TUniString::Create(0xAA, 20); }

}  // namespace

TEST(FastTest, AllowedFastSetMatchesThePublishedVectors) {
  const struct {
    const char* Address;
    int32_t Count;
    std::vector<int32_t> Set;
  } cases[] = {
      {"80.4.4.200", 7, {1059, 431, 808, 1217, 287, 376, 1188}},
      {"80.4.4.200", 9, {1059, 431, 808, 1217, 287, 376, 1188, 353, 508}},
      // The last byte of the address does not count: a whole /24 shares one set.
      {"80.4.4.1", 7, {1059, 431, 808, 1217, 287, 376, 1188}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AllowedFastSet(c.Address, InfoHashOfAA(), 1313, c.Count), c.Set) << c.Address << " k=" << c.Count;
  EXPECT_NE(AllowedFastSet("80.4.5.200", InfoHashOfAA(), 1313, 7), cases[0].Set);
}

TEST(FastTest, AllowedFastSetEdges) {
  // A torrent of fewer pieces than asked: each piece once, and the loop ends.
  std::vector<int32_t> small = AllowedFastSet("10.0.0.1", InfoHashOfAA(), 3, 10);
  std::sort(small.begin(), small.end());
  EXPECT_EQ(small, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(AllowedFastSet("10.0.0.1", InfoHashOfAA(), 0, 10).empty());
  for (const char* address : {"::1", "fe80::1", "", "1.2.3", "host"})
    EXPECT_TRUE(AllowedFastSet(address, InfoHashOfAA(), 1313, 10).empty()) << address;
}

TEST(FastTest, PieceHintsKeepTheNewestWithoutRepeats) {
  TPieceHints hints(3);
  for (int32_t piece : {4, 5, 4, 6, 7}) hints.Add(piece);
  EXPECT_EQ(hints.List(), (std::vector<int32_t>{5, 6, 7}));
  hints.Remove(6);
  EXPECT_EQ(hints.List(), (std::vector<int32_t>{5, 7}));
  EXPECT_TRUE(hints.Contains(7));
  EXPECT_FALSE(hints.Contains(4));
}
