// Writing verified pieces in random order through WritePiece (hash check, preallocated files, pieces across
// file ends), beside a plain sequential pwrite of the same bytes to one file. Both write into the page cache:
// neither is followed by fsync, so the figures compare the storage code, not the disk.
//
//   bench_write [MiB, default 1024] [piece KiB, default 1024]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>

#include "BenchSupport.h"
#include "Bittorrent.FileSystem.h"

namespace {

// Writes the pieces' bytes sequentially to one new file, from the same memory that WritePiece reads; with
// APreallocate the file is first reserved at its full length.
Bench::TRate PlainWrite(const std::filesystem::path& APath, const std::vector<Bittorrent::IPiecePtr>& APieces,
                        uint64_t ABytes, bool APreallocate) {
  Bench::TStopwatch clock;
  const int fd = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + APath.string());
  if (APreallocate && fallocate(fd, 0, 0, static_cast<off_t>(ABytes)) != 0) throw std::runtime_error("fallocate failed");
  uint64_t done = 0;
  for (const auto& piece : APieces) {
    const auto data = piece->Data();
    if (pwrite(fd, data.Data(), static_cast<size_t>(data.Len()), static_cast<off_t>(done)) != data.Len())
      throw std::runtime_error("plain write failed");
    done += static_cast<uint64_t>(data.Len());
  }
  close(fd);
  const Bench::TRate rate = Bench::RateOf(ABytes, clock);
  std::filesystem::remove(APath);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t bytes = static_cast<uint64_t>(Bench::Argument(argc, argv, 1, 1024)) << 20;
  const auto pieceLength = static_cast<int32_t>(Bench::Argument(argc, argv, 2, 1024) << 10);
  Bench::TTempFolder temp;
  const auto meta = Bench::MakeMetaFile(Bench::FourFiles(bytes), pieceLength);

  std::vector<Bittorrent::IPiecePtr> pieces;
  for (int32_t i = 0; i < meta->PiecesCount(); ++i) {
    const auto data = Bench::PieceData(i, meta->PieceSize(i));
    pieces.push_back(std::make_shared<Bittorrent::TPiece>(i, data.Len(), 0, data));
    pieces.back()->Data();  // assembled before the clock starts
  }
  std::shuffle(pieces.begin(), pieces.end(), std::mt19937(42));
  std::printf("torrent: %.0f MiB in %d pieces of %d KiB, 4 files, in %s\n", bytes / 1048576.0, meta->PiecesCount(),
              pieceLength / 1024, temp.Path().c_str());

  const auto plainFile = temp.Path() / "plain.bin";
  PlainWrite(plainFile, pieces, bytes, true);  // warm-up: whatever the first big write pays
  const Bench::TRate plainSpeed = PlainWrite(plainFile, pieces, bytes, false);
  const Bench::TRate preallocatedSpeed = PlainWrite(plainFile, pieces, bytes, true);

  Bittorrent::TFileSystem storage(meta, (temp.Path() / "torrent").string());
  Bench::TStopwatch checkClock;
  for (const auto& piece : pieces) storage.CheckPiece(piece);
  const Bench::TRate checkSpeed = Bench::RateOf(meta->TotalSize(), checkClock);
  Bench::TStopwatch writeClock;
  for (const auto& piece : pieces) storage.WritePiece(piece);
  const Bench::TRate writeSpeed = Bench::RateOf(meta->TotalSize(), writeClock);

  std::printf("                              wall MB/s   MB per CPU second\n");
  std::printf("plain sequential pwrite      %9.0f   %9.0f   (new file, blocks allocated as it grows)\n",
              plainSpeed.FWall, plainSpeed.FCpu);
  std::printf("the same, preallocated file  %9.0f   %9.0f   (fallocate first, as storage does)\n",
              preallocatedSpeed.FWall, preallocatedSpeed.FCpu);
  std::printf("CheckPiece alone (SHA-1)     %9.0f   %9.0f   (the hash check that WritePiece makes first)\n",
              checkSpeed.FWall, checkSpeed.FCpu);
  std::printf("WritePiece, random order     %9.0f   %9.0f   (includes the SHA-1 check of every piece)\n",
              writeSpeed.FWall, writeSpeed.FCpu);
  return 0;
}
