#pragma once
// The interface language. Every text the interface shows is written in Russian; a table shipped inside the
// program maps each to English, and Translate turns a text of either language into the chosen one.

#include <string>
#include <string_view>

#include "Basic.Exceptions.h"

namespace Core {

// Raised by a language table that cannot be parsed or that holds the same text twice.
class ELanguageException : public Basic::Exception {
public:
  using Basic::Exception::Exception;
};

class TLang {
public:
  // Builds the translation maps from the table shipped inside the program. Raises ELanguageException.
  static void LoadLanguages();
  // The same from a table given as JSON text: an array of objects mapping language codes to texts, where
  // "<br>" stands for a line break. The maps in use are replaced only when the whole table loads.
  static void LoadLanguages(std::string_view ATable);
};

// The text in the chosen language (or the default one when none is chosen); a text that is not in the table,
// or whose row lacks that language, comes back unchanged. Safe to call from any thread.
std::string Translate(const std::string& AText);

// The chosen language: "RU", "EN", or empty for the default language.
std::string GetLanguage();
void SetLanguage(const std::string& ALanguage);
std::string GetDefaultLanguage();
void SetDefaultLanguage(const std::string& ALanguage);

// "RU" when the user's locale (the first non-empty of LC_ALL, LC_MESSAGES, LANG) is Russian, else "EN".
std::string LocaleLanguage();

}  // namespace Core
