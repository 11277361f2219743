/*
 * Comments keep their rating, text and time stamp, with an identity hash computed once at
 * construction. Compare and AddUniqueComment judge sameness only by that hash. FromWire turns a
 * peer's age in seconds into a local time stamp, and AgeSeconds turns a time stamp back into an
 * age.
 */
#include "Bittorrent.Comment.h"

#include <algorithm>

#include "Basic.UniString.h"

namespace Bittorrent {

namespace {

// Hashes the decimal rating, a space and the text as UTF-16 little-endian bytes, seed 0. Rating 4
// with "ok" hashes the bytes '4',0,' ',0,'o',0,'k',0.
int32_t CommentHash(TRate ARate, const std::u16string& AText) {
  std::u16string text;
  for (char c : std::to_string(ARate)) text += static_cast<char16_t>(c);
  text += u' ';
  text += AText;
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return static_cast<int32_t>(Basic::HashLittle(bytes.data(), bytes.size(), 0));
}

}  // namespace

TComment::TComment(TRate ARate, std::u16string AText, TCommentTimeStamp ATimeStamp)
    : FRate(ARate),
      FText(std::move(AText)),
      FTimeStamp(ATimeStamp == TCommentTimeStamp{} ? std::chrono::system_clock::now() : ATimeStamp),
      FHashCode(CommentHash(FRate, FText)) {}

int32_t TComment::Compare(const IComment& A, const IComment& B) {
  // The subtraction is done unsigned, where wrapping is defined. The result is 0 only for equal
  // hash codes.
  return static_cast<int32_t>(static_cast<uint32_t>(A.GetHashCode()) - static_cast<uint32_t>(B.GetHashCode()));
}

ICommentPtr TComment::FromWire(int64_t ARate, std::u16string AText, int64_t AAgeSeconds, TCommentTimeStamp ANow) {
  TRate rate = RateFromWire(ARate);
  // RateFromWire runs before the comment is built, so a rejected rating allocates nothing.
  return std::make_shared<TComment>(rate, std::move(AText), ANow - std::chrono::seconds(AAgeSeconds));
}

uint32_t TComment::AgeSeconds(const IComment& AComment, TCommentTimeStamp ANow) {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(ANow - AComment.GetTimeStamp()).count();
  // A time stamp later than ANow gives 0, and very old comments cap at UINT32_MAX.
  return static_cast<uint32_t>(std::clamp<int64_t>(age, 0, UINT32_MAX));
}

bool AddUniqueComment(std::vector<ICommentPtr>& AList, const ICommentPtr& AComment) {
  // A linear scan by hash, so each insertion costs a pass over the list.
  bool present = std::any_of(AList.begin(), AList.end(),
                             [&](const ICommentPtr& AListed) { return TComment::Compare(*AListed, *AComment) == 0; });
  if (!present) AList.push_back(AComment);
  return !present;
}

}  // namespace Bittorrent
