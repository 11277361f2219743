#pragma once
// One running instance per user and working folder, and the hand-over of a later start's arguments to it.
//
// The instance lock is a lock file held with flock for the life of the first instance (the kernel drops it
// when the process dies, so a start after a crash becomes the first instance). A later start writes its
// arguments into a 64 KiB shared-memory block (a 32-bit little-endian length N, then N bytes of the
// arguments joined by "|") and posts a counting semaphore, so the listener misses no hand-over even when it
// is not waiting at that moment. Senders take turns through a second lock file, and each waits until the
// listener has read its text before it lets the next one write. Arguments that do not fit one block go in
// several hand-overs; a single argument longer than a block is refused with an error.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <semaphore.h>

#include "Basic.Exceptions.h"

namespace App {

class EInstanceException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

// An argument that no hand-over can carry.
class EArgumentTooLong : public EInstanceException {
public:
  using EInstanceException::EInstanceException;
};

inline constexpr size_t HandoverBlockSize = 0x10000;
inline constexpr size_t HandoverMaxText = HandoverBlockSize - 4;

// The names of the lock files (in the working folder) and of the shared objects of one working folder.
struct THandoverNames {
  std::string InstanceLock;
  std::string SenderLock;
  std::string Block;
  std::string Ready;
  std::string Read;

  static THandoverNames For(const std::string& AWorkingDirectory);
};

// The texts of the hand-overs that carry AArgs: joined by "|", as few as fit. Raises EArgumentTooLong for an
// argument longer than one block.
std::vector<std::string> HandoverTexts(const std::vector<std::string>& AArgs);
// A received text as arguments: split at every "|"; an empty text gives none; a trailing empty piece goes.
std::vector<std::string> SplitHandover(const std::string& AText);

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

// The shared block and the two semaphores, opened (created when missing) for the life of the object.
class THandoverChannel {
public:
  explicit THandoverChannel(THandoverNames ANames);
  THandoverChannel(const THandoverChannel&) = delete;
  THandoverChannel& operator=(const THandoverChannel&) = delete;

  // Hands AArgs over in turn with the other senders; returns false when the first instance went away before
  // it read them.
  bool Send(const std::vector<std::string>& AArgs);
  // Waits up to ATimeout for a hand-over; on one, reads the text, lets its sender go and returns true.
  bool Receive(std::chrono::milliseconds ATimeout, std::string& AText);
  // Removes the shared objects' names, as the first instance does when it ends. A sender still holding the
  // old objects finds the instance gone and starts over.
  static void Remove(const THandoverNames& ANames);

private:
  struct TUnmap { void operator()(void* ABlock) const; };
  struct TCloseSemaphore { void operator()(sem_t* ASemaphore) const { sem_close(ASemaphore); } };

  THandoverNames FNames;
  std::unique_ptr<void, TUnmap> FBlock;
  std::unique_ptr<sem_t, TCloseSemaphore> FReady;
  std::unique_ptr<sem_t, TCloseSemaphore> FRead;

  bool SendText(const std::string& AText);
};

// The first instance's listener thread: every hand-over goes to AOnReceive, one after the other.
class THandoverListener {
public:
  using TOnReceive = std::function<void(const std::vector<std::string>& AArgs)>;
  THandoverListener(THandoverNames ANames, TOnReceive AOnReceive);
  // Ends within one 10 ms wait and removes the shared objects.
  ~THandoverListener();

private:
  THandoverNames FNames;
  THandoverChannel FChannel;
  TOnReceive FOnReceive;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;

  void Execute();
};

}  // namespace App
