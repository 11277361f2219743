// The main window's pages: the tabs, their shortcuts and the Player tab that waits for a file.

#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "Forms.Main.h"
#include "Frames.Page.h"

using namespace Frames;

namespace {

class MainWindowTest : public testing::Test {
protected:
  Forms::TfrmMain FWindow;

  void SetUp() override {
    FWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&FWindow));
  }

  void Press(const QString& AKeyText) {
    const QKeyCombination key = QKeySequence(AKeyText)[0];
    QTest::keyClick(&FWindow, key.key(), key.keyboardModifiers());
  }

  QWidget* Shown() const { return FWindow.findChild<QStackedWidget*>()->currentWidget(); }
};

TEST_F(MainWindowTest, PageShortcutsSelectTheirPages) {
  struct TCase { const char* Key; TButtonType Page; };
  for (const TCase& c : {TCase{"Ctrl+2", btDownloads}, TCase{"Ctrl+P", btSettings}, TCase{"Ctrl+1", btHome}}) {
    Press(c.Key);
    EXPECT_EQ(FWindow.CurrentPage(), c.Page) << c.Key;
    EXPECT_EQ(Shown(), FWindow.PageFrame(c.Page)) << c.Key;
  }
}

TEST_F(MainWindowTest, PlayerTabAndCtrl3WorkOnlyWhileThePlayerHasAFile) {
  Press("Ctrl+3");
  EXPECT_EQ(FWindow.CurrentPage(), btHome);
  FWindow.Header().Button(btPlayer)->click();
  EXPECT_EQ(FWindow.CurrentPage(), btHome);

  FWindow.SetPlayerHasFile(true);
  Press("Ctrl+3");
  EXPECT_EQ(FWindow.CurrentPage(), btPlayer);

  // Closing the player leaves its page and disables the tab again.
  FWindow.SetPlayerHasFile(false);
  EXPECT_NE(FWindow.CurrentPage(), btPlayer);
  Press("Ctrl+3");
  EXPECT_NE(FWindow.CurrentPage(), btPlayer);
}

TEST_F(MainWindowTest, PlayerShortcutsActOnlyOnThePlayerPage) {
  int pauses = 0;
  FWindow.BindPlayerShortcut("Space", [&pauses] { ++pauses; }, false);
  Press("Space");
  EXPECT_EQ(pauses, 0);
  FWindow.SetPlayerHasFile(true);
  Press("Ctrl+3");
  Press("Space");
  EXPECT_EQ(pauses, 1);
}

TEST_F(MainWindowTest, AFrameTakesThePlaceOfItsPlaceholder) {
  auto* frame = new QWidget;
  FWindow.SetPageFrame(btDownloads, frame);
  Press("Ctrl+2");
  EXPECT_EQ(Shown(), frame);
}

}  // namespace
