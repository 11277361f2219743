/*
 * Parses a JSON table whose rows map language codes to texts into one map keyed by every text of
 * every row, so a text in any language finds its whole row, and Translate picks the chosen
 * language's text from that row. One process-wide state holds the map and the two language codes
 * under a shared mutex: Translate and the getters lock it shared, loading and the setters lock it
 * exclusively. The table is parsed before the lock is taken, so a table that raises leaves the map
 * in use untouched.
 */
#include "language.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace Core {

// Defined by the source generated from langs.json.
std::string_view EmbeddedLanguageTable();

namespace {

using TRow = std::map<std::string, std::string>;  // language code -> text
using TTextMap = std::unordered_map<std::string, std::shared_ptr<const TRow>>;

// The maps are read by every thread that translates; the languages are set by the interface thread.
struct TLanguageState {
  std::shared_mutex Lock;
  TTextMap Texts;
  std::string Language;
  std::string DefaultLanguage;
};

TLanguageState& State() {
  static TLanguageState state;
  return state;
}

// "<br>" becomes '\n', e.g. "a<br>b" appends "a", then '\n', then the rest "b" from offset 5. Keys
// are stored in this form, so callers translate the text with real line breaks.
std::string WithLineBreaks(const std::string& AText) {
  static const std::string Break = "<br>";
  std::string result;
  size_t from = 0;
  for (size_t at; (at = AText.find(Break, from)) != std::string::npos; from = at + Break.size()) {
    result.append(AText, from, at - from);
    result += '\n';
  }
  return result.append(AText, from);
}

TTextMap ParseTable(std::string_view ATable) {
  const nlohmann::json table = nlohmann::json::parse(ATable, nullptr, false);
  if (!table.is_array()) throw ELanguageException("The language table is not a JSON array");
  TTextMap texts;
  for (const nlohmann::json& element : table) {
    if (!element.is_object()) throw ELanguageException("A row of the language table is not an object");
    auto row = std::make_shared<TRow>();
    for (const auto& [language, value] : element.items()) {
      if (!value.is_string())
        throw ELanguageException("The language table holds a value that is not a text, in \"" + language + "\"");
      (*row)[language] = WithLineBreaks(value.get<std::string>());
    }
    // Every language's text of the row becomes a key. A text seen before raises, even inside one
    // row: {"RU":"OK","EN":"OK"} fails on its second entry.
    for (const auto& [language, text] : *row)
      if (!texts.emplace(text, row).second)
        throw ELanguageException("The language table holds the text \"" + text + "\" twice");
  }
  return texts;
}

}  // namespace

void TLang::LoadLanguages() { LoadLanguages(EmbeddedLanguageTable()); }

void TLang::LoadLanguages(std::string_view ATable) {
  TTextMap texts = ParseTable(ATable);
  std::unique_lock lock(State().Lock);
  State().Texts = std::move(texts);
}

std::string Translate(const std::string& AText) {
  TLanguageState& state = State();
  std::shared_lock lock(state.Lock);
  const auto found = state.Texts.find(AText);
  if (found == state.Texts.end()) return AText;
  // An empty chosen language falls back to the default one.
  const std::string& language = state.Language.empty() ? state.DefaultLanguage : state.Language;
  const auto text = found->second->find(language);
  return text == found->second->end() ? AText : text->second;
}

std::string GetLanguage() {
  std::shared_lock lock(State().Lock);
  return State().Language;
}

void SetLanguage(const std::string& ALanguage) {
  std::unique_lock lock(State().Lock);
  State().Language = ALanguage;
}

std::string GetDefaultLanguage() {
  std::shared_lock lock(State().Lock);
  return State().DefaultLanguage;
}

void SetDefaultLanguage(const std::string& ALanguage) {
  std::unique_lock lock(State().Lock);
  State().DefaultLanguage = ALanguage;
}

std::string LocaleLanguage() {
  // The first non-empty variable decides alone: LC_ALL=C with LANG=ru_RU gives "EN".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string_view(value).starts_with("ru") ? "RU" : "EN";
  }
  return "EN";
}

}  // namespace Core
