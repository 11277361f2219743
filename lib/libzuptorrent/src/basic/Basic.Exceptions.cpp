#include "Basic.Exceptions.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace Basic {

namespace {

std::string UnitPath(std::string_view AFile) {
  const auto slash = AFile.find_last_of('/');
  const auto dot = AFile.find_last_of('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    AFile = AFile.substr(0, dot);
  return std::string(AFile);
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
