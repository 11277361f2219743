// The single-instance lock and the hand-over of a later start's arguments to the first instance: every byte
// arrives as given, the socket lies where only the user reaches it, another user can neither hand anything
// over nor keep the first instance from listening, and a socket left by a killed instance is replaced.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "App.Instance.h"
#include "TestSupport.h"

using namespace App;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using TestSupport::TEnvironment;

// Every hand-over a listener received.
struct TReceived {
  std::mutex Lock;
  std::vector<std::vector<std::string>> Lists;

  THandoverListener::TOnReceive Callback() {
    return [this](const std::vector<std::string>& AArgs) {
      std::lock_guard lock(Lock);
      Lists.push_back(AArgs);
    };
  }
  std::vector<std::vector<std::string>> Get() {
    std::lock_guard lock(Lock);
    return Lists;
  }
};

class HandoverTest : public testing::Test {
protected:
  TestSupport::TTempDir FFolder;
  fs::path FWorking = FFolder.Path() / "appdata" / "Vimu";
  fs::path FRuntime = FFolder.Path() / "runtime";
  fs::path FTemporary = FFolder.Path() / "tmp";
  std::optional<TEnvironment> FRuntimeVariable, FTemporaryVariable;
  std::optional<TInstanceLock> FLock;

  void SetUp() override {
    fs::create_directories(FWorking);
    fs::create_directories(FRuntime);
    fs::create_directories(FTemporary);
    chmod(FRuntime.c_str(), 0700);
    // A shared temporary folder as /tmp is: anybody may create in it.
    chmod(FTemporary.c_str(), 01777);
    // The test's folder is traversable by the second user of the tests that need one.
    chmod(FFolder.Path().c_str(), 0755);
    FRuntimeVariable.emplace("XDG_RUNTIME_DIR", FRuntime.string());
    FTemporaryVariable.emplace("TMPDIR", FTemporary.string());
    ASSERT_TRUE(FLock.emplace(Names().InstanceLock).TryAcquire());
  }

  THandoverNames Names() const { return THandoverNames::For(FWorking.string() + "/"); }
};

TEST(HandoverEncoding, EachArgumentGoesWithItsLength) {
  EXPECT_EQ(EncodeHandover({}), std::string("\0\0\0\0", 4));
  EXPECT_EQ(EncodeHandover({"a|b", ""}), std::string("\2\0\0\0\3\0\0\0a|b\0\0\0\0", 15));
  EXPECT_THROW(EncodeHandover({"a", std::string(HandoverMaxArgument + 1, 'e')}), EArgumentTooLong);
}

TEST_F(HandoverTest, TheLockIsHeldByOneInstanceUntilItGoes) {
  const std::string lock = Names().InstanceLock;
  EXPECT_TRUE(TInstanceLock::IsHeld(lock));
  {
    TInstanceLock second(lock);
    EXPECT_FALSE(second.TryAcquire());
  }
  FLock.reset();
  EXPECT_FALSE(TInstanceLock::IsHeld(lock));
  TInstanceLock next(lock);
  EXPECT_TRUE(next.TryAcquire());
}

// Bars, line breaks, bytes that are not UTF-8, empty and long arguments: each arrives as it was given, in
// its place.
TEST_F(HandoverTest, ArgumentsArriveByteForByte) {
  TReceived received;
  const THandoverListener listener(Names(), received.Callback());
  const std::vector<std::vector<std::string>> lists = {
      {"magnet:?xt=urn:btih:0000000000000000000000000000000000000001&dn=innocent|/path/a.torrent"},
      {"/films/a|b.torrent", "/films/line\nbreak.torrent", "/films/\xff\xfe\x80 latin1 \xe9.torrent"},
      {"", "x", std::string("with\0nul", 8), std::string(200000, 'l')},
      {},
  };
  for (const auto& list : lists) EXPECT_TRUE(SendHandover(Names(), list));
  EXPECT_EQ(received.Get(), lists);
}

TEST_F(HandoverTest, TwentySendersAtOnceAllArriveWhole) {
  TReceived received;
  const THandoverListener listener(Names(), received.Callback());
  std::vector<std::thread> senders;
  for (int i = 0; i < 20; ++i)
    senders.emplace_back([this, i] {
      EXPECT_TRUE(SendHandover(Names(), {"sender " + std::to_string(i), std::string(1000 + i, 'x')}));
    });
  for (std::thread& sender : senders) sender.join();
  std::vector<std::vector<std::string>> lists = received.Get();
  std::sort(lists.begin(), lists.end());
  std::vector<std::vector<std::string>> expected;
  for (int i = 0; i < 20; ++i) expected.push_back({"sender " + std::to_string(i), std::string(1000 + i, 'x')});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lists, expected);
}

// The socket is in the runtime folder, reachable by its user alone, and goes with the listener; one that a
// killed instance left there is replaced by the next.
TEST_F(HandoverTest, TheSocketIsPrivateAndGoesWithTheListener) {
  const THandoverNames names = Names();
  EXPECT_EQ(fs::path(names.Socket).parent_path(), FRuntime);
  {
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, names.Socket.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
  }
  EXPECT_FALSE(SendHandover(names, {"nobody listens"}));
  {
    TReceived received;
    const THandoverListener listener(names, received.Callback());
    struct stat status {};
    ASSERT_EQ(stat(names.Socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 077, 0u);
    EXPECT_EQ(status.st_uid, getuid());
    EXPECT_TRUE(SendHandover(names, {"after the stale one"}));
    EXPECT_EQ(received.Get(), (std::vector<std::vector<std::string>>{{"after the stale one"}}));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(names.Socket)));
  EXPECT_FALSE(SendHandover(names, {"gone"}));
}

// Folders others can write into are passed over: a runtime folder open to all, then a folder of the
// shared temporary folder's that somebody else made first.
TEST_F(HandoverTest, AFolderOthersCanWriteIntoIsNotUsed) {
  chmod(FRuntime.c_str(), 0777);
  const fs::path own = FTemporary / ("vimu-" + std::to_string(getuid()));
  EXPECT_EQ(fs::path(Names().Socket).parent_path(), own);
  struct stat status {};
  ASSERT_EQ(stat(own.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  fs::remove(own);
  fs::create_directories(own);
  chmod(own.c_str(), 0777);
  EXPECT_EQ(fs::path(Names().Socket).parent_path(), FWorking);
  TReceived received;
  const THandoverListener listener(Names(), received.Callback());
  EXPECT_TRUE(SendHandover(Names(), {"still handed over"}));
  EXPECT_EQ(received.Get().size(), 1u);
}

// A second user of the machine ("nobody"), in a process of its own: it cannot reach the socket, and what it
// makes first in the shared temporary folder does not keep the first instance from listening.
TEST_F(HandoverTest, ASecondUserCanNeitherHandOverNorBlock) {
  const passwd* nobody = getpwnam("nobody");
  if (getuid() != 0 || !nobody || !TestSupport::HaveProgram("setpriv") || !TestSupport::HaveProgram("/usr/bin/python3"))
    GTEST_SKIP() << "needs root, the user nobody, setpriv and python3";
  const auto asNobody = [&](const std::string& AScript) {
    TestSupport::TChildProcess child({"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "/usr/bin/python3",
                                      "-c", AScript},
                                     FFolder.Path() / "nobody.log");
    return child.Wait(30s);
  };
  // It takes the fallback folder's name before the first instance looks for one.
  chmod(FRuntime.c_str(), 0777);
  const fs::path own = FTemporary / ("vimu-" + std::to_string(getuid()));
  ASSERT_EQ(asNobody("import os; os.mkdir('" + own.string() + "', 0o777); os.chmod('" + own.string() + "', 0o777)"), 0)
      << TestSupport::ReadFile(FFolder.Path() / "nobody.log");
  chmod(FRuntime.c_str(), 0700);
  TReceived received;
  const THandoverListener listener(Names(), received.Callback());
  const std::string connect = "import socket, struct\n"
                              "s = socket.socket(socket.AF_UNIX)\n"
                              "s.connect('" + Names().Socket + "')\n"
                              "try:\n"
                              "    s.sendall(struct.pack('<II', 1, 6) + b'magnet')\n"
                              "    answer = s.recv(1)\n"
                              "except OSError:\n"
                              "    answer = b''\n"
                              "assert answer == b'', answer\n";
  EXPECT_NE(asNobody(connect), 0) << "another user reached the socket";
  // Even where the folder let it through, the listener asks who is calling and takes nothing.
  chmod(FRuntime.c_str(), 0755);
  chmod(Names().Socket.c_str(), 0666);
  EXPECT_EQ(asNobody(connect), 0) << TestSupport::ReadFile(FFolder.Path() / "nobody.log");
  EXPECT_TRUE(SendHandover(Names(), {"the user's own"}));
  EXPECT_EQ(received.Get(), (std::vector<std::vector<std::string>>{{"the user's own"}}));
}

}  // namespace
