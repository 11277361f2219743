// The user-interface tests run in one application object on the offscreen platform, inside a private
// network namespace where possible (the core they start contacts DHT routers and UPnP gateways by design).

#include <QApplication>

#include <gtest/gtest.h>

#include "Frames.Style.h"
#include "TestSupport.h"
#include "VLC.Player.h"
#include "language.h"

namespace {

// Every test starts in Russian, the language the program's texts are written in, whatever the one before
// chose.
class TRussianFirst : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    Core::SetDefaultLanguage("RU");
    Core::SetLanguage("");
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  VLC::TVLCPlayer::AddOwnModules();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests)) TestSupport::EnterPrivateNetwork();
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vimu torrent");
  Frames::ApplyStyle(application);
  Frames::InstallTranslator();
  Core::TLang::LoadLanguages();
  testing::UnitTest::GetInstance()->listeners().Append(new TRussianFirst);
  return RUN_ALL_TESTS();
}
