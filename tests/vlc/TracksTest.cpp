// Audio and subtitle tracks: the choice of a track by language (a table), and a two-language episode
// streamed from the seeder: its tracks with their languages, a switch of the audio track without a new
// media, subtitles blended into the frames the page receives, their delay, and a subtitle file added.
#include <gtest/gtest.h>

#include <cstring>

#include "PlayerLab.h"
#include "VLC.Tracks.h"

using namespace PlayerLab;
using VLC::TTrack;
using VLC::TTrackChoice;
using VLC::TTrackKind;

// Each row pairs a name, as a user or a file might write it, with the three-letter code
// LanguageCode is expected to return. Two-letter codes, English names, native names, padded text
// and both German codes all meet on one code. The one unknown name here is expected back
// lowercased, and the empty name stays empty.
TEST(TracksTest, LanguagesAreComparedAsTheirThreeLetterCodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rus", "rus"}, {"RU", "rus"},     {"Russian", "rus"}, {"русский", "rus"}, {" eng ", "eng"},
      {"de", "ger"},  {"deu", "ger"},    {"Klingon", "klingon"}, {"", ""}};
  // The name is streamed after each expectation because every row shares this one source line, so
  // a failure must say which row broke.
  for (const auto& [name, code] : cases) EXPECT_EQ(VLC::LanguageCode(name), code) << name;
  // ParseLanguages is expected to split on commas, semicolons and runs of spaces and to drop empty
  // pieces. It maps each piece to its code and keeps only the first of duplicates: "RU" and "en"
  // repeat "rus" and "eng", so the result stays two long, in first-written order.
  EXPECT_EQ(VLC::ParseLanguages("rus, eng;RU  en ,,"), (std::vector<std::string>{"rus", "eng"}));
  EXPECT_TRUE(VLC::ParseLanguages(" , ").empty());
  // DefaultAudioLanguages is expected to turn a two-letter name into its three-letter code as a
  // single string.
  EXPECT_EQ(VLC::DefaultAudioLanguages("ru"), "rus");
  EXPECT_EQ(VLC::DefaultAudioLanguages("en"), "eng");
}

// A name with no language word gives nullopt. Brackets and underscores count as separators like
// dots. When two words name languages, as in "English.Lessons.ru.srt", the one nearest the
// extension wins, so "ru" beats "English". The last row is the file the episode test adds later.
TEST(TracksTest, TheLanguageOfASubtitleFileIsTheKnownWordNearestItsExtension) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Show.S01E01.rus.srt", "rus"},   {"Show.S01E01.srt", std::nullopt}, {"Show [English].ass", "eng"},
      {"Show_1_en.vtt", "eng"},         {"English.Lessons.ru.srt", "rus"}, {"Subs.sub", std::nullopt},
      {"i_ep2.rus.srt", "rus"}};
  for (const auto& [name, language] : cases) EXPECT_EQ(VLC::LanguageOfFileName(name), language) << name;
}

// Three tracks at places 0, 1 and 2: ids 11 and 12 carry rus and eng, and 13 carries no language,
// so a choice can name it only by its place.
TEST(TracksTest, ATrackIsPickedByTheCarriedChoiceThenThePreferredLanguages) {
  const std::vector<TTrack> tracks = {{11, "Track 1 - [Russian]", "rus"}, {12, "Track 2 - [English]", "eng"},
                                      {13, "Commentary", ""}};
  // One row per PickTrack case. Carried is the choice kept from an earlier media, if any. Expected
  // nullopt means PickTrack picks nothing and leaves the choice to the file; -1 means subtitles
  // off.
  struct TCase {
    const char* Name;
    TTrackKind Kind;
    std::optional<TTrackChoice> Carried;
    std::vector<std::string> Preferred;
    std::optional<int32_t> Expected;
  };
  // Traced case "carried place past the end": the carried choice has no language and place 7,
  // beyond the three tracks, so the preferred "rus" decides and 11 is expected. With no
  // preference, audio gives nullopt, while subtitles give -1 (off).
  const std::vector<TCase> cases = {
      {"first preferred present", TTrackKind::Audio, std::nullopt, {"eng", "rus"}, 12},
      {"first preferred absent", TTrackKind::Audio, std::nullopt, {"ger", "rus"}, 11},
      {"preferred by another spelling", TTrackKind::Audio, std::nullopt, {"en"}, 12},
      {"nothing preferred matches", TTrackKind::Audio, std::nullopt, {"ger"}, std::nullopt},
      {"no preference for audio", TTrackKind::Audio, std::nullopt, {}, std::nullopt},
      {"carried language first", TTrackKind::Audio, TTrackChoice{"rus", -1, false}, {"eng"}, 11},
      {"carried language absent", TTrackKind::Audio, TTrackChoice{"ger", -1, false}, {"eng"}, 12},
      {"carried place of a track without language", TTrackKind::Audio, TTrackChoice{"", 2, false}, {"eng"}, 13},
      {"carried place past the end", TTrackKind::Audio, TTrackChoice{"", 7, false}, {"rus"}, 11},
      {"no preferred subtitles: off", TTrackKind::Subtitle, std::nullopt, {}, -1},
      {"preferred subtitles absent: the file's", TTrackKind::Subtitle, std::nullopt, {"ger"}, std::nullopt},
      {"preferred subtitles", TTrackKind::Subtitle, std::nullopt, {"eng"}, 12},
      {"subtitles carried off", TTrackKind::Subtitle, TTrackChoice{"", -1, true}, {"eng"}, -1},
  };
  // PickTrack is expected to try the carried choice first, by language or else by place, and then
  // each preferred language in order.
  for (const TCase& c : cases) EXPECT_EQ(VLC::PickTrack(c.Kind, tracks, c.Carried, c.Preferred), c.Expected) << c.Name;

  // ChoiceOf is expected to record a track that has a language by that language alone (place -1).
  // One without a language is recorded by its place: 13 is third, so place 2. The id -1 is
  // recorded as the off flag. These are the choices PickTrack takes back as Carried above.
  EXPECT_EQ(VLC::ChoiceOf(tracks, 12), (TTrackChoice{"eng", -1, false}));
  EXPECT_EQ(VLC::ChoiceOf(tracks, 13), (TTrackChoice{"", 2, false}));
  EXPECT_EQ(VLC::ChoiceOf(tracks, -1), (TTrackChoice{"", -1, true}));
  // Cycling: audio goes round its tracks, subtitles pass through "off".
  EXPECT_EQ(VLC::NextTrack(TTrackKind::Audio, tracks, 11), 12);
  // From the last audio track, 13, the cycle wraps round to the first, 11.
  EXPECT_EQ(VLC::NextTrack(TTrackKind::Audio, tracks, 13), 11);
  // For subtitles the step after the last track is -1 (off); from off, the next is the first
  // track, and with no tracks at all it stays off.
  EXPECT_EQ(VLC::NextTrack(TTrackKind::Subtitle, tracks, 13), -1);
  EXPECT_EQ(VLC::NextTrack(TTrackKind::Subtitle, tracks, -1), 11);
  EXPECT_EQ(VLC::NextTrack(TTrackKind::Subtitle, {}, -1), -1);
}

namespace {

// Pixels of the frame that are not the episode's blue: what a subtitle drew.
size_t NotBlue(const VLC::TFrame& AFrame) {
  size_t count = 0;
  // Pixels are taken four bytes apiece; the bound stops before a partial trailing pixel, so a
  // buffer whose size is not a multiple of four is never read past its end.
  for (size_t i = 0; i + 4 <= AFrame.Pixels.size(); i += 4) {
    // The bytes are read in blue, green, red order.
    const uint8_t blue = AFrame.Pixels[i], green = AFrame.Pixels[i + 1], red = AFrame.Pixels[i + 2];
    // A pixel counts when red or green exceeds 60 or blue falls below 150, so any pixel that
    // strays far from the episode's blue counts.
    if (red > 60 || green > 60 || blue < 150) ++count;
  }
  return count;
}

// The lowest row with a pixel of a subtitle; -1 when none.
int LowestSubtitleRow(const VLC::TFrame& AFrame) {
  // Rows are scanned from the bottom up, so the first row holding a subtitle pixel is the lowest
  // one.
  for (int row = static_cast<int>(AFrame.Height) - 1; row >= 0; --row) {
    VLC::TFrame line;
    // Rows are taken as Width × 4 bytes laid end to end with no padding between them.
    const auto begin = AFrame.Pixels.begin() + static_cast<ptrdiff_t>(row) * AFrame.Width * 4;
    // Each row is copied into a frame of its own so that NotBlue can be reused to count it.
    line.Pixels.assign(begin, begin + AFrame.Width * 4);
    if (NotBlue(line) > 0) return row;
  }
  return -1;
}

}  // namespace

TEST(TracksTest, AnEpisodesTracksSwitchInPlaceAndSubtitlesAreBlendedIntoTheFrames) {
  ENTER_PLAYER_LAB_OR_SKIP();
  TDownload download;
  TEvents events;
  TPlayback playback;
  events.Attach(playback.Player);
  // The count is atomic so it can be bumped from whatever thread the player calls back on while
  // the test reads it.
  std::atomic<int> trackNotices{0};
  playback.Player.OnTracksChanged = [&](VLC::TVLCPlayer&) { ++trackNotices; };
  playback.Stream.Play(playback.Player, download.File("h_ep1.mkv"));
  // The wait needs frames to be flowing, both audio tracks and the one subtitle track; if they
  // never come, the stream's last error is printed with the failure.
  ASSERT_TRUE(events.WaitFor([&] {
    return events.Frames() > 0 && playback.Player.GetTracks(TTrackKind::Audio).size() == 2 &&
           playback.Player.GetTracks(TTrackKind::Subtitle).size() == 1;
  })) << playback.Stream.GetLastError();
  EXPECT_GT(trackNotices.load(), 0);

  const std::vector<TTrack> audio = playback.Player.GetTracks(TTrackKind::Audio);
  EXPECT_EQ(audio[0].Language, "rus");
  EXPECT_EQ(audio[1].Language, "eng");
  EXPECT_EQ(playback.Player.GetTrack(TTrackKind::Audio), audio[0].Id) << "the default track plays first";
  const TTrack subtitles = playback.Player.GetTracks(TTrackKind::Subtitle).at(0);
  EXPECT_EQ(subtitles.Language, "eng");
  // The subtitle track is not marked default: libVLC shows none and the picture stays blue.
  EXPECT_EQ(playback.Player.GetTrack(TTrackKind::Subtitle), -1);
  EXPECT_EQ(NotBlue(playback.Player.GetFrame()), 0u);

  // More than five new frames after the switch show the picture kept flowing, and Playing() still
  // at 1 shows the media was not started a second time.
  const uint64_t framesBefore = events.Frames();
  playback.Player.SetTrack(TTrackKind::Audio, audio[1].Id);
  ASSERT_TRUE(events.WaitFor([&] { return playback.Player.GetTrack(TTrackKind::Audio) == audio[1].Id; }));
  EXPECT_TRUE(events.WaitFor([&] { return events.Frames() > framesBefore + 5; }));
  EXPECT_EQ(events.Playing(), 1) << "the switch of audio did not start the media again";

  playback.Player.SetTrack(TTrackKind::Subtitle, subtitles.Id);
  // Over 100 non-blue pixels counts as a subtitle drawn, not a stray pixel.
  EXPECT_TRUE(events.WaitFor([&] { return NotBlue(playback.Player.GetFrame()) > 100; }))
      << "the subtitle is not blended into the frames";
  // The margin lifts the subtitle at once (above the page's control bar), and back down.
  const int bottom = LowestSubtitleRow(playback.Player.GetFrame());
  ASSERT_GT(bottom, 0);
  playback.Player.SetSubtitleMargin(40);
  EXPECT_TRUE(events.WaitFor([&] {
    const int row = LowestSubtitleRow(playback.Player.GetFrame());
    // A margin of 40 is expected to lift the lowest subtitle row by 40, give or take 5 rows. For
    // example, bottom 700 must become a row from 655 to 665.
    return row > 0 && bottom - row >= 35 && bottom - row <= 45;
  })) << "from row " << bottom << " to " << LowestSubtitleRow(playback.Player.GetFrame());
  playback.Player.SetSubtitleMargin(0);
  // A margin of 0 must bring the subtitle back to exactly the row it started on.
  EXPECT_TRUE(events.WaitFor([&] { return LowestSubtitleRow(playback.Player.GetFrame()) == bottom; }));
  playback.Player.SetTrack(TTrackKind::Subtitle, -1);
  // Turning subtitles off (-1) must bring the picture back to pure blue.
  EXPECT_TRUE(events.WaitFor([&] { return NotBlue(playback.Player.GetFrame()) == 0; }));

  // The delay is set while subtitles are off and is expected to read back unchanged.
  playback.Player.SetSubtitleDelay(-350);
  EXPECT_EQ(playback.Player.GetSubtitleDelay(), -350);

  // A subtitle file from the disk joins the list and is shown.
  ASSERT_TRUE(playback.Player.AddSubtitleFile((TLab::Get().SeedFolder() / "media" / "i_ep2.rus.srt").string()));
  // The added file is expected to join the list as a second subtitle track. The next wait expects
  // it to be drawn with no SetTrack call.
  EXPECT_TRUE(events.WaitFor([&] { return playback.Player.GetTracks(TTrackKind::Subtitle).size() == 2; }));
  EXPECT_TRUE(events.WaitFor([&] { return NotBlue(playback.Player.GetFrame()) > 100; }));
}
