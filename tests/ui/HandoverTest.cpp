// The single-instance lock and the hand-over of a later start's arguments to the first instance.

#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "App.Instance.h"
#include "TestSupport.h"

using namespace App;
using namespace std::chrono_literals;

namespace {

class HandoverTest : public testing::Test {
protected:
  TestSupport::TTempDir FFolder;
  THandoverNames FNames = THandoverNames::For(FFolder.Path().string() + "/");
  std::optional<TInstanceLock> FLock;

  void SetUp() override { ASSERT_TRUE(FLock.emplace(FNames.InstanceLock).TryAcquire()); }
  void TearDown() override { THandoverChannel::Remove(FNames); }

  // Every hand-over the channel receives within ATimeout of the last one.
  std::vector<std::string> ReceiveAll(THandoverChannel& AChannel, std::chrono::milliseconds ATimeout = 2s) {
    std::vector<std::string> texts;
    for (std::string text; AChannel.Receive(ATimeout, text);) texts.push_back(text);
    return texts;
  }
};

TEST(HandoverTexts, SplitAndJoin) {
  struct TCase {
    std::string Text;
    std::vector<std::string> Pieces;
  };
  for (const TCase& c : std::vector<TCase>{{"", {}},
                                           {"a", {"a"}},
                                           {"a|b", {"a", "b"}},
                                           {"a||b", {"a", "", "b"}},
                                           {"a|", {"a"}},
                                           {"|a", {"", "a"}}})
    EXPECT_EQ(SplitHandover(c.Text), c.Pieces) << c.Text;
  EXPECT_EQ(HandoverTexts({}), std::vector<std::string>{""});
  EXPECT_EQ(HandoverTexts({"x.torrent", "magnet:?xt=urn:btih:0"}), std::vector<std::string>{"x.torrent|magnet:?xt=urn:btih:0"});
}

TEST(HandoverTexts, ArgumentsBeyondOneBlockGoInSeveralAndNoneIsLost) {
  const std::vector<std::string> args{std::string(40000, 'a'), std::string(30000, 'b'), "c", std::string(HandoverMaxText, 'd')};
  const std::vector<std::string> texts = HandoverTexts(args);
  ASSERT_EQ(texts.size(), 3u);
  std::vector<std::string> received;
  for (const std::string& text : texts) {
    EXPECT_LE(text.size(), HandoverMaxText);
    for (const std::string& piece : SplitHandover(text)) received.push_back(piece);
  }
  EXPECT_EQ(received, args);
  EXPECT_THROW(HandoverTexts({"a", std::string(HandoverMaxText + 1, 'e')}), EArgumentTooLong);
}

TEST_F(HandoverTest, TheLockIsHeldByOneInstanceUntilItGoes) {
  EXPECT_TRUE(TInstanceLock::IsHeld(FNames.InstanceLock));
  {
    TInstanceLock second(FNames.InstanceLock);
    EXPECT_FALSE(second.TryAcquire());
  }
  FLock.reset();
  EXPECT_FALSE(TInstanceLock::IsHeld(FNames.InstanceLock));
  TInstanceLock next(FNames.InstanceLock);
  EXPECT_TRUE(next.TryAcquire());
}

TEST_F(HandoverTest, AHandoverSentBeforeTheListenerWaitsIsReadLater) {
  THandoverChannel listener(FNames);
  std::thread sender([this] { EXPECT_TRUE(THandoverChannel(FNames).Send({"one.torrent", "magnet:?a"})); });
  // The listener starts waiting only now; the sender is held until its text is read.
  std::this_thread::sleep_for(50ms);
  std::string text;
  ASSERT_TRUE(listener.Receive(5s, text));
  sender.join();
  EXPECT_EQ(text, "one.torrent|magnet:?a");
}

TEST_F(HandoverTest, TwentySendersAtOnceAllArriveWhole) {
  THandoverChannel listener(FNames);
  std::vector<std::thread> senders;
  for (int i = 0; i < 20; ++i)
    senders.emplace_back([this, i] {
      EXPECT_TRUE(THandoverChannel(FNames).Send({"sender " + std::to_string(i), std::string(1000 + i, 'x')}));
    });
  std::vector<std::string> texts = ReceiveAll(listener);
  for (std::thread& sender : senders) sender.join();
  ASSERT_EQ(texts.size(), 20u);
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("sender " + std::to_string(i) + "|" + std::string(1000 + i, 'x'));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
}

TEST_F(HandoverTest, ASenderWhoseInstanceWentAwayIsToldSo) {
  bool delivered = true;
  std::thread sender([this, &delivered] { delivered = THandoverChannel(FNames).Send({"late.torrent"}); });
  std::this_thread::sleep_for(50ms);
  // The first instance ends without reading.
  FLock.reset();
  sender.join();
  EXPECT_FALSE(delivered);
  // The text stays for the next first instance, which reads it.
  ASSERT_TRUE(FLock.emplace(FNames.InstanceLock).TryAcquire());
  THandoverChannel next(FNames);
  std::string text;
  ASSERT_TRUE(next.Receive(1s, text));
  EXPECT_EQ(text, "late.torrent");
}

}  // namespace
