/*
 * Keeps the comment list and trades it over ut_comment. Ask records the peer in FAsked, which
 * Handle checks so that only an awaited answer reaches Take. Take drops duplicates by hash code
 * and trims the list to the newest ISeeding::MaxComments.
 */
#include "Bittorrent.Seeding.Comments.h"

#include <algorithm>
#include <chrono>

#include "Bittorrent.Extensions.h"
#include "Bittorrent.ISeeding.h"
#include "Bittorrent.Peer.h"

namespace Bittorrent {

namespace {

// Stored on the peer as its time of our last request, so the 20-minute gap holds from one call to
// the next.
const char* const LastCommentSyncAttr = "last ut_comment sync";

bool Newer(const ICommentPtr& A, const ICommentPtr& B) { return A->GetTimeStamp() > B->GetTimeStamp(); }

}  // namespace

// Sorting once and merging keeps this linear in the list's length: a long list from the comments file or
// a burst of answers costs no quadratic search.
std::vector<ICommentPtr> TCommentExchange::Take(std::vector<ICommentPtr> AComments) {
  std::unordered_set<int32_t> known;
  // Inserting each incoming hash code here also drops duplicates within AComments itself.
  for (const ICommentPtr& comment : FComments) known.insert(comment->GetHashCode());
  // Newest first, so the added comments are appended in falling time order; stable_sort keeps
  // equal stamps in input order.
  std::stable_sort(AComments.begin(), AComments.end(), Newer);
  std::vector<ICommentPtr> added;
  for (const ICommentPtr& comment : AComments)
    if (known.insert(comment->GetHashCode()).second) added.push_back(comment);
  if (added.empty()) return added;
  FComments.insert(FComments.end(), added.begin(), added.end());
  if (FComments.size() > ISeeding::MaxComments) {
    // A copy is sorted, so FComments keeps its insertion order. The newest are marked by address
    // and the rest dropped from both lists, so a new comment older than every kept one is not
    // reported as added.
    std::vector<ICommentPtr> newest = FComments;
    std::stable_sort(newest.begin(), newest.end(), Newer);
    std::unordered_set<const IComment*> kept;
    for (size_t i = 0; i < ISeeding::MaxComments; ++i) kept.insert(newest[i].get());
    std::erase_if(FComments, [&](const ICommentPtr& AComment) { return !kept.contains(AComment.get()); });
    std::erase_if(added, [&](const ICommentPtr& AComment) { return !kept.contains(AComment.get()); });
  }
  return added;
}

void TCommentExchange::Ask(const IPeerPtr& APeer, Common::TTimePoint ANow) {
  if (!APeer->SupportsExtension(TExtensionComment::ClassSupportName)) return;
  if (APeer->HasExtendedAttr(LastCommentSyncAttr) &&
      Common::MinutesBetween(ANow, APeer->GetExtendedAttr(LastCommentSyncAttr)) < 20)
    return;
  APeer->SendExtension(std::make_shared<TExtensionComment>());
  APeer->SetExtendedAttr(LastCommentSyncAttr, ANow);
  FAsked.insert(APeer->GetHashCode());
}

std::vector<ICommentPtr> TCommentExchange::Handle(const IPeerPtr& APeer, const IExtensionComment& AMessage) {
  const auto now = std::chrono::system_clock::now();
  if (AMessage.GetMessageType() == TCommentMessageType::Request) {
    const size_t count = std::min(FComments.size(), static_cast<size_t>(std::max(AMessage.GetNum(), 0)));
    std::vector<IExtensionCommentItemPtr> items;
    // These are the last count entries, the most recently added: with 50 held and 10 asked,
    // indices 40 to 49 are sent. A negative number asked is taken as 0.
    for (size_t i = FComments.size() - count; i < FComments.size(); ++i) {
      const ICommentPtr& comment = FComments[i];
      items.push_back(std::make_shared<TExtensionCommentItem>(u"", comment->GetText(), comment->GetRate(),
                                                              TComment::AgeSeconds(*comment, now)));
    }
    APeer->SendExtension(std::make_shared<TExtensionComment>(items));
    return {};
  }
  // Only the answer to our request counts, once.
  if (FAsked.erase(APeer->GetHashCode()) == 0) return {};
  std::vector<ICommentPtr> comments;
  for (const IExtensionCommentItemPtr& item : AMessage.GetComments())
    comments.push_back(TComment::FromWire(item->GetLike(), item->GetText(), item->GetTimeStamp(), now));
  std::stable_sort(comments.begin(), comments.end(), Newer);
  // The answer is sorted before it is cut, so the newest MaxPerAnswer comments survive.
  if (comments.size() > MaxPerAnswer) comments.resize(MaxPerAnswer);
  return Take(std::move(comments));
}

}  // namespace Bittorrent
