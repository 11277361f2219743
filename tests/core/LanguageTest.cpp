// The language table: what ships in the program, and how Translate picks a language.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "language.h"

namespace {

using Core::TLang;
using Core::Translate;

// Reads the table from the source tree, not from the built program, so the tests below can check
// that both hold the same rows. A missing or malformed file leaves parse with text it cannot read,
// and it throws, failing the test.
nlohmann::json TableInTree() {
  std::ifstream file(TestSupport::SourceDir().string() + "/src/language/langs.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Table texts mark line breaks as "<br>", while callers pass real newlines; this turns the first
// form into the second. For example, "a<br><br>b" becomes "a\n\nb". The search resumes at the
// inserted newline, which can never start a new match.
std::string WithLineBreaks(std::string AText) {
  for (size_t at = AText.find("<br>"); at != std::string::npos; at = AText.find("<br>", at))
    AText.replace(at, 4, "\n");
  return AText;
}

// Restores the languages and the shipped table after each test.
class LanguageTest : public ::testing::Test {
protected:
  // The no-argument load restores the table built into the program, so a table loaded by one test
  // never carries over into the next.
  void SetUp() override { TLang::LoadLanguages(); }
  // Both the chosen and the default language are reset to empty, because the cases below depend on
  // which of the two is set.
  void TearDown() override {
    TLang::LoadLanguages();
    Core::SetLanguage("");
    Core::SetDefaultLanguage("");
  }
};

// Pins each Russian text, row by row, and checks that every row translates both ways.
TEST_F(LanguageTest, TheShippedTableHoldsTheInterfaceTexts) {
  const std::vector<std::string> keys = {
      "Открыть", "или перетащите в это окно torrent-файл", "Скорость", "Осталось", "Сидов", "Пиров",
      "Результаты поиска", "Поиск", "Отмена", "Больше не показывать", "Вы уверены, что хотите удалить загрузку?",
      "Настройки", "Удалять загруженные файлы вместе с загрузкой", "Удалить вместе с загруженными файлами",
      "Удаление файлов", "Запрашивать подтверждение удаления загрузки", "Включить DHT-сеть", "Изменить",
      "Папка загрузок", "Порт входящих соединений", "Случайный", "Включить переадресацию UPnP",
      "Максимальное количество одновременных загрузок",
      "Глобальное ограничение скорости отдачи (0 — без ограничения)",
      "Глобальное ограничение скорости загрузки (0 — без ограничения)", "Плеер",
      "Включить автоматическое последовательное воспроизведение треков", "Прокси-сервер", "Отсутствует",
      "Адрес, порт прокси-сервера", "Укажите адрес прокси-сервера", "Укажите логин", "Укажите пароль",
      "Учётная запись прокси-сервера", "Использовать прокси для P2P-соединений", "Главная", "Загрузки",
      "", "По всем вопросам просьба обращаться на e-mail:", "Доступно обновление", "Загрузить",
      "Загружается обновление", "Загружается обновление (%s)", "Установить",
      "Пожалуйста, проверьте правильность ввода magnet-ссылки", "Выбранный файл поврежден, или не является торрентом",
      "Версия %s", "Укажите torrent или magnet-ссылку", "Укажите torrent", "Воспроизвести", "Приоритет",
      "Не загружать", "Низкий", "Ниже среднего", "Средний", "Выше среднего", "Высокий", "В первую очередь",
      "Результаты поиска по запросу «%s»", "Проверено", "Загружается", "Загрузка метаданных", "Приостановлено",
      "Загружено", "Ожидание загрузки…", "файл", "файлов", "Файлы", "Комментарии",
      "Оставьте свой комментарий", "Открыть папку назначения", "Продолжить загрузку", "Приостановить загрузку",
      "Удалить загрузку", "Пауза", "Ограничение скорости загрузки: %s", "Ограничение скорости отдачи: %s",
      "Ограничение скорости загрузки: отсутствует", "Ограничение скорости отдачи: отсутствует", "отсутствует",
      "Активные загрузки: %d/%d", "Скрыть", "Показать", "Выход", "Язык интерфейса", "По умолчанию", "Русский",
      "ГБ/с", "МБ/с", "КБ/с", "Б/с", "дн.", "час.", "мин.", "сек.", "Байт", "КБ", "МБ", "ГБ", "ТБ",
      "Расскажи друзьям о Vimu!",
      "Vimu torrent — смотрите фильмы и слушайте музыку с торрентов, не дожидаясь окончания загрузки.",
      "Загрузка библиотек…", "Запуск Vimu torrent…", "Анализ параметров…", "Загрузка завершена",
      "Показать больше файлов", "Показать все файлы",
      // A text of our own: the Player page without libVLC.
      "Плеер недоступен: не удалось загрузить библиотеку libVLC",
      // Texts of our own: what the window's notice and the update popup say went wrong.
      "Не удалось сохранить настройки: %s. Сохранение будет повторено.",
      "Недопустимые значения настроек заменены значениями по умолчанию: %s",
      // The DHT's port taken by another program, and the speed chart's fold.
      "UDP-порт %s занят (%s): DHT работает на порту %s", "Свернуть график", "Развернуть график",
      "Папка загрузок должна быть указана полным путём. Оставлена прежняя папка: %s",
      "Значение настройки не принято: %s", "Не удалось загрузить обновление", "Повторить",
      "Этот файл обновления не устанавливается автоматически. Загрузите обновление с сайта.",
      // The Player page's notices of a file that cannot be read or played.
      "Не удалось прочитать файл «%s»: %s", "Не удалось воспроизвести файл «%s»",
      // The states of a download in words and the stars' figure.
      "Ошибка", "Ошибка: %s", "Проверка файлов", "Раздаётся", "Раздача приостановлена", "Приостановить раздачу",
      "Продолжить раздачу", "Средняя оценка: %s из 5, оценок: %d",
      // The Player page's tracks, subtitle delay and loading figures.
      "Аудио", "Субтитры", "Дорожка %s", "Выключены", "Аудио: %s", "Субтитры: %s", "Нет звуковых дорожек", "Загрузить субтитры…", "Загрузить субтитры", "Задержка субтитров: %s мс", "%s · пиров: %s",
      // The Settings page's preferred languages of the player.
      "Предпочитаемые языки звука", "Как в интерфейсе; например: rus, eng", "Предпочитаемые языки субтитров", "Без субтитров; например: eng",
      // A torrent of metadata version 2 alone, refused.
      "Торренты только версии 2 не поддерживаются",
      // The Settings page's local peer discovery.
      "Искать пиров в локальной сети",
      // The stream's links in the menus of a file and of a download.
      "Открыть в другом проигрывателе", "Копировать ссылку на поток", "Копировать ссылку на плейлист",
      // The Settings page's address of the stream server.
      "Ссылки на поток для других проигрывателей", "Адрес сервера (после перезапуска программы)",
      "127.0.0.1 — только этот компьютер; 0.0.0.0 — все сети",
      // The Settings page's transports and encryption.
      "Соединяться с пирами по TCP", "Соединяться с пирами по uTP", "Шифрование соединений с пирами",
      "Без шифрования", "Разрешено (сначала с шифрованием)", "Только с шифрованием"};
  const nlohmann::json table = TableInTree();
  // Both counts must match, because row i is compared with keys[i] by position.
  ASSERT_EQ(table.size(), 158u);
  ASSERT_EQ(keys.size(), 158u);
  std::set<std::string> texts;
  for (size_t i = 0; i < table.size(); ++i) {
    const nlohmann::json& row = table[i];
    // Exactly two members per row: only RU and EN, with no third language.
    ASSERT_EQ(row.size(), 2u) << i;
    // at() throws if a row lacks either language.
    const std::string ru = row.at("RU"), en = row.at("EN");
    // Row 38 is the About box's description; its wording is ours.
    if (i == 37)
      EXPECT_NE(ru.find("<br>"), std::string::npos);
    else
      EXPECT_EQ(ru, keys[i]) << "row " << i + 1;
    texts.insert(ru);
    texts.insert(en);
    // The table loaded from inside the program is the one in the tree.
    Core::SetLanguage("EN");
    // An English text asked for in English comes back unchanged, so translating twice is harmless.
    EXPECT_EQ(Translate(WithLineBreaks(ru)), WithLineBreaks(en));
    EXPECT_EQ(Translate(WithLineBreaks(en)), WithLineBreaks(en));
    Core::SetLanguage("RU");
    // With RU chosen, the English text maps back to Russian, so lookup works in both directions.
    EXPECT_EQ(Translate(WithLineBreaks(en)), WithLineBreaks(ru));
  }
  // 158 rows give 316 texts, so this count holds only if no text appears twice in the table,
  // whether within one language or shared by both.
  EXPECT_EQ(texts.size(), 316u);
}

// Pins the exact English wording of selected texts, beyond the round trip checked above.
TEST_F(LanguageTest, TheEnglishTextsOfTheProduct) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Вы уверены, что хотите удалить загрузку?", "Are you sure you want to delete the download?"},
      {"Глобальное ограничение скорости отдачи (0 — без ограничения)", "Global upload speed limit (0 — unlimited)"},
      {"Адрес, порт прокси-сервера", "Proxy-server address && port"},
      {"Загружается обновление (%s)", "Downloading updates (%s)"},
      {"Версия %s", "Version %s"},
      {"Результаты поиска по запросу «%s»", "Search results by “%s”"},
      {"Проверено", "Checking"},
      {"Загружается", "Downloading"},
      {"Ожидание загрузки…", "Waiting to download…"},
      {"файл", "file"}, {"файлов", "files"},
      {"Ограничение скорости загрузки: %s", "Download speed limit: %s"},
      {"Ограничение скорости отдачи: %s", "Upload speed limit: %s"},
      {"Ограничение скорости отдачи: отсутствует", "Upload speed limit: unlimited"},
      {"отсутствует", "unlimited"},
      {"Активные загрузки: %d/%d", "Active downloads: %d/%d"},
      {"Показать", "Restore"},
      {"ГБ/с", "GB/s"}, {"МБ/с", "MB/s"}, {"КБ/с", "KB/s"}, {"Б/с", "B/s"},
      {"дн.", "d."}, {"час.", "h."}, {"мин.", "m."}, {"сек.", "s."},
      {"Байт", "Bytes"}, {"КБ", "KB"}, {"МБ", "MB"}, {"ГБ", "GB"}, {"ТБ", "TB"},
      {"Расскажи друзьям о Vimu!", "Tell a friend about Vimu!"},
      {"Запуск Vimu torrent…", "Starting Vimu torrent…"},
      {"Загрузка завершена", "Download complete"},
      {"Пауза", "On pause"},
  };
  Core::SetLanguage("EN");
  for (const auto& [ru, en] : cases) EXPECT_EQ(Translate(ru), en);
}

// The default is used only when the chosen language is empty. An unknown chosen language ("DE")
// leaves the text as it is even with EN as default. Text absent from the table, including a
// differently cased "пауза", passes through unchanged.
TEST_F(LanguageTest, TranslateFollowsTheChosenOrElseTheDefaultLanguage) {
  struct TCase {
    std::string Chosen, Default, Text, Expected;
  };
  const std::vector<TCase> cases = {
      {"EN", "RU", "Пауза", "On pause"},
      {"RU", "EN", "On pause", "Пауза"},
      {"RU", "EN", "Пауза", "Пауза"},
      {"", "RU", "On pause", "Пауза"},
      {"", "EN", "Пауза", "On pause"},
      {"", "EN", "КБ/с", "KB/s"},
      {"EN", "", "Big.Buck.Bunny.1080p.mkv", "Big.Buck.Bunny.1080p.mkv"},
      {"EN", "", "OK", "OK"},
      {"EN", "", "пауза", "пауза"},
      {"DE", "EN", "Пауза", "Пауза"},
      {"", "", "Пауза", "Пауза"},
  };
  for (const TCase& c : cases) {
    // Labels a failing case with its chosen/default pair and input.
    SCOPED_TRACE(c.Chosen + "/" + c.Default + " " + c.Text);
    Core::SetLanguage(c.Chosen);
    Core::SetDefaultLanguage(c.Default);
    EXPECT_EQ(Translate(c.Text), c.Expected);
  }
}

TEST_F(LanguageTest, LineBreaksAndRowsWithoutALanguage) {
  // The second row has no EN text; the load still succeeds.
  TLang::LoadLanguages(R"([{"RU":"Первая<br>вторая<br><br>", "EN":"First<br>second<br><br>"}, {"RU":"Только"}])");
  Core::SetLanguage("EN");
  // Trailing and doubled breaks survive, because each "<br>" stands for one newline at its own
  // position.
  EXPECT_EQ(Translate("Первая\nвторая\n\n"), "First\nsecond\n\n");
  // A row without the chosen language gives back its input.
  EXPECT_EQ(Translate("Только"), "Только");
  Core::SetLanguage("RU");
  EXPECT_EQ(Translate("First\nsecond\n\n"), "Первая\nвторая\n\n");
}

// The inputs include one text used twice in one language, a text equal in both languages, two
// texts that collide only once "<br>" becomes a newline, unterminated JSON, a top-level object, a
// row given as an array, a non-string value, and empty input.
TEST_F(LanguageTest, ATableThatCannotBeUsedRaisesAndKeepsTheOneInUse) {
  const std::vector<std::string> tables = {
      R"([{"RU":"Да","EN":"Yes"},{"RU":"Нет","EN":"Yes"}])",
      R"([{"RU":"Да","EN":"Да"}])",
      R"([{"RU":"Да<br>","EN":"Yes"}, {"RU":"Нет","EN":"Да\n"}])",
      R"([{"RU":"Да","EN":"Yes"})",
      R"({"RU":"Да","EN":"Yes"})",
      R"([["Да","Yes"]])",
      R"([{"RU":"Да","EN":1}])",
      "",
  };
  Core::SetLanguage("EN");
  for (const std::string& table : tables) {
    SCOPED_TRACE(table);
    EXPECT_THROW(TLang::LoadLanguages(table), Core::ELanguageException);
    // After each refused load, the table from SetUp still answers, and nothing from the refused
    // table ("Да") took effect.
    EXPECT_EQ(Translate("Пауза"), "On pause");
    EXPECT_EQ(Translate("Да"), "Да");
  }
}

// Four threads each translate 2000 times while the main thread switches the language 2000 times.
// Any result other than one of the two whole translations is counted.
TEST_F(LanguageTest, TranslateRunsOnManyThreadsWhileTheLanguageChanges) {
  std::vector<std::thread> threads;
  // Atomic because all four threads increment the counter at once.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = Translate("Пауза");
        if (text != "On pause" && text != "Пауза") ++wrong;
      }
    });
  // i % 2 alternates RU, EN, RU, and so on, so the language keeps changing under the readers.
  for (int i = 0; i < 2000; ++i) Core::SetLanguage(i % 2 ? "EN" : "RU");
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// Saves and restores the locale variables around a test.
class LocaleLanguageTest : public ::testing::Test {
protected:
  // The variables are checked in this order; the first one that is set decides.
  static constexpr const char* Names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  void SetUp() override {
    for (const char* name : Names) {
      const char* value = std::getenv(name);
      // An unset variable is stored as nullopt, not as an empty string, so TearDown can unset it
      // again instead of leaving it empty.
      FSaved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < FSaved.size(); ++i) Set(Names[i], FSaved[i]);
  }
  // The third argument 1 makes setenv overwrite an existing value; nullopt removes the variable.
  static void Set(const char* AName, const std::optional<std::string>& AValue) {
    if (AValue)
      setenv(AName, AValue->c_str(), 1);
    else
      unsetenv(AName);
  }
  std::vector<std::optional<std::string>> FSaved;
};

// An empty variable counts as unset: with "" in the first two, LANG's ru_RU decides. A set LC_ALL
// of en_GB wins over Russian in the other two, giving EN. Only the language part matters, so ru_UA
// gives RU. A bare "rus" also gives RU, while C.UTF-8, de_DE and nothing set all give EN.
TEST_F(LocaleLanguageTest, RussianOnlyWhenTheFirstSetLocaleIsRussian) {
  using TVar = std::optional<std::string>;
  struct TCase {
    TVar All, Messages, Lang;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"ru_RU.UTF-8", std::nullopt, std::nullopt, "RU"},
      {std::nullopt, "ru_UA.UTF-8", "en_US.UTF-8", "RU"},
      {"", "", "ru_RU.KOI8-R", "RU"},
      {"en_GB.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", "EN"},
      {std::nullopt, std::nullopt, "C.UTF-8", "EN"},
      {std::nullopt, std::nullopt, "rus", "RU"},
      {std::nullopt, std::nullopt, "de_DE", "EN"},
      {std::nullopt, std::nullopt, std::nullopt, "EN"},
  };
  for (const TCase& c : cases) {
    // All three are assigned in every case, so no value from an earlier case leaks into the next.
    Set("LC_ALL", c.All);
    Set("LC_MESSAGES", c.Messages);
    Set("LANG", c.Lang);
    EXPECT_EQ(Core::LocaleLanguage(), c.Expected)
        << c.All.value_or("-") << " " << c.Messages.value_or("-") << " " << c.Lang.value_or("-");
  }
}

}  // namespace
