// Throughput of parsing and re-encoding a large bencoded dictionary, and of growing a TUniString
// one field at a time as the message builders do. Prints figures; asserts nothing.
//   bench_bencode [MiB]   (default 5)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Basic.Bencoding.h"
#include "Basic.UniString.h"

using namespace Basic;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point AStart) { return std::chrono::duration<double>(Clock::now() - AStart).count(); }

// A dictionary shaped like a large torrent or tracker answer: many small entries with strings,
// integers and nested lists, about ABytes long when encoded.
TUniString MakeDictionary(size_t ABytes) {
  auto root = BencodedDictionary(false);
  auto files = BencodedList();
  size_t approx = 0;
  for (int i = 0; approx < ABytes; ++i) {
    auto entry = BencodedDictionary(false);
    entry->Add(TUniString("length"), BencodedInteger(int64_t(1) << 20 | i));
    auto path = BencodedList();
    path->Add(BencodedString(TUniString("folder")));
    path->Add(BencodedString(TUniString("file number " + std::to_string(i) + ".mkv")));
    entry->Add(TUniString("path"), path);
    entry->Add(TUniString("sha1"), BencodedString(TUniString::Create('h', 20)));
    files->Add(entry);
    approx += 90;
  }
  root->Add(TUniString("files"), files);
  return root->Encode();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5;
  const TUniString input = MakeDictionary(mib << 20);
  const double mb = input.Len() / 1e6;
  std::printf("input: %.2f MB of bencoding\n", mb);

  constexpr int kRounds = 10;
  double parse = 0, encode = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const auto tree = BencodeParse(input);
    parse += Seconds(start);
    start = Clock::now();
    const TUniString output = tree->Encode();
    encode += Seconds(start);
    if (output != input) {
      std::fprintf(stderr, "re-encoding differs from the input\n");
      return 1;
    }
  }
  std::printf("parse:     %8.1f MB/s\n", mb * kRounds / parse);
  std::printf("re-encode: %8.1f MB/s\n", mb * kRounds / encode);

  // Message-builder pattern: small fields appended one at a time.
  constexpr int kAppends = 10'000'000;
  auto start = Clock::now();
  TUniString built;
  for (int i = 0; i < kAppends; ++i) built += static_cast<uint32_t>(i);
  const double appendSeconds = Seconds(start);
  std::printf("append:    %8.1f M appends/s of 4 bytes (%.1f MB/s), %d bytes built\n",
              kAppends / appendSeconds / 1e6, built.Len() / appendSeconds / 1e6, built.Len());

  start = Clock::now();
  int64_t sum = 0;
  for (int i = 0; i < kAppends; ++i) {
    const TUniString copy = built;  // shared storage: constant time
    sum += copy.Len();
  }
  std::printf("copy:      %8.1f M copies/s of a %.0f MB string\n", kAppends / Seconds(start) / 1e6, built.Len() / 1e6);
  return sum == 0;
}
