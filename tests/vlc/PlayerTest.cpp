// The libVLC wrapper on its own: start-up errors, the answers without a media player, the playable
// extensions, and a file played from memory through the input callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "PlayerLab.h"

using namespace PlayerLab;
using VLC::TVLCPlayer;

TEST(PlayerTest, AnInstanceThatCannotStartRaisesELibVLCException) {
  try {
    TVLCPlayer player({"--no-such-option-anywhere"});
    FAIL() << "libVLC started with an unknown option";
  } catch (const VLC::ELibVLCException& error) {
    EXPECT_NE(std::string(error.what()).find("libVLC cannot be started"), std::string::npos) << error.what();
  }
}

TEST(PlayerTest, WithoutAMediaPlayerEveryQueryHasItsRestingAnswer) {
  TVLCPlayer player(PlayerArgs());
  EXPECT_EQ(player.GetState(), VLC::TPlayerState::Nothing);
  EXPECT_FALSE(player.IsPlayingOrPaused());
  EXPECT_TRUE(player.IsStoppedOrEnded());
  EXPECT_EQ(player.GetLength(), 0);
  EXPECT_EQ(player.GetPosition(), 0.0f);
  EXPECT_EQ(player.GetTime(), 0);
  EXPECT_EQ(player.GetVolume(), -1);
  player.SetVolume(50);
  player.SetPosition(0.5f);
  player.SetTime(1000);
  player.Pause();
  player.Resume();
  player.Stop(true);
  EXPECT_EQ(player.GetState(), VLC::TPlayerState::Nothing);
  EXPECT_EQ(player.GetFrame().Pixels.size(), 0u);
}

TEST(PlayerTest, PlayableExtensions) {
  for (const char* ext : {".mp4", ".MKV", ".Mp3", ".ogg", ".avi", ".flac", ".wav", ".ts", ".rmbv", ".xa"})
    EXPECT_TRUE(TVLCPlayer::IsSupportedExtension(ext)) << ext;
  for (const char* ext : {"", ".", "mp4", ".txt", ".mp4.part", ".webm", ".mp", ".mp44", ". mp4"})
    EXPECT_FALSE(TVLCPlayer::IsSupportedExtension(ext)) << ext;
}

// A whole file from memory: it plays to its end with frames of its size.
TEST(PlayerTest, PlaysAFileFromMemoryThroughTheInputCallbacks) {
  ENTER_PLAYER_LAB_OR_SKIP();
  const std::string& content = TLab::Get().Content("d_clip.mkv");
  TEvents events;
  TVLCPlayer player(PlayerArgs());
  events.Attach(player);
  FeedFromMemory(player, content);
  player.Start();
  ASSERT_TRUE(events.WaitFor([&] { return events.Playing() > 0 && events.Frames() > 0; }));
  EXPECT_EQ(events.FrameSize(), std::make_pair(ClipWidth, ClipHeight));
  // The test picture's bars and gradients, not a blank buffer.
  const VLC::TFrame frame = player.GetFrame();
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 4 <= frame.Pixels.size(); i += 4) {
    uint32_t pixel;
    std::memcpy(&pixel, frame.Pixels.data() + i, 4);
    colours.insert(pixel & 0xFFFFFF);
  }
  EXPECT_GT(colours.size(), 100u);
  EXPECT_TRUE(player.IsPlayingOrPaused());
  EXPECT_TRUE(player.IsSeekable());
  EXPECT_GT(player.GetLength(), 2000);
  ASSERT_TRUE(events.WaitFor([&] { return events.Ended() > 0; }));
  EXPECT_TRUE(player.IsStoppedOrEnded());
  EXPECT_EQ(events.Errors(), 0);
}
