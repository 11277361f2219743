#pragma once
// The process's log, caught for one test: while a TLogCapture lives, every line of ACategory from ALevel on
// is kept; on destruction the log goes back to no sink and its default levels.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common.Log.h"

namespace TestSupport {

class TLogCapture {
public:
  TLogCapture(Common::TLogCategory ACategory, Common::TLogLevel ALevel) : FLines(std::make_shared<TLines>()) {
    Common::Log().SetLevel(ACategory, ALevel);
    Common::Log().SetSink(FLines);
  }
  ~TLogCapture() {
    Common::Log().SetSink(nullptr);
    Common::Log().SetLevel(Common::TLogLevel::Warning);
  }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(FLines->Lock);
    return FLines->Lines;
  }
  // Every line, one under the other: for the message of a failed expectation.
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }
  // Whether a line holds every one of AParts.
  bool HasLineWith(const std::vector<std::string>& AParts) const {
    const std::vector<std::string> lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& ALine) {
      return std::all_of(AParts.begin(), AParts.end(),
                         [&](const std::string& APart) { return ALine.find(APart) != std::string::npos; });
    });
  }

private:
  // Written under the log's lock; read by the test's thread while the engine may still write.
  struct TLines : Common::ILogSink {
    mutable std::mutex Lock;  // guards Lines
    std::vector<std::string> Lines;
    void Write(std::string_view ALine) override {
      std::lock_guard lock(Lock);
      Lines.emplace_back(ALine);
    }
  };
  std::shared_ptr<TLines> FLines;
};

}  // namespace TestSupport
