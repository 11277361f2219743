#include <gtest/gtest.h>

#include <filesystem>

#include "DHT.StateFile.h"
#include "TestSupport.h"

using namespace DHT;
using TestSupport::MessageOf;
using TestSupport::ReadFile;
using TestSupport::WriteFile;
namespace fs = std::filesystem;

namespace {

const std::string LocalHex = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string NodeHex = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

// The names in AFolder, to see that a write leaves no temporary file behind.
std::vector<std::string> Names(const fs::path& AFolder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(AFolder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The written form is the one older working folders hold, so both directions meet it byte for byte; texts
// that JSON must escape survive the trip.
TEST(DHTStateFile, RoundTripKeepsTheWrittenForm) {
  TestSupport::TTempDir dir;
  const fs::path path = dir.Path() / "dht.json";
  const std::string older = "{\"LocalID\":\"" + LocalHex + "\",\"Nodes\":[{\"ID\":\"" + NodeHex +
                            "\",\"URI\":\"udp://127.0.0.2:6881\"},{\"ID\":\"" + LocalHex +
                            "\",\"URI\":\"udp://[::1]:7000\"}]}";
  WriteFile(path, older);
  const TDHTState state = ReadDHTState(path.string());
  EXPECT_EQ(state.LocalID.ToHexString(), LocalHex);
  ASSERT_EQ(state.Nodes.size(), 2u);
  EXPECT_EQ(state.Nodes[0], std::make_pair(NodeHex, std::string("udp://127.0.0.2:6881")));
  EXPECT_EQ(state.Nodes[1], std::make_pair(LocalHex, std::string("udp://[::1]:7000")));

  WriteDHTState(path.string(), state);
  EXPECT_EQ(ReadFile(path), older);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"dht.json"});

  const TDHTState odd = {Basic::UniStringFromHex(NodeHex), {{"a\"b\\c", "udp://x\n:1"}}};
  WriteDHTState(path.string(), odd);
  const TDHTState back = ReadDHTState(path.string());
  EXPECT_EQ(back.LocalID, odd.LocalID);
  EXPECT_EQ(back.Nodes, odd.Nodes);

  // A state without an identifier yet (none kept, no DHT started) is written and read as one.
  WriteDHTState(path.string(), {});
  EXPECT_EQ(ReadFile(path), "{\"LocalID\":\"\",\"Nodes\":[]}");
  EXPECT_TRUE(ReadDHTState(path.string()).LocalID.Empty());
  EXPECT_TRUE(ReadDHTState((dir.Path() / "missing.json").string()).Nodes.empty());
}

// A file that holds no state is refused with its name and the reason, and left as it was; within a state,
// what cannot be used is left out and the rest kept.
TEST(DHTStateFile, DamagedFilesAreRefusedOrReadInPart) {
  TestSupport::TTempDir dir;
  const fs::path path = dir.Path() / "dht.json";
  const std::string node = "{\"ID\":\"" + NodeHex + "\",\"URI\":\"udp://127.0.0.2:6881\"}";
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Error;  // nullptr: read, with ANodes nodes and the identifier when AHasID
    size_t Nodes;
    bool HasID;
  };
  const std::vector<TCase> cases = {
      {"empty", "", "is not a DHT state", 0, false},
      {"cut short", "{\"LocalID\":\"" + LocalHex + "\",\"Nodes\":[" + node, "is not a DHT state", 0, false},
      {"binary bytes", std::string("\xff\0\x01{", 4), "is not a DHT state", 0, false},
      {"an array", "[" + node + "]", "is not a DHT state", 0, false},
      {"a string", "\"LocalID\"", "is not a DHT state", 0, false},
      {"identifier too short", "{\"LocalID\":\"" + LocalHex.substr(2) + "\",\"Nodes\":[" + node + "]}", nullptr, 1,
       false},
      {"identifier not hexadecimal", "{\"LocalID\":\"" + std::string(40, 'G') + "\",\"Nodes\":[]}", nullptr, 0, false},
      {"identifier a number", "{\"LocalID\":12,\"Nodes\":[" + node + "]}", nullptr, 1, false},
      {"nodes an object", "{\"LocalID\":\"" + LocalHex + "\",\"Nodes\":{}}", nullptr, 0, true},
      {"nodes without a text each",
       "{\"LocalID\":\"" + LocalHex + "\",\"Nodes\":[1,{\"ID\":\"" + NodeHex + "\"},{\"ID\":2,\"URI\":\"udp://a:1\"}," +
           node + "]}",
       nullptr, 1, true},
      {"unknown keys", "{\"Later\":[1],\"LocalID\":\"" + LocalHex + "\"}", nullptr, 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(path, c.Text);
    if (c.Error) {
      const std::string message = MessageOf<EStateFileError>([&] { ReadDHTState(path.string()); });
      EXPECT_NE(message.find(path.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.Error), std::string::npos) << message;
      EXPECT_EQ(ReadFile(path), c.Text);
      continue;
    }
    TDHTState state;
    ASSERT_NO_THROW(state = ReadDHTState(path.string()));
    EXPECT_EQ(state.Nodes.size(), c.Nodes);
    EXPECT_EQ(state.LocalID.Empty(), !c.HasID);
  }

  // Not a file at all, or far larger than any routing table: refused without being read.
  fs::remove(path);
  fs::create_directories(path / "x");
  EXPECT_NE(MessageOf<EStateFileError>([&] { ReadDHTState(path.string()); }).find("is not a file"), std::string::npos);
  const fs::path large = dir.Path() / "large.json";
  WriteFile(large, "{\"Nodes\":[" + std::string(9 * 1024 * 1024, ' ') + "]}");
  EXPECT_NE(MessageOf<EStateFileError>([&] { ReadDHTState(large.string()); }).find("too large"), std::string::npos);
}

// A write that cannot be done raises with the reason and leaves what was there, and no temporary file.
TEST(DHTStateFile, AFailedWriteLeavesNothingBehind) {
  TestSupport::TTempDir dir;
  const TDHTState state = {Basic::UniStringFromHex(LocalHex), {{NodeHex, "udp://127.0.0.2:6881"}}};
  const fs::path folder = dir.Path() / "dht.json";
  fs::create_directories(folder / "x");
  EXPECT_NE(MessageOf<EStateFileError>([&] { WriteDHTState(folder.string(), state); }).find("Cannot replace"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(folder / "x"));
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"dht.json"});
  const fs::path missing = dir.Path() / "gone" / "dht.json";
  EXPECT_NE(MessageOf<EStateFileError>([&] { WriteDHTState(missing.string(), state); }).find("Cannot create"),
            std::string::npos);
}
