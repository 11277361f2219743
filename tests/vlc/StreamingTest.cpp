// The player streaming files of a torrent that is still downloading: real libVLC fed by the reader, a real
// engine downloading from a rate-limited libtorrent seeder, each at its own address in a private network.
#include <gtest/gtest.h>

#include <cstring>

#include "PlayerLab.h"

using namespace PlayerLab;
using VLC::TPlayerStream;
using Call = TRecordingFile::TCall;

namespace {

int64_t SizeOf(const std::string& AName) { return static_cast<int64_t>(TLab::Get().Content(AName).size()); }

// Every other file of the download skipped, so that only the played one (and what it asked) comes.
void SkipAllBut(const TDownload& ADownload, const std::string& AName) {
  for (const auto& file : MediaFiles)
    if (file.Name != AName) ADownload.File(file.Name)->SetPriority(Bittorrent::fpSkip);
}

// Reads AStream until the end of the file; the bytes in order.
std::string ReadToEnd(TPlayerStream& AStream, int32_t AChunk = 32768) {
  std::string result, buffer(static_cast<size_t>(AChunk), '\0');
  while (const int32_t count = AStream.Read(buffer.data(), AChunk)) result.append(buffer.data(), static_cast<size_t>(count));
  return result;
}

std::string ReadExactly(TPlayerStream& AStream, int64_t ACount) {
  std::string result(static_cast<size_t>(ACount), '\0');
  for (int64_t done = 0; done < ACount;) {
    const int32_t count = AStream.Read(result.data() + done, static_cast<int32_t>(ACount - done));
    if (count == 0) return result.substr(0, static_cast<size_t>(done));
    done += count;
  }
  return result;
}

}  // namespace

// Each media file, from nothing present: it plays, frames of its size are displayed (sound alone: it ends),
// and the reader's first request to the engine is the start of the file.
TEST(StreamingTest, EachMediaFilePlaysFromNothingPresent) {
  ENTER_PLAYER_LAB_OR_SKIP();
  for (const auto& media : MediaFiles) {
    if (media.Name == "c_notes.txt" || media.Name == "i_ep2.rus.srt") continue;
    SCOPED_TRACE(media.Name);
    TDownload download(false);
    SkipAllBut(download, media.Name);
    const auto file = std::make_shared<TRecordingFile>(download.File(media.Name));
    TEvents events;
    TPlayback playback;
    events.Attach(playback.Player);
    playback.Stream.Play(playback.Player, file);
    // The seeder comes once the reader waits for the file's first bytes: nothing of it is present before.
    ASSERT_TRUE(TestSupport::Eventually([&] { return playback.Stream.IsLoading(); }, HangGuard));
    EXPECT_EQ(file->GetPercentComplete(), 0);
    download.AddSeeder();

    const bool big = media.Name == "a_start.mp4" || media.Name == "b_end.mp4";
    ASSERT_TRUE(events.WaitFor([&] { return events.Playing() > 0 && (!media.Video || events.Frames() > 0); }))
        << playback.Stream.GetLastError();
    if (media.Video) {
      const auto expected = big ? std::make_pair(BigWidth, BigHeight) : std::make_pair(ClipWidth, ClipHeight);
      EXPECT_EQ(events.FrameSize(), expected);
      const VLC::TFrame frame = playback.Player.GetFrame();
      EXPECT_EQ(std::make_pair(frame.Width, frame.Height), expected);
      EXPECT_EQ(frame.Pixels.size(), size_t{frame.Width} * frame.Height * 4);
    }
    // The clips are a few seconds long: they end, and the end of the file was the end of the stream.
    if (!big) {
      ASSERT_TRUE(events.WaitFor([&] { return events.Ended() > 0; }));
      EXPECT_EQ(playback.Player.GetState(), VLC::TPlayerState::Ended);
    }
    EXPECT_EQ(events.Errors(), 0);

    const auto asked = file->Requires();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().Offset, 0);
    EXPECT_EQ(asked.front().Length, std::min(SizeOf(media.Name), TPlayerStream::PartialChunk));
    // The index at the end: that end is required too.
    if (media.Name == "b_end.mp4") {
      EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const Call& A) {
        return A.Offset > 0 && A.Offset + A.Length == SizeOf(media.Name);
      }));
    }
  }
}

// While the first chunk still arrives, a seek to 80 % plays from there before the middle of the file has
// been fetched: the engine fetched the sought part first.
TEST(StreamingTest, ASeekFetchesTheSoughtPartBeforeTheMiddle) {
  ENTER_PLAYER_LAB_OR_SKIP();
  const std::string name = "a_start.mp4";
  TDownload download;
  SkipAllBut(download, name);
  // Our side downloads at half the seeder's rate, so that the first chunk (10 MiB) is still arriving when
  // the first frame shows even on a busy machine, and nothing beyond it has been asked for yet.
  download.Seeding()->GetSpeedThrottler()->SetRecvBytesPerSec(SeedRate / 2);
  const auto file = std::make_shared<TRecordingFile>(download.File(name));
  TEvents events;
  TPlayback playback;
  events.Attach(playback.Player);
  playback.Stream.Play(playback.Player, file);
  ASSERT_TRUE(events.WaitFor([&] { return events.Frames() > 0 && playback.Player.GetLength() > 0; }));

  const int64_t size = SizeOf(name);
  const int32_t middleFirst = download.PieceAt(name, TPlayerStream::PartialChunk - 1) + 1;  // after the first chunk
  for (int32_t piece = middleFirst; piece < download.PieceAt(name, size * 7 / 10); ++piece)
    ASSERT_FALSE(download.HasPiece(piece)) << "piece " << piece << " of the middle came before the first frame";

  const size_t callsBefore = file->Calls().size();
  playback.Player.SetPosition(0.8f);
  // The first frame shown from the sought part: one displayed after the reader handed libVLC bytes of it.
  uint64_t deliveredThere = 0, framesThen = 0;
  ASSERT_TRUE(events.WaitFor([&] {
    const auto stats = playback.Stream.GetStats();
    if (stats.LastRefill.Offset < size * 7 / 10) return false;
    if (deliveredThere == 0) deliveredThere = stats.BytesDelivered;
    if (framesThen == 0 && stats.BytesDelivered > deliveredThere) framesThen = events.Frames();
    return framesThen > 0 && events.Frames() > framesThen;
  }));
  // The sought part begins where the reader first asked for bytes after the seek (the key frame before
  // 80 %); the middle is what lies between the first chunk and there, which nobody asked for.
  const auto calls = file->Calls();
  const auto sought = std::find_if(calls.begin() + static_cast<ptrdiff_t>(callsBefore), calls.end(), [&](const Call& A) {
    return A.Kind == Call::Require && A.Offset >= size * 7 / 10;
  });
  ASSERT_NE(sought, calls.end());
  std::vector<int32_t> fetched;
  for (int32_t piece = middleFirst; piece < download.PieceAt(name, sought->Offset); ++piece)
    if (download.HasPiece(piece)) fetched.push_back(piece);
  EXPECT_TRUE(fetched.empty()) << fetched.size() << " middle pieces came before the sought part played, the first "
                               << fetched.front();
}

// Reading back inside the cached bytes answers from memory: no call reaches the file or the engine, and
// reading on past them continues with the right bytes.
TEST(StreamingTest, ASeekBackIntoTheCacheDoesNotTouchTheEngine) {
  ENTER_PLAYER_LAB_OR_SKIP();
  const std::string name = "a_start.mp4";
  const std::string& content = TLab::Get().Content(name);
  TDownload download;
  const auto file = std::make_shared<TRecordingFile>(download.File(name));
  TPlayerStream stream;
  stream.SetFile(file);
  ASSERT_EQ(stream.Open(), SizeOf(name));
  const std::string head = ReadExactly(stream, 300000);
  ASSERT_EQ(head, content.substr(0, head.size()));

  const size_t calls = file->Calls().size();
  stream.Seek(1000);
  EXPECT_EQ(ReadExactly(stream, 299000), content.substr(1000, 299000));
  EXPECT_EQ(file->Calls().size(), calls);

  EXPECT_EQ(ReadExactly(stream, 500000), content.substr(300000, 500000));
  stream.SetFile(nullptr);
}

// A file shorter than a chunk: one refill of its own length, the bytes as the seeder has them, and then
// the end of the stream.
TEST(StreamingTest, AShortFileIsReadInOneRefillOfItsLength) {
  ENTER_PLAYER_LAB_OR_SKIP();
  const std::string name = "d_clip.mkv";
  TDownload download;
  const auto file = std::make_shared<TRecordingFile>(download.File(name));
  TPlayerStream stream;
  stream.SetFile(file);
  ASSERT_EQ(stream.Open(), SizeOf(name));
  EXPECT_TRUE(ReadToEnd(stream) == TLab::Get().Content(name));
  char byte;
  EXPECT_EQ(stream.Read(&byte, 1), 0);
  const auto stats = stream.GetStats();
  EXPECT_EQ(stats.Refills, 1u);
  EXPECT_EQ(stats.LastRefill, (TPlayerStream::TRange{0, SizeOf(name)}));
  EXPECT_EQ(stats.BytesDelivered, static_cast<uint64_t>(SizeOf(name)));
  ASSERT_FALSE(file->Requires().empty());
  EXPECT_EQ(file->Requires().front().Offset, 0);
  EXPECT_EQ(file->Requires().front().Length, SizeOf(name));
  EXPECT_TRUE(stream.GetLastError().empty()) << stream.GetLastError();
  stream.SetFile(nullptr);
}

TEST(StreamingTest, NextAndPreviousPlayableFiles) {
  ENTER_PLAYER_LAB_OR_SKIP();
  TDownload download(false);
  // (file, next playable, previous playable): the text file, the WebM clip and the subtitles are passed over.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a_start.mp4", "b_end.mp4", ""},           {"b_end.mp4", "d_clip.mkv", "a_start.mp4"},
      {"c_notes.txt", "d_clip.mkv", "b_end.mp4"}, {"d_clip.mkv", "f_tone.mp3", "b_end.mp4"},
      {"f_tone.mp3", "g_tone.ogg", "d_clip.mkv"}, {"g_tone.ogg", "h_ep1.mkv", "f_tone.mp3"},
      {"i_ep2.mkv", "", "h_ep1.mkv"},             {"i_ep2.rus.srt", "", "i_ep2.mkv"}};
  for (const auto& [name, next, prev] : cases) {
    SCOPED_TRACE(name);
    const auto file = download.File(name);
    EXPECT_EQ(TPlayerStream::NextPlayable(file), next.empty() ? nullptr : download.File(next));
    EXPECT_EQ(TPlayerStream::PrevPlayable(file), prev.empty() ? nullptr : download.File(prev));
  }
  EXPECT_EQ(TPlayerStream::NextPlayable(nullptr), nullptr);
}

// Switching: the file left goes back to the normal priority and stops counting as playing; the new one is
// at the immediate priority and plays.
TEST(StreamingTest, SwitchingFilesMovesPriorityAndPlaying) {
  ENTER_PLAYER_LAB_OR_SKIP();
  TDownload download;
  TEvents events;
  TPlayback playback;
  events.Attach(playback.Player);
  const auto d = download.File("d_clip.mkv"), f = download.File("f_tone.mp3");
  playback.Stream.SetPlaying(true);
  playback.Stream.Play(playback.Player, d);
  EXPECT_EQ(d->GetPriority(), Bittorrent::fpImmediate);
  EXPECT_FALSE(playback.Stream.GetPlaying()) << "a new file starts as not yet playing";
  ASSERT_TRUE(playback.Stream.PlayNext(playback.Player));
  EXPECT_EQ(playback.Stream.GetFile(), f);
  EXPECT_EQ(d->GetPriority(), Bittorrent::fpNormal);
  EXPECT_EQ(f->GetPriority(), Bittorrent::fpImmediate);
  ASSERT_TRUE(events.WaitFor([&] { return events.Playing() > 0; }));
  events.Reset();
  ASSERT_TRUE(playback.Stream.PlayPrev(playback.Player));
  EXPECT_EQ(playback.Stream.GetFile(), d);
  EXPECT_EQ(f->GetPriority(), Bittorrent::fpNormal);
  EXPECT_EQ(d->GetPriority(), Bittorrent::fpImmediate);
  ASSERT_TRUE(events.WaitFor([&] { return events.Frames() > 0; }));
  EXPECT_EQ(events.FrameSize(), std::make_pair(ClipWidth, ClipHeight));
  playback.Stream.Play(playback.Player, nullptr);
  // Every file that played was let go again.
  using TCall = std::pair<std::string, bool>;
  EXPECT_EQ(download.PlayingCalls(), (std::vector<TCall>{{"d_clip.mkv", true}, {"d_clip.mkv", false},
                                                         {"f_tone.mp3", true}, {"f_tone.mp3", false},
                                                         {"d_clip.mkv", true}, {"d_clip.mkv", false}}));
}

// A file whose bytes never come: the reader keeps waiting, asks the engine again only now and then, and
// ends within one step when the file is closed.
TEST(StreamingTest, AReadWaitsForBytesThatNeverComeUntilTheFileCloses) {
  ENTER_PLAYER_LAB_OR_SKIP();
  TDownload download(false);
  const auto file = std::make_shared<TRecordingFile>(download.File("d_clip.mkv"));
  TPlayerStream stream;
  stream.SetFile(file);
  ASSERT_GT(stream.Open(), 0);
  std::promise<int32_t> result;
  auto read = result.get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    char buffer[4096];
    result.set_value(stream.Read(buffer, sizeof buffer));
  });
  ASSERT_TRUE(TestSupport::Eventually([&] { return stream.IsLoading(); }));
  EXPECT_EQ(read.wait_for(1500ms), std::future_status::timeout);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Once at the start, then at most once per quiet second: not once per step.
  const auto asked = file->Requires().size();
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, 1u + static_cast<size_t>(waited / TPlayerStream::RequireAgainAfter));

  stream.SetFile(nullptr);
  ASSERT_EQ(read.wait_for(HangGuard), std::future_status::ready);
  EXPECT_EQ(read.get(), 0);
  EXPECT_FALSE(stream.IsLoading());
  reader.join();
}

// A seeder so slow that the reader waits more than a second for each piece: the reader asks the engine
// again now and then, and asking again for a range it already fetches first changes nothing there (no
// request is withdrawn from the seeder and planned anew); only the first request of the chunk does.
TEST(StreamingTest, WaitingForASlowSeederWithdrawsNothing) {
  ENTER_PLAYER_LAB_OR_SKIP();
  const TLab& lab = TLab::Get();
  TestSupport::TTempDir dir;
  const fs::path ready = dir.Path() / "ready";
  const char* slowHost = "127.0.0.4";
  const uint16_t slowPort = 7104;
  TestSupport::TChildProcess slow({Python, TestSupport::SourceDir().string() + "/tests/interop/scripts/transfer_lt.py", "seed",
                                   lab.TorrentFile().string(), lab.SeedFolder().string(), "--ip", slowHost, "--port",
                                   std::to_string(slowPort), "--upload-limit", "16384", "--ready", ready.string(),
                                   "--timeout", "600"},
                                  dir.Path() / "slow.log");
  ASSERT_TRUE(TestSupport::Eventually([&] { return fs::exists(ready); }, HangGuard))
      << TestSupport::ReadFile(dir.Path() / "slow.log");
  TDownload download(false);
  download.AddSeeder(slowHost, slowPort);
  const auto file = std::make_shared<TRecordingFile>(download.File("d_clip.mkv"));
  TPlayerStream stream;
  stream.SetFile(file);
  ASSERT_GT(stream.Open(), 0);
  std::thread reader([&] {
    char buffer[4096];
    while (stream.Read(buffer, sizeof buffer) > 0) {
    }
  });
  const bool askedAgain = TestSupport::Eventually([&] { return file->Requires().size() >= 3; }, HangGuard);
  stream.SetFile(nullptr);
  reader.join();
  ASSERT_TRUE(askedAgain);
  const auto asked = file->Requires();
  EXPECT_EQ(asked.front().Result, 1);
  for (size_t i = 1; i < asked.size(); ++i)
    EXPECT_EQ(asked[i].Result, 0) << "asking again for " << asked[i].Offset << "+" << asked[i].Length
                                  << " planned the engine's requests anew";
}

// The same through libVLC: closing the player while its input thread waits in a read returns.
TEST(StreamingTest, ClosingThePlayerWhileAReadWaitsReturns) {
  ENTER_PLAYER_LAB_OR_SKIP();
  TDownload download(false);
  TPlayback playback;
  playback.Stream.Play(playback.Player, download.File("a_start.mp4"));
  ASSERT_TRUE(TestSupport::Eventually([&] { return playback.Stream.IsLoading(); }, HangGuard));
  EXPECT_TRUE(ReturnsPromptly([&] { playback.Stream.Play(playback.Player, nullptr); }));
  EXPECT_EQ(playback.Stream.GetFile(), nullptr);
  EXPECT_TRUE(playback.Player.IsStoppedOrEnded());
}

// Fifty switches while the player's callbacks hand their work to a UI thread and wait for it, and that UI
// thread is the one that switches: every switch returns, and the last file plays.
TEST(StreamingTest, FiftySwitchesWhileCallbacksWaitForTheUiThread) {
  ENTER_PLAYER_LAB_OR_SKIP();
  TDownload download;
  TUiThread ui;
  TEvents events;
  TPlayback playback;
  events.Attach(playback.Player, &ui);
  playback.Stream.Play(playback.Player, download.File("d_clip.mkv"));
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // The switch runs while the UI thread is busy with it, as a button's action would.
    bool switched = false;
    ASSERT_TRUE(ui.PumpUntil([&] { return true; }));
    const auto action = [&] { switched = i % 2 ? playback.Stream.PlayPrev(playback.Player) : playback.Stream.PlayNext(playback.Player); };
    ASSERT_TRUE(ReturnsPromptly(action));
    EXPECT_TRUE(switched);
    if (i % 10 == 9) {
      const uint64_t frames = events.Frames();
      ASSERT_TRUE(events.WaitFor([&] { return events.Frames() > frames; }));
    }
  }
  events.Reset();
  ASSERT_TRUE(events.WaitFor([&] { return events.Playing() > 0 || events.Ended() > 0; }));
  EXPECT_TRUE(ReturnsPromptly([&] { playback.Stream.Play(playback.Player, nullptr); }));
  ui.Detach();
}

// Deleting the download with its files while its file plays: the engine goes on, and closing the player
// returns.
TEST(StreamingTest, DeletingTheDownloadThatPlays) {
  ENTER_PLAYER_LAB_OR_SKIP();
  TDownload download;
  TEvents events;
  TPlayback playback;
  events.Attach(playback.Player);
  playback.Stream.Play(playback.Player, download.File("a_start.mp4"));
  ASSERT_TRUE(events.WaitFor([&] { return events.Frames() > 0; }));
  ASSERT_TRUE(download.Engine().RemoveSeeding(TLab::Get().MetaFile()->InfoHash(), true));
  EXPECT_TRUE(ReturnsPromptly([&] { playback.Stream.Play(playback.Player, nullptr); }));
  EXPECT_TRUE(playback.Player.IsStoppedOrEnded());
}
