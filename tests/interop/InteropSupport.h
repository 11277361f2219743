#pragma once
// What the interop tests share: the Python that has libtorrent, their scripts, the zupget binary, and
// waiting for a line in a counterpart's log.

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace InteropTest {

using namespace std::chrono_literals;

inline const std::string Python = "/usr/bin/python3";  // the interpreter that has the libtorrent module

inline std::string Script(const std::string& AName) {
  return std::string(VIMU_SOURCE_DIR) + "/tests/interop/scripts/" + AName;
}

inline std::filesystem::path ZupgetPath() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "zupget";
}

inline bool HaveLibtorrent() {
  if (!TestSupport::HaveProgram(Python)) return false;
  TestSupport::TChildProcess probe({Python, "-c", "import libtorrent"});
  return probe.Wait(30s) == 0;
}

// Polls a log until it holds AText (or matches it as a regular expression with ARegex).
inline bool WaitForText(const std::filesystem::path& ALog, const std::string& AText, std::chrono::milliseconds ATimeout,
                        bool ARegex = false) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  for (;;) {
    std::error_code error;
    const std::string text = std::filesystem::exists(ALog, error) ? TestSupport::ReadFile(ALog) : std::string();
    if (ARegex ? std::regex_search(text, std::regex(AText)) : text.find(AText) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace InteropTest
