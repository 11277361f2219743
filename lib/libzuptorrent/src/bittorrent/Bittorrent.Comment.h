#pragma once
// A user's comment with a rating on a torrent. Comments travel between the peers of a swarm through the
// ut_comment extension; two comments with the same rating and text are the same comment, whatever their
// time stamps.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Bittorrent.h"

namespace Bittorrent {

// Wall-clock time: comments carry their age between machines.
using TCommentTimeStamp = std::chrono::system_clock::time_point;

class IComment {
public:
  virtual ~IComment() = default;
  virtual TRate GetRate() const = 0;
  virtual const std::u16string& GetText() const = 0;
  virtual TCommentTimeStamp GetTimeStamp() const = 0;
  // lookup3 of the UTF-16LE bytes of "<rate> <text>": the comment's identity.
  virtual int32_t GetHashCode() const = 0;
};

using ICommentPtr = std::shared_ptr<IComment>;

class TComment : public IComment {
public:
  // A default (earliest) time stamp stands for "now".
  TComment(TRate ARate, std::u16string AText, TCommentTimeStamp ATimeStamp = {});

  TRate GetRate() const override { return FRate; }
  const std::u16string& GetText() const override { return FText; }
  TCommentTimeStamp GetTimeStamp() const override { return FTimeStamp; }
  int32_t GetHashCode() const override { return FHashCode; }

  // The comparer of comment lists: the difference of the hash codes (wrapping); 0 for the same comment.
  static int32_t Compare(const IComment& A, const IComment& B);

  // A comment received from a peer: the wire rating (above 5 raises EParseRateException "Invalid value
  // %d") and its age in whole seconds before ANow.
  static ICommentPtr FromWire(int64_t ARate, std::u16string AText, int64_t AAgeSeconds, TCommentTimeStamp ANow);
  // The whole seconds from the comment's time stamp to ANow, never negative.
  static uint32_t AgeSeconds(const IComment& AComment, TCommentTimeStamp ANow);

private:
  TRate FRate;
  std::u16string FText;
  TCommentTimeStamp FTimeStamp;
  int32_t FHashCode;
};

// Appends AComment unless an equal comment is listed already; true when it was appended. The list keeps
// the order of arrival.
bool AddUniqueComment(std::vector<ICommentPtr>& AList, const ICommentPtr& AComment);

}  // namespace Bittorrent
