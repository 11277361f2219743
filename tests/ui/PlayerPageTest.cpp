// The Player page in the real window with the real core, real libVLC and a torrent that is still
// downloading from a rate-limited libtorrent seeder in the test's private network: the first frame reaches
// the page's image, the keys pause, resume and seek, the end of a file counts down to the next one, full
// screen comes and goes, and deleting the download that plays closes the player.

#include <QPushButton>
#include <QTest>

#include "../vlc/PlayerLab.h"
#include "Core.h"
#include "Frames.Player.h"
#include "UiTestSupport.h"

using namespace Frames;
using namespace PlayerLab;
using VLC::TPlayerState;

namespace {

class PlayerPageTest : public UiTest::TUserTest {
protected:
  TfrPlayer* FPage = nullptr;
  Core::IDownloadPtr FDownload;

  void SetUp() override {
    UiTest::TUserTest::SetUp();
    // The lab enters its private network before the window's core starts its threads, so that the engine
    // and the seeder share it.
    ENTER_PLAYER_LAB_OR_SKIP();
    Start();
    FPage = new TfrPlayer(PlayerArgs());
    if (!FPage->Available()) {
      delete FPage;
      GTEST_SKIP() << "libVLC is not available; the player page cannot play";
    }
    FWindow->SetPlayerPage(FPage);
    FDownload = Manager().AddTorrent(TLab::Get().TorrentFile().string(), Path("profile/Downloads").string());
    ASSERT_TRUE(FDownload);
  }

  // The seeder, as a tracker would name it.
  void OfferSeeder() {
    auto& core = dynamic_cast<Core::TVimuCore&>(*FWindow->VimuCore());
    core.Engine()->AddPeer(TLab::Get().MetaFile()->InfoHash(), SeedHost, SeedPort, Net::TIPVersion::IPv4);
  }

  Core::IFilePtr File(const std::string& AName) const {
    for (const Core::IFilePtr& file : FDownload->Files())
      if (std::filesystem::path(file->GetFullPath()).filename() == AName) return file;
    throw std::logic_error("no file " + AName);
  }

  // Runs the UI thread until APredicate holds; false after the hang guard.
  static bool PumpUntil(const std::function<bool()>& APredicate) {
    return QTest::qWaitFor(APredicate, static_cast<int>(std::chrono::milliseconds(HangGuard).count()));
  }

  bool PlayingFile(const std::string& AName) const {
    return FPage->FileItem() && std::filesystem::path(FPage->FileItem()->GetFullPath()).filename() == AName;
  }

  // Waits until at least one more frame than now reached the page's image.
  bool NextFrame() {
    const uint64_t shown = FPage->FramesShown();
    return PumpUntil([&] { return FPage->FramesShown() > shown; });
  }

  int64_t Time() const { return FPage->Player()->GetTime(); }
  TPlayerState VLCState() const { return FPage->Player()->GetState(); }
};

// Whether the picture has more than one colour: the test picture's bars, not a cleared buffer.
bool HasPicture(const QImage& AImage) {
  if (AImage.isNull()) return false;
  const QRgb first = AImage.pixel(0, 0);
  for (int y = 0; y < AImage.height(); y += 7)
    for (int x = 0; x < AImage.width(); x += 7)
      if (AImage.pixel(x, y) != first) return true;
  return false;
}

TEST_F(PlayerPageTest, PlaysWhileDownloadingAndTheKeysPauseResumeAndSeek) {
  FWindow->OnPlayFileClick(FDownload, File("a_start.mp4"));
  EXPECT_EQ(FWindow->CurrentPage(), btPlayer);
  EXPECT_TRUE(FWindow->Header().IsButtonEnabled(btPlayer));
  // No peer yet: the reader waits and the page shows it.
  ASSERT_TRUE(PumpUntil([&] { return FPage->IsLoadingShown(); }));
  EXPECT_EQ(FPage->FramesShown(), 0u);
  EXPECT_EQ(File("a_start.mp4")->GetPriority(), Bittorrent::fpImmediate);

  OfferSeeder();
  ASSERT_TRUE(PumpUntil([&] { return FPage->FramesShown() > 0; })) << FPage->Stream().GetLastError();
  EXPECT_EQ(FPage->VideoImage().size(), QSize(BigWidth, BigHeight));
  EXPECT_TRUE(HasPicture(FPage->VideoImage()));
  EXPECT_TRUE(PumpUntil([&] { return !FPage->IsLoadingShown() && FPage->Length() > 0; }));
  EXPECT_EQ(FPage->TotalTimeLabel().text(), "/ " + TfrPlayer::TimeText(FPage->Length()));

  // Space pauses and resumes.
  Press(FWindow.get(), "Space");
  EXPECT_FALSE(FPage->Playing());
  ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Paused && FPage->State() == TPlayerState::Paused; }));
  Press(FWindow.get(), "Space");
  EXPECT_TRUE(FPage->Playing());
  ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Playing; }));
  EXPECT_TRUE(NextFrame());

  // "8": 80 % of the length, where nothing is downloaded yet; frames come again from there.
  Press(FWindow.get(), "8");
  EXPECT_FLOAT_EQ(FPage->Position(), 0.8f);
  const int64_t eighty = FPage->Length() * 8 / 10;
  ASSERT_TRUE(PumpUntil([&] { return Time() >= eighty - 1000; }));
  EXPECT_TRUE(NextFrame());

  // Left and Right move by 5 s from where the page is. Paused, libVLC's time moves only by seeking.
  Press(FWindow.get(), "2");
  ASSERT_TRUE(PumpUntil([&] { return Time() < eighty - 2000 && Time() > 0; }));
  EXPECT_TRUE(NextFrame());
  Press(FWindow.get(), "Space");
  ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Paused; }));
  const auto length = static_cast<float>(FPage->Length());
  const float position = FPage->Position();
  const auto near = [&](float APosition) {
    const auto target = static_cast<int64_t>(APosition * length);
    return PumpUntil([&] { return Time() > target - 1000 && Time() < target + 1000; });
  };
  Press(FWindow.get(), "Right");
  EXPECT_FLOAT_EQ(FPage->Position(), position + 5000.0f / length);
  EXPECT_TRUE(near(position + 5000.0f / length)) << Time() << " from " << position * length;
  const float right = FPage->Position();
  Press(FWindow.get(), "Left");
  EXPECT_FLOAT_EQ(FPage->Position(), right - 5000.0f / length);
  EXPECT_TRUE(near(right - 5000.0f / length)) << Time() << " from " << right * length;
}

TEST_F(PlayerPageTest, TheEndCountsDownToTheNextFileAndCancelKeepsTheFile) {
  ASSERT_TRUE(Settings().GetPlayerAutoplay());
  OfferSeeder();
  struct TCase {
    const char* Name;
    bool Cancel;
  };
  // The clip's next playable file is the MP3: the WebM between them is not one the player offers.
  for (const TCase& c : {TCase{"cancel", true}, TCase{"switch", false}}) {
    SCOPED_TRACE(c.Name);
    FWindow->OnPlayFileClick(FDownload, File("d_clip.mkv"));
    ASSERT_TRUE(PumpUntil([&] { return FPage->IsCountdownShown(); })) << FPage->Stream().GetLastError();
    EXPECT_TRUE(PlayingFile("d_clip.mkv"));
    EXPECT_TRUE(FPage->CountdownTimer().isActive());
    EXPECT_TRUE(FPage->AreControlsShown());
    // The test drives the ticks itself.
    FPage->CountdownTimer().stop();
    for (int tick = FPage->CountdownTick(); tick < TfrPlayer::CountdownTicks - 1; ++tick) FPage->TickCountdown();
    QTest::qWait(50);
    EXPECT_TRUE(PlayingFile("d_clip.mkv"));
    if (c.Cancel) {
      FPage->CancelSwitchButton().click();
      EXPECT_FALSE(FPage->IsCountdownShown());
      FPage->TickCountdown();
      QTest::qWait(50);
      EXPECT_TRUE(PlayingFile("d_clip.mkv"));
      continue;
    }
    FPage->TickCountdown();
    EXPECT_TRUE(PlayingFile("f_tone.mp3"));
    EXPECT_FALSE(FPage->IsCountdownShown());
    ASSERT_TRUE(PumpUntil([&] { return FPage->State() == TPlayerState::Playing; }));
    EXPECT_TRUE(FPage->Stream().GetFile() == FPage->FileItem());
    EXPECT_EQ(File("d_clip.mkv")->GetPriority(), Bittorrent::fpNormal);
    EXPECT_EQ(File("f_tone.mp3")->GetPriority(), Bittorrent::fpImmediate);
  }
}

TEST_F(PlayerPageTest, FullScreenComesAndGoesAndDeletingThePlayingDownloadClosesThePlayer) {
  // Deleted before the switch to the file is even done: the file does not play afterwards.
  FWindow->OnPlayFileClick(FDownload, File("d_clip.mkv"));
  FWindow->OnDeleteDownload(FDownload);
  EXPECT_EQ(FPage->FileItem(), nullptr);
  EXPECT_FALSE(FPage->Stream().GetFile());
  EXPECT_FALSE(FWindow->Header().IsButtonEnabled(btPlayer));

  // No peer: the reader keeps waiting for the file's first bytes.
  FWindow->OnPlayFileClick(FDownload, File("a_start.mp4"));
  ASSERT_TRUE(PumpUntil([&] { return FPage->IsLoadingShown(); }));

  Press(FWindow.get(), "Esc");
  EXPECT_FALSE(FWindow->isFullScreen());
  Press(FWindow.get(), "Alt+Enter");
  EXPECT_TRUE(FWindow->isFullScreen());
  EXPECT_FALSE(FWindow->Header().isVisible());
  Press(FWindow.get(), "Esc");
  EXPECT_FALSE(FWindow->isFullScreen());
  EXPECT_TRUE(FWindow->Header().isVisible());
  Press(FWindow.get(), "Alt+Enter");
  ASSERT_TRUE(FWindow->isFullScreen());

  // Another download's deletion leaves the player alone.
  const Core::IDownloadPtr other = Manager().AddTorrent(WriteTorrent("other.torrent", "other.mkv"), Path("profile/Downloads").string());
  FWindow->OnDeleteDownload(other);
  EXPECT_TRUE(PlayingFile("a_start.mp4"));

  FWindow->OnDeleteDownload(FDownload);
  EXPECT_EQ(FPage->FileItem(), nullptr);
  EXPECT_FALSE(FWindow->isFullScreen());
  EXPECT_NE(FWindow->CurrentPage(), btPlayer);
  EXPECT_FALSE(FWindow->Header().IsButtonEnabled(btPlayer));
  Press(FWindow.get(), "Ctrl+3");
  EXPECT_NE(FWindow->CurrentPage(), btPlayer);
  EXPECT_FALSE(FPage->Stream().GetFile());
  EXPECT_TRUE(Manager().Delete(FDownload, true));
}

}  // namespace
