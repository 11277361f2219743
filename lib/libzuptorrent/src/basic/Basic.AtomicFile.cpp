/*
 * Reads small files whole and replaces them by writing a temporary file beside the target,
 * flushing it to the disk and renaming it over the target. WriteFileAtomic drives TTemporaryFile
 * through its constructor, Write and RenameTo in that order. TTemporaryFile owns the temporary
 * file's descriptor and name, and its destructor removes the file whenever a step throws before
 * the rename. IsUnfinishedWrite recognises names of the shape those temporary files get.
 */
#include "Basic.AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace Basic {
namespace {

// What mkstemp replaces with six letters or digits, after the target's name.
constexpr std::string_view TemporarySuffix = ".XXXXXX";

[[noreturn]] void RaiseErrno(const char* AWhat, const std::string& APath, int AError) {
  throw EFileError(Format("%s \"%s\": %s", AWhat, APath.c_str(), std::strerror(AError)));
}

// Closes the descriptor and, unless renamed into place, removes the temporary file it was writing.
class TTemporaryFile {
public:
  explicit TTemporaryFile(const std::string& ATarget) : FPath(ATarget + std::string(TemporarySuffix)) {
    // mkstemp rewrites the six X characters of FPath in place, so FPath then names the file
    // actually created.
    FHandle = mkstemp(FPath.data());
    if (FHandle < 0) RaiseErrno("Cannot create a file beside", ATarget, errno);
  }
  ~TTemporaryFile() {
    if (FHandle >= 0) close(FHandle);
    // This also runs after an exception in Write or RenameTo, so a failed replacement leaves no
    // temporary file behind.
    if (!FRenamed) unlink(FPath.c_str());
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  void Write(std::string_view ABytes) {
    while (!ABytes.empty()) {
      const ssize_t written = write(FHandle, ABytes.data(), ABytes.size());
      // write may store fewer bytes than asked. The loop resumes after the written prefix and
      // retries a call interrupted by a signal.
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) RaiseErrno("Cannot write", FPath, errno);
      ABytes.remove_prefix(static_cast<size_t>(written));
    }
    // The rename must never put in place a file whose bytes are not yet on the disk.
    if (fdatasync(FHandle) != 0) RaiseErrno("Cannot flush", FPath, errno);
    fchmod(FHandle, 0644);
    // FHandle is cleared before close so the destructor never closes the descriptor a second time,
    // even when close fails.
    const int handle = std::exchange(FHandle, -1);
    if (close(handle) != 0) RaiseErrno("Cannot close", FPath, errno);
  }

  void RenameTo(const std::string& ATarget) {
    if (rename(FPath.c_str(), ATarget.c_str()) != 0) RaiseErrno("Cannot replace", ATarget, errno);
    FRenamed = true;
  }

private:
  std::string FPath;
  int FHandle = -1;
  bool FRenamed = false;
};

}  // namespace

std::optional<std::string> ReadFileBytes(const std::string& APath, std::uintmax_t AMaxSize) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(APath, error);
  // A missing path is tested before the error code, so it yields std::nullopt rather than an
  // exception.
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error) RaiseErrno("Cannot read", APath, error.value());
  if (!std::filesystem::is_regular_file(status)) throw EFileError(Format("\"%s\" is not a file", APath.c_str()));
  const std::uintmax_t size = std::filesystem::file_size(APath, error);
  if (error) RaiseErrno("Cannot read", APath, error.value());
  if (size > AMaxSize)
    throw EFileError(Format("\"%s\" is too large: %ju bytes, at most %ju", APath.c_str(), size, AMaxSize));
  std::ifstream stream(APath, std::ios::binary);
  if (!stream) RaiseErrno("Cannot open", APath, errno);
  std::ostringstream content;
  content << stream.rdbuf();
  if (stream.bad()) RaiseErrno("Cannot read", APath, errno);
  return content.str();
}

void WriteFileAtomic(const std::string& APath, std::string_view ABytes) {
  TTemporaryFile file(APath);
  file.Write(ABytes);
  file.RenameTo(APath);
}

bool IsUnfinishedWrite(const std::string& AName) {
  const size_t stem = AName.size() - std::min(AName.size(), TemporarySuffix.size());
  // Example: "state.dat.a1B2c3" has stem 9, a dot there and an earlier dot at 5, so it qualifies.
  // "state.a1B2c3" fails because its only dot is the one at the stem. Names of seven bytes or
  // fewer give stem 0 and fail.
  if (stem == 0 || AName[stem] != '.' || AName.find('.') == stem) return false;
  return std::all_of(AName.begin() + stem + 1, AName.end(), [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace Basic
