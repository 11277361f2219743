/*
 * Turns language names into the table's first three-letter code and uses that code to pick, carry
 * and cycle audio and subtitle tracks. Every comparison goes through LanguageCode, which trims the
 * name, folds its case with Lower and looks it up with FindLanguage; Words splits user lists and
 * file names. ChoiceOf records what the user picked on one file, and PickTrack applies that
 * record, then the preferences, to the next file's track list.
 */
#include "VLC.Tracks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace VLC {

namespace {

// The languages releases are made in most. Bibliographic and terminological codes both appear in
// containers ("ger" and "deu"); the first code is the one compared.
struct TLanguage {
  std::array<std::string_view, 2> Codes3;
  std::string_view Code2;
  std::string_view English;
  std::string_view Native;
};
constexpr TLanguage Languages[] = {
    {{"rus", ""}, "ru", "russian", "русский"},      {{"eng", ""}, "en", "english", "english"},
    {{"ukr", ""}, "uk", "ukrainian", "українська"}, {{"ger", "deu"}, "de", "german", "deutsch"},
    {{"fre", "fra"}, "fr", "french", "français"},   {{"spa", ""}, "es", "spanish", "español"},
    {{"ita", ""}, "it", "italian", "italiano"},     {{"jpn", ""}, "ja", "japanese", "日本語"},
    {{"chi", "zho"}, "zh", "chinese", "中文"},       {{"kor", ""}, "ko", "korean", "한국어"},
    {{"por", ""}, "pt", "portuguese", "português"}, {{"pol", ""}, "pl", "polish", "polski"},
    {{"bel", ""}, "be", "belarusian", "беларуская"}, {{"kaz", ""}, "kk", "kazakh", "қазақ"},
    {{"tur", ""}, "tr", "turkish", "türkçe"},       {{"ara", ""}, "ar", "arabic", "العربية"},
    {{"hin", ""}, "hi", "hindi", "हिन्दी"},           {{"cze", "ces"}, "cs", "czech", "čeština"},
    {{"dut", "nld"}, "nl", "dutch", "nederlands"},  {{"swe", ""}, "sv", "swedish", "svenska"},
    {{"fin", ""}, "fi", "finnish", "suomi"},        {{"nor", ""}, "no", "norwegian", "norsk"},
    {{"dan", ""}, "da", "danish", "dansk"},         {{"hun", ""}, "hu", "hungarian", "magyar"},
    {{"gre", "ell"}, "el", "greek", "ελληνικά"},    {{"heb", ""}, "he", "hebrew", "עברית"}};

// ASCII letters only: the native names' other letters are compared as written.
std::string Lower(std::string_view AText) {
  std::string result(AText);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

const TLanguage* FindLanguage(const std::string& ALower) {
  // The first matching row wins. The second code is tested only when it is set, so an empty name
  // matches no row and LanguageCode returns it empty.
  for (const TLanguage& language : Languages)
    if (ALower == language.Codes3[0] || (!language.Codes3[1].empty() && ALower == language.Codes3[1]) ||
        ALower == language.Code2 || ALower == language.English || ALower == language.Native)
      return &language;
  return nullptr;
}

// Splits at every character of ASeparators, and runs of separators give no empty words: "rus,,
// eng" with ",; \t" gives "rus" and "eng".
std::vector<std::string> Words(const std::string& AText, std::string_view ASeparators) {
  std::vector<std::string> words;
  std::string word;
  for (char c : AText) {
    if (ASeparators.find(c) == std::string_view::npos) {
      word += c;
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Both the wanted name and each track's language go through LanguageCode, so "Russian" matches a
// track tagged "rus". The first such track in list order wins; an empty wanted code matches
// nothing, so untagged tracks are never picked by language.
std::optional<int32_t> ByLanguage(const std::vector<TTrack>& ATracks, const std::string& ALanguage) {
  const std::string wanted = LanguageCode(ALanguage);
  for (const TTrack& track : ATracks)
    if (!wanted.empty() && LanguageCode(track.Language) == wanted) return track.Id;
  return std::nullopt;
}

}  // namespace

std::string LanguageCode(const std::string& AName) {
  std::string name = AName;
  // Trims blanks and tabs at both ends. An all-blank name is cleared by the first erase, and the
  // second then erases from 0. Example: "  Russian " becomes "russian", is found and returns
  // "rus"; "Klingon" returns "klingon".
  name.erase(0, name.find_first_not_of(" \t"));
  name.erase(name.find_last_not_of(" \t") + 1);
  const std::string lower = Lower(name);
  const TLanguage* language = FindLanguage(lower);
  return language ? std::string(language->Codes3[0]) : lower;
}

std::vector<std::string> ParseLanguages(const std::string& AText) {
  std::vector<std::string> codes;
  // A repeat is found after normalising, so "ru, Russian" keeps only the first place.
  for (const std::string& word : Words(AText, ",; \t")) {
    const std::string code = LanguageCode(word);
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  return codes;
}

std::optional<std::string> LanguageOfFileName(const std::string& AFileName) {
  // Without a dot, rfind gives npos and the whole name is the stem.
  const std::string stem = AFileName.substr(0, AFileName.rfind('.'));
  // The words nearest the extension say the language; a title's words come first.
  const std::vector<std::string> words = Words(stem, ".-_ []()");
  // "Show.S01E01.rus.srt" gives the words Show, S01E01 and rus, and "rus" is tried first.
  // Two-letter codes count too, so a word such as "it" or "no" is taken when no later word
  // matches.
  for (auto word = words.rbegin(); word != words.rend(); ++word)
    if (const TLanguage* language = FindLanguage(Lower(*word))) return std::string(language->Codes3[0]);
  return std::nullopt;
}

std::optional<int32_t> PickTrack(TTrackKind AKind, const std::vector<TTrack>& ATracks,
                                 const std::optional<TTrackChoice>& ACarried,
                                 const std::vector<std::string>& APreferred) {
  const bool subtitles = AKind == TTrackKind::Subtitle;
  // A carried Off matters only for subtitles; for audio it falls through to the language, the
  // index and the preferences.
  if (ACarried) {
    if (ACarried->Off && subtitles) return -1;
    if (!ACarried->Language.empty())
      if (const auto id = ByLanguage(ATracks, ACarried->Language)) return id;
    // The index is used only for a choice without a language. A carried language with no matching
    // track goes straight to the preferences.
    if (ACarried->Language.empty() && ACarried->Index >= 0 && ACarried->Index < static_cast<int32_t>(ATracks.size()))
      return ATracks[static_cast<size_t>(ACarried->Index)].Id;
  }
  for (const std::string& language : APreferred)
    if (const auto id = ByLanguage(ATracks, language)) return id;
  // Subtitles without any preference open off; with preferences that match nothing, as for audio,
  // the file's own default stands.
  if (subtitles && APreferred.empty()) return -1;
  return std::nullopt;
}

TTrackChoice ChoiceOf(const std::vector<TTrack>& ATracks, int32_t AId) {
  // An id not in the list, -1 included, is recorded as Off.
  const auto track = std::find_if(ATracks.begin(), ATracks.end(), [AId](const TTrack& A) { return A.Id == AId; });
  if (track == ATracks.end()) return {"", -1, true};
  if (!track->Language.empty()) return {LanguageCode(track->Language), -1, false};
  // Index is the place in ATracks, not the Id; PickTrack maps it back through the next file's
  // list.
  return {"", static_cast<int32_t>(track - ATracks.begin()), false};
}

int32_t NextTrack(TTrackKind AKind, const std::vector<TTrack>& ATracks, int32_t ACurrent) {
  // Subtitles with ids 3 and 5 give the places -1, 3 and 5. From 5 the next place is -1 (off),
  // from -1 it is 3, and an unknown id restarts at -1.
  std::vector<int32_t> places;
  if (AKind == TTrackKind::Subtitle) places.push_back(-1);
  for (const TTrack& track : ATracks) places.push_back(track.Id);
  // Only audio without tracks reaches this; the current id is kept.
  if (places.empty()) return ACurrent;
  const auto at = std::find(places.begin(), places.end(), ACurrent);
  if (at == places.end() || at + 1 == places.end()) return places.front();
  return *(at + 1);
}

std::string DefaultAudioLanguages(const std::string& AInterfaceLanguage) {
  // Returns one code: "ru" gives "rus", and an unknown interface language gives its name in lower
  // case.
  return LanguageCode(AInterfaceLanguage);
}

}  // namespace VLC
