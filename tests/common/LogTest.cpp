/*
 * Drives the log through a collecting sink and checks several behaviours. Per-category levels
 * decide whether a line is written, and the process-wide ZT_LOG macro skips building a message
 * whose level is off. With an injected clock, a per-site limiter holds back repeats and later
 * reports how many it dropped. Control bytes are escaped, over-long messages are cut, and the
 * rotating file sink keeps its folder within twice its bound. Writers on several threads still
 * produce whole lines while the levels and the sink change under them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Common.Log.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using Common::TLogCategory;
using Common::TLogLevel;

namespace {

// Keeps every line; the log calls it under its own lock.
class TLines : public Common::ILogSink {
public:
  // Filled by Write; the tests read and clear it only when no other thread can still write to this
  // sink.
  std::vector<std::string> FLines;
  void Write(std::string_view ALine) override { FLines.emplace_back(ALine); }
};

// One fixed call site shared by most writes; the repeat limiter counts per site, so lines meant to
// escape it use other line numbers.
constexpr Common::TLogSite Site{"LogTest.cpp", 1};

// The message of a line: what follows "<level> <category>: ".
std::string MessageOf(const std::string& ALine) { return ALine.substr(ALine.find(": ") + 2); }

// Sums the sizes of the folder's direct entries only, which is enough because the rotation test
// expects exactly two plain files there.
uint64_t FolderBytes(const std::filesystem::path& AFolder) {
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(AFolder)) bytes += entry.file_size();
  return bytes;
}

}  // namespace

TEST(LogTest, LevelsFilterByCategoryAndOffCostsNoFormatting) {
  Common::TLog log;
  auto lines = std::make_shared<TLines>();
  log.SetSink(lines);
  struct TCase {
    TLogCategory Category;
    TLogLevel Level;
    bool Written;
  };
  // Off below warnings by default; the peer category alone raised to debug, the DHT's silenced.
  log.SetLevel(TLogCategory::Peer, TLogLevel::Debug);
  // Off silences every level of the category, so even the DHT's Error case below is not written.
  log.SetLevel(TLogCategory::DHT, TLogLevel::Off);
  // Engine and Storage keep the default, so Debug and Info are dropped while Warning and Error
  // pass; a request at level Off itself is never enabled.
  const std::vector<TCase> cases{
      {TLogCategory::Engine, TLogLevel::Debug, false},  {TLogCategory::Engine, TLogLevel::Info, false},
      {TLogCategory::Engine, TLogLevel::Warning, true}, {TLogCategory::Storage, TLogLevel::Error, true},
      {TLogCategory::Peer, TLogLevel::Debug, true},     {TLogCategory::Peer, TLogLevel::Info, true},
      {TLogCategory::DHT, TLogLevel::Error, false},     {TLogCategory::Window, TLogLevel::Off, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(LogCategoryName(c.Category)) + " " + LogLevelName(c.Level));
    EXPECT_EQ(log.IsEnabled(c.Category, c.Level), c.Written);
    lines->FLines.clear();
    // Write is guarded by IsEnabled as the macro guards it, so the line count reflects the
    // filter's verdict.
    if (log.IsEnabled(c.Category, c.Level)) log.Write(c.Category, c.Level, Site, "text");
    ASSERT_EQ(lines->FLines.size(), c.Written ? 1u : 0u);
    if (c.Written) {
      // Searched rather than compared whole because a timestamp precedes the level; the level and
      // category names come before ": " and the message.
      EXPECT_NE(lines->FLines[0].find(std::string(" ") + LogLevelName(c.Level) + " " + LogCategoryName(c.Category) + ": text"),
                std::string::npos)
          << lines->FLines[0];
    }
  }
  EXPECT_EQ(Common::ParseLogLevel("Debug"), TLogLevel::Debug);
  EXPECT_EQ(Common::ParseLogLevel("off"), TLogLevel::Off);
  // An unknown name gives no value instead of a default; "Debug" and "off" show that the case of
  // the name does not matter.
  EXPECT_EQ(Common::ParseLogLevel("verbose"), std::nullopt);

  // The process's log: a message whose level is off is not even put together.
  Common::TLog& global = Common::Log();
  // The sink is set back to null before the ASSERT below, so an early return cannot leave the
  // shared log writing into this test's collector.
  global.SetSink(lines);
  lines->FLines.clear();
  int evaluated = 0;
  const auto part = [&evaluated] { return ++evaluated; };
  // Tracker's level is still the default, which is above Debug, so part() is never called and
  // evaluated stays 0.
  ZT_LOG(Tracker, Debug, "announce ", part());
  EXPECT_EQ(evaluated, 0);
  // Warning passes, so part() runs once and its 1 is appended after "announce ".
  ZT_LOG(Tracker, Warning, "announce ", part());
  EXPECT_EQ(evaluated, 1);
  global.SetSink(nullptr);
  ASSERT_EQ(lines->FLines.size(), 1u);
  EXPECT_EQ(MessageOf(lines->FLines[0]), "announce 1");
}

TEST(LogTest, RepeatsOfOneSiteAreHeldBackAndCountedAndControlBytesCannotForgeLines) {
  Common::TTimePoint now{};
  // The clock is the lambda over now, so the test moves time by hand; {3, 10s} lets three lines of
  // a site through and counts the rest until ten seconds have passed.
  Common::TLog log([&now] { return now; }, {3, 10s});
  auto lines = std::make_shared<TLines>();
  log.SetSink(lines);
  for (int i = 0; i < 100; ++i) log.Write(TLogCategory::Peer, TLogLevel::Warning, Site, "bad peer " + std::to_string(i));
  // Another site has a limit of its own.
  log.Write(TLogCategory::Peer, TLogLevel::Warning, {"LogTest.cpp", 2}, "other");
  // "bad peer 0" to "bad peer 2" plus "other"; the remaining 100 - 3 = 97 writes of the first site
  // were only counted.
  ASSERT_EQ(lines->FLines.size(), 4u);
  EXPECT_EQ(MessageOf(lines->FLines[2]), "bad peer 2");
  EXPECT_EQ(MessageOf(lines->FLines[3]), "other");

  // Ten seconds later the site's next write first emits the held-back count, then its own line,
  // hence two new lines.
  now += 10s;
  log.Write(TLogCategory::Peer, TLogLevel::Warning, Site, "line\nerror peer: forged\x1b[2J");
  ASSERT_EQ(lines->FLines.size(), 6u);
  EXPECT_EQ(MessageOf(lines->FLines[4]), "97 more lines from LogTest.cpp:1 held back");
  // The newline and the escape byte are written as \x0a and \x1b, so one message cannot start a
  // second log line or drive a terminal.
  EXPECT_EQ(MessageOf(lines->FLines[5]), "line\\x0aerror peer: forged\\x1b[2J");

  // A message longer than the limit is cut.
  log.Write(TLogCategory::Peer, TLogLevel::Warning, {"LogTest.cpp", 3}, std::string(100'000, 'a'));
  // A third site keeps the limiter out of it; the extra 100 bytes leave room for the timestamp,
  // level and category in front of the cut message.
  EXPECT_LT(lines->FLines.back().size(), Common::TLog::MaxMessageBytes + 100);
}

TEST(LogTest, RotatedFilesStayUnderTheirBoundHoweverMuchIsWritten) {
  TestSupport::TTempDir folder;
  const std::filesystem::path path = folder.Path() / "vimu.log";
  constexpr uint64_t MaxBytes = 64 * 1024;
  // UINT32_MAX lines per site, so the limiter never holds back any of these writes.
  Common::TLog log(Common::Now, {UINT32_MAX, 10s});
  log.SetSink(std::make_shared<Common::TFileLogSink>(path, MaxBytes));
  // 16 MiB of lines, 256 times the bound; long ones and short ones.
  const std::string longText(Common::TLog::MaxMessageBytes, 'x');
  uint64_t written = 0;
  // Runs until 16 MiB of message text; when i is a multiple of 3 the line is MaxMessageBytes long,
  // otherwise short.
  for (int i = 0; written < 16u * 1024 * 1024; ++i) {
    const std::string text = (i % 3 ? "short " : longText) + std::to_string(i);
    log.Write(TLogCategory::Peer, TLogLevel::Error, Site, text);
    written += text.size();
  }
  // A known final line, to be found in the current file after all the rotations.
  log.Write(TLogCategory::Peer, TLogLevel::Error, Site, "the last line");
  log.SetSink(nullptr);
  // The current file plus the one rotated file, each at most MaxBytes.
  EXPECT_LE(FolderBytes(folder.Path()), 2 * MaxBytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 2);
  EXPECT_LE(std::filesystem::file_size(path), MaxBytes);
  const std::string last = TestSupport::ReadFile(path);
  EXPECT_NE(last.find("the last line\n"), std::string::npos);

  // A program started again appends to the file and keeps the bound.
  {
    // Opening on the existing file appends to it, and writing straight to the sink, past the log's
    // formatting, must still rotate within the same bound.
    Common::TFileLogSink again(path, MaxBytes);
    for (int i = 0; i < 1000; ++i) again.Write(longText);
  }
  EXPECT_LE(FolderBytes(folder.Path()), 2 * MaxBytes);
}

// Under ThreadSanitizer: writers on several threads while the levels and the sink change; every line is
// whole and none is lost while the sink stays.
TEST(LogTest, ThreadsWriteWholeLinesWhileLevelsAndSinkChange) {
  Common::TLog log(Common::Now, {UINT32_MAX, 10s});
  auto lines = std::make_shared<TLines>();
  log.SetSink(lines);
  constexpr int Writers = 4;
  constexpr int PerWriter = 2000;
  std::atomic<bool> stop{false};
  // Keeps flipping Engine's level and installing fresh sinks so writers race with both; Storage's
  // level is never changed, so the writers' IsEnabled check stays true.
  std::thread changer([&] {
    while (!stop) {
      log.SetLevel(TLogCategory::Engine, TLogLevel::Debug);
      log.SetLevel(TLogCategory::Engine, TLogLevel::Warning);
      log.SetSink(std::make_shared<TLines>());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w)
    writers.emplace_back([&log, w] {
      for (int i = 0; i < PerWriter; ++i)
        if (log.IsEnabled(TLogCategory::Storage, TLogLevel::Error))
          log.Write(TLogCategory::Storage, TLogLevel::Error, {"LogTest.cpp", 10 + w}, Common::LogText("writer ", w, " line ", i));
    });
  for (std::thread& writer : writers) writer.join();
  // The changer is stopped only after every writer is done, so the whole first round races with
  // it.
  stop = true;
  changer.join();

  // Writers again, the sink fixed: every line arrives whole.
  log.SetSink(lines);
  // Drops whatever the first round wrote here before the changer replaced this sink.
  lines->FLines.clear();
  writers.clear();
  for (int w = 0; w < Writers; ++w)
    writers.emplace_back([&log, w] {
      for (int i = 0; i < PerWriter; ++i)
        log.Write(TLogCategory::Storage, TLogLevel::Error, {"LogTest.cpp", 10 + w}, Common::LogText("writer ", w, " line ", i));
    });
  for (std::thread& writer : writers) writer.join();
  // Nothing lost: 4 writers × 2000 lines = 8000 lines.
  ASSERT_EQ(lines->FLines.size(), static_cast<size_t>(Writers * PerWriter));
  // Millisecond timestamp, lowercase level and category, then the message; a line with text from
  // another writer mixed in would not match.
  const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} error storage: writer \d line \d+$)");
  for (const std::string& line : lines->FLines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}
