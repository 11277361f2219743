#include "Common.Log.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <system_error>

namespace Common {

namespace {

constexpr std::array<const char*, 5> LevelNames{"debug", "info", "warning", "error", "off"};
constexpr std::array<const char*, LogCategoryCount> CategoryNames{"engine", "peer",  "tracker", "dht",
                                                                  "storage", "core", "player",  "window"};

// Text from peers and files may hold line breaks and control bytes: they are shown escaped, so that no
// message can forge a line of its own or garble a terminal.
void AppendPrintable(std::string& ALine, std::string_view AText) {
  static constexpr char Hex[] = "0123456789abcdef";
  for (const char c : AText.substr(0, TLog::MaxMessageBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      ALine += c;
    } else {
      ALine += "\\x";
      ALine += Hex[byte >> 4];
      ALine += Hex[byte & 0xf];
    }
  }
  if (AText.size() > TLog::MaxMessageBytes) ALine += "…";
}

// "2026-12-13 20:41:07.123": local wall time, which a reader matches with what the user saw.
std::string WallTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
  return text;
}

}  // namespace

const char* LogLevelName(TLogLevel ALevel) { return LevelNames.at(static_cast<size_t>(ALevel)); }

const char* LogCategoryName(TLogCategory ACategory) { return CategoryNames.at(static_cast<size_t>(ACategory)); }

std::optional<TLogLevel> ParseLogLevel(std::string_view AText) {
  std::string lower(AText);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < LevelNames.size(); ++i)
    if (lower == LevelNames[i]) return static_cast<TLogLevel>(i);
  return std::nullopt;
}

std::string CaughtText() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// ---------------------------------------------------------------------------------------------------------
// Sinks

void TStdErrLogSink::Write(std::string_view ALine) {
  std::fwrite(ALine.data(), 1, ALine.size(), stderr);
  std::fputc('\n', stderr);
}

TFileLogSink::TFileLogSink(std::filesystem::path APath, uint64_t AMaxBytes)
    : FPath(std::move(APath)), FMaxBytes(AMaxBytes) {
  Open();
}

TFileLogSink::~TFileLogSink() {
  if (FFile) std::fclose(FFile);
}

void TFileLogSink::Open() {
  FFile = std::fopen(FPath.c_str(), "ab");
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(FPath, error);
  FSize = error ? 0 : size;
}

void TFileLogSink::Rotate() {
  if (FFile) std::fclose(FFile);
  FFile = nullptr;
  std::error_code error;
  std::filesystem::path older = FPath;
  older += ".1";
  std::filesystem::rename(FPath, older, error);
  // A file that cannot be moved aside is emptied instead: the bound holds either way.
  if (error) std::filesystem::remove(FPath, error);
  Open();
}

void TFileLogSink::Write(std::string_view ALine) {
  const uint64_t bytes = ALine.size() + 1;
  if (FSize > 0 && FSize + bytes > FMaxBytes) Rotate();
  if (!FFile || bytes > FMaxBytes) return;
  std::fwrite(ALine.data(), 1, ALine.size(), FFile);
  std::fputc('\n', FFile);
  // Each line reaches the file at once: the lines before a crash are the ones a report needs.
  std::fflush(FFile);
  FSize += bytes;
}

// ---------------------------------------------------------------------------------------------------------
// The log

TLog::TLog(TClockFunc AClock, TLogRepeatLimit ALimit) : FClock(std::move(AClock)), FLimit(ALimit) {
  SetLevel(TLogLevel::Warning);
}

void TLog::SetLevel(TLogLevel ALevel) {
  for (std::atomic<TLogLevel>& level : FLevels) level.store(ALevel, std::memory_order_relaxed);
}

void TLog::SetLevel(TLogCategory ACategory, TLogLevel ALevel) {
  FLevels.at(static_cast<size_t>(ACategory)).store(ALevel, std::memory_order_relaxed);
}

void TLog::SetSink(ILogSinkPtr ASink) {
  std::lock_guard lock(FWriteLock);
  FSink = std::move(ASink);
}

void TLog::Write(TLogCategory ACategory, TLogLevel ALevel, TLogSite ASite, std::string_view AMessage) noexcept {
  try {
    std::lock_guard lock(FWriteLock);
    if (!FSink || !Admit(ACategory, ALevel, ASite)) return;
    Emit(ACategory, ALevel, AMessage);
  } catch (...) {
    // Out of memory or a failing sink: the line is lost, the caller goes on.
  }
}

// Under FWriteLock. Opens a new window when the last one is over, reporting what it held back.
bool TLog::Admit(TLogCategory ACategory, TLogLevel ALevel, TLogSite ASite) {
  const TTimePoint now = FClock();
  TRepeats& repeats = FRepeats[ASite];
  if (repeats.Written == 0 || now - repeats.WindowStart >= FLimit.Window) {
    if (repeats.HeldBack > 0)
      Emit(ACategory, ALevel, LogText(repeats.HeldBack, " more lines from ", ASite.File, ":", ASite.Line, " held back"));
    repeats = {now, 0, 0};
  }
  if (repeats.Written >= FLimit.Lines) {
    ++repeats.HeldBack;
    return false;
  }
  ++repeats.Written;
  return true;
}

void TLog::Emit(TLogCategory ACategory, TLogLevel ALevel, std::string_view AMessage) {
  std::string line = WallTime();
  line += ' ';
  line += LogLevelName(ALevel);
  line += ' ';
  line += LogCategoryName(ACategory);
  line += ": ";
  AppendPrintable(line, AMessage);
  FSink->Write(line);
}

TLog& Log() {
  static TLog log;
  return log;
}

}  // namespace Common
