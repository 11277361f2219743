// The Player page when a file cannot be played: a file that shrinks on the disk while it plays stops the
// player with the reason, marks its download's error and leaves the program idle (a read error used to
// reach libVLC as the end of the stream, and its demuxer spun on a frozen frame); a file libVLC cannot play
// says so, naming it, instead of passing silently to the next one.

#include <sys/resource.h>

#include <QAction>
#include <QTest>

#include "Bittorrent.h"
#include "Core.h"
#include "Frames.Player.h"
#include "TorrentBuilder.h"
#include "UiTestSupport.h"

using namespace Frames;
using namespace std::chrono_literals;
using VLC::TPlayerState;

namespace {

constexpr int WaitMSec = 60000;  // a guard against a hang only

std::chrono::duration<double> ProcessCpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& ATime) { return ATime.tv_sec + ATime.tv_usec / 1e6; };
  return std::chrono::duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

class PlayerFailureTest : public UiTest::TUserTest {
protected:
  TfrPlayer* FPage = nullptr;

  void SetUp() override {
    UiTest::TUserTest::SetUp();
    if (!TestSupport::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    Start();
    FPage = new TfrPlayer({"--aout=dummy"});
    if (!FPage->Available()) {
      delete FPage;
      GTEST_SKIP() << "libVLC is not available; the player page cannot play";
    }
    FWindow->SetPlayerPage(FPage);
    Settings().SetPlayerAutoplay(true);
  }

  std::filesystem::path Downloads() const { return Path("profile/Downloads"); }

  // A complete download of one file whose data lies where the download keeps it.
  Core::IDownloadPtr AddComplete(const std::string& AName, const std::string& AContent) {
    const auto torrent = TestSupport::TTorrentBuilder(1 << 20).AddFile(AName, AContent).SingleFile();
    torrent.WriteFiles(Downloads() / std::filesystem::path(AName).stem());
    TestSupport::WriteFile(Path(AName + ".torrent"), torrent.Bytes().AsAnsiString());
    const Core::IDownloadPtr download = Manager().AddTorrent(Path(AName + ".torrent").string(), Downloads().string());
    EXPECT_TRUE(QTest::qWaitFor([&] {
      Manager().Refresh();
      return download->States().Contains(Bittorrent::ssCompleted);
    }, WaitMSec));
    return download;
  }

  // Raw video (no decoding to speak of) large enough that the reader's first refill does not hold it all.
  std::string BigVideo() const {
    const std::filesystem::path file = Path("big.avi");
    TestSupport::TChildProcess make({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=640x360:rate=25:duration=9", "-c:v", "rawvideo", "-pix_fmt",
                                     "yuv420p", file.string()});
    EXPECT_EQ(make.Wait(120s), 0);
    std::string content = TestSupport::ReadFile(file);
    EXPECT_GT(content.size(), static_cast<size_t>(VLC::TPlayerStream::FullChunk) + (4 << 20));
    return content;
  }

  void Play(const Core::IDownloadPtr& ADownload) { FWindow->OnPlayFileClick(ADownload, ADownload->Files().front()); }

  static bool Wait(const std::function<bool()>& APredicate) { return QTest::qWaitFor(APredicate, WaitMSec); }
};

TEST_F(PlayerFailureTest, AFileThatShrinksWhilePlayingStopsThePlayerMarksTheDownloadAndLeavesTheProgramIdle) {
  const Core::IDownloadPtr download = AddComplete("big.avi", BigVideo());
  const std::filesystem::path data = Downloads() / "big" / "big.avi";
  ASSERT_TRUE(std::filesystem::exists(data));
  Play(download);
  ASSERT_TRUE(Wait([&] { return FPage->FramesShown() > 0 && FPage->Length() > 0; })) << FPage->Stream().GetLastError();
  // The reader holds the first 50 MiB; past them the file is gone.
  std::filesystem::resize_file(data, 1 << 20);
  FPage->actT[9]->trigger();
  ASSERT_TRUE(Wait([&] { return !FPage->MessageText().isEmpty(); }));
  EXPECT_TRUE(FPage->MessageText().startsWith(QString::fromUtf8("Не удалось прочитать файл «big.avi»: ")))
      << FPage->MessageText().toStdString();
  // The reason is the engine's: the file it cannot read.
  EXPECT_TRUE(FPage->MessageText().contains(QString::fromUtf8("»: Cannot read ")) && FPage->MessageText().count("big.avi") == 2)
      << FPage->MessageText().toStdString();
  EXPECT_FALSE(FPage->Playing());
  EXPECT_FALSE(FPage->IsCountdownShown());
  ASSERT_TRUE(Wait([&] { return FPage->Player()->IsStoppedOrEnded(); }));
  // The download shows the storage error, with its reason.
  EXPECT_TRUE(Wait([&] {
    Manager().Refresh();
    return download->States().Contains(Bittorrent::ssError);
  }));
  auto& core = dynamic_cast<Core::TVimuCore&>(*FWindow->VimuCore());
  const Bittorrent::ISeedingPtr seeding = core.Engine()->GetSeedings().at(download->InfoHash());
  ASSERT_TRUE(seeding);
  EXPECT_NE(seeding->GetLastError().find("big.avi"), std::string::npos) << seeding->GetLastError();
  // Nothing spins afterwards: over two seconds the whole program takes a small part of one core (libVLC's
  // demuxer at the end of a stream it was told had ended took two full cores).
  const auto before = ProcessCpuTime();
  QTest::qWait(2000);
  EXPECT_LT((ProcessCpuTime() - before).count(), 0.5);
  // Playing again reads the file again, and says again why it cannot.
  FPage->actTogglePause->trigger();
  EXPECT_TRUE(FPage->MessageText().isEmpty());
  EXPECT_TRUE(Wait([&] { return !FPage->MessageText().isEmpty(); }));
}

TEST_F(PlayerFailureTest, AFileLibVLCCannotPlaySaysSoBeforeTheNextIsOffered) {
  const auto torrent = TestSupport::TTorrentBuilder(16384)
                           .Name("album")
                           .AddFile("broken.mkv", TestSupport::TTorrentBuilder::RandomContent(300000, 5))
                           .AddFile("next.mkv", TestSupport::TTorrentBuilder::RandomContent(300000, 6));
  torrent.WriteFiles(Downloads() / "album");
  TestSupport::WriteFile(Path("album.torrent"), torrent.Bytes().AsAnsiString());
  const Core::IDownloadPtr download = Manager().AddTorrent(Path("album.torrent").string(), Downloads().string());
  ASSERT_TRUE(Wait([&] {
    Manager().Refresh();
    return download->States().Contains(Bittorrent::ssCompleted);
  }));
  Play(download);
  ASSERT_TRUE(Wait([&] { return !FPage->MessageText().isEmpty(); })) << FPage->Stream().GetLastError();
  EXPECT_EQ(FPage->MessageText(), QString::fromUtf8("Не удалось воспроизвести файл «broken.mkv»"));
  EXPECT_TRUE(FPage->IsCountdownShown());
  // The notice follows the file: the next one (no better) names itself.
  FPage->actNextFile->trigger();
  EXPECT_TRUE(Wait([&] { return FPage->MessageText() == QString::fromUtf8("Не удалось воспроизвести файл «next.mkv»"); }));
}

}  // namespace
