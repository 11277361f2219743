/*
 * Gives a folder path one trailing "/", added only when missing.
 */
#include "Basic.Path.h"

namespace Basic {

std::string WithDelimiter(std::string APath) {
  if (APath.empty() || APath.back() != '/') APath += '/';
  return APath;
}

}  // namespace Basic
