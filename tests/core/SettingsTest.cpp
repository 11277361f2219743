// The settings file: its exact written form, reading what is there (partial, malformed, unconvertible),
// and when a setter writes and notifies.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core.Files.h"
#include "Core.Settings.h"
#include "TestSupport.h"

namespace {

using Core::ISettings;
using Core::TSettings;
using TestSupport::ReadFile;
using TestSupport::TTempDir;
using TestSupport::WriteFile;

// DefaultPath and DefaultPort are passed to every TSettings the fixture opens, and ExpectDefaults
// compares against them; DefaultsWith has "6881" written into its own default argument, so
// changing the port here also means changing it there.
const std::string DefaultPath = "/home/user/Downloads";
constexpr uint16_t DefaultPort = 6881;

// The written form with the given text fields; every other setting at its default.
std::string DefaultsWith(const std::string& ADownloadPath, const std::string& AProxyHost = "",
                         const std::string& AProxyPassword = "", const std::string& AListenPort = "6881") {
  // The keys are written in one fixed order, and every value is a quoted string, numbers and the
  // capitalised True/False included. The arguments are inserted raw, so callers pass them already
  // escaped, as the Written column of the text cases shows.
  return "{\"DeleteFiles\":\"False\",\"ConfirmDeletion\":\"True\",\"DownloadPath\":\"" + ADownloadPath +
         "\",\"ListenPort\":\"" + AListenPort +
         "\",\"EnableDHT\":\"True\",\"EnableUPnP\":\"True\",\"EnableLocalDiscovery\":\"True\",\"EnableTcp\":\"True\",\"EnableUtp\":\"True\",\"Encryption\":\"1\",\"DownloadsLimit\":\"5\",\"DownloadSpeedLimit\":\"0\","
         "\"UploadSpeedLimit\":\"0\",\"PlayerAutoplay\":\"True\",\"ProxyType\":\"0\",\"P2PProxy\":\"False\","
         "\"ProxyHost\":\"" + AProxyHost + "\",\"ProxyPort\":\"0\",\"ProxyUsername\":\"\",\"ProxyPassword\":\"" +
         AProxyPassword + "\",\"Language\":\"\",\"PreferredAudioLanguages\":\"\",\"PreferredSubtitleLanguages\":\"\","
         "\"StreamAddress\":\"127.0.0.1\"}";
}

// Each test gets a fresh temporary directory through FDir, so a settings file never carries over
// from one test to the next.
class SettingsTest : public ::testing::Test {
protected:
  // The file need not exist: several tests check that opening alone never creates it.
  std::string FileName() const { return (FDir.Path() / "settings.json").string(); }
  // Each call builds a new TSettings that reads the file again, which is how the tests see what a
  // later start would see.
  std::unique_ptr<TSettings> Open() const { return std::make_unique<TSettings>(FileName(), DefaultPath, DefaultPort); }
  // Checks each typed getter plus StreamAddress; the two preferred-language keys are not checked
  // here.
  void ExpectDefaults(const ISettings& ASettings) const {
    EXPECT_FALSE(ASettings.GetDeleteFiles());
    EXPECT_TRUE(ASettings.GetConfirmDeletion());
    EXPECT_EQ(ASettings.GetDownloadPath(), DefaultPath);
    EXPECT_EQ(ASettings.GetListenPort(), DefaultPort);
    EXPECT_TRUE(ASettings.GetEnableDHT());
    EXPECT_TRUE(ASettings.GetEnableUPnP());
    EXPECT_TRUE(ASettings.GetEnableLocalDiscovery());
    EXPECT_TRUE(ASettings.GetEnableTcp());
    EXPECT_TRUE(ASettings.GetEnableUtp());
    EXPECT_EQ(ASettings.GetEncryption(), 1);
    EXPECT_EQ(ASettings.GetDownloadsLimit(), 5);
    EXPECT_EQ(ASettings.GetDownloadSpeedLimit(), 0);
    EXPECT_EQ(ASettings.GetUploadSpeedLimit(), 0);
    EXPECT_TRUE(ASettings.GetPlayerAutoplay());
    EXPECT_EQ(ASettings.GetProxyType(), 0);
    EXPECT_FALSE(ASettings.GetP2PProxy());
    EXPECT_EQ(ASettings.GetProxyHost(), "");
    EXPECT_EQ(ASettings.GetProxyPort(), 0);
    EXPECT_EQ(ASettings.GetProxyUsername(), "");
    EXPECT_EQ(ASettings.GetProxyPassword(), "");
    EXPECT_EQ(ASettings.GetLanguage(), "");
    // StreamAddress has no typed getter, so it is read through GetValue and compared as a
    // TSettingValue holding a string.
    EXPECT_EQ(ASettings.GetValue("StreamAddress"), Core::TSettingValue(std::string("127.0.0.1")));
  }

  TTempDir FDir;
};

TEST_F(SettingsTest, TextsAreWrittenEscapedAndReadBackUnchanged) {
  struct TCase {
    std::string Text;
    std::string Written;
  };
  const std::vector<TCase> cases = {
      {"C:\\Users\\Vasya\\Downloads", "C:\\\\Users\\\\Vasya\\\\Downloads"},
      {"pa\"ss\"", "pa\\\"ss\\\""},
      {"tab\tline\nret\rbell\x07unit\x1f", "tab\\u0009line\\u000Aret\\u000Dbell\\u0007unit\\u001F"},
      {"Загрузки/Фильмы «новые»", "Загрузки/Фильмы «новые»"},
      {"/slash/ and 'single' and \x7f", "/slash/ and 'single' and \x7f"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Written);
    // Removing the file lets the first setter write a full file of defaults plus this case's value
    // only.
    std::filesystem::remove(FileName());
    // The temporary TSettings is destroyed at the end of the statement; the next check relies on
    // the setter alone having written the file.
    Open()->SetProxyPassword(c.Text);
    EXPECT_EQ(ReadFile(FileName()), DefaultsWith(DefaultPath, "", c.Written));
    // The leading slash keeps the path out of the relative forms that are refused elsewhere, so
    // the same text can also be checked as a download path.
    Open()->SetDownloadPath("/" + c.Text);
    EXPECT_EQ(ReadFile(FileName()), DefaultsWith("/" + c.Written, "", c.Written));
    // A third instance reads the escaped file back, proving that the unescaping returns the
    // original bytes exactly.
    const auto reread = Open();
    EXPECT_EQ(reread->GetProxyPassword(), c.Text);
    EXPECT_EQ(reread->GetDownloadPath(), "/" + c.Text);
  }
}

// The block scope destroys the writer before the file is read. Each of the 24 keys gets a
// non-default value, with edges such as port 65535 and 2147483647, the largest int32, to check
// both the written order and the round trip.
TEST_F(SettingsTest, EverySettingIsWrittenInFileOrderAndReadBack) {
  {
    const auto settings = Open();
    settings->SetDeleteFiles(true);
    settings->SetConfirmDeletion(false);
    settings->SetDownloadPath("/data/Кино");
    settings->SetListenPort(65535);
    settings->SetEnableDHT(false);
    settings->SetEnableUPnP(false);
    settings->SetEnableLocalDiscovery(false);
    settings->SetEnableTcp(false);
    settings->SetEnableUtp(false);
    settings->SetEncryption(2);
    settings->SetDownloadsLimit(100);
    settings->SetDownloadSpeedLimit(2147483647);
    settings->SetUploadSpeedLimit(1);
    settings->SetPlayerAutoplay(false);
    settings->SetProxyType(3);
    settings->SetP2PProxy(true);
    settings->SetProxyHost("proxy.example");
    settings->SetProxyPort(1080);
    settings->SetProxyUsername("user");
    settings->SetProxyPassword("secret");
    settings->SetLanguage("EN");
    // The preferred-language keys have no typed setters, so they are set by name through SetValue.
    settings->SetValue("PreferredAudioLanguages", std::string("rus, eng"));
    settings->SetValue("PreferredSubtitleLanguages", std::string("eng"));
    settings->SetValue("StreamAddress", std::string("::"));
  }
  EXPECT_EQ(ReadFile(FileName()),
            "{\"DeleteFiles\":\"True\",\"ConfirmDeletion\":\"False\",\"DownloadPath\":\"/data/Кино\","
            "\"ListenPort\":\"65535\",\"EnableDHT\":\"False\",\"EnableUPnP\":\"False\",\"EnableLocalDiscovery\":\"False\","
            "\"EnableTcp\":\"False\",\"EnableUtp\":\"False\",\"Encryption\":\"2\",\"DownloadsLimit\":\"100\","
            "\"DownloadSpeedLimit\":\"2147483647\",\"UploadSpeedLimit\":\"1\",\"PlayerAutoplay\":\"False\","
            "\"ProxyType\":\"3\",\"P2PProxy\":\"True\",\"ProxyHost\":\"proxy.example\",\"ProxyPort\":\"1080\","
            "\"ProxyUsername\":\"user\",\"ProxyPassword\":\"secret\",\"Language\":\"EN\","
            "\"PreferredAudioLanguages\":\"rus, eng\",\"PreferredSubtitleLanguages\":\"eng\","
            "\"StreamAddress\":\"::\"}");
  const auto settings = Open();
  EXPECT_TRUE(settings->GetDeleteFiles());
  EXPECT_FALSE(settings->GetConfirmDeletion());
  EXPECT_EQ(settings->GetDownloadPath(), "/data/Кино");
  EXPECT_EQ(settings->GetListenPort(), 65535);
  EXPECT_FALSE(settings->GetEnableDHT());
  EXPECT_FALSE(settings->GetEnableUPnP());
  EXPECT_FALSE(settings->GetEnableLocalDiscovery());
  EXPECT_FALSE(settings->GetEnableTcp());
  EXPECT_FALSE(settings->GetEnableUtp());
  EXPECT_EQ(settings->GetEncryption(), 2);
  EXPECT_EQ(settings->GetDownloadsLimit(), 100);
  EXPECT_EQ(settings->GetDownloadSpeedLimit(), 2147483647);
  EXPECT_EQ(settings->GetUploadSpeedLimit(), 1);
  EXPECT_FALSE(settings->GetPlayerAutoplay());
  EXPECT_EQ(settings->GetProxyType(), 3);
  EXPECT_TRUE(settings->GetP2PProxy());
  EXPECT_EQ(settings->GetProxyHost(), "proxy.example");
  EXPECT_EQ(settings->GetProxyPort(), 1080);
  EXPECT_EQ(settings->GetProxyUsername(), "user");
  EXPECT_EQ(settings->GetProxyPassword(), "secret");
  EXPECT_EQ(settings->GetLanguage(), "EN");
  EXPECT_EQ(settings->GetValue("StreamAddress"), Core::TSettingValue(std::string("::")));
}

// Lower-case "false" is accepted, a null ProxyHost reads as the empty default, and the unknown
// "Other" key is ignored. The first change rewrites the whole file: each known key in the usual
// order, the values read from the file kept, the rest at defaults, and "Other" dropped.
TEST_F(SettingsTest, AFileWithSomeKeysGivesDefaultsForTheRestAndIsCompletedAtTheNextChange) {
  WriteFile(FileName(), "{\"ListenPort\":\"7000\",\"EnableDHT\":\"false\",\"ProxyHost\":null,\"Other\":[1]}");
  const auto settings = Open();
  EXPECT_EQ(settings->GetListenPort(), 7000);
  EXPECT_FALSE(settings->GetEnableDHT());
  EXPECT_EQ(settings->GetProxyHost(), "");
  EXPECT_EQ(settings->GetDownloadPath(), DefaultPath);
  EXPECT_TRUE(settings->GetEnableUPnP());
  settings->SetProxyHost("h");
  std::string expected = DefaultsWith(DefaultPath, "h", "", "7000");
  // DefaultsWith always writes EnableDHT as True. The 18 replaced characters are
  // "EnableDHT":"True" with its quotes: 11 for the key, 1 for the colon and 6 for the value.
  expected.replace(expected.find("\"EnableDHT\":\"True\""), 18, "\"EnableDHT\":\"False\"");
  EXPECT_EQ(ReadFile(FileName()), expected);
}

// Opening with no file gives defaults and creates nothing. Each broken text (empty, unclosed, not
// JSON, a top-level array, string or null, bytes that are not valid UTF-8) also gives defaults
// without throwing. The file keeps its bytes, so opening alone never overwrites a broken file.
TEST_F(SettingsTest, MissingOrMalformedFileGivesDefaultsAndIsLeftAlone) {
  ExpectDefaults(*Open());
  EXPECT_FALSE(std::filesystem::exists(FileName()));
  for (const std::string text : {"", "{", "not json", "{\"DeleteFiles\":\"True\"", "[1,2]", "\"text\"", "null",
                                 "\xff\xfe{}", "{\"ProxyHost\":\"\xc3\"}"}) {
    SCOPED_TRACE(text);
    WriteFile(FileName(), text);
    ExpectDefaults(*Open());
    EXPECT_EQ(ReadFile(FileName()), text);
  }
}

// Booleans match case-insensitively and may be JSON booleans as well as strings. Integers may be
// JSON numbers or decimal strings with leading zeros, read as decimal: "07" gives 7 and "08080"
// gives 8080.
TEST_F(SettingsTest, AcceptedSpellingsOfValues) {
  WriteFile(FileName(),
            "{\"DeleteFiles\":\"TRUE\",\"ConfirmDeletion\":\"fAlSe\",\"EnableDHT\":false,\"DownloadsLimit\":\"07\","
            "\"DownloadSpeedLimit\":1000,\"ProxyType\":\"3\",\"ProxyPort\":\"08080\"}");
  const auto settings = Open();
  EXPECT_TRUE(settings->GetDeleteFiles());
  EXPECT_FALSE(settings->GetConfirmDeletion());
  EXPECT_FALSE(settings->GetEnableDHT());
  EXPECT_EQ(settings->GetDownloadsLimit(), 7);
  EXPECT_EQ(settings->GetDownloadSpeedLimit(), 1000);
  EXPECT_EQ(settings->GetProxyType(), 3);
  EXPECT_EQ(settings->GetProxyPort(), 8080);
}

// Unlike a malformed file, a well-formed file whose value cannot be converted makes the
// constructor throw ESettingsException. The cases are non-numeric, empty or suffixed numbers, a
// leading space, a fraction, an array or object, a boolean word other than true or false, a number
// where a boolean belongs, and a number or boolean where text belongs.
TEST_F(SettingsTest, AValueThatCannotBeConvertedStopsCreation) {
  struct TCase {
    std::string Key;
    std::string Value;
  };
  const std::vector<TCase> cases = {
      {"DownloadsLimit", "\"abc\""},     {"DownloadsLimit", "\"\""},          {"DownloadSpeedLimit", "\"12x\""},
      {"ProxyPort", "\" 80\""},          {"ProxyType", "1.5"},               {"ListenPort", "[6881]"},
      {"EnableDHT", "\"yes\""},          {"DeleteFiles", "[]"},               {"P2PProxy", "1"},
      {"ProxyHost", "5"},                {"Language", "{\"a\":1}"},           {"DownloadPath", "true"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Key + "=" + c.Value);
    // Each file holds just the one key, so the exception can only come from that value.
    const std::string text = "{\"" + c.Key + "\":" + c.Value + "}";
    WriteFile(FileName(), text);
    try {
      Open();
      ADD_FAILURE() << "no exception";
    } catch (const Core::ESettingsException& e) {
      // The message must quote the key and contain the value as it stands in the JSON text, quotes
      // included, so the entry can be found in the file.
      EXPECT_NE(std::string(e.what()).find("\"" + c.Key + "\""), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Value), std::string::npos) << e.what();
    }
    // A failed open leaves the file untouched.
    EXPECT_EQ(ReadFile(FileName()), text);
  }
}

// Setting a value equal to the current one, default or not, neither notifies nor writes, and with
// no earlier write no file appears. Text compares case-sensitively, so "RU" followed by "ru"
// counts as two changes.
TEST_F(SettingsTest, ASetterWritesAndNotifiesOnlyOnAChange) {
  const auto settings = Open();
  std::vector<std::string> notices;
  // The handler reads through the ISettings it is given and already sees the new value, so notices
  // records the language after each change.
  settings->SetOnUpdate([&](ISettings& AChanged, const std::string&) { notices.push_back(AChanged.GetLanguage()); });

  settings->SetLanguage("");
  settings->SetDownloadPath(DefaultPath);
  settings->SetListenPort(DefaultPort);
  settings->SetConfirmDeletion(true);
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(std::filesystem::exists(FileName()));

  settings->SetLanguage("RU");
  settings->SetLanguage("RU");
  settings->SetLanguage("ru");
  EXPECT_EQ(notices, (std::vector<std::string>{"RU", "ru"}));
  // A fresh instance reads the last change from disk.
  EXPECT_EQ(Open()->GetLanguage(), "ru");
}

// Values a file edited by hand or written by an older version may hold: each takes its default, and the
// start goes on.
TEST_F(SettingsTest, AValueOutOfRangeTakesItsDefault) {
  struct TCase {
    std::string Key;
    std::string Value;
  };
  // Accepted ranges follow from these cases and earlier tests: ListenPort 1 to 65535,
  // DownloadsLimit 1 to 100, ProxyType up to 3, and speed limits 0 to 2147483647. A boolean where
  // a number belongs is replaced here, while an array or a fraction stops creation. A download
  // path must be non-empty and not relative.
  const std::vector<TCase> cases = {
      {"ListenPort", "\"-1\""},          {"ListenPort", "true"},           {"ListenPort", "\"0\""},
      {"ListenPort", "\"70000\""},       {"ListenPort", "70000"},          {"DownloadsLimit", "\"-1\""},
      {"DownloadsLimit", "\"0\""},       {"DownloadsLimit", "\"101\""},    {"ProxyType", "\"5\""},
      {"ProxyType", "\"256\""},          {"ProxyType", "false"},           {"DownloadSpeedLimit", "\"-5\""},
      {"UploadSpeedLimit", "\"2147483648\""}, {"UploadSpeedLimit", "\"99999999999999999999\""},
      {"ProxyPort", "-1"},               {"DownloadPath", "\"\""},         {"DownloadPath", "\"Downloads\""},
      {"DownloadPath", "\"./films\""},     {"Encryption", "\"3\""},          {"Encryption", "\"-1\""},
      // The stream server's address is numeric: a name would be looked up anew at each start.
      {"StreamAddress", "\"\""},      {"StreamAddress", "\"localhost\""}, {"StreamAddress", "\"127.0.0.1:80\""},
      {"StreamAddress", "\"256.0.0.1\""}, {"StreamAddress", "\" 127.0.0.1\""}, {"StreamAddress", "\"[::1]\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Key + "=" + c.Value);
    // Language is added to show that the rest of the file is still read after a value is replaced.
    const std::string text = "{\"" + c.Key + "\":" + c.Value + ",\"Language\":\"EN\"}";
    WriteFile(FileName(), text);
    const auto settings = Open();
    // GetReplacedValues names exactly the one key whose value was replaced.
    EXPECT_EQ(settings->GetReplacedValues(), std::vector<std::string>{c.Key});
    // The others are read as usual.
    EXPECT_EQ(settings->GetLanguage(), "EN");
    // Any change writes the whole file, so the replaced key is stored at its default and a new
    // instance reports nothing replaced. Resetting Language lets ExpectDefaults pass.
    settings->SetLanguage("");
    ExpectDefaults(*settings);
    EXPECT_EQ(Open()->GetReplacedValues(), std::vector<std::string>{});
  }
}

// A refused value throws before anything changes: no notice, no write, and each getter keeps its
// default. MaxDownloadsLimit + 1 ties the upper bound to the class constant.
TEST_F(SettingsTest, ASetterRefusesAValueOutOfRangeAndChangesNothing) {
  const auto settings = Open();
  int notices = 0;
  settings->SetOnUpdate([&](ISettings&, const std::string&) { ++notices; });
  EXPECT_THROW(settings->SetListenPort(0), Core::ESettingsException);
  EXPECT_THROW(settings->SetDownloadsLimit(0), Core::ESettingsException);
  EXPECT_THROW(settings->SetDownloadsLimit(TSettings::MaxDownloadsLimit + 1), Core::ESettingsException);
  EXPECT_THROW(settings->SetProxyType(4), Core::ESettingsException);
  EXPECT_THROW(settings->SetDownloadSpeedLimit(-1), Core::ESettingsException);
  EXPECT_THROW(settings->SetUploadSpeedLimit(-1), Core::ESettingsException);
  EXPECT_THROW(settings->SetDownloadPath(""), Core::ESettingsException);
  EXPECT_THROW(settings->SetDownloadPath("Downloads"), Core::ESettingsException);
  EXPECT_THROW(settings->SetValue("StreamAddress", std::string("example.org")), Core::ESettingsException);
  ExpectDefaults(*settings);
  EXPECT_EQ(notices, 0);
  EXPECT_FALSE(std::filesystem::exists(FileName()));
}

// A write that fails (the file's place taken by a folder, a folder that is gone, a full disk) keeps the
// change in memory and in effect; the failure is there to be shown and the next Flush writes it.
TEST_F(SettingsTest, AFailingSaveIsKeptInEffectAndRetried) {
  const auto blocked = FDir.Path() / "blocked";
  const auto missing = FDir.Path() / "missing";
  struct TCase {
    std::filesystem::path File;
    std::function<void()> Block, Unblock;
  };
  const std::vector<TCase> cases = {
      {blocked / "settings.json",
       [&] { std::filesystem::create_directories(blocked / "settings.json" / "in-the-way"); },
       [&] { std::filesystem::remove_all(blocked / "settings.json"); }},
      {missing / "settings.json", [] {}, [&] { std::filesystem::create_directories(missing); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File.string());
    c.Block();
    TSettings settings(c.File.string(), DefaultPath, DefaultPort);
    std::vector<int32_t> notices;
    settings.SetOnUpdate([&](ISettings& AChanged, const std::string&) { notices.push_back(AChanged.GetDownloadsLimit()); });
    settings.SetDownloadsLimit(9);
    settings.SetLanguage("EN");
    // Each setter notifies even though its write failed, and the Language notice still sees the
    // limit of 9.
    EXPECT_EQ(notices, (std::vector<int32_t>{9, 9}));
    EXPECT_EQ(settings.GetDownloadsLimit(), 9);
    // GetSaveError holds a message while the latest state is unsaved. Flush returns false while
    // the way is blocked, then true once it is clear, and the error is cleared.
    EXPECT_NE(settings.GetSaveError(), "");
    EXPECT_FALSE(settings.Flush());
    c.Unblock();
    EXPECT_TRUE(settings.Flush());
    EXPECT_EQ(settings.GetSaveError(), "");
    // A new instance reads both changes, so Flush wrote the whole current state and not only the
    // last change.
    const TSettings reread(c.File.string(), DefaultPath, DefaultPort);
    EXPECT_EQ(reread.GetDownloadsLimit(), 9);
    EXPECT_EQ(reread.GetLanguage(), "EN");
  }
}

// Bytes that are not valid UTF-8 are refused like an out-of-range value, before any notice or
// write.
TEST_F(SettingsTest, TextThatIsNotUTF8IsRefusedAndChangesNothing) {
  const auto settings = Open();
  int notices = 0;
  settings->SetOnUpdate([&](ISettings&, const std::string&) { ++notices; });
  EXPECT_THROW(settings->SetProxyPassword("bad\xc3"), Core::ESettingsException);
  EXPECT_THROW(settings->SetDownloadPath("\xff/Downloads"), Core::ESettingsException);
  EXPECT_EQ(settings->GetProxyPassword(), "");
  EXPECT_EQ(settings->GetDownloadPath(), DefaultPath);
  EXPECT_EQ(notices, 0);
  EXPECT_FALSE(std::filesystem::exists(FileName()));
}

// The reader thread counts any path that is not one of the three values ever set, so a torn or
// half-written string would show up. The two paths differ in length, so each assignment also
// changes the string's size.
TEST_F(SettingsTest, GettersRunOnOtherThreadsWhileTheSettingsChange) {
  const auto settings = Open();
  const std::vector<std::string> paths = {"/data/Фильмы", "/mnt/a-much-longer-download-folder-name/that/grows"};
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string path = settings->GetDownloadPath();
      if (path != DefaultPath && path != paths[0] && path != paths[1]) ++wrong;
    }
  });
  // i runs from 0 to 39; the last value, 39, is odd, so paths[1] is the final value and the one a
  // new instance reads.
  for (int i = 0; i < 40; ++i) settings->SetDownloadPath(paths[i % 2]);
  done = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Open()->GetDownloadPath(), paths[1]);
}

}  // namespace
