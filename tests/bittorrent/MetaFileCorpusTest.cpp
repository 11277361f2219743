// Torrent files from an independent library's test data, many of them malformed on purpose: each one
// either loads into sound metainfo or fails with one of our exceptions.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <typeinfo>

#include "Bittorrent.MetaFile.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Bittorrent;
namespace fs = std::filesystem;

namespace {

const fs::path CorpusDir = TestSupport::SharedDir() / "corpus" / "torrents";

// Malformed: an assertion or a bencoding error, raised before anything is built. Unsupported: a torrent of
// metadata version 2 alone, refused as such.
enum class TOutcome { Loads, Refused, Malformed, Unsupported };

// Files whose names say what they exercise, and the outcome we decided for each.
const std::map<std::string, TOutcome> Expected = {
    // Paths that would leave the download folder or name it as a file.
    {"absolute_filename", TOutcome::Refused}, {"backslash_path", TOutcome::Refused},
    {"empty_path", TOutcome::Refused}, {"empty_path_multi", TOutcome::Refused},
    {"hidden_parent_path", TOutcome::Refused}, {"invalid_directory_name", TOutcome::Refused},
    {"invalid_filename", TOutcome::Refused}, {"invalid_filename2", TOutcome::Refused},
    {"invalid_name2", TOutcome::Refused}, {"parent_path", TOutcome::Refused}, {"slash_path", TOutcome::Refused},
    {"slash_path2", TOutcome::Refused}, {"slash_path3", TOutcome::Refused},
    {"symlink_filtered_path", TOutcome::Refused}, {"bad_name", TOutcome::Refused},
    // Impossible sizes.
    {"negative_file_size", TOutcome::Refused}, {"negative_size", TOutcome::Refused},
    {"negative_piece_len", TOutcome::Refused}, {"many_pieces", TOutcome::Refused},
    // Missing or wrongly typed keys.
    {"string", TOutcome::Malformed}, {"invalid_info", TOutcome::Malformed}, {"missing_piece_len", TOutcome::Malformed},
    {"invalid_piece_len", TOutcome::Malformed}, {"invalid_pieces", TOutcome::Malformed},
    {"invalid_file_size", TOutcome::Malformed}, {"invalid_path_list", TOutcome::Malformed},
    {"missing_path_list", TOutcome::Malformed}, {"invalid_name", TOutcome::Malformed},
    {"pad_file_no_path", TOutcome::Malformed}, {"v2_deep_recursion", TOutcome::Malformed},
    {"v2_overlong_integer", TOutcome::Malformed},
    // Version 2 alone, sound or not in its own hashes, which are never read.
    {"v2_only", TOutcome::Unsupported}, {"v2_multiple_files", TOutcome::Unsupported},
    {"v2_no_piece_layers", TOutcome::Unsupported}, {"v2_invalid_piece_layer_size", TOutcome::Unsupported},
    // Sound, if unusual.
    {"base", TOutcome::Loads}, {"sample", TOutcome::Loads}, {"unordered", TOutcome::Loads},
    {"single_multi_file", TOutcome::Loads}, {"duplicate_files", TOutcome::Loads}, {"large", TOutcome::Loads},
    {"large_piece_size", TOutcome::Loads}, {"long_name", TOutcome::Loads}, {"invalid_name3", TOutcome::Loads},
    {"no_name", TOutcome::Loads}, {"no_files", TOutcome::Loads}, {"zero", TOutcome::Loads}, {"zero2", TOutcome::Loads},
    {"pad_file", TOutcome::Loads}, {"unaligned_pieces", TOutcome::Loads}, {"symlink1", TOutcome::Loads},
    {"v2_hybrid", TOutcome::Loads}, {"v2", TOutcome::Loads},
};

// Checks everything a consumer of the metainfo relies on.
void ExpectSound(const IMetaFile& AMeta) {
  const fs::path root = "/download";
  uint64_t offset = 0;
  for (const auto& file : AMeta.Files()) {
    const fs::path path(file->FilePath());
    for (const auto& component : path) EXPECT_TRUE(IsSafePathComponent(component.string())) << file->FilePath();
    const auto full = (root / path).lexically_normal();
    EXPECT_EQ(full.lexically_relative(root), path) << file->FilePath();
    EXPECT_EQ(file->FileOffset(), offset);
    EXPECT_EQ(file->FirstPiece(), static_cast<int64_t>(offset / AMeta.PieceLength()));
    offset += file->FileSize();
    EXPECT_EQ(file->LastPiece(), static_cast<int64_t>(offset / AMeta.PieceLength()));
  }
  EXPECT_TRUE(AMeta.Name().empty() || IsSafePathComponent(AMeta.Name()));
  EXPECT_EQ(AMeta.TotalSize(), offset);
  EXPECT_GE(AMeta.PieceLength(), 1);
  EXPECT_EQ(static_cast<uint64_t>(AMeta.PiecesCount()), (offset + AMeta.PieceLength() - 1) / AMeta.PieceLength());
  EXPECT_EQ(AMeta.InfoHash(), Basic::Sha1(AMeta.Metadata()));
  uint64_t covered = 0;
  for (int32_t i = 0; i < AMeta.PiecesCount(); ++i) {
    ASSERT_EQ(AMeta.PieceHash(i).Len(), 20);
    ASSERT_FALSE(AMeta.FilesByPiece(i).empty());
    covered += static_cast<uint64_t>(AMeta.PieceSize(i));
  }
  EXPECT_EQ(covered, AMeta.TotalSize());
}

}  // namespace

TEST(MetaFileCorpus, EveryTorrentLoadsSoundOrFailsCleanly) {
  if (!fs::is_directory(CorpusDir)) GTEST_SKIP() << "no corpus at " << CorpusDir;
  std::map<std::string, TOutcome> seen;
  for (const auto& entry : fs::directory_iterator(CorpusDir)) {
    if (entry.path().extension() != ".torrent") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    try {
      const auto meta = TMetafile::FromFile(entry.path());
      ExpectSound(*meta);
      seen[name] = TOutcome::Loads;
    } catch (const EMetafileUnsupportedException& e) {
      EXPECT_EQ(e.Message().rfind("v2-only torrents are not supported", 0), 0u) << e.Message();
      seen[name] = TOutcome::Unsupported;
    } catch (const EMetafileException& e) {
      EXPECT_EQ(e.Message(), "Invalid metafile structure");
      seen[name] = TOutcome::Refused;
    } catch (const Basic::Exception&) {
      seen[name] = TOutcome::Malformed;
    }
  }
  ASSERT_GT(seen.size(), 100u);
  for (const auto& [name, outcome] : Expected) {
    ASSERT_TRUE(seen.count(name)) << name << " missing from the corpus";
    EXPECT_EQ(static_cast<int>(seen[name]), static_cast<int>(outcome)) << name;
  }

  EXPECT_THROW(TMetafile::FromFile(CorpusDir / "v2_deep_recursion.torrent"), Basic::EBencodeDepthException);

  const auto base = TMetafile::FromFile(CorpusDir / "base.torrent");
  EXPECT_EQ(base->Name(), "temp");
  EXPECT_EQ(base->TotalSize(), 425u);
  EXPECT_EQ(base->PiecesCount(), 1);
  const auto large = TMetafile::FromFile(CorpusDir / "large.torrent");
  EXPECT_EQ(large->TotalSize(), 5242880000u);
  EXPECT_EQ(large->PiecesCount(), 5000);
}
