/*
 * Checks how TMetafile turns bencoded torrent bytes into metainfo: trackers, the info hash, the
 * files' places in the byte stream and the pieces that cover them. Small info bodies are written
 * out by hand through the helpers at the top, or produced by TTorrentBuilder, and loaded with
 * FromMetadata, FromFile or FromStream. Refusals take three forms in these tests: an
 * EMetafileException with the text "Invalid metafile structure" for impossible values or unsafe
 * paths; an assertion from the MetaFile source for wrong structure; and
 * EMetafileUnsupportedException for a torrent of metadata version 2 alone. Later tests cover UTF-8
 * names, input size limits and pad files.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "Bittorrent.MetaFile.h"
#include "TestSupport.h"
#include "TorrentBuilder.h"

using namespace Basic;
using namespace Bittorrent;
using TestSupport::MessageOf;
using TestSupport::TTorrentBuilder;

namespace {

// Twenty bytes, the length of one SHA-1 piece hash. No test here checks content against these
// bytes.
const std::string Hash20(20, 'h');

// A torrent file around an info dictionary whose body (the bencoded keys and values) is given.
TUniString Torrent(const std::string& AInfoBody) { return TUniString("d4:infod" + AInfoBody + "ee"); }

// Pieces(2) yields "6:pieces40:" followed by 40 bytes, so the bencoded length always matches the
// count.
std::string Pieces(int ACount) {
  std::string hashes;
  for (int i = 0; i < ACount; ++i) hashes += Hash20;
  return "6:pieces" + std::to_string(hashes.size()) + ":" + hashes;
}

// A multi-file info body with one file of length 10 whose path list is APathList.
std::string WithPath(const std::string& APathList) {
  // A length of 10 with a piece length of 16 makes one piece, so Pieces(1) supplies exactly the
  // hashes needed. Only the path list varies between callers.
  return "5:filesld6:lengthi10e4:path" + APathList + "ee4:name1:t12:piece lengthi16e" + Pieces(1);
}

std::vector<std::string> Paths(const IMetaFilePtr& AMeta) {
  std::vector<std::string> result;
  for (const auto& file : AMeta->Files()) result.push_back(file->FilePath());
  return result;
}

// Callers compare the result with the text expected of a refused torrent, so a different
// EMetafileException message also fails the check.
std::string LoadError(const TUniString& ATorrent) {
  return MessageOf<EMetafileException>([&] { TMetafile::FromMetadata(ATorrent); });
}

// The source prefix ties the assertion to the MetaFile module, so an assertion raised in another
// module does not count.
bool IsAssertion(const TUniString& ATorrent) {
  return MessageOf<EAssertionFailed>([&] { TMetafile::FromMetadata(ATorrent); })
             .rfind("Assertion failure (lib/libzuptorrent/src/bittorrent/Bittorrent.MetaFile, line ", 0) == 0;
}

}  // namespace

TEST(MetaFile, TrackersAreFlattenedWithoutDuplicates) {
  const auto meta = TTorrentBuilder(100)
                        .AddFile("a", "x")
                        .Announce("http://one/announce")
                        .AnnounceList({{"udp://two:80", "http://one/announce"}, {"udp://two:80", "http://One/announce"}})
                        .MetaFile();
  EXPECT_EQ(meta->Trackers(),
            (std::vector<std::string>{"http://one/announce", "udp://two:80", "http://One/announce"}));
  EXPECT_TRUE(TTorrentBuilder(100).AddFile("a", "x").MetaFile()->Trackers().empty());

  // A long list from a stranger is read in linear time.
  std::string tiers = "l";
  // Each tier is a one-element list holding the decimal text of i with its own length prefix. For
  // example, i = 42 gives "l2:42e".
  for (int i = 0; i < 100'000; ++i) tiers += "l" + std::to_string(std::to_string(i).size()) + ":" + std::to_string(i) + "e";
  // The info body is one 1-byte file with piece length 1, so a single hash is enough.
  const TUniString many("d13:announce-list" + tiers + "e4:infod6:lengthi1e4:name1:x12:piece lengthi1e" + Pieces(1) + "ee");
  EXPECT_EQ(TMetafile::FromMetadata(many)->Trackers().size(), 100'000u);
}

TEST(MetaFile, InfoHashIsTakenOverTheInfoDictionaryAsItStands) {
  // Private sets the private flag in the info dictionary. That flag is part of the hashed bytes
  // and is read back by PrivateTorrent.
  const auto builder = TTorrentBuilder(100).AddFile("dir/a", std::string(150, 'a')).AddFile("b", "bb").Private();
  const auto fromTorrent = builder.MetaFile();
  const TUniString info = builder.InfoDictionary()->Encode();
  EXPECT_EQ(fromTorrent->Metadata(), info);
  EXPECT_EQ(fromTorrent->InfoHash(), Basic::Sha1(info));
  // FromMetadata also accepts a bare info dictionary with no outer torrent dictionary, and yields
  // the same hash.
  EXPECT_EQ(TMetafile::FromMetadata(info)->InfoHash(), fromTorrent->InfoHash()) << "a bare info dictionary";
  EXPECT_TRUE(fromTorrent->PrivateTorrent());
  EXPECT_FALSE(TTorrentBuilder(100).AddFile("a", "x").MetaFile()->PrivateTorrent());

  // Unsorted keys stay in their order, so the hash is that of the bytes received.
  const std::string unsorted = "12:piece lengthi16e6:lengthi3e4:name1:x" + Pieces(1);
  // Piece length comes before length and name here, out of sorted key order. Metadata must equal
  // the info bytes exactly as received.
  const auto meta = TMetafile::FromMetadata(Torrent(unsorted));
  EXPECT_EQ(meta->Metadata(), TUniString("d" + unsorted + "e"));
  // Trailing bytes after the top-level value are ignored.
  EXPECT_EQ(TMetafile::FromMetadata(Torrent(unsorted) + "garbage")->InfoHash(), meta->InfoHash());
}

// Piece length 100 with files of 150 and 50 bytes. The files lie at offsets 0 and 150 of one
// 200-byte stream cut into two pieces.
TEST(MetaFile, FilesLieInTheByteStreamAndPieces) {
  const auto meta = TTorrentBuilder(100)
                        .Name("album")
                        .AddFile("a/b/c", std::string(150, '1'))
                        .AddFile("d", std::string(50, '2'))
                        .MetaFile();
  EXPECT_EQ(meta->Name(), "album");
  EXPECT_EQ(Paths(meta), (std::vector<std::string>{"a/b/c", "d"}));
  EXPECT_EQ(meta->TotalSize(), 200u);
  EXPECT_EQ(meta->PiecesCount(), 2);
  EXPECT_EQ(meta->PieceLength(), 100);
  EXPECT_EQ(meta->PieceSize(1), 100);
  EXPECT_EQ(meta->PieceOffset(1), 100u);
  const auto& first = *meta->Files()[0];
  const auto& second = *meta->Files()[1];
  // LastPiece is the end offset divided by the piece length. The first file ends at 150, giving 1,
  // and the second ends at 200, giving 2, one past its last piece, as the next test also shows.
  EXPECT_EQ(std::make_tuple(first.FileOffset(), first.FileSize(), first.FirstPiece(), first.LastPiece(), first.PieceSpan()),
            std::make_tuple(0ull, 150ull, 0, 1, 1));
  EXPECT_EQ(std::make_tuple(second.FileOffset(), second.FileSize(), second.FirstPiece(), second.LastPiece()),
            std::make_tuple(150ull, 50ull, 1, 2));
  EXPECT_EQ(meta->FilesByPiece(0), std::vector<IFileItemPtr>{meta->Files()[0]});
  // Piece 1 holds bytes 100 to 199, which cover the tail of the first file and all of the second.
  EXPECT_EQ(meta->FilesByPiece(1), meta->Files());
  // The hash of piece 1 covers the last 50 bytes of the first file followed by the 50 bytes of the
  // second.
  EXPECT_EQ(meta->PieceHash(1), Basic::Sha1(TUniString(std::string(50, '1') + std::string(50, '2'))));
}

TEST(MetaFile, PieceBoundariesAndTheShortLastPiece) {
  // SingleFile makes the torrent a single-file one, whose name is the file's path.
  const auto exact = TTorrentBuilder(100).AddFile("f.bin", std::string(200, 'x')).SingleFile().MetaFile();
  EXPECT_EQ(exact->Name(), "f.bin");
  EXPECT_EQ(Paths(exact), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(exact->PiecesCount(), 2);
  EXPECT_EQ(exact->PieceSize(1), 100);
  EXPECT_EQ(exact->Files()[0]->LastPiece(), 2) << "the piece after the last one";

  const auto ragged = TTorrentBuilder(100).AddFile("f", std::string(250, 'x')).SingleFile().MetaFile();
  EXPECT_EQ(ragged->PiecesCount(), 3);
  EXPECT_EQ(ragged->PieceSize(2), 50);

  // A file ending exactly at a piece's start, and an empty file there, touch that piece without bytes in it.
  const auto edge = TTorrentBuilder(100).AddFile("a", std::string(100, 'a')).AddFile("e", "").AddFile("b", std::string(100, 'b')).MetaFile();
  EXPECT_EQ(edge->FilesByPiece(1), edge->Files());
  EXPECT_EQ(edge->FilesByPiece(0), std::vector<IFileItemPtr>{edge->Files()[0]});
}

TEST(MetaFile, SurplusHashBytesAreDroppedAndMissingHashesRefused) {
  // 150 bytes need two hashes, 40 bytes, but 45 are given. The 5 bytes left over do not form a
  // whole hash and are dropped, and hash 1 is bytes 20 to 39.
  const std::string body = "6:lengthi150e4:name1:x12:piece lengthi100e6:pieces45:" + std::string(45, 'p');
  const auto meta = TMetafile::FromMetadata(Torrent(body));
  EXPECT_EQ(meta->PiecesCount(), 2);
  EXPECT_EQ(meta->PieceHash(1), TUniString(std::string(20, 'p')));

  // 201 bytes need three pieces but only two hashes are given, so the torrent is refused.
  EXPECT_EQ(LoadError(Torrent("6:lengthi201e4:name1:x12:piece lengthi100e" + Pieces(2))), "Invalid metafile structure");
  // 200 bytes need two hashes. A whole third hash beyond them is accepted.
  EXPECT_NO_THROW(TMetafile::FromMetadata(Torrent("6:lengthi200e4:name1:x12:piece lengthi100e" + Pieces(3))));
}

TEST(MetaFile, UnsafePathsAreRefused) {
  const std::string nul("\0", 1);
  // The refused path lists are an empty list, an empty component, "..", ".", a leading or inner
  // slash, a backslash, a NUL byte, and a component that climbs out through "..".
  for (const std::string& pathList : std::vector<std::string>{"le", "l0:e", "l1:a0:e", "l2:..e", "l1:a2:..1:be", "l1:.e", "l4:/etce", "l3:a/be",
                                     "l3:a\\be", "l1:/e", "l3:a" + nul + "be", "l16:foo/../../../bare"})
    EXPECT_EQ(LoadError(Torrent(WithPath(pathList))), "Invalid metafile structure") << pathList;

  // The same rules apply to a single-file name, because that name becomes the file's path.
  for (const std::string& name : std::vector<std::string>{"0:", "1:.", "2:..", "8:temp/abc", "5:\\est2", "2:a" + nul})
    EXPECT_EQ(LoadError(Torrent("6:lengthi10e4:name" + name + "12:piece lengthi16e" + Pieces(1))),
              "Invalid metafile structure")
        << "single-file name " << name;

  // A multi-file body with no name. The appended names test that ".." is refused while an empty
  // name is accepted and leaves the paths unchanged.
  const std::string files = "5:filesld6:lengthi10e4:pathl1:aeee12:piece lengthi16e" + Pieces(1);
  EXPECT_EQ(LoadError(Torrent(files + "4:name2:..")), "Invalid metafile structure");
  EXPECT_EQ(Paths(TMetafile::FromMetadata(Torrent(files + "4:name0:"))), std::vector<std::string>{"a"});
  EXPECT_EQ(TMetafile::FromMetadata(Torrent(files))->Name(), "") << "a multi-file torrent needs no name";
  // Dots inside a name are fine.
  EXPECT_EQ(Paths(TMetafile::FromMetadata(Torrent(WithPath("l3:...4:.a..e")))), std::vector<std::string>{".../.a.."});
}

TEST(MetaFile, ImpossibleSizesAreRefused) {
  // The second file's length of -1 makes the total size negative.
  const std::string twoFiles = "ld6:lengthi10e4:pathl1:aeed6:lengthi-1e4:pathl1:beee";
  // Three files of INT64_MAX bytes each give a sum that overflows a 64-bit size.
  const std::string huge = "ld6:lengthi9223372036854775807e4:pathl1:aeed6:lengthi9223372036854775807e4:pathl1:bee"
                           "d6:lengthi9223372036854775807e4:pathl1:ceee";
  // The remaining bodies use a negative single length, a piece length of zero, a negative piece
  // length or one beyond 32 bits, a length with too few hashes, an empty hash string for 10 bytes,
  // and a body with neither length nor files.
  for (const std::string& body : std::vector<std::string>{
           "5:files" + twoFiles + "4:name1:t12:piece lengthi16e" + Pieces(1),
           "5:files" + huge + "4:name1:t12:piece lengthi1e" + Pieces(1),
           "6:lengthi-425e4:name1:t12:piece lengthi16e" + Pieces(1),
           "6:lengthi10e4:name1:t12:piece lengthi0e" + Pieces(1),
           "6:lengthi10e4:name1:t12:piece lengthi-16384e" + Pieces(1),
           "6:lengthi10e4:name1:t12:piece lengthi4294967312e" + Pieces(1),
           "6:lengthi1759218597889e4:name1:t12:piece lengthi16384e" + Pieces(1),
           "6:lengthi10e4:name1:t12:piece lengthi16e6:pieces0:",
           "4:name1:t12:piece lengthi16e" + Pieces(1),
       })
    EXPECT_EQ(LoadError(Torrent(body)), "Invalid metafile structure") << body;

  // A zero-length file needs no pieces, so the empty hash string is accepted and the file is still
  // listed.
  const auto empty = TMetafile::FromMetadata(Torrent("6:lengthi0e4:name1:t12:piece lengthi16e6:pieces0:"));
  EXPECT_EQ(empty->PiecesCount(), 0);
  EXPECT_EQ(empty->FilesCount(), 1);
}

TEST(MetaFile, WrongStructureIsAnAssertion) {
  const std::string valid = "6:lengthi10e4:name1:t12:piece lengthi16e" + Pieces(1);
  EXPECT_NO_THROW(TMetafile::FromMetadata(Torrent(valid)));
  // Each entry has a missing key or a value of the wrong bencoded type. Examples are a top-level
  // string or list, piece length given as a string, a file entry without path or length, or an
  // announce-list tier that is a string. Each must end in an assertion from the MetaFile source.
  for (const TUniString& torrent : std::vector<TUniString>{
           TUniString("10:libtorrent"),
           TUniString("li1ee"),
           TUniString("d4:info5:filese"),
           Torrent("6:lengthi10e4:name1:t12:piece lengthi16e"),
           Torrent("6:lengthi10e4:name1:t" + Pieces(1)),
           Torrent("6:lengthi10e4:name1:t12:piece length5:16384" + Pieces(1)),
           Torrent("6:lengthi10e4:name1:t12:piece lengthi16e6:piecesi-23e"),
           Torrent("6:lengthl1:ae4:name1:t12:piece lengthi16e" + Pieces(1)),
           Torrent("6:lengthi10e4:namei1348e12:piece lengthi16e" + Pieces(1)),
           Torrent("6:lengthi10e4:name1:t12:piece lengthi16e" + Pieces(1) + "7:private1:1"),
           Torrent("5:filesld6:lengthi10eee4:name1:t12:piece lengthi16e" + Pieces(1)),
           Torrent("5:filesld4:pathl1:aeee4:name1:t12:piece lengthi16e" + Pieces(1)),
           Torrent(WithPath("li1242e3:fooe")),
           Torrent("5:filesi1e4:name1:t12:piece lengthi16e" + Pieces(1)),
           TUniString("d8:announcei1e4:infod" + valid + "ee"),
           TUniString("d13:announce-listl3:urle4:infod" + valid + "ee"),
       })
    EXPECT_TRUE(IsAssertion(torrent)) << torrent.AsAnsiString();

  // The input stops inside the info dictionary. The parser reports the next token as a NUL byte,
  // and the explicit length 17 keeps that NUL in the expected text.
  EXPECT_EQ(MessageOf<EBencodeParseToken>([&] { TMetafile::FromMetadata(TUniString("d4:infod")); }),
            std::string("Unknown token \"\0\"", 17));
}

TEST(MetaFile, PieceIndexOutOfRangeIsAnAssertion) {
  const auto meta = TTorrentBuilder(100).AddFile("a", std::string(200, 'a')).MetaFile();
  // Two pieces are valid as indexes 0 and 1. So -1, the count 2 and INT32_MAX are all out of range
  // for every per-piece accessor.
  for (int32_t index : {-1, 2, INT32_MAX}) {
    EXPECT_THROW(meta->PieceHash(index), EAssertionFailed) << index;
    EXPECT_THROW(meta->PieceSize(index), EAssertionFailed) << index;
    EXPECT_THROW(meta->PieceOffset(index), EAssertionFailed) << index;
    EXPECT_THROW(meta->FilesByPiece(index), EAssertionFailed) << index;
  }
  // Building a file item from these arguments must fail with an assertion.
  EXPECT_THROW(TFileItem("a", 1, 0, 0), EAssertionFailed);
}

// Invalid UTF-8 becomes the replacement character, whose encoding is EF BF BD, while valid
// multi-byte names pass through unchanged. Each case also goes through a path component to show
// that FilePath applies the same decoding.
TEST(MetaFile, NamesAreDecodedAsUtf8) {
  struct {
    std::string Bytes;
    std::string Text;
  } cases[] = {
      {"\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc", "\xd0\xa4\xd0\xb8\xd0\xbb\xd1\x8c\xd0\xbc"},
      {"\xf0\x9f\x8e\xac.mp4", "\xf0\x9f\x8e\xac.mp4"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // an overlong '/' is no separator
      {"\xe2\x82", "\xef\xbf\xbd"},                      // cut short at the end
      {"\xe2\x82z", "\xef\xbf\xbdz"},                    // cut short before an ASCII byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeUtf8(c.Bytes), c.Text);
    const std::string name = std::to_string(c.Bytes.size()) + ":" + c.Bytes;
    const auto meta = TMetafile::FromMetadata(Torrent(WithPath("l" + name + "e")));
    EXPECT_EQ(meta->Files()[0]->FilePath(), c.Text);
  }
}

// The same builder bytes are loaded from a file and from a stream, and both must match what the
// builder reports.
TEST(MetaFile, LoadsFromFilesAndStreamsWithinBounds) {
  TestSupport::TTempDir dir;
  const auto builder = TTorrentBuilder(100).AddFile("a", "content").Announce("http://t/a");
  const auto path = dir.Path() / "x.torrent";
  TestSupport::WriteFile(path, builder.Bytes().AsAnsiString());
  EXPECT_EQ(TMetafile::FromFile(path)->InfoHash(), builder.InfoHash());
  std::istringstream stream(builder.Bytes().AsAnsiString());
  EXPECT_EQ(TMetafile::FromStream(stream)->Trackers(), std::vector<std::string>{"http://t/a"});

  const auto missing = dir.Path() / "missing.torrent";
  // A file that cannot be opened is reported with the system's error text. A directory opens but
  // cannot be read, which gives a different message.
  EXPECT_EQ(MessageOf<EMetafileException>([&] { TMetafile::FromFile(missing); }),
            "Cannot open torrent file \"" + missing.string() + "\": No such file or directory");
  EXPECT_EQ(MessageOf<EMetafileException>([&] { TMetafile::FromFile(dir.Path()); }),
            "Torrent file \"" + dir.Path().string() + "\" could not be read");

  // A sparse file one byte over the limit is refused without being parsed.
  const auto large = dir.Path() / "large.torrent";
  TestSupport::WriteFile(large, "");
  // A sparse resize makes the file one byte over MaxFileSize, 16777216, without writing that data,
  // so the size check must come before any read.
  std::filesystem::resize_file(large, TMetafile::MaxFileSize + 1);
  EXPECT_EQ(MessageOf<EMetafileException>([&] { TMetafile::FromFile(large); }),
            "Torrent file \"" + large.string() + "\" is larger than 16777216 bytes");
  // A stream has no size to ask for, so it is refused once more than MaxFileSize bytes are read.
  // Its message names no file.
  std::istringstream tooLarge(std::string(TMetafile::MaxFileSize + 1, ' '));
  EXPECT_EQ(MessageOf<EMetafileException>([&] { TMetafile::FromStream(tooLarge); }),
            "Torrent file is larger than 16777216 bytes");
  EXPECT_THROW(TMetafile::FromMetadata(TUniString()), EAssertionFailed) << "empty input has no dictionary";
  // Parse errors keep their own message when the torrent comes from a file.
  TestSupport::WriteFile(path, "d4:infod6:lengthi-1e4:name1:x12:piece lengthi1e6:pieces0:ee");
  EXPECT_EQ(MessageOf<EMetafileException>([&] { TMetafile::FromFile(path); }), "Invalid metafile structure");
}

// Pad files are known by their attribute or, in older torrents, by a top ".pad" folder; they keep their place
// in the byte stream but are not among the files that hold data.
TEST(MetaFile, PadFilesAreKnownAndLeftOutOfTheData) {
  struct TCase {
    const char* Name;
    std::string FileEntry;  // the middle file's entry
    bool Pad;
  };
  // The middle entry is 6 bytes at offset 10, followed by b at 16. It counts as a pad when its
  // attribute string contains 'p' anywhere, or when its path starts with a ".pad" folder. A ".pad"
  // folder deeper down, or a file named ".pad" alone, does not count.
  const TCase cases[] = {
      {"pad attribute", "d4:attr1:p6:lengthi6e4:pathl4:.pad1:6ee", true},
      {"pad among other attributes", "d4:attr2:xp6:lengthi6e4:pathl4:.pad1:6ee", true},
      {"older torrent, .pad folder alone", "d6:lengthi6e4:pathl4:.pad1:6ee", true},
      {"executable attribute", "d4:attr1:x6:lengthi6e4:pathl1:xee", false},
      {".pad below another folder", "d6:lengthi6e4:pathl1:d4:.pad1:6ee", false},
      {"a file named .pad", "d6:lengthi6e4:pathl4:.padee", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Piece length 16 over 32 bytes makes two pieces, hence Pieces(2), whether or not the middle
    // file is a pad.
    const auto meta = TMetafile::FromMetadata(Torrent("5:filesld6:lengthi10e4:pathl1:aee" + c.FileEntry +
                                                      "d6:lengthi16e4:pathl1:bee" + "e4:name1:t12:piece lengthi16e" +
                                                      Pieces(2)));
    ASSERT_EQ(meta->FilesCount(), 3);
    EXPECT_EQ(meta->TotalSize(), 32u);
    EXPECT_EQ(meta->Files()[1]->FileOffset(), 10u);
    EXPECT_EQ(meta->Files()[2]->FileOffset(), 16u);
    std::vector<bool> pads;
    for (const auto& file : meta->Files()) pads.push_back(file->IsPad());
    EXPECT_EQ(pads, (std::vector<bool>{false, c.Pad, false}));
    const std::vector<IFileItemPtr> data = DataFiles(*meta);
    EXPECT_EQ(data.size(), c.Pad ? 2u : 3u);
    // DataSize leaves out the 6 pad bytes, giving 10 + 16 = 26, while TotalSize stays 32 in every
    // case.
    EXPECT_EQ(DataSize(*meta), c.Pad ? 26u : 32u);
  }
}

// A torrent of metadata version 2 alone has no SHA-1 piece hashes and is refused as such; a hybrid one, which
// has them, loads.
TEST(MetaFile, VersionTwoAloneIsRefusedAndHybridsLoad) {
  // This torrent has a file tree and meta version 2 but no pieces key. The refusal message is only
  // checked for its opening words.
  const std::string v2Only = "9:file treed1:ad0:d6:lengthi10e11:pieces root32:" + std::string(32, 'r') +
                             "eee12:meta versioni2e4:name1:t12:piece lengthi16e";
  const std::string message =
      MessageOf<EMetafileUnsupportedException>([&] { TMetafile::FromMetadata(Torrent(v2Only)); });
  EXPECT_EQ(message.rfind("v2-only torrents are not supported", 0), 0u) << message;

  // The hybrid adds a top-level length and SHA-1 pieces to the same file tree. It loads as one
  // 10-byte file in a single piece.
  const std::string hybrid = "9:file treed1:ad0:d6:lengthi10e11:pieces root32:" + std::string(32, 'r') +
                             "eee6:lengthi10e12:meta versioni2e4:name1:a12:piece lengthi16e" + Pieces(1);
  const auto meta = TMetafile::FromMetadata(Torrent(hybrid));
  EXPECT_EQ(meta->TotalSize(), 10u);
  EXPECT_EQ(meta->PiecesCount(), 1);
}
