#pragma once
// One running instance per user and working folder, and the hand-over of a later start's arguments to it.
//
// The instance lock is a lock file in the working folder held with flock for the life of the first instance
// (the kernel drops it when the process dies, so a start after a crash becomes the first instance). The first
// instance listens on a Unix socket in a folder that only the user can reach; a later start connects, sends
// its arguments each with its length in front (so any byte, "|" and line breaks and names that are not UTF-8
// included, arrives as it was given) and waits until the first instance has taken them. The listener also
// checks that the peer runs as the same user. The socket goes when the first instance ends; one left behind
// by a killed instance is replaced by the next.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "Basic.Exceptions.h"

namespace App {

class EInstanceException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

// An argument that no hand-over carries.
class EArgumentTooLong : public EInstanceException {
public:
  using EInstanceException::EInstanceException;
};

inline constexpr size_t HandoverMaxArgument = 1 << 20;
inline constexpr size_t HandoverMaxArguments = 1 << 16;

// The lock file (in the working folder) and the socket of one working folder. The socket's folder is the
// first of these that belongs to the user alone (owned by the user, no access for others, not a link):
// $XDG_RUNTIME_DIR; "vimu-UID" in $TMPDIR (else /tmp), created with mode 0700 when missing; the working
// folder itself. Socket is empty when none serves.
struct THandoverNames {
  std::string InstanceLock;
  std::string Socket;

  static THandoverNames For(const std::string& AWorkingDirectory);
};

// Whether APath is a folder of this user's own that nobody else can write into.
bool IsPrivateFolder(const std::string& APath);

// The arguments as they travel: a 32-bit little-endian count, then each argument as a 32-bit little-endian
// length and its bytes. Raises EArgumentTooLong for an argument or a list beyond the limits.
std::string EncodeHandover(const std::vector<std::string>& AArgs);

// The first instance's lock: held from a successful TryAcquire until destruction.
class TInstanceLock {
public:
  explicit TInstanceLock(std::string AFileName);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;
  bool TryAcquire();
  // Whether any process holds the lock of AFileName.
  static bool IsHeld(const std::string& AFileName);

private:
  std::string FFileName;
  int FHandle = -1;
};

// Hands AArgs to the first instance listening at ANames.Socket and waits until it has taken them; false when
// nobody listens there (yet, or any more) or the listener went away before it took them.
bool SendHandover(const THandoverNames& ANames, const std::vector<std::string>& AArgs);

// The first instance's listener thread: every hand-over goes to AOnReceive, one after the other, and its
// sender is let go once AOnReceive returns.
class THandoverListener {
public:
  using TOnReceive = std::function<void(const std::vector<std::string>& AArgs)>;
  // Replaces a socket left at ANames.Socket and listens there; raises EInstanceException when it cannot.
  THandoverListener(THandoverNames ANames, TOnReceive AOnReceive);
  // Ends the thread and removes the socket.
  ~THandoverListener();
  THandoverListener(const THandoverListener&) = delete;
  THandoverListener& operator=(const THandoverListener&) = delete;

private:
  THandoverNames FNames;
  TOnReceive FOnReceive;
  int FSocket = -1;
  int FWake[2] = {-1, -1};  // written to end the thread
  ino_t FInode = 0;         // of the socket file this listener made
  std::thread FThread;

  void Execute();
  void Serve(int AConnection);
};

}  // namespace App
