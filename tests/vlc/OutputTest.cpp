// How frames reach the player: through its own libVLC output module when libVLC finds it (libVLC converts
// straight into the player's frames), through libVLC's memory output when it does not; the same pixels
// either way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "PlayerLab.h"

using namespace PlayerLab;
using namespace std::chrono_literals;
using VLC::TVLCPlayer;

namespace {

// The test programs find the module as the application does, before any thread starts.
const bool GOwnModulesAdded = (TVLCPlayer::AddOwnModules(), true);

constexpr uint32_t PictureWidth = 66, PictureHeight = 50;  // rows of 264 bytes: no aligned pitch

// The colour of a pixel of the test picture: every pixel differs from its neighbours in each channel.
std::array<uint8_t, 3> PictureColour(uint32_t AX, uint32_t AY) {
  return {static_cast<uint8_t>(AX * 3 + AY), static_cast<uint8_t>(AY * 5 + AX * 2), static_cast<uint8_t>(AX * 7 + AY * 11)};
}

// Whether libVLC will find the module: one of the folders of its module path holds it.
bool OwnOutputFound() {
  const char* path = std::getenv("VLC_PLUGIN_PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (!folder.empty() && fs::exists(fs::path(folder) / ("lib" VIMU_FRAME_SINK_MODULE "_plugin.so"))) return true;
  return false;
}

// A still video of the test picture, lossless in planar RGB, so that libVLC converts each frame to RV32.
std::string MakeStillVideo(const fs::path& AFolder) {
  std::string ppm = "P6\n" + std::to_string(PictureWidth) + " " + std::to_string(PictureHeight) + "\n255\n";
  for (uint32_t y = 0; y < PictureHeight; ++y)
    for (uint32_t x = 0; x < PictureWidth; ++x)
      for (uint8_t channel : PictureColour(x, y)) ppm += static_cast<char>(channel);
  TestSupport::WriteFile(AFolder / "still.ppm", ppm);
  TestSupport::TChildProcess make({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-loop", "1", "-framerate", "10",
                                   "-i", (AFolder / "still.ppm").string(), "-t", "4", "-c:v", "ffv1", "-pix_fmt",
                                   "gbrp", (AFolder / "still.mkv").string()},
                                  AFolder / "ffmpeg.log");
  if (make.Wait(60s) != 0) return {};
  return TestSupport::ReadFile(AFolder / "still.mkv");
}

}  // namespace

// The displayed frame is the picture, pixel for pixel, and came through the output libVLC could find.
TEST(OutputTest, FramesReachThePlayerExactly) {
  if (!TestSupport::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TestSupport::TTempDir dir;
  const std::string content = MakeStillVideo(dir.Path());
  ASSERT_FALSE(content.empty()) << TestSupport::ReadFile(dir.Path() / "ffmpeg.log");
  TEvents events;
  TVLCPlayer player(PlayerArgs());
  events.Attach(player);
  FeedFromMemory(player, content);
  player.Start();
  ASSERT_TRUE(events.WaitFor([&] { return events.Frames() > 0; }));

  const VLC::TVideoOutput expected = OwnOutputFound() ? VLC::TVideoOutput::OwnOutput : VLC::TVideoOutput::MemoryOutput;
  EXPECT_EQ(player.GetVideoOutput(), expected);
  std::cout << "video output: " << (player.GetVideoOutput() == VLC::TVideoOutput::OwnOutput ? "own" : "memory") << "\n";
  const std::shared_ptr<const VLC::TDrawnFrame> frame = player.TakeFrame();
  ASSERT_TRUE(frame && frame->Pixels());
  ASSERT_EQ(std::make_pair(frame->Width, frame->Height), std::make_pair(PictureWidth, PictureHeight));
  size_t wrong = 0;
  for (uint32_t y = 0; y < PictureHeight; ++y)
    for (uint32_t x = 0; x < PictureWidth; ++x) {
      const uint8_t* pixel = frame->Pixels() + (static_cast<size_t>(y) * PictureWidth + x) * 4;
      const auto [r, g, b] = PictureColour(x, y);
      if (pixel[0] != b || pixel[1] != g || pixel[2] != r) {
        if (wrong++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(pixel[2]) << "," << int(pixel[1]) << ","
                        << int(pixel[0]) << " instead of " << int(r) << "," << int(g) << "," << int(b);
      }
    }
  EXPECT_EQ(wrong, 0u);
  player.Stop(true);
  EXPECT_EQ(events.Errors(), 0);
}

// A program without the module beside it (a copy of this one elsewhere) plays through libVLC's memory
// output, with the same pixels.
TEST(OutputTest, WithoutTheModuleFramesComeThroughTheMemoryOutput) {
  if (!TestSupport::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TestSupport::TTempDir dir;
  const fs::path program = dir.Path() / "bin" / "player_test";
  fs::create_directories(program.parent_path());
  fs::copy_file(fs::canonical("/proc/self/exe"), program);
  fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
  TestSupport::TChildProcess child({"env", "-u", "VLC_PLUGIN_PATH", program.string(),
                                    "--gtest_filter=OutputTest.FramesReachThePlayerExactly"},
                                   dir.Path() / "child.log");
  const int status = child.Wait(HangGuard);
  const std::string log = TestSupport::ReadFile(dir.Path() / "child.log");
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("video output: memory"), std::string::npos) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}
