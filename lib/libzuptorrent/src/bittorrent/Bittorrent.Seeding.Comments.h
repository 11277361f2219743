#pragma once
// A transfer's comments and their exchange with peers (ut_comment): the newest ISeeding::MaxComments are
// kept; a peer is asked at most every 20 minutes, and only its answer to our request counts (the newest
// MaxPerAnswer of it), so a peer cannot push comments at will. Part of a transfer, under its lock.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "Bittorrent.Comment.h"
#include "Common.TimeUtils.h"

namespace Bittorrent {

class IPeer;
using IPeerPtr = std::shared_ptr<IPeer>;
class IExtensionComment;

class TCommentExchange {
public:
  static constexpr size_t MaxPerAnswer = 20;

  const std::vector<ICommentPtr>& List() const { return FComments; }
  // Adds the comments that are new, keeps the newest MaxComments, and returns those added that stayed.
  std::vector<ICommentPtr> Take(std::vector<ICommentPtr> AComments);
  // Asks a peer that speaks ut_comment for its comments, unless it was asked in the last 20 minutes.
  void Ask(const IPeerPtr& APeer, Common::TTimePoint ANow);
  // A request is answered with the most recent comments, at most as many as asked for; an answer to our
  // request is taken. Returns the comments added (see Take).
  std::vector<ICommentPtr> Handle(const IPeerPtr& APeer, const IExtensionComment& AMessage);
  void ForgetPeer(int32_t APeerHash) { FAsked.erase(APeerHash); }

private:
  std::vector<ICommentPtr> FComments;
  std::unordered_set<int32_t> FAsked;  // peers (hash codes) whose answer to our request is due
};

}  // namespace Bittorrent
