#pragma once
// The DHT's state between runs, kept in a JSON file of its own so that the next start rejoins the network
// through the nodes it knew, under the same identifier:
//   {"LocalID":"HEX","Nodes":[{"ID":"HEX","URI":"udp://host:port"},...]}
// It is written in exactly this form, with no spaces, as the files that older versions left are.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Basic.UniString.h"
#include "DHT.h"

namespace DHT {

// Raised by a state file that cannot be read, holds no state or cannot be written; the message names the
// file and the reason.
class EStateFileError : public EDHTException {
public:
  using EDHTException::EDHTException;
};

struct TDHTState {
  // 20 bytes, or empty when none was kept: the engine then makes a new one.
  Basic::TUniString LocalID;
  // (identifier in hexadecimal, "udp://host:port"), the form the engine gives and takes its nodes in.
  std::vector<std::pair<std::string, std::string>> Nodes;
};

// The state in AText. Raises EStateFileError when AText is not a JSON object. Within one, an identifier
// that is not 40 hexadecimal digits reads as none and a node without both texts is left out; the engine
// checks the nodes' identifiers and addresses again as it adds them.
TDHTState ParseDHTState(std::string_view AText);
std::string DHTStateText(const TDHTState& AState);

// The state kept in APath; an empty state when there is no such file. Raises EStateFileError when the
// file cannot be read or holds no state (the caller goes on with an empty state; the file is left alone).
TDHTState ReadDHTState(const std::string& APath);
// Writes the state to a temporary file beside APath ("NAME.XXXXXX"), flushes it to the disk and renames it
// over APath, so that a crash leaves either the old state or the new one. Raises EStateFileError.
void WriteDHTState(const std::string& APath, const TDHTState& AState);

}  // namespace DHT
