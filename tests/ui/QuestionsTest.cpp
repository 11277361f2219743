// The star row and the question popups, without a core: the star rule, clicks on a row that takes them,
// and the callbacks of the ticked choices whichever way the user answers.

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "Frames.Confirm.Decision.h"
#include "Frames.Rate.h"

using namespace Frames;

namespace {

// The row as "F" full, "H" half and "E" empty stars, left to right.
std::string Pattern(const TfrRate& ARate) {
  std::string result;
  for (int i = 1; i <= ARate.StarsCount(); ++i) result += "EHF"[ARate.Star(i)];
  return result;
}

TEST(RateTest, StarsAreFullUpToTheValueAndHalfJustBelowIt) {
  TfrRate rate;
  rate.SetStarsCount(5);
  const std::vector<std::pair<float, std::string>> cases{
      {0, "EEEEE"}, {0.5f, "HEEEE"}, {1, "FEEEE"}, {2.5f, "FFHEE"}, {3.01f, "FFFHE"}, {4.99f, "FFFFH"}, {5, "FFFFF"}};
  for (const auto& [value, pattern] : cases) {
    rate.SetStarsValue(value);
    EXPECT_EQ(Pattern(rate), pattern) << value;
  }
}

TEST(RateTest, OnlyARowThatTakesClicksChangesItsValue) {
  QWidget window;
  auto* rate = new TfrRate(&window);
  rate->SetStarsCount(5);
  rate->SetStarsValue(1);
  int changes = 0;
  rate->SetOnChange([&](TfrRate&) { ++changes; });
  window.show();
  const QPoint third(rate->width() * 5 / 10, rate->height() / 2);
  ASSERT_EQ(rate->StarUnder(third), 3);
  QTest::mouseClick(rate, Qt::LeftButton, {}, third);
  EXPECT_EQ(rate->StarsValue(), 1);  // read-only from its creation
  rate->SetReadOnly(false);
  QTest::mouseClick(rate, Qt::LeftButton, {}, third);
  EXPECT_EQ(rate->StarsValue(), 3);
  EXPECT_EQ(changes, 1);
  // A changed number of stars starts from no rating.
  rate->SetStarsCount(10);
  EXPECT_EQ(rate->StarsValue(), 0);
  EXPECT_EQ(Pattern(*rate), "EEEEEEEEEE");
}

TEST(ConfirmDecisionTest, TheTickedChoicesCallBackBeforeTheAnswerWhicheverButton) {
  struct TCase {
    const char* Name;
    std::function<void(TfrConfirmDecision&)> Answer;
    int Result;
  };
  const std::vector<TCase> cases{
      {"OK", [](TfrConfirmDecision& AQuestion) { AQuestion.OKButton().click(); }, TfrPopupModal::mrOK},
      {"Отмена", [](TfrConfirmDecision& AQuestion) { AQuestion.CancelButton().click(); }, TfrPopupModal::mrCancel},
      {"Enter", [](TfrConfirmDecision& AQuestion) {
         QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
         EXPECT_TRUE(AQuestion.DialogKey(key));
       }, TfrPopupModal::mrOK},
      {"Esc", [](TfrConfirmDecision& AQuestion) {
         QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         EXPECT_TRUE(AQuestion.DialogKey(key));
       }, TfrPopupModal::mrCancel},
  };
  QWidget window;
  window.resize(600, 400);
  window.show();
  TfrConfirmDecision question(&window);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string log;
    question.Clear();
    question.AddCheckBox("a", true, [&] { log += "a "; });
    QCheckBox& b = question.AddCheckBox("b", false, [&] { log += "b "; });
    question.AddRadioButton("r1", 1, true, [&] { log += "r1 "; });
    QAbstractButton& r2 = question.AddRadioButton("r2", 1, false, [&] { log += "r2 "; });
    question.AddRadioButton("s1", 2, true, [&] { log += "s1 "; });
    question.SetOnAnswer([&](int AResult) { log += "answer " + std::to_string(AResult) + (question.isVisible() ? " open" : " closed"); });
    question.Open();
    ASSERT_TRUE(question.isVisible());
    EXPECT_EQ(question.ElementsCount(), 5);
    // The user ticks b and the other radio button of the first group.
    b.click();
    r2.click();
    c.Answer(question);
    EXPECT_EQ(log, "a b r2 s1 answer " + std::to_string(c.Result) + " closed");
    EXPECT_FALSE(question.isVisible());
    // A closed question takes no keys.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    EXPECT_FALSE(question.DialogKey(key));
  }
}

}  // namespace
