// Re-checking a torrent that is already on disk: the CheckPieceAt loop over every piece, beside the machine's
// own SHA-1 speed and the plain read speed of the same files. The page cache cannot be dropped here, so the
// files are read once before measuring and all three figures are warm-cache figures.
//
//   bench_recheck [MiB, default 1024] [piece KiB, default 1024]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "BenchSupport.h"
#include "Bittorrent.FileSystem.h"

namespace {

// Reads every file once, sequentially, in piece-sized chunks; returns the bytes read.
uint64_t ReadAll(const std::filesystem::path& AFolder, const Bittorrent::IMetaFile& AMeta, std::vector<uint8_t>& ABuffer) {
  uint64_t total = 0;
  for (const auto& file : AMeta.Files()) {
    const int fd = open((AFolder / file->FilePath()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file->FilePath());
    for (ssize_t n; (n = read(fd, ABuffer.data(), ABuffer.size())) > 0;) total += static_cast<uint64_t>(n);
    close(fd);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t bytes = static_cast<uint64_t>(Bench::Argument(argc, argv, 1, 1024)) << 20;
  const auto pieceLength = static_cast<int32_t>(Bench::Argument(argc, argv, 2, 1024) << 10);
  Bench::TTempFolder temp;
  const auto meta = Bench::MakeMetaFile(Bench::FourFiles(bytes), pieceLength);
  std::printf("torrent: %.0f MiB in %d pieces of %d KiB, 4 files, in %s\n", bytes / 1048576.0, meta->PiecesCount(),
              pieceLength / 1024, temp.Path().c_str());
  {
    Bittorrent::TFileSystem writer(meta, temp.Path().string());
    for (int32_t i = 0; i < meta->PiecesCount(); ++i) {
      const auto data = Bench::PieceData(i, meta->PieceSize(i));
      writer.WritePiece(std::make_shared<Bittorrent::TPiece>(i, data.Len(), 0, data));
    }
  }

  std::vector<uint8_t> buffer(static_cast<size_t>(pieceLength));
  ReadAll(temp.Path(), *meta, buffer);  // warm the page cache

  Bench::TStopwatch readClock;
  const uint64_t read = ReadAll(temp.Path(), *meta, buffer);
  const Bench::TRate readSpeed = Bench::RateOf(read, readClock);

  Bench::FillPiece(0, buffer.data(), buffer.size());
  Bench::TStopwatch shaClock;
  for (uint64_t done = 0; done < bytes; done += buffer.size()) Basic::Sha1(buffer.data(), buffer.size());
  const Bench::TRate shaSpeed = Bench::RateOf(bytes, shaClock);

  Bittorrent::TFileSystem storage(meta, temp.Path().string());
  int32_t failed = 0;
  Bench::TStopwatch checkClock;
  for (int32_t i = 0; i < meta->PiecesCount(); ++i) failed += !storage.CheckPieceAt(i);
  const Bench::TRate checkSpeed = Bench::RateOf(meta->TotalSize(), checkClock);

  std::printf("                              wall MB/s   MB per CPU second\n");
  std::printf("plain read (warm cache)      %9.0f   %9.0f\n", readSpeed.FWall, readSpeed.FCpu);
  std::printf("SHA-1 in memory (EVP)        %9.0f   %9.0f\n", shaSpeed.FWall, shaSpeed.FCpu);
  std::printf("CheckPieceAt loop (warm)     %9.0f   %9.0f\n", checkSpeed.FWall, checkSpeed.FCpu);
  std::printf("CheckPieceAt / slower of the two: %.0f%% by wall clock, %.0f%% by CPU time (goal: 90%% or more)\n",
              100 * checkSpeed.FWall / std::min(readSpeed.FWall, shaSpeed.FWall),
              100 * checkSpeed.FCpu / std::min(readSpeed.FCpu, shaSpeed.FCpu));
  if (failed != 0) std::printf("WARNING: %d pieces failed their check\n", failed);
  return failed == 0 ? 0 : 1;
}
