/*
 * Implements the core's file helpers on POSIX calls and std::filesystem: clearing leftover
 * temporary files, testing, creating and removing paths, and reading and setting the modification
 * time that records a download's place in the list. Depending on the helper, failure comes back as
 * EFileError, false or an empty optional.
 */
#include "Core.Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace Core {
namespace {

[[noreturn]] void RaiseErrno(const char* AWhat, const std::string& APath, int AError) {
  throw EFileError(Basic::Format("%s \"%s\": %s", AWhat, APath.c_str(), std::strerror(AError)));
}

}  // namespace

void RemoveUnfinishedWrites(const std::string& AFolder) {
  std::error_code error;
  // Errors go into error instead of being thrown, so a folder that cannot be listed yields no
  // entries and a file that cannot be removed stays.
  for (const auto& item : std::filesystem::directory_iterator(AFolder, error))
    if (item.is_regular_file(error) && Basic::IsUnfinishedWrite(item.path().filename().string()))
      std::filesystem::remove(item.path(), error);
}

bool FileExists(const std::string& APath) {
  struct stat info{};
  // True for anything stat reaches, folders included; a path that stat cannot examine counts as
  // absent.
  return stat(APath.c_str(), &info) == 0;
}

void CreateFolder(const std::string& APath) {
  std::error_code error;
  std::filesystem::create_directories(APath, error);
  if (error) throw EFileError(Basic::Format("Cannot create the folder \"%s\": %s", APath.c_str(), error.message().c_str()));
}

bool RemoveFile(const std::string& APath) {
  // A file that is already gone counts as removed, so deleting twice still returns true.
  return unlink(APath.c_str()) == 0 || errno == ENOENT;
}

std::optional<TFileTime> GetFileTime(const std::string& APath) {
  struct stat info{};
  if (stat(APath.c_str(), &info) != 0) return std::nullopt;
  return TFileTime(std::chrono::duration_cast<TFileTime::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

void SetFileTime(const std::string& APath, TFileTime ATime) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(ATime.time_since_epoch());
  timespec times[2];
  // Access and modification times get the same value; 1.5 s after the epoch gives tv_sec 1 and
  // tv_nsec 500000000.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(since.count() % 1000000000);
  if (utimensat(AT_FDCWD, APath.c_str(), times, 0) != 0) RaiseErrno("Cannot set the time of", APath, errno);
}

}  // namespace Core
