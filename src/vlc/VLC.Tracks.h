#pragma once
// Audio and subtitle tracks: what a track is, the languages people name them by, and which track a file
// opens with. Pure functions, without libVLC, so that the choice is the same wherever it is made.
//
// Languages are compared as ISO 639-2 codes: a container says "rus", a release's file name "ru" or
// "Russian", a user "rus, eng"; each becomes "rus". A name the table does not know stays as written, in
// lower case, and matches only itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VLC {

enum class TTrackKind { Audio, Subtitle };

struct TTrack {
  int32_t Id = -1;          // libVLC's track identifier
  std::string Name;         // libVLC's description ("Track 1 - [Russian]")
  std::string Language;     // as the container says it, possibly empty
  friend bool operator==(const TTrack&, const TTrack&) = default;
};

// What the user chose on an earlier file of the same download: the language of the track, or, for a track
// without one, its place in the list; Off for subtitles turned off.
struct TTrackChoice {
  std::string Language;
  int32_t Index = -1;
  bool Off = false;
  friend bool operator==(const TTrackChoice&, const TTrackChoice&) = default;
};

// The ISO 639-2 code of a language named by a code (two or three letters) or its English or native name,
// in any letter case; the name in lower case when the table does not know it; empty for an empty name.
std::string LanguageCode(const std::string& AName);
// "rus, eng" or "rus eng;ger": each code normalised, empty parts and repeats dropped, order kept.
std::vector<std::string> ParseLanguages(const std::string& AText);
// The language a subtitle file's name states as one of its dot, dash, underscore, bracket or blank
// separated words ("Show.S01E01.rus.srt", "Show [English].ass"), if the table knows it.
std::optional<std::string> LanguageOfFileName(const std::string& AFileName);

// The identifier of the track to open with: the carried choice's language, else its place in the list,
// else the first preferred language in order; no match leaves the choice to the file (nullopt). For
// subtitles, a carried Off and an empty preference both give -1 (off).
std::optional<int32_t> PickTrack(TTrackKind AKind, const std::vector<TTrack>& ATracks,
                                 const std::optional<TTrackChoice>& ACarried,
                                 const std::vector<std::string>& APreferred);
// What to carry to the next file after the user chose AId among ATracks (-1: subtitles off).
TTrackChoice ChoiceOf(const std::vector<TTrack>& ATracks, int32_t AId);
// The track after ACurrent, wrapping round; for subtitles "off" (-1) is one of the places.
int32_t NextTrack(TTrackKind AKind, const std::vector<TTrack>& ATracks, int32_t ACurrent);

// The audio language a player starts with when the user set none: the interface's ("ru" gives "rus").
std::string DefaultAudioLanguages(const std::string& AInterfaceLanguage);

}  // namespace VLC
