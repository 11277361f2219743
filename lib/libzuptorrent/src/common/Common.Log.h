#pragma once
// The log: lines by category and level, for the reader of a report ("stalls at 99%") rather than for the
// user. Each category is off below warnings until the program asks for more. Where lines go is set by the
// program (a rotating file in the working folder, standard error); until then they go nowhere.
//
// The process has one log, Log(): the engine's one mutable global, since every unit on every thread writes
// to it and handing it down would change every constructor for nothing. Tests that need a log of their own
// make a TLog; the global one is only configured by the program's entry (and by a test that restores it).
//
// ZT_LOG costs one relaxed atomic load when its level is off: the parts of the message are neither
// evaluated nor formatted.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "Common.TimeUtils.h"

namespace Common {

enum class TLogLevel : uint8_t { Debug, Info, Warning, Error, Off };
enum class TLogCategory : uint8_t { Engine, Peer, Tracker, DHT, Storage, Core, Player, Window };
constexpr size_t LogCategoryCount = 8;

const char* LogLevelName(TLogLevel ALevel);
const char* LogCategoryName(TLogCategory ACategory);
// "debug", "info", "warning", "error", "off" (any case); nothing for another word.
std::optional<TLogLevel> ParseLogLevel(std::string_view AText);

// Where finished lines go. The log calls Write under its own lock, one line at a time, so a sink needs no
// lock of its own; a sink that cannot write drops the line.
class ILogSink {
public:
  virtual ~ILogSink() = default;
  // One line without its line break.
  virtual void Write(std::string_view ALine) = 0;
};
using ILogSinkPtr = std::shared_ptr<ILogSink>;

// Lines to standard error (zupget --verbose).
class TStdErrLogSink : public ILogSink {
public:
  void Write(std::string_view ALine) override;
};

// Lines to a file that is rotated before it would pass AMaxBytes: the file becomes "<name>.1" (replacing the
// older one) and a new one starts. The log's files never hold more than 2 × AMaxBytes, however many lines a
// flood of bad peers produces. A file that cannot be opened or written loses its lines, never the program.
class TFileLogSink : public ILogSink {
public:
  TFileLogSink(std::filesystem::path APath, uint64_t AMaxBytes);
  ~TFileLogSink() override;
  TFileLogSink(const TFileLogSink&) = delete;
  TFileLogSink& operator=(const TFileLogSink&) = delete;

  void Write(std::string_view ALine) override;

private:
  std::filesystem::path FPath;
  uint64_t FMaxBytes;
  std::FILE* FFile = nullptr;
  uint64_t FSize = 0;

  void Open();
  void Rotate();
};

// Where a line was written from: the key of the repeat limit (one per call site, so their number is bounded
// by the code, not by what peers send).
struct TLogSite {
  const char* File;
  int Line;
  auto operator<=>(const TLogSite&) const = default;
};

// Each call site writes at most Lines lines per Window; the lines held back are counted in one line when
// the next window opens.
struct TLogRepeatLimit {
  uint32_t Lines = 20;
  std::chrono::milliseconds Window{10'000};
};

class TLog {
public:
  // Longest message kept; the rest is cut, so that one line cannot outgrow a rotated file.
  static constexpr size_t MaxMessageBytes = 2048;
  using TClockFunc = std::function<TTimePoint()>;

  explicit TLog(TClockFunc AClock = Now, TLogRepeatLimit ALimit = {});
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  bool IsEnabled(TLogCategory ACategory, TLogLevel ALevel) const noexcept {
    return ALevel != TLogLevel::Off &&
           ALevel >= FLevels[static_cast<size_t>(ACategory)].load(std::memory_order_relaxed);
  }
  // The lowest level written, for every category or for one.
  void SetLevel(TLogLevel ALevel);
  void SetLevel(TLogCategory ACategory, TLogLevel ALevel);
  // Nothing: lines go nowhere.
  void SetSink(ILogSinkPtr ASink);

  // Never throws: a log that cannot write must not change what the program does.
  void Write(TLogCategory ACategory, TLogLevel ALevel, TLogSite ASite, std::string_view AMessage) noexcept;

private:
  struct TRepeats {
    TTimePoint WindowStart;
    uint32_t Written = 0;
    uint64_t HeldBack = 0;
  };

  std::array<std::atomic<TLogLevel>, LogCategoryCount> FLevels;
  TClockFunc FClock;
  TLogRepeatLimit FLimit;
  std::mutex FWriteLock;  // guards FSink and FRepeats, and keeps each line whole
  ILogSinkPtr FSink;
  std::map<TLogSite, TRepeats> FRepeats;

  bool Admit(TLogCategory ACategory, TLogLevel ALevel, TLogSite ASite);
  void Emit(TLogCategory ACategory, TLogLevel ALevel, std::string_view AMessage);
};

// The process's log (see the top of this file).
TLog& Log();

// Inside a catch block: the caught exception's message, or "unknown error" for one that is not an
// std::exception.
std::string CaughtText();

// The message's parts written one after another as a stream writes them.
template <typename... TArgs>
std::string LogText(const TArgs&... AArgs) {
  std::ostringstream text;
  (text << ... << AArgs);
  return std::move(text).str();
}

}  // namespace Common

// ZT_LOG(Peer, Warning, "peer ", address, " banned: ", reason): the category and the level by their names.
#define ZT_LOG(ACategory, ALevel, ...)                                                                       \
  do {                                                                                                       \
    ::Common::TLog& ztLog = ::Common::Log();                                                                 \
    if (ztLog.IsEnabled(::Common::TLogCategory::ACategory, ::Common::TLogLevel::ALevel))                     \
      ztLog.Write(::Common::TLogCategory::ACategory, ::Common::TLogLevel::ALevel, {__FILE__, __LINE__},      \
                  ::Common::LogText(__VA_ARGS__));                                                           \
  } while (false)
