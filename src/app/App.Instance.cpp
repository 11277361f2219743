#include "App.Instance.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace App {

namespace {

constexpr const char* InstanceName = "Vimu torrent 598796E3-A777-49A6-B260-1D2751AEFB40";
constexpr const char* BlockName = "Vimu torrent 534118E6-2011-4D01-BB45-B9B5892813ED";
constexpr const char* EventName = "Vimu torrent 66AAE03E-597C-43C0-B8ED-56008FA7BA08";
// How often a waiting sender checks that the first instance is still there.
constexpr std::chrono::milliseconds SenderSlice{100};

[[noreturn]] void Fail(const std::string& AWhat) {
  throw EInstanceException(AWhat + ": " + std::strerror(errno));
}

timespec Deadline(std::chrono::milliseconds ATimeout) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long nanoseconds = now.tv_nsec + static_cast<long long>(ATimeout.count()) * 1000000LL;
  return timespec{now.tv_sec + static_cast<time_t>(nanoseconds / 1000000000LL), static_cast<long>(nanoseconds % 1000000000LL)};
}

// Waits on ASemaphore up to ATimeout; false on time-out.
bool TimedWait(sem_t* ASemaphore, std::chrono::milliseconds ATimeout) {
  const timespec deadline = Deadline(ATimeout);
  for (;;) {
    if (sem_timedwait(ASemaphore, &deadline) == 0) return true;
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) Fail("sem_timedwait");
  }
}

sem_t* OpenSemaphore(const std::string& AName) {
  sem_t* semaphore = sem_open(AName.c_str(), O_CREAT, 0600, 0);
  if (semaphore == SEM_FAILED) Fail("sem_open " + AName);
  return semaphore;
}

// A lock file handle, closed on destruction.
class TFileLock {
public:
  TFileLock(const std::string& AFileName, int AOperation) : FHandle(open(AFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (FHandle < 0) Fail("open " + AFileName);
    while (flock(FHandle, AOperation) != 0) {
      if (errno == EWOULDBLOCK) {
        FLocked = false;
        return;
      }
      if (errno != EINTR) Fail("flock " + AFileName);
    }
  }
  ~TFileLock() { close(FHandle); }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Locked() const { return FLocked; }

private:
  int FHandle;
  bool FLocked = true;
};

}  // namespace

THandoverNames THandoverNames::For(const std::string& AWorkingDirectory) {
  // One instance per user and working folder: the shared objects are global to the machine.
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%u.%016zx", static_cast<unsigned>(getuid()),
                std::hash<std::string>{}(AWorkingDirectory));
  return THandoverNames{AWorkingDirectory + InstanceName + ".lock", AWorkingDirectory + InstanceName + ".send.lock",
                        std::string("/") + BlockName + suffix, std::string("/") + EventName + suffix,
                        std::string("/") + EventName + suffix + ".read"};
}

std::vector<std::string> HandoverTexts(const std::vector<std::string>& AArgs) {
  std::vector<std::string> texts(1);
  bool first = true;
  for (const std::string& arg : AArgs) {
    if (arg.size() > HandoverMaxText)
      throw EArgumentTooLong("An argument is longer than " + std::to_string(HandoverMaxText) + " bytes: " +
                               arg.substr(0, 64) + "…");
    if (!first && texts.back().size() + 1 + arg.size() > HandoverMaxText) {
      texts.emplace_back();
      first = true;
    }
    if (!first) texts.back() += '|';
    texts.back() += arg;
    first = false;
  }
  return texts;
}

std::vector<std::string> SplitHandover(const std::string& AText) {
  std::vector<std::string> pieces;
  if (AText.empty()) return pieces;
  size_t start = 0;
  for (size_t bar; (bar = AText.find('|', start)) != std::string::npos; start = bar + 1)
    pieces.push_back(AText.substr(start, bar - start));
  if (start < AText.size()) pieces.push_back(AText.substr(start));
  return pieces;
}

TInstanceLock::TInstanceLock(std::string AFileName) : FFileName(std::move(AFileName)) {}

TInstanceLock::~TInstanceLock() {
  if (FHandle >= 0) close(FHandle);
}

bool TInstanceLock::TryAcquire() {
  if (FHandle >= 0) return true;
  const int handle = open(FFileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (handle < 0) Fail("open " + FFileName);
  if (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    close(handle);
    return false;
  }
  FHandle = handle;
  return true;
}

bool TInstanceLock::IsHeld(const std::string& AFileName) { return !TFileLock(AFileName, LOCK_SH | LOCK_NB).Locked(); }

void THandoverChannel::TUnmap::operator()(void* ABlock) const { munmap(ABlock, HandoverBlockSize); }

THandoverChannel::THandoverChannel(THandoverNames ANames) : FNames(std::move(ANames)) {
  const int handle = shm_open(FNames.Block.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (handle < 0) Fail("shm_open " + FNames.Block);
  struct stat status {};
  const bool sized = fstat(handle, &status) == 0 &&
                     (static_cast<size_t>(status.st_size) == HandoverBlockSize || ftruncate(handle, HandoverBlockSize) == 0);
  void* block = sized ? mmap(nullptr, HandoverBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0) : MAP_FAILED;
  close(handle);
  if (block == MAP_FAILED) Fail("map " + FNames.Block);
  FBlock.reset(block);
  FReady.reset(OpenSemaphore(FNames.Ready));
  FRead.reset(OpenSemaphore(FNames.Read));
}

bool THandoverChannel::Send(const std::vector<std::string>& AArgs) {
  const std::vector<std::string> texts = HandoverTexts(AArgs);
  const TFileLock turn(FNames.SenderLock, LOCK_EX);
  // A read notice left by a sender that gave up must not release this one early.
  while (sem_trywait(FRead.get()) == 0) {
  }
  for (const std::string& text : texts)
    if (!SendText(text)) return false;
  return true;
}

bool THandoverChannel::SendText(const std::string& AText) {
  auto* block = static_cast<unsigned char*>(FBlock.get());
  const auto size = static_cast<uint32_t>(AText.size());
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(size >> (8 * i));
  std::memcpy(block + 4, AText.data(), AText.size());
  if (sem_post(FReady.get()) != 0) Fail("sem_post");
  while (!TimedWait(FRead.get(), SenderSlice))
    if (!TInstanceLock::IsHeld(FNames.InstanceLock)) return false;
  return true;
}

bool THandoverChannel::Receive(std::chrono::milliseconds ATimeout, std::string& AText) {
  if (!TimedWait(FReady.get(), ATimeout)) return false;
  const auto* block = static_cast<const unsigned char*>(FBlock.get());
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(block[i]) << (8 * i);
  // A length that the block cannot hold comes from no sender of ours: nothing to take.
  AText.assign(size <= HandoverMaxText ? reinterpret_cast<const char*>(block + 4) : "", size <= HandoverMaxText ? size : 0);
  sem_post(FRead.get());
  return true;
}

void THandoverChannel::Remove(const THandoverNames& ANames) {
  shm_unlink(ANames.Block.c_str());
  sem_unlink(ANames.Ready.c_str());
  sem_unlink(ANames.Read.c_str());
}

THandoverListener::THandoverListener(THandoverNames ANames, TOnReceive AOnReceive)
    : FNames(ANames), FChannel(std::move(ANames)), FOnReceive(std::move(AOnReceive)), FThread([this] { Execute(); }) {}

THandoverListener::~THandoverListener() {
  FTerminated = true;
  FThread.join();
  THandoverChannel::Remove(FNames);
}

void THandoverListener::Execute() {
  std::string text;
  while (!FTerminated) {
    try {
      if (FChannel.Receive(std::chrono::milliseconds(10), text) && FOnReceive) FOnReceive(SplitHandover(text));
    } catch (const std::exception&) {
      // A failing wait ends the listener only; the program goes on without hand-overs.
      return;
    }
  }
}

}  // namespace App
