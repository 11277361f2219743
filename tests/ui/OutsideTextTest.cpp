// Texts from outside the program (a torrent's name, its files' names, a peer's comment) on every label,
// tooltip and painted line that shows them: plain text, never markup, and the characters that reorder text
// shown as visible marks. A real core holds a torrent whose names carry an oversized picture tag and a
// right-to-left override; the window's memory must not jump when they are shown.

#include <fstream>

#include <QLabel>
#include <QTextDocument>
#include <QToolTip>

#include "Frames.Downloads.h"
#include "Frames.Files.FileItem.h"
#include "Frames.Files.h"
#include "Frames.Notice.h"
#include "Frames.Player.h"
#include "Frames.SeedingDetails.h"
#include "Frames.SeedingItem.h"
#include "Frames.Text.h"
#include "TorrentBuilder.h"
#include "UiTestSupport.h"

using namespace Frames;

namespace {

constexpr int WaitMSec = 20000;

// The picture tag took a window from 60 MB to 4 GB when a tooltip or a label read it as markup.
const std::string Picture = "<img src=x width=32000 height=32000>";
const std::string TorrentName = Picture + "film\u202Evkm.exe";
const std::string FileName = "<b>bold\u2067clip.mkv";
const std::string NextName = "<i>next\u200Fclip.mkv";

QString U(const std::string& AText) { return QString::fromStdString(AText); }

int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// What a tooltip shows once the framework has read it (tooltips take what looks like markup as rich text).
QString ShownToolTip(const QString& AToolTip) {
  if (!Qt::mightBeRichText(AToolTip)) return AToolTip;
  QTextDocument document;
  document.setHtml(AToolTip);
  return document.toPlainText();
}

// Whether a text shows one of the names (or a part of one, elided).
bool FromOutside(const QString& AText) {
  return AText.contains("32000") || AText.contains("bold") || AText.contains("clip.mkv") || AText.contains("vkm.exe");
}

bool Reorders(const QString& AText) {
  for (const char32_t code : AText.toUcs4())
    if ((code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0x200E || code == 0x200F)
      return true;
  return false;
}

class OutsideTextTest : public UiTest::TUserTest {
protected:
  Core::IDownloadPtr FDownload;

  void SetUp() override {
    UiTest::TUserTest::SetUp();
    Start();
    TestSupport::TTorrentBuilder torrent(16384);
    torrent.Name(TorrentName).Announce("http://127.0.0.1:1/announce");
    torrent.AddFile(FileName, TestSupport::TTorrentBuilder::RandomContent(100, 1));
    torrent.AddFile(NextName, TestSupport::TTorrentBuilder::RandomContent(100, 2));
    TestSupport::WriteFile(Path("marked.torrent"), torrent.Bytes().AsAnsiString());
    FDownload = Manager().AddTorrent(Path("marked.torrent").string(), Path("profile/Downloads").string());
    ASSERT_TRUE(FDownload);
  }

  TfrDownloads& Page() const { return FWindow->DownloadsPage(); }
};

TEST(VisibleText, ShowsReorderingCharactersAsMarksAndKeepsTheRest) {
  struct TCase {
    const char* Given;
    const char* Shown;
  };
  const TCase cases[] = {
      {"plain name.mkv", "plain name.mkv"},
      {"<b>tags stay</b>", "<b>tags stay</b>"},
      {"evil\u202Evkm.exe", "evil⟨U+202E⟩vkm.exe"},
      {"\u202A\u202B\u202C\u202D", "⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩"},
      {"a\u2066b\u2067c\u2068d\u2069", "a⟨U+2066⟩b⟨U+2067⟩c⟨U+2068⟩d⟨U+2069⟩"},
      {"\u200Emark\u200F\u061C", "⟨U+200E⟩mark⟨U+200F⟩⟨U+061C⟩"},
      {"Фильм עברית 😀", "Фильм עברית 😀"},
  };
  for (const TCase& item : cases) EXPECT_EQ(VisibleText(std::string(item.Given)), QString::fromUtf8(item.Shown)) << item.Given;
}

TEST(OutsideToolTip, ShowsTheTextAsItIs) {
  for (const std::string& text : {Picture, std::string("a  b & <c>"), std::string("x\u202Ey")}) {
    const QString tip = OutsideToolTip(U(text));
    EXPECT_EQ(ShownToolTip(tip), VisibleText(text)) << text;
    EXPECT_FALSE(tip.contains("<img"));
  }
  EXPECT_TRUE(OutsideToolTip("").isEmpty());
}

// Every place that shows one of the names: what it shows (as the user reads it) must be the visible text.
TEST_F(OutsideTextTest, EveryLabelTooltipAndLineShowsNamesAsPlainVisibleText) {
  const int64_t before = ResidentBytes();
  // The list, the details with their files and the player.
  FWindow->SelectPage(FWindow->CurrentPage(), btDownloads);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    Page().RefreshInfo();
    return Page().Entries().size() == 1 && !Page().IsLoadingShown();
  }, WaitMSec));
  FWindow->ShowDownloadsPage(FDownload);
  TfrSeedingDetails& details = Page().Details();
  ASSERT_TRUE(QTest::qWaitFor([&] { return details.Files().Listed().size() == 2; }, WaitMSec));
  TfrPlayer& player = FWindow->PlayerPage();
  player.SetFileItem(details.Files().Listed()[0]);
  ASSERT_TRUE(QTest::qWaitFor([&] { return player.FileNameLabel().text().contains("bold"); }, WaitMSec));
  TfrSeedingItem* entry = Page().Entries().empty() ? nullptr : Page().Entries().front();
  ASSERT_NE(entry, nullptr);
  entry->RefreshInfo();

  struct TPlace {
    const char* Where;
    QString Shown;
    std::string Expected;
  };
  const TPlace places[] = {
      {"list entry's name", entry->NameText(), TorrentName},
      {"details title's tooltip", ShownToolTip(details.NameToolTip()), TorrentName},
      {"details title", details.NameText(), TorrentName},
      {"file entry's name", TfrFiles::FileName(*details.Files().Listed()[0]), FileName},
      {"player's file name", player.FileNameLabel().text(), FileName},
  };
  for (const TPlace& place : places) {
    EXPECT_EQ(place.Shown, VisibleText(place.Expected)) << place.Where;
    EXPECT_FALSE(Reorders(place.Shown)) << place.Where;
  }
  EXPECT_EQ(player.FileNameLabel().textFormat(), Qt::PlainText);
  // A source as a browser may hand it over: refused, and named as it is in the window's notice.
  FWindow->AddTorrents({TorrentName});
  EXPECT_TRUE(FWindow->Notice().Text().endsWith(VisibleText(TorrentName))) << FWindow->Notice().Text().toStdString();

  // And whatever else shows them: no label reads them as markup, no tooltip shows a tag as a picture, and no
  // text applies a reordering character.
  int seen = 0;
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QWidget* widget : top->findChildren<QWidget*>()) {
      if (auto* label = qobject_cast<QLabel*>(widget); label && FromOutside(label->text())) {
        ++seen;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        EXPECT_FALSE(Reorders(label->text())) << label->text().toStdString();
      }
      if (FromOutside(widget->toolTip())) {
        ++seen;
        EXPECT_TRUE(ShownToolTip(widget->toolTip()).contains("<")) << widget->toolTip().toStdString();
        EXPECT_FALSE(Reorders(widget->toolTip())) << widget->toolTip().toStdString();
      }
    }
  EXPECT_GE(seen, 2);

  // Showing the title's tooltip and painting the whole window keep the memory where it was.
  QToolTip::showText(QPoint(10, 10), details.NameToolTip(), &details);
  QApplication::processEvents();
  (void)FWindow->grab();
  QApplication::processEvents();
  QToolTip::hideText();
  EXPECT_LT(ResidentBytes() - before, int64_t(256) << 20);
}

}  // namespace
