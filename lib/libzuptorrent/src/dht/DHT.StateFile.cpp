#include "DHT.StateFile.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "Basic.AtomicFile.h"

namespace DHT {
namespace {

// A routing table holds a few thousand nodes at most, some hundred kilobytes written: a larger file is
// not one of ours and is not read into memory.
constexpr std::uintmax_t MaxStateFileSize = 8 * 1024 * 1024;

bool IsHexIdentifier(const std::string& AText) {
  return AText.size() == 40 &&
         std::all_of(AText.begin(), AText.end(), [](unsigned char AChar) { return std::isxdigit(AChar); });
}

const std::string* StringAt(const nlohmann::json& AObject, const char* AKey) {
  const auto it = AObject.find(AKey);
  return it != AObject.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

TDHTState ParseDHTState(std::string_view AText) {
  const nlohmann::json json = nlohmann::json::parse(AText, nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw EStateFileError("not a DHT state (a JSON object)");
  TDHTState state;
  if (const std::string* id = StringAt(json, "LocalID"); id && IsHexIdentifier(*id))
    state.LocalID = Basic::UniStringFromHex(*id);
  if (const auto nodes = json.find("Nodes"); nodes != json.end() && nodes->is_array())
    for (const nlohmann::json& node : *nodes) {
      if (!node.is_object()) continue;
      const std::string* id = StringAt(node, "ID");
      const std::string* uri = StringAt(node, "URI");
      if (id && uri) state.Nodes.emplace_back(*id, *uri);
    }
  return state;
}

// The keys in alphabetical order are the order of the written form; texts that are not UTF-8 (none that
// the engine gives) are written with replacement characters rather than failing the whole file.
std::string DHTStateText(const TDHTState& AState) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& [id, uri] : AState.Nodes) nodes.push_back({{"ID", id}, {"URI", uri}});
  const nlohmann::json state = {{"LocalID", AState.LocalID.ToHexString()}, {"Nodes", std::move(nodes)}};
  return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TDHTState ReadDHTState(const std::string& APath) {
  std::optional<std::string> text;
  try {
    text = Basic::ReadFileBytes(APath, MaxStateFileSize);
  } catch (const Basic::EFileError& e) {
    throw EStateFileError(e.Message());
  }
  if (!text) return {};
  try {
    return ParseDHTState(*text);
  } catch (const EStateFileError& e) {
    throw EStateFileError("\"" + APath + "\" is " + e.Message());
  }
}

void WriteDHTState(const std::string& APath, const TDHTState& AState) {
  try {
    Basic::WriteFileAtomic(APath, DHTStateText(AState));
  } catch (const Basic::EFileError& e) {
    throw EStateFileError(e.Message());
  }
}

}  // namespace DHT
