// Who is banned for a piece that failed its hash check: the sender of every block alone at once, and of
// several senders only those whose blocks differ from the piece that passes later.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Bittorrent.Piece.h"
#include "Bittorrent.Seeding.Blame.h"

using namespace Bittorrent;

namespace {

constexpr int32_t Block = 16384;
constexpr int32_t Blocks = 4;
constexpr int32_t Index = 7;

// A piece assembled from blocks: the byte of each block is its content; ABad marks the blocks whose
// content is wrong.
IPiecePtr Assemble(const std::vector<bool>& ABad) {
  IPiecePtr piece;
  for (int32_t i = 0; i < Blocks; ++i) {
    const Basic::TUniString data(std::string(Block, static_cast<char>(ABad[i] ? 'x' : 'a' + i)));
    if (!piece)
      piece = std::make_shared<TPiece>(Index, Block * Blocks, 0, data);
    else
      piece->AddBlock(i * Block, data);
  }
  return piece;
}

struct TBlameCase {
  const char* Name;
  std::vector<int32_t> Senders;    // of each block of the failing piece
  std::vector<bool> Bad;           // its blocks that are wrong
  std::vector<int32_t> BannedNow;  // on the failure
  std::vector<int32_t> BannedOnPass;
};

TEST(SeedingBlameTest, OnlyTheSendersOfWrongBlocksAreBanned) {
  const TBlameCase cases[] = {
      {"one sender of every block", {1, 1, 1, 1}, {false, true, false, false}, {1}, {}},
      {"two senders, one liar", {1, 2, 1, 2}, {false, true, false, false}, {}, {2}},
      {"three senders, two liars", {1, 2, 3, 1}, {false, true, true, false}, {}, {2, 3}},
  };
  for (const TBlameCase& each : cases) {
    TBlame blame;
    for (int32_t i = 0; i < Blocks; ++i) blame.NoteBlock(Index, i * Block, each.Senders[i], Block);
    std::vector<int32_t> now = blame.Blame(Assemble(each.Bad));
    EXPECT_EQ(now, each.BannedNow) << each.Name;
    // The honest retry comes from one more peer; it passes.
    for (int32_t i = 0; i < Blocks; ++i) blame.NoteBlock(Index, i * Block, 9, Block);
    std::map<int32_t, int32_t> credited;
    std::vector<int32_t> later = blame.Pass(Assemble(std::vector<bool>(Blocks, false)),
                                            [&](int32_t ASender, int32_t ALength) { credited[ASender] += ALength; });
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, each.BannedOnPass) << each.Name;
    EXPECT_EQ(credited, (std::map<int32_t, int32_t>{{9, Block * Blocks}})) << each.Name << ": the passing piece's sender earns it";
  }
}

TEST(SeedingBlameTest, AForgottenPieceCreditsNobodyAndABanIsKept) {
  TBlame blame;
  blame.NoteBlock(Index, 0, 1, Block);
  blame.Forget(Index);
  int32_t credits = 0;
  EXPECT_TRUE(blame.Pass(Assemble(std::vector<bool>(Blocks, false)), [&](int32_t, int32_t) { ++credits; }).empty());
  EXPECT_EQ(credits, 0);
  EXPECT_FALSE(blame.IsBanned(1));
  blame.Ban(1);
  EXPECT_TRUE(blame.IsBanned(1));
  EXPECT_FALSE(blame.IsBanned(2));
}

}  // namespace
