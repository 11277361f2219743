// HTTP requests from any local program: the parser never fails other than by saying so, consumes no more
// than it was given nor more than the head's bound, keeps only clean path segments, and a range it
// resolves lies inside the file.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Bittorrent.StreamServer.h"

using namespace Bittorrent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  const THttpParse parse = ParseHttpRequest(text);
  switch (parse.Status) {
    case THttpParse::Incomplete:
      if (ASize > MaxRequestHead) std::abort();
      break;
    case THttpParse::Bad:
      if (parse.Code < 400 || parse.Code > 505) std::abort();
      break;
    case THttpParse::Complete:
      if (parse.Consumed > ASize || parse.Consumed > MaxRequestHead || parse.Request.Method.empty()) std::abort();
      for (const std::string& segment : parse.Request.Segments)
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string::npos) std::abort();
      for (const int64_t size : {int64_t{0}, int64_t{1}, int64_t{1000}, int64_t{1} << 40}) {
        const std::optional<TByteRange> range = ResolveRange(parse.Request.Range, size);
        if (range && range->First != -1 && (range->First < 0 || range->First > range->Last || range->Last >= size))
          std::abort();
      }
      break;
  }
  return 0;
}
