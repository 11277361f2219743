#pragma once
// Who sent which block of the pieces being assembled, and who lied: a piece that fails its hash check with
// one sender bans that sender; with several, each block's hash is kept until the piece passes, and the
// senders whose blocks differ from the passing data are banned then (an honest peer that shared a piece
// with a liar is never blamed). Peers are named by their hash code (address and port). Part of a transfer,
// under its lock.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "Basic.UniString.h"
#include "Bittorrent.Piece.h"

namespace Bittorrent {

class TBlame {
public:
  // Called per block of a passing piece: its sender and its length.
  using TOnCredit = std::function<void(int32_t ASender, int32_t ALength)>;

  // Called for a block new to the piece being assembled.
  void NoteBlock(int32_t APiece, int32_t AOffset, int32_t ASender, int32_t ALength);
  // The piece failed its check: returns the senders to ban now (the one that sent every block alone).
  std::vector<int32_t> Blame(const IPiecePtr& APiece);
  // The piece passed: each block's sender is credited with its length, and the suspects of the piece's
  // earlier failures whose blocks differ from it are returned, to be banned.
  std::vector<int32_t> Pass(const IPiecePtr& APiece, const TOnCredit& AOnCredit);
  // The senders of the piece's blocks are forgotten (the piece was written or dropped).
  void Forget(int32_t APiece) { FBlockSenders.erase(APiece); }
  void ForgetAll() { FBlockSenders.clear(); }
  void Ban(int32_t APeerHash) { FBanned.insert(APeerHash); }
  bool IsBanned(int32_t APeerHash) const { return FBanned.contains(APeerHash); }

private:
  struct TBlockSender {
    int32_t Sender;
    int32_t Length;
  };
  // The blocks of pieces that failed with several senders: who sent each and the hash of what it sent.
  struct TSuspectBlock {
    int32_t Sender;
    int32_t Length;
    Basic::TUniString Hash;
  };
  // By piece, then by offset.
  std::unordered_map<int32_t, std::map<int32_t, TBlockSender>> FBlockSenders;
  std::unordered_map<int32_t, std::map<int32_t, std::vector<TSuspectBlock>>> FSuspects;
  std::set<int32_t> FBanned;
};

}  // namespace Bittorrent
