/*
 * Implements the scoped test helpers, each undoing on destruction what its constructor set up: an
 * environment variable, a loopback listener that never answers, a randomly named temporary folder,
 * and a forked child process in its own process group. The free functions move the process into a
 * fresh network namespace and configure it, mostly by running the ip program through RunSteps,
 * which starts each command as a TChildProcess and stops at the first that does not exit with 0
 * within 10 seconds. The polling helpers sleep between attempts until a predicate holds, a TCP
 * port accepts, or time runs out.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace TestSupport {

namespace fs = std::filesystem;

TEnvironment::TEnvironment(const char* AName, const std::string& AValue) : FName(AName) {
  // FOld stays empty when the variable was unset, so the destructor removes it instead of setting
  // it to an empty value.
  if (const char* old = std::getenv(AName)) FOld = old;
  setenv(AName, AValue.c_str(), 1);
}

TEnvironment::~TEnvironment() {
  if (FOld)
    setenv(FName, FOld->c_str(), 1);
  else
    unsetenv(FName);
}

TSilentServer::TSilentServer() : FSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (FSocket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 from the zero-initialisation, so bind takes a free port of the kernel's
  // choosing, and getsockname writes that port back into address.
  socklen_t size = sizeof address;
  if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FSocket, 16) != 0 ||
      getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // errno is copied before close, which could overwrite it.
    const std::string reason = std::strerror(errno);
    close(FSocket);
    throw std::runtime_error("silent server: " + reason);
  }
  FPort = ntohs(address.sin_port);
}

TSilentServer::~TSilentServer() { close(FSocket); }

TTempDir::TTempDir() {
  std::random_device rd;
  // create_directory returns false when the name already exists, so a collision only costs another
  // attempt with a new random number.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("vimu-test-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) {
      FPath = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TTempDir::~TTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

TChildProcess::TChildProcess(const std::vector<std::string>& AArgs, const fs::path& ALogFile) {
  if (AArgs.empty()) throw std::invalid_argument("no program");
  std::vector<char*> argv;
  // Built before fork; the pointers borrow AArgs' buffers, which stay alive in the child until
  // execvp replaces it.
  for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string log = ALogFile.empty() ? "/dev/null" : ALogFile.string();
  FPid = fork();
  if (FPid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (FPid == 0) {
    setpgid(0, 0);  // its own group, so that its children die with it
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = open("/dev/null", O_RDONLY);
    // If the log cannot be opened, the child keeps the parent's output and error.
    if (fd >= 0) { dup2(fd, 1); dup2(fd, 2); }
    if (null >= 0) dup2(null, 0);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit skips the copied parent's exit handlers and stream
    // flushes, and Wait then reports 127.
    _exit(127);
  }
}

TChildProcess::~TChildProcess() { Stop(); }

bool TChildProcess::Running() {
  if (FPid <= 0) return false;
  // With WNOHANG a running child gives 0; once reaped, FPid becomes -1 so no later call waits on
  // that pid again, and FStatus keeps the status.
  const pid_t r = waitpid(FPid, &FStatus, WNOHANG);
  if (r == FPid) {
    FPid = -1;
    return false;
  }
  return true;
}

int TChildProcess::Wait(std::chrono::milliseconds ATimeout) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child that exits with 3 gives 3; one ended by SIGTERM (15) gives 143.
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : 128 + WTERMSIG(FStatus);
}

void TChildProcess::Stop() {
  if (!Running()) return;
  // The negative pid signals the whole group; the plain pid also reaches the child if it has not
  // yet made its own group.
  kill(-FPid, SIGTERM);
  kill(FPid, SIGTERM);
  // After 3 seconds without an exit, SIGKILL follows and the blocking waitpid reaps the child.
  if (Wait(std::chrono::seconds(3)) == -1 && FPid > 0) {
    kill(-FPid, SIGKILL);
    kill(FPid, SIGKILL);
    waitpid(FPid, &FStatus, 0);
    FPid = -1;
  }
}

bool EnterPrivateNetwork(std::string* AError) {
  auto fail = [AError](const std::string& AWhat) {
    if (AError) *AError = AWhat + ": " + std::strerror(errno);
    return false;
  };
  if (unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET)");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting them keeps the ones already on.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok ? true : fail("bring lo up");
}

namespace {

// Runs each command of ASteps in turn; the first that fails is named in AError.
bool RunSteps(const std::vector<std::vector<std::string>>& ASteps, std::string* AError) {
  for (const auto& step : ASteps) {
    TChildProcess process(step);
    // A time-out (-1) or any nonzero status fails the step; the child is stopped when process goes
    // out of scope.
    if (process.Wait(std::chrono::seconds(10)) == 0) continue;
    if (AError) {
      *AError = "failed:";
      // For example "failed: ip link set lo multicast on".
      for (const std::string& word : step) *AError += " " + word;
    }
    return false;
  }
  return true;
}

}  // namespace

bool EnableLoopbackMulticast(std::string* AError) {
  return RunSteps({{"ip", "link", "set", "lo", "multicast", "on"}, {"ip", "route", "add", "239.0.0.0/8", "dev", "lo"}},
                  AError);
}

bool AddIPv6LinkPair(std::string* AError) {
  return RunSteps({{"ip", "link", "add", "zt6a", "type", "veth", "peer", "name", "zt6b"},
                   {"ip", "-6", "addr", "add", "fd00::1/64", "dev", "zt6a", "nodad"},
                   {"ip", "-6", "addr", "add", "fd00::2/64", "dev", "zt6b", "nodad"},
                   {"ip", "link", "set", "zt6a", "up"},
                   {"ip", "link", "set", "zt6b", "up"}},
                  AError);
}

bool Eventually(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout) {
  // The predicate is tested before the deadline, so one that already holds returns true even with
  // a zero time-out.
  for (const auto deadline = std::chrono::steady_clock::now() + ATimeout; !APredicate();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitForTcpPort(const std::string& AHost, uint16_t APort, std::chrono::milliseconds ATimeout) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(APort);
  // AHost must be a numeric IPv4 address; a name such as "localhost" returns false at once.
  if (inet_pton(AF_INET, AHost.c_str(), &addr.sin_addr) != 1) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each attempt, as a socket whose connect failed is not reused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HaveProgram(const std::string& AName) {
  // A name with a slash is checked as given, without searching PATH.
  if (AName.find('/') != std::string::npos) return access(AName.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (access((dir + "/" + AName).c_str(), X_OK) == 0) return true;
  // The sbin folders are searched too, since ip and similar tools often live there outside an
  // ordinary PATH.
  for (const char* dir : {"/usr/sbin", "/sbin"})
    if (access((std::string(dir) + "/" + AName).c_str(), X_OK) == 0) return true;
  return false;
}

void WriteFile(const fs::path& APath, const std::string& AText) {
  std::ofstream out(APath, std::ios::binary | std::ios::trunc);
  out << AText;
  // Checked after writing, so a file that could not be opened and a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + APath.string());
}

std::string ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, not an exception.
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path SourceDir() { return VIMU_SOURCE_DIR; }
std::filesystem::path SharedDir() { return VIMU_SHARED_DIR; }

}  // namespace TestSupport
