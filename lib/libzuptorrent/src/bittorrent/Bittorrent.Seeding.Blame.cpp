/*
 * Records which peer sent each block of a piece so that a bad piece can be pinned on a sender.
 * Blame consumes a piece's block records: a lone sender is returned at once; otherwise each
 * sender's block is hashed and kept as a suspect. Pass credits the noted senders of a good piece
 * and returns suspects whose recorded hash differs from the good bytes.
 */
#include "Bittorrent.Seeding.Blame.h"

#include <algorithm>

#include "Basic.Sha1.h"

namespace Bittorrent {

void TBlame::NoteBlock(int32_t APiece, int32_t AOffset, int32_t ASender, int32_t ALength) {
  // A later sender of the same offset replaces the earlier record.
  FBlockSenders[APiece][AOffset] = TBlockSender{ASender, ALength};
}

std::vector<int32_t> TBlame::Blame(const IPiecePtr& APiece) {
  const int32_t index = APiece->Index();
  const std::map<int32_t, TBlockSender> blocks = std::move(FBlockSenders[index]);
  FBlockSenders.erase(index);
  std::set<int32_t> senders;
  for (const auto& [offset, block] : blocks) senders.insert(block.Sender);
  // With one sender the whole piece is its doing; with none or several, nobody is named yet.
  if (senders.size() == 1) return {*senders.begin()};
  const Basic::TUniString data = APiece->Data();
  auto& suspects = FSuspects[index];
  for (const auto& [offset, block] : blocks) {
    std::vector<TSuspectBlock>& entries = suspects[offset];
    const auto sender = block.Sender;  // clang before 16 lets no lambda capture a structured binding
    // Each sender is kept once per offset, with the hash of its first contribution there.
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&](const TSuspectBlock& AEntry) { return AEntry.Sender == sender; });
    if (!known) entries.push_back({block.Sender, block.Length, Basic::Sha1(data.Copy(offset, block.Length))});
  }
  return {};
}

std::vector<int32_t> TBlame::Pass(const IPiecePtr& APiece, const TOnCredit& AOnCredit) {
  const int32_t index = APiece->Index();
  if (const auto blocks = FBlockSenders.find(index); blocks != FBlockSenders.end())
    for (const auto& [offset, block] : blocks->second) AOnCredit(block.Sender, block.Length);
  const auto suspects = FSuspects.find(index);
  if (suspects == FSuspects.end()) return {};
  const std::map<int32_t, std::vector<TSuspectBlock>> blocks = std::move(suspects->second);
  FSuspects.erase(suspects);
  const Basic::TUniString data = APiece->Data();
  std::vector<int32_t> liars;
  for (const auto& [offset, entries] : blocks)
    for (const TSuspectBlock& entry : entries)
      if (Basic::Sha1(data.Copy(offset, entry.Length)) != entry.Hash) liars.push_back(entry.Sender);
  return liars;
}

}  // namespace Bittorrent
