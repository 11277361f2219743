// The Player page in the real window with the real core, real libVLC and a torrent that is still
// downloading from a rate-limited libtorrent seeder in the test's private network: the first frame reaches
// the page's image, the keys pause, resume and seek, the end of a file counts down to the next one, full
// screen comes and goes, deleting the download that plays closes the player, the position slider pauses
// while held and seeks where it is let go, the volume keys and mute reach libVLC, the controls hide while
// the user is idle, and PgUp and PgDn play the previous and next playable file.

#include <QGraphicsOpacityEffect>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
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
    // ALSA's null device keeps the volume libVLC is given; libVLC's dummy output reports 0 whatever it is.
    FPage = new TfrPlayer({"--aout=alsa", "--alsa-audio-device=null"});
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

  // Plays AName from the seeder until libVLC plays it and knows its length.
  void PlayFromSeeder(const std::string& AName) {
    OfferSeeder();
    FWindow->OnPlayFileClick(FDownload, File(AName));
    ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Playing && FPage->Length() > 0; }))
        << FPage->Stream().GetLastError();
  }

  // The left button as the user works it: AType is a press, a move with the button held, or the release.
  static void Mouse(QWidget& AWidget, QEvent::Type AType, QPointF APoint) {
    const Qt::MouseButton button = AType == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = AType == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(AType, APoint, AWidget.mapToGlobal(APoint), button, held, Qt::NoModifier);
    QApplication::sendEvent(&AWidget, &event);
  }
  static void MoveOver(QWidget& AWidget) {
    QMouseEvent event(QEvent::MouseMove, QPointF(10, 10), AWidget.mapToGlobal(QPointF(10, 10)), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&AWidget, &event);
  }

  // The page's clock, moved by the tests; it outlives the page.
  std::chrono::steady_clock::time_point FNow = std::chrono::steady_clock::now();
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

TEST_F(PlayerPageTest, ThePositionSliderPausesWhileHeldAndSeeksWhereItIsReleased) {
  PlayFromSeeder("a_start.mp4");
  QSlider& slider = FPage->PositionSlider();
  const auto at = [&](double AFraction) { return QPointF(AFraction * slider.width(), slider.height() / 2.0); };
  struct TCase {
    const char* Name;
    bool PausedByUser;
    double Pressed, Released;
  };
  // Playback resumes after the release only when the user had not paused it.
  for (const TCase& c : {TCase{"playing", false, 0.3, 0.6}, TCase{"paused by the user", true, 0.7, 0.2}}) {
    SCOPED_TRACE(c.Name);
    if (c.PausedByUser) {
      Press(FWindow.get(), "Space");
      ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Paused; }));
    }
    Mouse(slider, QEvent::MouseButtonPress, at(c.Pressed));
    EXPECT_TRUE(slider.isSliderDown());
    EXPECT_NEAR(slider.value(), c.Pressed * TfrPlayer::PositionSteps, 0.02 * TfrPlayer::PositionSteps);
    ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Paused; }));
    EXPECT_EQ(FPage->Playing(), !c.PausedByUser);

    // The thumb and the time text follow the mouse while the button is held; the total beside the time
    // stays in place whatever its digits ("1" is narrower than "4" in the font).
    const auto totalAt = [&](double AFraction) {
      Mouse(slider, QEvent::MouseMove, at(AFraction));
      QApplication::processEvents();
      return FPage->TotalTimeLabel().x();
    };
    const double oneSecond = 1100.0 / static_cast<double>(FPage->Length());
    const int totalAtOneSecond = totalAt(oneSecond);
    EXPECT_EQ(totalAt(c.Released), totalAtOneSecond) << FPage->CurrentTimeLabel().text().toStdString();
    const int held = slider.value();
    EXPECT_NEAR(held, c.Released * TfrPlayer::PositionSteps, 0.02 * TfrPlayer::PositionSteps);
    EXPECT_EQ(FPage->CurrentTimeLabel().text(), TfrPlayer::TimeText(FPage->Length() * held / TfrPlayer::PositionSteps));
    EXPECT_EQ(VLCState(), TPlayerState::Paused);

    Mouse(slider, QEvent::MouseButtonRelease, at(c.Released));
    EXPECT_FALSE(slider.isSliderDown());
    const float released = static_cast<float>(slider.value()) / TfrPlayer::PositionSteps;
    EXPECT_FLOAT_EQ(FPage->Position(), released);
    const auto target = static_cast<int64_t>(released * static_cast<float>(FPage->Length()));
    EXPECT_TRUE(PumpUntil([&] { return Time() > target - 1000 && Time() < target + 2500; }))
        << Time() << " for " << target;
    const TPlayerState expected = c.PausedByUser ? TPlayerState::Paused : TPlayerState::Playing;
    EXPECT_TRUE(PumpUntil([&] { return VLCState() == expected; }));
    if (!c.PausedByUser) {
      EXPECT_TRUE(NextFrame());
    }
    EXPECT_EQ(FPage->Playing(), !c.PausedByUser);
  }
}

TEST_F(PlayerPageTest, TheVolumeKeysAndMuteReachLibVLC) {
  PlayFromSeeder("a_start.mp4");
  const auto expect = [&](int AVolume) {
    EXPECT_TRUE(PumpUntil([&] { return FPage->Volume() == AVolume && FPage->Player()->GetVolume() == AVolume; }))
        << FPage->Volume() << " on the page, " << FPage->Player()->GetVolume() << " in libVLC";
    EXPECT_EQ(FPage->VolumeButton().text(), AVolume == 0 ? "volume_off" : "volume_up");
  };
  expect(100);
  struct TStep {
    const char* Key;
    int Volume;
  };
  // Mute slides to 0 and back to the volume it left; the volume stays within 0 and 100.
  for (const TStep& step : {TStep{"Down", 95}, TStep{"Down", 90}, TStep{"Up", 95}, TStep{"M", 0}, TStep{"M", 95},
                            TStep{"Up", 100}, TStep{"Up", 100}, TStep{"M", 0}, TStep{"Down", 0}, TStep{"Up", 5}}) {
    SCOPED_TRACE(std::string(step.Key) + " to " + std::to_string(step.Volume));
    Press(FWindow.get(), step.Key);
    expect(step.Volume);
  }
  // A volume the user drags the slider to is the one that mute gives back.
  QSlider& slider = FPage->VolumeSlider();
  slider.setSliderDown(true);
  slider.setValue(40);
  slider.setSliderDown(false);
  expect(40);
  Press(FWindow.get(), "M");
  expect(0);
  FPage->VolumeButton().click();
  expect(40);
}

TEST_F(PlayerPageTest, TheControlsAndThePointerHideWhileTheUserIsIdleAndComeBackOnMovement) {
  FPage->SetClock([this] { return FNow; });
  PlayFromSeeder("a_start.mp4");
  EXPECT_TRUE(FPage->AutoHideTimer().isActive());
  EXPECT_TRUE(FPage->RefreshTimer().isActive());
  const auto opacity = [](QWidget& AWidget) {
    return static_cast<QGraphicsOpacityEffect*>(AWidget.graphicsEffect())->opacity();
  };
  struct TCase {
    const char* Name;
    int IdleMSec;
    bool Shown;
  };
  for (const TCase& c : {TCase{"idle a moment less", TfrPlayer::AutoHideAfterMSec - 1, true},
                         TCase{"idle long enough", TfrPlayer::AutoHideAfterMSec, false}}) {
    SCOPED_TRACE(c.Name);
    MoveOver(FPage->VideoView());
    ASSERT_TRUE(FPage->AreControlsShown());
    FNow += std::chrono::milliseconds(c.IdleMSec);
    FPage->AutoHideTick();
    EXPECT_EQ(FPage->AreControlsShown(), c.Shown);
    EXPECT_EQ(FPage->VideoView().cursor().shape(), c.Shown ? Qt::ArrowCursor : Qt::BlankCursor);
    // The controls fade to what they show; faded out, they leave the page (the video under them no longer
    // paints them with each frame).
    EXPECT_TRUE(PumpUntil([&] { return opacity(FPage->Controls()) == (c.Shown ? 1.0 : 0.0); }));
    EXPECT_TRUE(PumpUntil([&] { return FPage->Controls().isHidden() == !c.Shown; }));
  }
  // The pointer moves over the video: the controls and the pointer come back.
  MoveOver(FPage->VideoView());
  EXPECT_TRUE(FPage->AreControlsShown());
  EXPECT_EQ(FPage->VideoView().cursor().shape(), Qt::ArrowCursor);
  EXPECT_TRUE(PumpUntil([&] { return opacity(FPage->Controls()) == 1.0; }));
  EXPECT_FALSE(FPage->Controls().isHidden());
  // A key is activity too.
  FNow += std::chrono::milliseconds(TfrPlayer::AutoHideAfterMSec);
  FPage->AutoHideTick();
  ASSERT_FALSE(FPage->AreControlsShown());
  Press(FWindow.get(), "Right");
  EXPECT_TRUE(FPage->AreControlsShown());
  // Paused, they stay.
  FNow += std::chrono::milliseconds(TfrPlayer::AutoHideAfterMSec);
  FPage->AutoHideTick();
  ASSERT_FALSE(FPage->AreControlsShown());
  Press(FWindow.get(), "Space");
  EXPECT_TRUE(FPage->AreControlsShown());
  EXPECT_FALSE(FPage->AutoHideTimer().isActive());
  EXPECT_EQ(FPage->VideoView().cursor().shape(), Qt::ArrowCursor);
  // A paused page polls nothing.
  EXPECT_FALSE(FPage->RefreshTimer().isActive());
  Press(FWindow.get(), "Space");
  EXPECT_TRUE(FPage->RefreshTimer().isActive());
}

TEST_F(PlayerPageTest, PageUpAndPageDownPlayThePreviousAndTheNextPlayableFile) {
  struct TCase {
    const char* From;
    const char* Key;
    const char* To;
  };
  // The notes and the WebM between the media are not files the player offers.
  for (const TCase& c : {TCase{"a_start.mp4", "PgDown", "b_end.mp4"}, TCase{"b_end.mp4", "PgDown", "d_clip.mkv"},
                         TCase{"d_clip.mkv", "PgDown", "f_tone.mp3"}, TCase{"f_tone.mp3", "PgUp", "d_clip.mkv"},
                         TCase{"b_end.mp4", "PgUp", "a_start.mp4"}, TCase{"a_start.mp4", "PgUp", "a_start.mp4"},
                         TCase{"g_tone.ogg", "PgDown", "h_ep1.mkv"}, TCase{"i_ep2.mkv", "PgDown", "i_ep2.mkv"}}) {
    SCOPED_TRACE(std::string(c.Key) + " from " + c.From);
    const auto shows = [&](const char* AName) {
      return PumpUntil([&] {
        return FPage->FileNameLabel().text() == AName && FPage->Stream().GetFile() == FPage->FileItem();
      });
    };
    const bool moves = std::string(c.From) != c.To;
    FWindow->OnPlayFileClick(FDownload, File(c.From));
    ASSERT_TRUE(shows(c.From));
    EXPECT_EQ((std::string(c.Key) == "PgDown" ? FPage->actNextFile : FPage->actPrevFile)->isEnabled(), moves);
    Press(FWindow.get(), c.Key);
    EXPECT_TRUE(PlayingFile(c.To));
    ASSERT_TRUE(shows(c.To));
    if (!moves) continue;
    EXPECT_EQ(File(c.From)->GetPriority(), Bittorrent::fpNormal);
    EXPECT_EQ(File(c.To)->GetPriority(), Bittorrent::fpImmediate);
  }
}

// The page's tracks as libVLC has them selected: the language of the selected track of a kind ("" for
// none or a track without one).
std::string SelectedLanguage(const TfrPlayer& APage, VLC::TTrackKind AKind) {
  const int32_t id = APage.Player()->GetTrack(AKind);
  for (const VLC::TTrack& track : APage.Tracks(AKind))
    if (track.Id == id) return track.Language;
  return {};
}

// Two episodes of one download: the preferred languages pick the first one's tracks, the keys and the menu
// change them, the pick carries to the next episode (whose tracks lie in the other order), the subtitle
// file beside the second episode is fetched and offered under the language its name states, and the
// subtitle delay moves by the keys' step, is shown on the picture and is kept with the file.
TEST_F(PlayerPageTest, TracksArePickedByLanguageCycledByTheKeysAndThePickCarriesToTheNextEpisode) {
  using VLC::TTrackKind;
  Settings().SetValue("PreferredAudioLanguages", std::string("eng, rus"));
  Settings().SetValue("PreferredSubtitleLanguages", std::string("en"));
  PlayFromSeeder("h_ep1.mkv");
  const auto selected = [&](const std::string& AAudio, const std::string& ASubtitles) {
    return PumpUntil([&] {
      return SelectedLanguage(*FPage, TTrackKind::Audio) == AAudio &&
             SelectedLanguage(*FPage, TTrackKind::Subtitle) == ASubtitles;
    });
  };
  ASSERT_TRUE(PumpUntil([&] { return FPage->Tracks(TTrackKind::Audio).size() == 2; }));
  // The file's default is the Russian track and no subtitles; the preferences say English for both.
  EXPECT_TRUE(selected("eng", "eng"));

  // The menu lists the tracks with a tick on the current one; its other entry switches.
  QMenu& audioMenu = FPage->TrackMenu(TTrackKind::Audio);
  ASSERT_EQ(audioMenu.actions().size(), 2);
  EXPECT_FALSE(audioMenu.actions()[0]->isChecked());
  EXPECT_TRUE(audioMenu.actions()[1]->isChecked());
  EXPECT_TRUE(audioMenu.actions()[1]->text().endsWith("eng")) << audioMenu.actions()[1]->text().toStdString();
  audioMenu.actions()[0]->trigger();
  EXPECT_TRUE(selected("rus", "eng"));
  EXPECT_TRUE(FPage->NoticeText().startsWith("Аудио: ")) << FPage->NoticeText().toStdString();
  // B goes round the audio tracks, V round the subtitles and "off".
  Press(FWindow.get(), "B");
  EXPECT_TRUE(selected("eng", "eng"));
  Press(FWindow.get(), "B");
  EXPECT_TRUE(selected("rus", "eng"));
  Press(FWindow.get(), "V");
  EXPECT_TRUE(selected("rus", ""));
  EXPECT_EQ(FPage->CurrentTrack(TTrackKind::Subtitle), -1);
  const QList<QAction*> subtitleItems = FPage->TrackMenu(TTrackKind::Subtitle).actions();
  EXPECT_TRUE(subtitleItems[0]->isChecked()) << "\"off\" is ticked";

  // The next episode has English first; the user's Russian and "off" carry over, the preferences do not
  // count. Its subtitle file is fetched first and offered as Russian.
  Press(FWindow.get(), "PgDown");
  ASSERT_TRUE(PumpUntil([&] { return PlayingFile("i_ep2.mkv") && FPage->Tracks(TTrackKind::Audio).size() == 2; }));
  EXPECT_TRUE(PumpUntil([&] { return File("i_ep2.rus.srt")->GetPriority() == Bittorrent::fpImmediate; }));
  EXPECT_TRUE(selected("rus", ""));
  EXPECT_EQ(FPage->Tracks(TTrackKind::Audio)[1].Language, "rus");
  ASSERT_TRUE(PumpUntil([&] { return FPage->Tracks(TTrackKind::Subtitle).size() == 2; }));
  EXPECT_EQ(FPage->Tracks(TTrackKind::Subtitle)[1].Language, "rus");
  EXPECT_EQ(FPage->Player()->GetTrack(TTrackKind::Subtitle), -1);

  // H moves the subtitles later, G earlier, by the step; the delay shows and is kept with the file.
  Press(FWindow.get(), "H");
  Press(FWindow.get(), "H");
  Press(FWindow.get(), "G");
  EXPECT_EQ(FPage->SubtitleDelay(), TfrPlayer::SubtitleDelayStep);
  EXPECT_EQ(FPage->NoticeText(), "Задержка субтитров: 50 мс");
  EXPECT_TRUE(PumpUntil([&] { return FPage->Player()->GetSubtitleDelay() == TfrPlayer::SubtitleDelayStep; }));
  EXPECT_EQ(File("i_ep2.mkv")->GetPlayPosition().value_or(Core::TPlayPosition{}).SubtitleDelay, 50);
  Press(FWindow.get(), "PgUp");
  ASSERT_TRUE(PumpUntil([&] { return PlayingFile("h_ep1.mkv") && FPage->State() == TPlayerState::Playing; }));
  EXPECT_EQ(FPage->SubtitleDelay(), 0);
  Press(FWindow.get(), "PgDown");
  ASSERT_TRUE(PumpUntil([&] { return PlayingFile("i_ep2.mkv") && FPage->State() == TPlayerState::Playing; }));
  EXPECT_EQ(FPage->SubtitleDelay(), 50);
  EXPECT_TRUE(PumpUntil([&] { return FPage->Player()->GetSubtitleDelay() == 50; }));

  // Played from the list, a file of the same download keeps the pick too.
  FWindow->OnPlayFileClick(FDownload, File("h_ep1.mkv"));
  ASSERT_TRUE(PumpUntil([&] { return PlayingFile("h_ep1.mkv") && FPage->Tracks(TTrackKind::Audio).size() == 2; }));
  EXPECT_TRUE(selected("rus", ""));
}

// The lowest row of the episode's blue picture with a subtitle's pixel in it; -1 when none.
int LowestSubtitleRow(const QImage& AImage) {
  for (int y = AImage.height() - 1; y >= 0; --y)
    for (int x = 0; x < AImage.width(); ++x) {
      const QRgb pixel = AImage.pixel(x, y);
      if (qRed(pixel) > 60 || qGreen(pixel) > 60 || qBlue(pixel) < 150) return y;
    }
  return -1;
}

// Subtitles stand above the control bar while it shows and go back down to the picture's bottom when it
// hides.
TEST_F(PlayerPageTest, SubtitlesStandAboveTheControlBarWhileItShows) {
  FPage->SetClock([this] { return FNow; });
  Settings().SetValue("PreferredSubtitleLanguages", std::string("eng"));
  PlayFromSeeder("h_ep1.mkv");
  ASSERT_TRUE(PumpUntil([&] { return LowestSubtitleRow(FPage->VideoImage()) > 0; }));
  // Where a row of the frame lies on the page: the picture fills the page's height.
  const QWidget& view = FPage->VideoView();
  const QImage& image = FPage->VideoImage();
  ASSERT_LE(image.width() * view.height(), image.height() * view.width()) << "the picture does not reach the bar";
  const double scale = static_cast<double>(view.height()) / image.height();
  const int barTop = FPage->Controls().geometry().top();
  const auto subtitleBottom = [&] { return (LowestSubtitleRow(FPage->VideoImage()) + 1) * scale; };

  ASSERT_TRUE(FPage->AreControlsShown());
  EXPECT_TRUE(PumpUntil([&] { return subtitleBottom() <= barTop; })) << subtitleBottom() << " under the bar at " << barTop;
  EXPECT_EQ(FPage->Player()->GetSubtitleMargin(), FPage->SubtitleMargin());
  FNow += std::chrono::milliseconds(TfrPlayer::AutoHideAfterMSec);
  FPage->AutoHideTick();
  ASSERT_FALSE(FPage->AreControlsShown());
  EXPECT_TRUE(PumpUntil([&] { return subtitleBottom() > barTop; })) << "the subtitles stayed up";
  EXPECT_EQ(FPage->SubtitleMargin(), 0);
  MoveOver(FPage->VideoView());
  EXPECT_TRUE(PumpUntil([&] { return subtitleBottom() <= barTop; }));
}

// The position is kept with the download and the next play continues there; the slider shows what is
// downloaded, nothing before the first byte and the whole file once it is complete.
TEST_F(PlayerPageTest, TheNextPlayContinuesWhereTheUserStoppedAndTheSliderShowsWhatIsDownloaded) {
  FWindow->OnPlayFileClick(FDownload, File("a_start.mp4"));
  ASSERT_TRUE(PumpUntil([&] { return FPage->IsLoadingShown(); }));
  EXPECT_TRUE(PumpUntil([&] { return FPage->LoadingFigures().endsWith(" · пиров: 0"); }))
      << FPage->LoadingFigures().toStdString();
  EXPECT_TRUE(FPage->LoadedRanges().empty());
  OfferSeeder();
  ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Playing && FPage->Length() > 0; }));
  EXPECT_TRUE(PumpUntil([&] { return !FPage->LoadedRanges().empty() && FPage->LoadedRanges()[0].first == 0; }));

  Press(FWindow.get(), "7");
  ASSERT_TRUE(PumpUntil([&] { return Time() >= FPage->Length() * 7 / 10 - 500; }));
  Press(FWindow.get(), "Space");
  ASSERT_TRUE(PumpUntil([&] { return VLCState() == TPlayerState::Paused; }));
  const std::optional<Core::TPlayPosition> kept = File("a_start.mp4")->GetPlayPosition();
  ASSERT_TRUE(kept);
  EXPECT_NEAR(static_cast<double>(kept->Time), FPage->Length() * 0.7, 1000.0);
  EXPECT_EQ(kept->Length, FPage->Length());
  EXPECT_EQ(kept->FileSize, File("a_start.mp4")->GetFileSize());
  const std::filesystem::path entry =
      WorkingFolder() / "torrents" / (TLab::Get().MetaFile()->InfoHash().ToHexString() + ".positions");
  EXPECT_TRUE(PumpUntil([&] { return std::filesystem::exists(entry); }));

  Press(FWindow.get(), "PgDown");
  ASSERT_TRUE(PumpUntil([&] { return PlayingFile("b_end.mp4") && VLCState() == TPlayerState::Playing; }));
  EXPECT_LT(Time(), 5000) << "a file never played starts at the start";
  Press(FWindow.get(), "PgUp");
  ASSERT_TRUE(PumpUntil([&] { return PlayingFile("a_start.mp4") && FPage->State() == TPlayerState::Playing; }));
  EXPECT_TRUE(PumpUntil([&] { return Time() >= kept->Time - 1000; })) << Time();

  ASSERT_TRUE(PumpUntil([&] { return File("a_start.mp4")->GetPercentComplete() >= 100; }));
  EXPECT_TRUE(PumpUntil([&] {
    return FPage->LoadedRanges() == std::vector<std::pair<double, double>>{{0.0, 1.0}};
  }));
}

}  // namespace

// libVLC reads ahead of the picture: a reader that waits while the picture still moves is no wait the
// viewer sees. The indicator shows once both the wait and the still picture have lasted the delay.
TEST(PlayerLoadingIndicator, ShowsOnlyAfterTheReaderWaitedAndThePictureStoodStillForTheDelay) {
  using std::chrono::milliseconds;
  const milliseconds delay(TfrPlayer::LoadingDelayMSec);
  struct TCase {
    milliseconds Waited, Still;
    bool Shown;
  };
  const TCase cases[] = {
      {milliseconds(0), milliseconds(0), false},
      {delay - milliseconds(1), delay * 10, false},  // a short wait does not flicker
      {delay * 10, milliseconds(40), false},         // the reader waits, frames keep coming: playing smoothly
      {delay * 10, delay - milliseconds(1), false},
      {delay, delay, true},                          // the picture stopped and the reader waits
      {delay * 10, delay * 10, true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TfrPlayer::LoadingShown(c.Waited, c.Still), c.Shown) << c.Waited.count() << " " << c.Still.count();
}
