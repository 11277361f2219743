#pragma once
// Small files read and replaced whole. A replacement is atomic: a crash or power loss during a write leaves
// either the old content or the new one, never a truncated file. The engine's state files and every file
// the application keeps use it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "Basic.Exceptions.h"

namespace Basic {

// Raised by a file that could not be read, written or replaced; the message names the path and the reason.
class EFileError : public Exception {
public:
  using Exception::Exception;
};

// The whole content of APath; std::nullopt when nothing is there. Raises EFileError when APath is not a
// regular file, holds more than AMaxSize bytes (it is then not read at all) or cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& APath,
                                         std::uintmax_t AMaxSize = std::numeric_limits<std::uintmax_t>::max());

// Writes ABytes to a temporary file beside APath (APath + "." + six letters or digits), flushes it to the
// disk and renames it over APath. The folder must exist. Raises EFileError.
void WriteFileAtomic(const std::string& APath, std::string_view ABytes);

// Whether AName is the name of such a temporary file ("NAME.EXT" + "." + six letters or digits), one that a
// process which ended before its rename left behind.
bool IsUnfinishedWrite(const std::string& AName);

}  // namespace Basic
