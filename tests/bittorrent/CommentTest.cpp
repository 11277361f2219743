// Comments: identity by rating and text, wire ages and the list without duplicates.
#include <gtest/gtest.h>

#include "Basic.UniString.h"
#include "Bittorrent.Comment.h"

using namespace Bittorrent;
using namespace std::chrono_literals;

TEST(Comment, IdentityIsRatingAndTextNotTime) {
  auto now = std::chrono::system_clock::now();
  // The second comment differs only by a time stamp one hour later, so it must compare equal,
  // while a different rating with the same text must not.
  TComment nice5(5, u"Nice", now), nice5Later(5, u"Nice", now + 1h), nice4(4, u"Nice", now);
  EXPECT_EQ(TComment::Compare(nice5, nice5Later), 0);
  EXPECT_NE(TComment::Compare(nice5, nice4), 0);
  // lookup3 over the UTF-16LE bytes of "5 Nice".
  const char bytes[] = {'5', 0, ' ', 0, 'N', 0, 'i', 0, 'c', 0, 'e', 0};
  EXPECT_EQ(nice5.GetHashCode(), static_cast<int32_t>(Basic::HashLittle(bytes, sizeof bytes, 0)));
}

TEST(Comment, AnEarliestTimeStampMeansNow) {
  auto before = std::chrono::system_clock::now();
  // Without a time stamp, the comment must be stamped between the two clock readings taken around
  // its construction.
  TComment comment(3, u"ok");
  EXPECT_GE(comment.GetTimeStamp(), before);
  EXPECT_LE(comment.GetTimeStamp(), std::chrono::system_clock::now());
}

TEST(Comment, WireAgesBecomeTimeStampsAndBack) {
  auto now = std::chrono::system_clock::now();
  // A wire age of 3600 seconds is subtracted from the given now, giving now minus one hour.
  ICommentPtr received = TComment::FromWire(4, u"Hour old", 3600, now);
  EXPECT_EQ(received->GetTimeStamp(), now - 1h);
  EXPECT_EQ(TComment::AgeSeconds(*received, now), 3600u);
  // A time stamp ten seconds in the future yields an age of zero, not a wrapped unsigned value.
  EXPECT_EQ(TComment::AgeSeconds(TComment(1, u"future", now + 10s), now), 0u);
  // A rating of 6 must be refused while parsing.
  EXPECT_THROW(TComment::FromWire(6, u"x", 0, now), EParseRateException);
}

TEST(Comment, TheListKeepsArrivalOrderWithoutDuplicates) {
  std::vector<ICommentPtr> list;
  EXPECT_TRUE(AddUniqueComment(list, std::make_shared<TComment>(5, u"Nice")));
  // An equal rating and text counts as a duplicate: false is returned and the list stays at one
  // entry.
  EXPECT_FALSE(AddUniqueComment(list, std::make_shared<TComment>(5, u"Nice")));
  EXPECT_TRUE(AddUniqueComment(list, std::make_shared<TComment>(4, u"Nice")));
  ASSERT_EQ(list.size(), 2u);
  // The newcomer is appended after the first, keeping arrival order.
  EXPECT_EQ(list[1]->GetRate(), 4);
}
