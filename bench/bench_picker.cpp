// One request round of the request-first picker for a peer: Init, GetEnumerator and the first 64 entries of
// the walk, on a torrent of 20,000 pieces with 50 files at mixed priorities and a few queued pieces; between
// rounds a piece is done and a peer announces another, as in a download.
//
//   bench_picker [pieces, default 20000] [rounds, default 200]

#include <cstdio>
#include <random>

#include "BenchSupport.h"
#include "Bittorrent.PiecePicker.h"
#include "PieceRangeItem.h"

int main(int argc, char** argv) {
  using namespace Bittorrent;
  const auto pieces = static_cast<int32_t>(Bench::Argument(argc, argv, 1, 20000));
  const auto rounds = static_cast<int32_t>(Bench::Argument(argc, argv, 2, 200));
  constexpr int32_t Files = 50;
  std::mt19937 random(1);

  std::vector<ISeedingItemPtr> items;
  for (int32_t f = 0; f < Files; ++f)
    items.push_back(std::make_shared<TestSupport::TPieceRangeItem>(static_cast<TFilePriority>(random() % 7),
                                                                   pieces * f / Files, pieces * (f + 1) / Files));
  TBitField peerHave(pieces), want(pieces);
  TBitSum peersHave(pieces);
  for (int32_t i = 0; i < pieces; ++i) {
    peerHave.SetBits(i, random() % 10 < 7);
    want.SetBits(i, random() % 10 < 8);
    for (int k = static_cast<int>(random() % 40); k > 0; --k) peersHave.Inc(i);
  }
  auto picker = std::make_shared<TRequestFirstPicker>(items);
  for (int k = 0; k < 8; ++k) picker->RequestFirst(static_cast<int32_t>(random() % pieces));

  constexpr int32_t Taken = 64;
  int64_t yielded = 0;
  Bench::TStopwatch clock;
  for (int32_t r = 0; r < rounds; ++r) {
    want.SetBits(static_cast<int32_t>(random() % pieces), false);
    peersHave.Inc(static_cast<int32_t>(random() % pieces));
    picker->Init(peerHave, peersHave, want);
    auto enumerator = picker->GetEnumerator();
    for (int32_t k = 0; k < Taken && enumerator->MoveNext(); ++k) ++yielded;
  }
  const double perRound = clock.Seconds() / rounds * 1e6;
  const double perRoundCpu = clock.CpuSeconds() / rounds * 1e6;

  picker->Init(peerHave, peersHave, want);
  auto enumerator = picker->GetEnumerator();
  int32_t chain = 0;
  while (enumerator->MoveNext()) ++chain;
  std::printf("%d pieces, %d files at mixed priorities, chain of %d pieces\n", pieces, Files, chain);
  std::printf("request round (%d entries)   %8.1f us by wall clock, %.1f us of CPU (%d rounds)\n", Taken, perRound,
              perRoundCpu, rounds);
  std::printf("(%lld entries yielded)\n", static_cast<long long>(yielded));
  return 0;
}
