/*
 * Keeps a single instance per working folder and hands a later start's arguments to it. The first
 * instance holds an exclusive flock on a lock file in the working folder and runs
 * THandoverListener, which binds a Unix socket in a folder private to this user. A later instance
 * calls SendHandover: it connects, writes its arguments as one length-prefixed message and blocks
 * for a one-byte answer. The listener thread accepts one connection at a time, checks the peer's
 * user id, decodes the message and passes it to its callback before answering. A pipe wakes that
 * thread when the listener is destroyed.
 */
#include "App.Instance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Common.Log.h"

namespace App {

namespace {

constexpr const char* InstanceName = "Vimu torrent 598796E3-A777-49A6-B260-1D2751AEFB40";
constexpr const char* SocketName = "vimu-handover";
// A sender of ours writes its whole message at once; one that stalls longer is dropped.
constexpr int ReadTimeoutMs = 10000;
// The single byte that answers a hand-over whose arguments were taken; any other outcome, such as
// a closed connection, counts as refused.
constexpr unsigned char Taken = 1;

[[noreturn]] void Fail(const std::string& AWhat) {
  throw EInstanceException(AWhat + ": " + std::strerror(errno));
}

// A descriptor closed on destruction.
class THandle {
public:
  // Owns one descriptor; -1 means none, and copying is forbidden so the descriptor is closed only
  // once.
  explicit THandle(int AHandle = -1) : FHandle(AHandle) {}
  ~THandle() {
    if (FHandle >= 0) close(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  int Get() const { return FHandle; }

private:
  int FHandle;
};

std::string Environment(const char* AName) {
  const char* value = std::getenv(AName);
  return value ? value : "";
}

// FNV-1a: the same working folder gives the same name in every build.
std::string FolderHash(const std::string& AText) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : AText) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char text[17];
  // 16 hex digits plus the terminating NUL fill text[17] exactly.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string WithSlash(std::string APath) {
  if (APath.empty() || APath.back() != '/') APath += '/';
  return APath;
}

// sun_path also needs room for the terminating NUL, so the path must be strictly shorter; on Linux
// that means at most 107 bytes.
bool FitsSocketAddress(const std::string& APath) { return !APath.empty() && APath.size() < sizeof(sockaddr_un{}.sun_path); }

sockaddr_un SocketAddress(const std::string& APath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zero-initialised address supplies the terminating NUL; callers pass only paths that
  // already passed FitsSocketAddress.
  std::memcpy(address.sun_path, APath.data(), APath.size());
  return address;
}

// The socket path in the first private folder of the candidates.
std::string SocketPath(const std::string& AWorkingDirectory) {
  const std::string name = std::string(SocketName) + "-" + FolderHash(AWorkingDirectory) + ".sock";
  const std::string runtime = Environment("XDG_RUNTIME_DIR");
  // The candidates are tried in order: XDG_RUNTIME_DIR if it is absolute and private, then a
  // per-user folder under TMPDIR or /tmp, then the working folder itself with an unhashed name. An
  // empty result means none qualified.
  if (!runtime.empty() && runtime.front() == '/' && IsPrivateFolder(runtime) && FitsSocketAddress(WithSlash(runtime) + name))
    return WithSlash(runtime) + name;
  std::string temporary = Environment("TMPDIR");
  if (temporary.empty() || temporary.front() != '/') temporary = "/tmp";
  const std::string own = WithSlash(temporary) + "vimu-" + std::to_string(getuid());
  // A folder of that name made by someone else is not used (nor changed): the next candidate serves.
  (void)mkdir(own.c_str(), 0700);
  if (IsPrivateFolder(own) && FitsSocketAddress(WithSlash(own) + name)) return WithSlash(own) + name;
  const std::string working = WithSlash(AWorkingDirectory) + SocketName + ".sock";
  if (IsPrivateFolder(AWorkingDirectory) && FitsSocketAddress(working)) return working;
  return {};
}

bool WriteAll(int AHandle, const char* AData, size_t ASize) {
  while (ASize > 0) {
    // MSG_NOSIGNAL makes a peer that has closed produce an error here instead of a SIGPIPE that
    // would end the process.
    const ssize_t written = send(AHandle, AData, ASize, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    AData += written;
    ASize -= size_t(written);
  }
  return true;
}

// Reads exactly ASize bytes; false on the end of the stream, an error or a stall.
bool ReadAll(int AHandle, char* AData, size_t ASize) {
  while (ASize > 0) {
    pollfd ready{AHandle, POLLIN, 0};
    // The time limit applies to each wait, not to the whole message: a sender that trickles bytes
    // can take longer in total.
    const int polled = poll(&ready, 1, ReadTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t got = recv(AHandle, AData, ASize, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    AData += got;
    ASize -= size_t(got);
  }
  return true;
}

void AppendLength(std::string& AText, size_t ALength) {
  // Writes four bytes, least significant first; 300 becomes 2C 01 00 00, the form ReadLength
  // decodes.
  for (int i = 0; i < 4; ++i) AText += static_cast<char>((ALength >> (8 * i)) & 0xFF);
}

bool ReadLength(int AHandle, uint32_t& ALength) {
  unsigned char bytes[4];
  if (!ReadAll(AHandle, reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
  ALength = 0;
  for (int i = 0; i < 4; ++i) ALength |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return true;
}

}  // namespace

bool IsPrivateFolder(const std::string& APath) {
  struct stat status {};
  // lstat does not follow a symlink, so a link to a folder is rejected. The folder must belong to
  // this user and be writable by neither group nor others.
  return lstat(APath.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == getuid() &&
         (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

THandoverNames THandoverNames::For(const std::string& AWorkingDirectory) {
  return THandoverNames{WithSlash(AWorkingDirectory) + InstanceName + ".lock", SocketPath(AWorkingDirectory)};
}

std::string EncodeHandover(const std::vector<std::string>& AArgs) {
  // These are the same limits that Serve enforces, so a message the listener would drop raises
  // EArgumentTooLong here instead.
  if (AArgs.size() > HandoverMaxArguments)
    throw EArgumentTooLong("More than " + std::to_string(HandoverMaxArguments) + " arguments");
  std::string text;
  AppendLength(text, AArgs.size());
  for (const std::string& arg : AArgs) {
    if (arg.size() > HandoverMaxArgument)
      throw EArgumentTooLong("An argument is longer than " + std::to_string(HandoverMaxArgument) + " bytes: " +
                             arg.substr(0, 64) + "…");
    AppendLength(text, arg.size());
    text += arg;
  }
  return text;
}

TInstanceLock::TInstanceLock(std::string AFileName) : FFileName(std::move(AFileName)) {}

TInstanceLock::~TInstanceLock() {
  if (FHandle >= 0) close(FHandle);
}

bool TInstanceLock::TryAcquire() {
  if (FHandle >= 0) return true;
  // The lock lasts as long as the descriptor stays open, and the system releases it when the
  // process dies. A second call returns true without reopening.
  const int handle = open(FFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (handle < 0) Fail("open " + FFileName);
  if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    close(handle);
    return false;
  }
  FHandle = handle;
  return true;
}

bool TInstanceLock::IsHeld(const std::string& AFileName) {
  const THandle handle(open(AFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (handle.Get() < 0) Fail("open " + AFileName);
  // A shared non-blocking lock fails only while another descriptor holds the exclusive one. A
  // shared lock taken here is released when the handle closes on return.
  return flock(handle.Get(), LOCK_SH | LOCK_NB) != 0;
}

bool SendHandover(const THandoverNames& ANames, const std::vector<std::string>& AArgs) {
  const std::string message = EncodeHandover(AArgs);
  // The arguments are checked first, so EArgumentTooLong is raised even when there is no socket
  // path. False, here and below, means no running instance took the arguments.
  if (ANames.Socket.empty()) return false;
  const THandle handle(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (handle.Get() < 0) Fail("socket");
  const sockaddr_un address = SocketAddress(ANames.Socket);
  if (connect(handle.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  if (!WriteAll(handle.Get(), message.data(), message.size())) return false;
  // The answer comes once the arguments are taken, however long the first instance is busy.
  for (;;) {
    char answer = 0;
    // This wait has no time limit. A listener that drops the connection, for example over a
    // foreign user or a bad length, makes recv return 0 and the result false.
    const ssize_t got = recv(handle.Get(), &answer, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 && static_cast<unsigned char>(answer) == Taken;
  }
}

THandoverListener::THandoverListener(THandoverNames ANames, TOnReceive AOnReceive)
    : FNames(std::move(ANames)), FOnReceive(std::move(AOnReceive)) {
  if (FNames.Socket.empty()) throw EInstanceException("No folder of this user's own holds the hand-over socket");
  // Self-pipe: the destructor writes to FWake[1] to wake Execute's poll, which otherwise waits
  // forever.
  if (pipe2(FWake, O_CLOEXEC) != 0) Fail("pipe");
  FSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    const int error = errno;
    close(FWake[0]);
    close(FWake[1]);
    errno = error;
    Fail("socket");
  }
  // This instance holds the lock: a socket at the path was left by one that was killed.
  unlink(FNames.Socket.c_str());
  const sockaddr_un address = SocketAddress(FNames.Socket);
  struct stat status {};
  if (bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(FNames.Socket.c_str(), 0600) != 0 || listen(FSocket, 64) != 0 || stat(FNames.Socket.c_str(), &status) != 0) {
    const int error = errno;
    close(FSocket);
    close(FWake[0]);
    close(FWake[1]);
    errno = error;
    Fail("listen on " + FNames.Socket);
  }
  FInode = status.st_ino;
  FThread = std::thread([this] { Execute(); });
}

THandoverListener::~THandoverListener() {
  const char stop = 0;
  // Retried on EINTR only; the byte makes Execute return, so the join below can finish.
  while (write(FWake[1], &stop, 1) < 0 && errno == EINTR) {
  }
  FThread.join();
  close(FSocket);
  close(FWake[0]);
  close(FWake[1]);
  // Only the socket this listener made: a later first instance may have made its own there meanwhile.
  struct stat status {};
  if (stat(FNames.Socket.c_str(), &status) == 0 && status.st_ino == FInode) unlink(FNames.Socket.c_str());
}

void THandoverListener::Execute() {
  for (;;) {
    pollfd ready[2] = {{FSocket, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // a failing wait ends the listener only; the program goes on without hand-overs
    }
    // The wake descriptor is checked first, so a stop request wins over a pending connection.
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLIN) == 0) continue;
    const THandle connection(accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC));
    // Connections are served on this thread one after another, so a stalled sender delays the next
    // one by up to ReadTimeoutMs per read.
    if (connection.Get() >= 0) Serve(connection.Get());
  }
}

void THandoverListener::Serve(int AConnection) {
  // Another user's process never hands anything over, whatever the folder's permissions.
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED reports the connecting process's credentials. Returning closes the connection
  // without an answer, and the sender then reports false.
  if (getsockopt(AConnection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) return;
  uint32_t count = 0;
  // The count and every length are checked before anything is allocated, so a bogus length cannot
  // request a huge string.
  if (!ReadLength(AConnection, count) || count > HandoverMaxArguments) return;
  std::vector<std::string> args;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!ReadLength(AConnection, length) || length > HandoverMaxArgument) return;
    std::string arg(length, '\0');
    if (!ReadAll(AConnection, arg.data(), length)) return;
    args.push_back(std::move(arg));
  }
  try {
    // The callback runs on the listener thread. If it raises, the error is only logged and the
    // Taken answer below is still sent.
    if (FOnReceive) FOnReceive(args);
  } catch (const std::exception& error) {
    ZT_LOG(Window, Warning, "a hand-over is not taken: ", error.what());
  }
  // The answer is sent only after the callback returns, which is why SendHandover waits for it
  // without a time limit.
  WriteAll(AConnection, reinterpret_cast<const char*>(&Taken), 1);
}

}  // namespace App
