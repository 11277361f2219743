#include "Basic.Exceptions.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace Basic {

namespace {

// A header reached through the public include folder's forwarding header carries ".." steps in its path
// ("lib/libzuptorrent/include/../../../../lib/...", relative to the build folder once the compiler cache
// has made paths relative): the unit is named by the path they lead to, from the tree's top.
std::string UnitPath(std::string_view AFile) {
  std::string path = std::filesystem::path(AFile).lexically_normal().generic_string();
  while (path.rfind("../", 0) == 0) path.erase(0, 3);
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path;
}

}  // namespace

std::string Format(const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  va_list copy;
  va_copy(copy, args);
  const int len = std::vsnprintf(nullptr, 0, AFormat, copy);
  va_end(copy);
  std::string result(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) std::vsnprintf(result.data(), result.size() + 1, AFormat, args);
  va_end(args);
  return result;
}

void AssertionFailure(const char* AMessage, const char* AFile, int ALine) {
  throw EAssertionFailed(Format("%s (%s, line %d)", AMessage, UnitPath(AFile).c_str(), ALine));
}

}  // namespace Basic
