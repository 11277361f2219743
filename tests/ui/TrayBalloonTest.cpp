// The tray's balloon, shown where the desktop has no notification service: the program's card with text
// that reads on it, the name as plain text, its place beside the tray icon wherever the panel is, and a
// click or its time that closes it.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <QLabel>
#include <QTest>

#include "Forms.TrayBalloon.h"
#include "Frames.Style.h"
#include "UiTestSupport.h"

using namespace Forms;

namespace {

constexpr int WaitMSec = 20000;
constexpr int LongTimeout = 600000;

// The contrast ratio of two colours as the web's accessibility guidelines define it (1 to 21).
double Contrast(const QColor& A, const QColor& B) {
  const auto luminance = [](const QColor& AColor) {
    const auto channel = [](double AValue) {
      return AValue <= 0.03928 ? AValue / 12.92 : std::pow((AValue + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(AColor.redF()) + 0.7152 * channel(AColor.greenF()) + 0.0722 * channel(AColor.blueF());
  };
  const double a = luminance(A), b = luminance(B);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The strongest contrast to ABackground among the pixels of AArea: what its text reaches.
double TextContrast(const QImage& AImage, const QRect& AArea, const QColor& ABackground) {
  double best = 1;
  for (int y = AArea.top(); y <= AArea.bottom(); ++y)
    for (int x = AArea.left(); x <= AArea.right(); ++x) best = std::max(best, Contrast(AImage.pixelColor(x, y), ABackground));
  return best;
}

const QLabel& LabelWithText(const QWidget& AWidget, const QString& AText) {
  for (const QLabel* label : AWidget.findChildren<QLabel*>())
    if (label->text() == AText) return *label;
  throw std::runtime_error("no label shows " + AText.toStdString());
}

}  // namespace

TEST(TrayBalloonTest, TheCardIsTheProgramsAndItsTextsRead) {
  TfrmTrayBalloon balloon;
  const QString title = QString::fromUtf8("Загрузка завершена");
  const QString name = "<b>Sintel</b> trailer";
  balloon.ShowNotice(title, name, QRect(), LongTimeout);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&balloon));
  EXPECT_EQ(balloon.Title(), title);
  EXPECT_EQ(balloon.Text(), name);  // a name from a torrent is never markup
  EXPECT_EQ(LabelWithText(balloon, name).textFormat(), Qt::PlainText);

  const QImage image = balloon.grab().toImage();
  const QColor background = image.pixelColor(balloon.width() - 4, balloon.height() / 2);
  EXPECT_EQ(background, Frames::Colors::Surface);
  const QLabel& titleLabel = LabelWithText(balloon, title);
  const QLabel& textLabel = LabelWithText(balloon, name);
  // The primary and secondary text on the surface: far above the 4.5 that body text needs.
  EXPECT_GE(TextContrast(image, titleLabel.geometry(), background), 10.0);
  EXPECT_GE(TextContrast(image, textLabel.geometry(), background), 5.0);
  EXPECT_LT(titleLabel.geometry().bottom(), textLabel.geometry().top());
  EXPECT_LE(textLabel.heightForWidth(textLabel.width()), textLabel.height()) << "the name is cut";
}

TEST(TrayBalloonTest, ItStandsBesideTheTrayIconInsideTheWorkArea) {
  const QRect work(0, 0, 1280, 800);
  const QSize size(TfrmTrayBalloon::BalloonWidth, 80);
  const int gap = TfrmTrayBalloon::Gap;
  struct TCase {
    const char* Panel;
    QRect Icon;
    QPoint Expected;
  };
  const TCase cases[] = {
      // Centred on the icon, pushed in from the right edge, above it.
      {"bottom, right", QRect(1250, 770, 24, 24), QPoint(1280 - gap - 320, 770 - gap - 80)},
      // Below the icon, pushed in from the left edge.
      {"top, left", QRect(10, 5, 24, 24), QPoint(gap, 5 + 24 + gap)},
      {"top, middle", QRect(600, 0, 25, 24), QPoint(612 - 160, 24 + gap)},
      // A panel on the left edge, low on the screen: above the icon, inside on the left.
      {"left, low", QRect(0, 700, 32, 32), QPoint(gap, 700 - gap - 80)},
      // Unknown: the work area's bottom right corner.
      {"unknown", QRect(), QPoint(1280 - gap - 320, 800 - gap - 80)},
  };
  for (const TCase& c : cases) EXPECT_EQ(TfrmTrayBalloon::Placement(size, c.Icon, work), c.Expected) << c.Panel;
}

TEST(TrayBalloonTest, AClickOrItsTimeClosesItAndANewerNoticeTakesItsPlace) {
  TfrmTrayBalloon balloon;
  int clicks = 0;
  balloon.SetOnClick([&] { ++clicks; });
  balloon.ShowNotice("first", "one", QRect(), LongTimeout);
  balloon.ShowNotice("second", "two", QRect(), LongTimeout);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&balloon));
  EXPECT_EQ(balloon.Title(), "second");
  EXPECT_EQ(balloon.Text(), "two");
  QTest::mouseClick(&balloon, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(balloon.isVisible());

  balloon.ShowNotice("third", "three", QRect(), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !balloon.isVisible(); }, WaitMSec));
  EXPECT_EQ(clicks, 1);
}
