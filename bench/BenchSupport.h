#pragma once
// Shared pieces of the benchmarks: a temporary folder, reproducible piece data, metainfo for a
// synthetic torrent, and timing. Benchmarks print their figures; they assert nothing.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Basic.Bencoding.h"
#include "Basic.Sha1.h"
#include "Bittorrent.MetaFile.h"

namespace Bench {

// A fresh folder under the temporary folder, removed with its contents on destruction.
class TTempFolder {
public:
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vimu-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

// The bytes of piece AIndex: a cheap pseudo-random stream seeded by the index, so that any piece can be made
// again without keeping the torrent in memory.
inline void FillPiece(int32_t AIndex, uint8_t* ABuffer, size_t ALength) {
  uint64_t state = 0x9E3779B97F4A7C15ull * (static_cast<uint64_t>(AIndex) + 1);
  size_t i = 0;
  for (; i + 8 <= ALength; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    __builtin_memcpy(ABuffer + i, &state, 8);
  }
  for (; i < ALength; ++i) ABuffer[i] = static_cast<uint8_t>(state >> (8 * (i % 8)));
}

inline Basic::TUniString PieceData(int32_t AIndex, int32_t ALength) {
  Basic::TUniString data = Basic::TUniString::Create(ALength);
  FillPiece(AIndex, data.MutableData(), static_cast<size_t>(ALength));
  return data;
}

// A multi-file torrent over AFiles (path, size) whose pieces are PieceData(i).
inline Bittorrent::IMetaFilePtr MakeMetaFile(const std::vector<std::pair<std::string, uint64_t>>& AFiles,
                                             int32_t APieceLength) {
  uint64_t total = 0;
  for (const auto& file : AFiles) total += file.second;
  const auto count = static_cast<int32_t>((total + APieceLength - 1) / APieceLength);
  Basic::TUniString hashes;
  std::vector<uint8_t> buffer(static_cast<size_t>(APieceLength));
  for (int32_t i = 0; i < count; ++i) {
    const auto length = static_cast<size_t>(std::min<uint64_t>(APieceLength, total - uint64_t(i) * APieceLength));
    FillPiece(i, buffer.data(), length);
    hashes += Basic::Sha1(buffer.data(), length);
  }
  using namespace Basic;
  const auto info = BencodedDictionary(true);
  info->Add("name", BencodedString(TUniString("bench")));
  info->Add("piece length", BencodedInteger(APieceLength));
  info->Add("pieces", BencodedString(hashes));
  const auto files = BencodedList();
  for (const auto& [path, size] : AFiles) {
    const auto entry = BencodedDictionary(true);
    entry->Add("length", BencodedInteger(static_cast<int64_t>(size)));
    const auto components = BencodedList();
    components->Add(BencodedString(TUniString(path)));
    entry->Add("path", components);
    files->Add(entry);
  }
  info->Add("files", files);
  return Bittorrent::TMetafile::FromMetadata(info->Encode());
}

// ABytes split into four files of uneven sizes, so that some pieces span two files.
inline std::vector<std::pair<std::string, uint64_t>> FourFiles(uint64_t ABytes) {
  const uint64_t a = ABytes / 7, b = ABytes * 2 / 7 + 12345, c = ABytes / 5 + 777;
  return {{"a.bin", a}, {"b.bin", b}, {"c.bin", c}, {"d.bin", ABytes - a - b - c}};
}

// Wall-clock time and this process's CPU time (user and system) since construction. The CPU figure stays
// meaningful on a machine that other work keeps busy.
class TStopwatch {
public:
  TStopwatch() : FStart(std::chrono::steady_clock::now()), FCpuStart(CpuNow()) {}
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count(); }
  double CpuSeconds() const { return CpuNow() - FCpuStart; }

private:
  std::chrono::steady_clock::time_point FStart;
  double FCpuStart;

  static double CpuNow() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  }
};

inline double MBps(uint64_t ABytes, double ASeconds) { return ABytes / 1e6 / ASeconds; }

// A throughput measured both ways.
struct TRate {
  double FWall;  // MB per wall-clock second
  double FCpu;   // MB per CPU second of this process
};

inline TRate RateOf(uint64_t ABytes, const TStopwatch& AClock) {
  return {MBps(ABytes, AClock.Seconds()), MBps(ABytes, AClock.CpuSeconds())};
}

// A playback figure (seconds to a frame, negative for none) beside its floor, the bytes the reader delivered
// before it at the seeder's rate, and its goal: libVLC's own time for the same step plus one and a half floors.
inline void PrintPlaybackFigure(const char* AWhat, double ASeconds, uint64_t ABytes, double ARate, double AOwn) {
  if (ASeconds < 0) {
    std::printf("%-28s no frame within two minutes\n", AWhat);
    return;
  }
  const double floor = static_cast<double>(ABytes) / ARate;
  std::printf("%-28s %7.3f s; %9llu bytes delivered, floor %6.3f s; goal (own + 1.5 x floor) %6.3f s\n", AWhat,
              ASeconds, static_cast<unsigned long long>(ABytes), floor, AOwn + 1.5 * floor);
}

// The first command-line argument as a positive number, else ADefault.
inline long Argument(int argc, char** argv, int AIndex, long ADefault) {
  if (argc <= AIndex) return ADefault;
  const long value = std::strtol(argv[AIndex], nullptr, 10);
  if (value <= 0) {
    std::fprintf(stderr, "argument %d must be a positive number\n", AIndex);
    std::exit(2);
  }
  return value;
}

inline // Resident memory in MiB, the kernel's own account of this process.
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace Bench
