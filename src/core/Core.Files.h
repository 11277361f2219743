#pragma once
// File helpers of the application core. Every file the core keeps is replaced atomically, so that a crash
// or power loss during a write leaves either the old content or the new one, never a truncated file.

#include <chrono>
#include <optional>
#include <string>

#include "Basic.AtomicFile.h"
#include "Basic.Exceptions.h"
#include "Basic.Path.h"

namespace Core {

// Raised by a file the core could not read or write; the message names the path and the reason.
using Basic::EFileError;

// Writes a file that a crash leaves either old or new (see Basic.AtomicFile.h). Raises EFileError.
using Basic::WriteFileAtomic;

// Removes from AFolder what writes that never finished left there: the temporary files WriteFileAtomic makes
// beside its targets ("NAME.EXT" + "." + six letters or digits) when the process ended before the rename.
// Only for folders the program alone writes to, before it writes there; what cannot be removed stays.
void RemoveUnfinishedWrites(const std::string& AFolder);

// The whole content of a file (see Basic.AtomicFile.h). Raises EFileError.
using Basic::ReadFileBytes;

using Basic::WithDelimiter;

bool FileExists(const std::string& APath);
// Creates APath and its missing parents. Raises EFileError.
void CreateFolder(const std::string& APath);
// Removes APath if it exists; false when it could not be removed.
bool RemoveFile(const std::string& APath);

// The persisted files carry their place in the download list in their modification time (this platform
// cannot set a file's birth time).
using TFileTime = std::chrono::system_clock::time_point;
std::optional<TFileTime> GetFileTime(const std::string& APath);
void SetFileTime(const std::string& APath, TFileTime ATime);

}  // namespace Core
