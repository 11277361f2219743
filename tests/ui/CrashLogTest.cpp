// The crash log's folder, name and content.

#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "App.CrashLog.h"
#include "TestSupport.h"

namespace {

class CrashLogTest : public testing::Test {
protected:
  TestSupport::TTempDir FHome;

  // HOME points at a fresh temporary folder and the other two variables are cleared, so each test
  // starts from the HOME fallback. These settings change the whole process's environment.
  void SetUp() override {
    setenv("HOME", FHome.Path().c_str(), 1);
    unsetenv("ALLUSERSPROFILE");
    unsetenv("XDG_STATE_HOME");
  }
};

TEST_F(CrashLogTest, TheFolderFollowsTheEnvironment) {
  const std::string home = FHome.Path().string();
  EXPECT_EQ(App::CrashLogFolder(), home + "/.local/state/Vimu/");
  // Precedence: ALLUSERSPROFILE wins over XDG_STATE_HOME, which wins over HOME/.local/state.
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  EXPECT_EQ(App::CrashLogFolder(), home + "/state/Vimu/");
  setenv("ALLUSERSPROFILE", (home + "/all").c_str(), 1);
  EXPECT_EQ(App::CrashLogFolder(), home + "/all/Vimu/");
}

TEST_F(CrashLogTest, TheLogNamesTheTimeAndHoldsTheExceptionCutTo1023Characters) {
  // Parent folders that do not exist yet show that WriteCrashLog creates the whole chain.
  setenv("ALLUSERSPROFILE", (FHome.Path() / "missing/parents").c_str(), 1);
  std::string cyrillic;
  for (int i = 0; i < 1100; ++i) cyrillic += "ж";
  const std::string description = App::DescribeException(std::make_exception_ptr(std::runtime_error(cyrillic)));
  EXPECT_EQ(description.rfind("std::runtime_error: ж", 0), 0u) << description.substr(0, 40);

  const std::filesystem::path log = App::WriteCrashLog(description);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.parent_path(), FHome.Path() / "missing/parents/Vimu");
  EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex(R"(\d{14}\.log)")));
  const std::string text = TestSupport::ReadFile(log);
  const size_t body = text.find(":\r\n");
  ASSERT_NE(body, std::string::npos);
  const std::string kept = text.substr(body + 3);
  // 20 characters of "std::runtime_error: " and 1,003 two-byte characters.
  EXPECT_EQ(kept.size(), 20u + 1003u * 2u);
  // "ж" takes two bytes in UTF-8, so 22 bytes hold the 20-character prefix plus one letter. The
  // total of 20 + 1003 characters is the 1023-character cut, counted in characters rather than
  // bytes.
  EXPECT_EQ(kept.substr(0, 22), "std::runtime_error: ж");
}

}  // namespace
