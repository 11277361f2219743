#pragma once
// Shared helpers for tests: temporary folders, child processes, private network namespaces.

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <sys/types.h>

namespace TestSupport {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

// A child process started from an argument vector; killed (SIGTERM, then SIGKILL) and reaped on destruction.
// Its standard output and error go to ALogFile when given, else to /dev/null.
class TChildProcess {
public:
  explicit TChildProcess(const std::vector<std::string>& AArgs, const std::filesystem::path& ALogFile = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  pid_t Pid() const { return FPid; }
  bool Running();
  // Waits for the process to end; returns its exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds ATimeout);
  void Stop();

private:
  pid_t FPid = -1;
  int FStatus = -1;
};

// Sets an environment variable for the life of the object, then puts back what was there.
class TEnvironment {
public:
  TEnvironment(const char* AName, const std::string& AValue);
  ~TEnvironment();
  TEnvironment(const TEnvironment&) = delete;
  TEnvironment& operator=(const TEnvironment&) = delete;

private:
  const char* FName;
  std::optional<std::string> FOld;
};

// A TCP listener on 127.0.0.1 whose connections the kernel completes and nobody ever answers: a server that
// stalls. Closed on destruction.
class TSilentServer {
public:
  TSilentServer();
  ~TSilentServer();
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;
  uint16_t Port() const { return FPort; }

private:
  int FSocket = -1;
  uint16_t FPort = 0;
};

// Moves the calling process into a new network namespace that holds only an active loopback interface
// (all of 127.0.0.0/8). Returns false (with the reason in AError) when that is not possible, e.g. without root.
bool EnterPrivateNetwork(std::string* AError = nullptr);
// In a private network: lets IPv4 multicast run over the loopback interface (its multicast flag and a route
// for 239.0.0.0/8), where every datagram sent to a group comes back to the members on this host.
bool EnableLoopbackMulticast(std::string* AError = nullptr);
// In a private network: a pair of linked interfaces with the IPv6 addresses fd00::1 and fd00::2, over
// which IPv6 multicast runs (the loopback interface carries none).
bool AddIPv6LinkPair(std::string* AError = nullptr);

// Polls APredicate every 10 ms until it holds (true) or ATimeout passes (false).
bool Eventually(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout = std::chrono::seconds(10));

// Polls until a TCP listener accepts on AHost:APort or the time-out passes.
bool WaitForTcpPort(const std::string& AHost, uint16_t APort, std::chrono::milliseconds ATimeout);

// Whether an executable is on PATH (or is an existing absolute path).
bool HaveProgram(const std::string& AName);

// Writes AText to APath, creating the file.
void WriteFile(const std::filesystem::path& APath, const std::string& AText);
std::string ReadFile(const std::filesystem::path& APath);

// The source tree and the shared folder beside it, as the build configured them. They are kept out of the
// test sources' compile lines so that checkouts in other folders share compiled objects.
std::filesystem::path SourceDir();
std::filesystem::path SharedDir();

// Runs AAction and returns the message of the exception of type E that it raises; another exception is
// told by its type and text, and none as "no exception".
template <typename E, typename F>
std::string MessageOf(F AAction) {
  try {
    AAction();
  } catch (const E& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + typeid(e).name() + ": " + e.what();
  }
  return "no exception";
}

}  // namespace TestSupport

// Interop tests call this first: it enters a private network namespace or skips the test with the reason.
#define ENTER_PRIVATE_NETWORK_OR_SKIP()                                   \
  do {                                                                    \
    std::string privateNetError;                                          \
    if (!::TestSupport::EnterPrivateNetwork(&privateNetError))            \
      GTEST_SKIP() << "no private network namespace: " << privateNetError; \
  } while (0)

// Skips the test, naming what is missing, unless ACondition holds (an optional program, module or build).
#define REQUIRE(ACondition, AWhat) \
  if (!(ACondition)) GTEST_SKIP() << AWhat << " is not available"

// Skips the test unless every named program is on PATH.
#define REQUIRE_PROGRAMS(...)                                                               \
  do {                                                                                      \
    for (const char* program : {__VA_ARGS__})                                               \
      if (!::TestSupport::HaveProgram(program)) GTEST_SKIP() << program << " is not installed"; \
  } while (0)
