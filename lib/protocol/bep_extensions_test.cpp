/*
 * Pins down how protocol records behave apart from their wire encoding: sizing, conflict and
 * equality rules, invalidation and text output. The larger tests are tables of cases, where a loop
 * runs one call per row and prints the row's label on a mismatch, so a new rule usually means a
 * new row. Records are built with designated initializers, so a member that a row leaves out keeps
 * its default, and several expectations depend on that. The tests share two device IDs and a
 * hashing helper but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/bep.h"
#include "protocol/testprint.h"
#include "sha256/sha256.h"

namespace tw::protocol {
namespace {

constexpr ShortID X{1}, Y{2};

BlockHash digest(std::string_view s) { return BlockHash(sha256::Sum256(s)); }

// The rows sit on either side of the switching points. A block size is kept while the file is
// shorter than 2000 such blocks: 2000 * 131072 = 262144000, so that size already gets 262144,
// while one byte less still gets 131072. Growth stops at 16777216 even for the largest int64, and
// a negative size gets the smallest block.
TEST(Records, BlockSizeForFileSize) {
  struct Case {
    int64_t size;
    int32_t want;
  } cases[] = {
      {0, 131072},
      {262143999, 131072},
      {262144000, 262144},
      {524287999, 262144},
      {524288000, 524288},
      {2097151999, 1048576},
      {2097152000, 2097152},
      {16777215999, 8388608},
      {16777216000, 16777216},
      {std::numeric_limits<int64_t>::max(), 16777216},
      {-1, 131072},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockSize(c.size), c.want) << c.size;
}

// The Size member is not always what FileSize reports. A live file gives its own 1000, a deleted
// one gives 0, and directories and symlinks give a fixed 128 although Size holds 1000 here too.
TEST(Records, SizesOfRecordKinds) {
  FileInfo f{.Type = FileInfoTypeFile, .Size = 1000};
  EXPECT_EQ(f.FileSize(), 1000);
  f.Deleted = true;
  EXPECT_EQ(f.FileSize(), 0);
  for (auto t : {FileInfoTypeDirectory, FileInfoTypeSymlink, FileInfoTypeDeprecatedSymlinkFile,
                 FileInfoTypeDeprecatedSymlinkDirectory}) {
    FileInfo g{.Type = t, .Size = 1000};
    EXPECT_EQ(g.FileSize(), 128) << String(t);
  }
  // A RawBlockSize of zero means it was not set, and BlockSize then falls back to the smallest
  // block size.
  EXPECT_EQ(FileInfo{}.BlockSize(), 131072);
  EXPECT_EQ(FileInfo{.RawBlockSize = 262144}.BlockSize(), 262144);
}

// The rows fix the order in which the criteria apply: validity first, then live over deleted, then
// modification time, and the version vectors when the times are equal. An earlier criterion
// overrides a later one, so a live file from second 1 beats a deletion from second 9.
TEST(Records, WinsConflict) {
  // This pair differs by a single nanosecond and is used in both directions, so the time rows also
  // check that swapping the sides swaps the answer.
  const auto older = FileInfo{.ModifiedS = 100, .Version = Vector{{{X, 1}}}};
  const auto newer = FileInfo{.ModifiedS = 100, .ModifiedNs = 1, .Version = Vector{{{Y, 1}}}};
  // On equal times a win needs a concurrent version: {X:2, Y:1} beats {X:1, Y:2}, but {X:2} does
  // not beat {X:1}, since a plainly newer version is no conflict. In the carry row, 100 s plus
  // 1000000000 ns counts as 101 s and so exceeds 100.999999999 s; comparing the seconds first and
  // the nanoseconds only afterwards must still respect that.
  struct Case {
    const char* what;
    FileInfo f, other;
    bool want;
  } cases[] = {
      {"valid deleted beats invalid live", FileInfo{.ModifiedS = 1, .Deleted = true},
       FileInfo{.ModifiedS = 9, .Invalid = true}, true},
      {"invalid live loses to valid deleted", FileInfo{.ModifiedS = 9, .Invalid = true},
       FileInfo{.ModifiedS = 1, .Deleted = true}, false},
      {"live beats deleted whatever the times", FileInfo{.ModifiedS = 1},
       FileInfo{.ModifiedS = 9, .Deleted = true}, true},
      {"deleted loses to live", FileInfo{.ModifiedS = 9, .Deleted = true}, FileInfo{.ModifiedS = 1},
       false},
      {"later time wins", newer, older, true},
      {"earlier time loses", older, newer, false},
      {"nanoseconds carry into seconds", FileInfo{.ModifiedS = 100, .ModifiedNs = 1000000000},
       FileInfo{.ModifiedS = 100, .ModifiedNs = 999999999}, true},
      {"equal times: ConcurrentGreater wins", FileInfo{.Version = Vector{{{X, 2}, {Y, 1}}}},
       FileInfo{.Version = Vector{{{X, 1}, {Y, 2}}}}, true},
      {"equal times: ConcurrentLesser loses", FileInfo{.Version = Vector{{{X, 1}, {Y, 2}}}},
       FileInfo{.Version = Vector{{{X, 2}, {Y, 1}}}}, false},
      {"equal times: Greater does not win", FileInfo{.Version = Vector{{{X, 2}}}},
       FileInfo{.Version = Vector{{{X, 1}}}}, false},
      {"equal times: Equal does not win", FileInfo{}, FileInfo{}, false},
      {"extreme times compare without overflow",
       FileInfo{.ModifiedS = std::numeric_limits<int64_t>::max(), .ModifiedNs = 999999999},
       FileInfo{.ModifiedS = std::numeric_limits<int64_t>::min()}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.WinsConflict(c.other), c.want) << c.what;
}

// Most rows compare one base file with a copy changed in a single respect, so a failing row names
// the member responsible.
TEST(Records, IsEquivalent) {
  const BlockInfo b1{.Size = 10, .Hash = digest("one")};
  const BlockInfo b2{.Size = 10, .Hash = digest("two")};
  const FileInfo file{.Name = "a",
                      .Type = FileInfoTypeFile,
                      .Size = 10,
                      .Permissions = 0644,
                      .ModifiedS = 5,
                      .Blocks = {b1}};
  // Works on a copy, so the base file stays the same for the rows that follow.
  auto with = [&](auto change) {
    FileInfo f = file;
    change(f);
    return f;
  };
  // Permissions are compared by their low nine bits: 04644 and 0644 both reduce to 0644 and match,
  // while 0600 does not. The difference stops counting when the caller ignores permissions or when
  // a side has NoPermissions set. For directories size and time are left out, and for symlinks the
  // target decides.
  struct Case {
    const char* what;
    FileInfo a, b;
    bool ignorePerms, ignoreBlocks, want;
  } cases[] = {
      {"identical", file, file, false, false, true},
      {"version, sequence and modifier are not compared", file, with([](FileInfo& f) {
         f.Version = Vector{{{X, 9}}};
         f.Sequence = 7;
         f.ModifiedBy = Y;
         f.Signature.Sign = {1};
       }),
       false, false, true},
      {"permission bits above the low nine", file, with([](FileInfo& f) { f.Permissions = 04644; }),
       false, false, true},
      {"low permission bits differ", file, with([](FileInfo& f) { f.Permissions = 0600; }), false,
       false, false},
      {"low permission bits differ, ignored", file, with([](FileInfo& f) { f.Permissions = 0600; }),
       true, false, true},
      {"low permission bits differ, no permissions on one side", file, with([](FileInfo& f) {
         f.Permissions = 0600;
         f.NoPermissions = true;
       }),
       false, false, true},
      {"name differs", file, with([](FileInfo& f) { f.Name = "b"; }), false, false, false},
      {"deleted differs", file, with([](FileInfo& f) { f.Deleted = true; }), false, false, false},
      {"invalid differs", file, with([](FileInfo& f) { f.Invalid = true; }), false, false, false},
      {"size differs", file, with([](FileInfo& f) { f.Size = 11; }), false, false, false},
      {"time differs", file, with([](FileInfo& f) { f.ModifiedNs = 1; }), false, false, false},
      {"block hash differs", file, with([&](FileInfo& f) { f.Blocks = {b2}; }), false, false,
       false},
      {"block hash differs, blocks ignored", file, with([&](FileInfo& f) { f.Blocks = {b2}; }),
       false, true, true},
      {"block offsets and weak hashes are not compared", file, with([](FileInfo& f) {
         // Index 0 exists because the copied base file carries one block.
         f.Blocks[0].Offset = 99;
         f.Blocks[0].WeakHash = 99;
       }),
       false, false, true},
      {"directories with different sizes and times",
       FileInfo{.Name = "d", .Type = FileInfoTypeDirectory, .Size = 1},
       FileInfo{.Name = "d", .Type = FileInfoTypeDirectory, .Size = 2, .ModifiedS = 3}, false,
       false, true},
      {"symlinks with the same target",
       FileInfo{.Name = "l", .Type = FileInfoTypeSymlink, .SymlinkTarget = "t"},
       FileInfo{.Name = "l", .Type = FileInfoTypeSymlink, .SymlinkTarget = "t"}, false, false,
       true},
      {"symlinks with different targets",
       FileInfo{.Name = "l", .Type = FileInfoTypeSymlink, .SymlinkTarget = "t"},
       FileInfo{.Name = "l", .Type = FileInfoTypeSymlink, .SymlinkTarget = "u"}, false, false,
       false},
      {"old symlink kinds are never equivalent",
       FileInfo{.Name = "l", .Type = FileInfoTypeDeprecatedSymlinkFile, .SymlinkTarget = "t"},
       FileInfo{.Name = "l", .Type = FileInfoTypeDeprecatedSymlinkFile, .SymlinkTarget = "t"},
       false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.IsEquivalent(c.b, c.ignorePerms, c.ignoreBlocks), c.want) << c.what;
  }
}

// The expected record omits Sequence and Blocks, so the comparison also demands that Invalidate
// resets the sequence to 0 and drops the block list. Name, size and version must survive, and the
// device passed in becomes the modifier.
TEST(Records, InvalidateKeepsTheVersion) {
  FileInfo f{.Name = "a",
             .Size = 3,
             .ModifiedBy = X,
             .Version = Vector{{{X, 2}}},
             .Sequence = 9,
             .Blocks = {BlockInfo{.Size = 3}}};
  f.Invalidate(Y);
  EXPECT_EQ(
      f,
      (FileInfo{
          .Name = "a", .Size = 3, .ModifiedBy = Y, .Invalid = true, .Version = Vector{{{X, 2}}}}));
}

// Size and hash have to agree. The sizes used are the smallest and the largest block size.
TEST(Records, EmptyBlocksAreRecognisedBySizeAndHash) {
  const std::string zeros128k(131072, '\0');
  EXPECT_TRUE((BlockInfo{.Size = 131072, .Hash = digest(zeros128k)}).IsEmpty());
  const std::string zeros16m(16777216, '\0');
  EXPECT_TRUE((BlockInfo{.Size = 16777216, .Hash = digest(zeros16m)}).IsEmpty());
  // The hash belongs to 131072 zero bytes, so pairing it with 262144 must fail.
  EXPECT_FALSE((BlockInfo{.Size = 262144, .Hash = digest(zeros128k)}).IsEmpty());
  const std::string zeros1000(1000, '\0');
  // These bytes really are all zero, but 1000 is not a block size, so the block is not recognised.
  EXPECT_FALSE((BlockInfo{.Size = 1000, .Hash = digest(zeros1000)}).IsEmpty());
  EXPECT_FALSE((BlockInfo{.Size = 131072, .Hash = digest("x")}).IsEmpty());
}

// The stored form is eight bytes with the most significant first, so 0x0102030405060708 becomes 1,
// 2, ... 8.
TEST(Records, IndexIDStoredForm) {
  IndexID id{0x0102030405060708};
  auto b = id.Marshal();
  EXPECT_EQ(b, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  IndexID back{42};
  ASSERT_FALSE(back.Unmarshal(b));
  EXPECT_EQ(back, id);
  // Lengths one below and one above eight are both refused, and the earlier value must stay in
  // place.
  for (size_t n : {7, 9}) {
    std::vector<uint8_t> wrong(n, 1);
    auto err = back.Unmarshal(wrong);
    ASSERT_TRUE(err) << n;
    EXPECT_EQ(err.Text(), "incorrect IndexID length");
    EXPECT_EQ(back, id) << "unchanged after an error";
  }
  // The hex digits are upper case and padded on the left with spaces to 16 places, not with zeros.
  EXPECT_EQ(IndexID{0xABC}.String(), "0x             ABC");
  EXPECT_EQ(id.String(), "0x 102030405060708");
  EXPECT_NE(NewIndexID(), NewIndexID());
}

TEST(Records, TextForms) {
  EXPECT_EQ((Folder{.ID = "abcd-1234"}).Description(), "abcd-1234");
  EXPECT_EQ((Folder{.ID = "abcd-1234", .Label = "Photos"}).Description(), "\"Photos\" (abcd-1234)");
  EXPECT_EQ(String(messageTypeIndexUpdate), "INDEX_UPDATE");
  // A value without a name prints as its decimal number, negative ones included.
  EXPECT_EQ(String(static_cast<MessageType>(8)), "8");
  EXPECT_EQ(String(static_cast<ErrorCode>(-1)), "-1");
  EXPECT_EQ(String(CompressAlways), "ALWAYS");
  EXPECT_EQ(String(FileInfoTypeSymlink), "SYMLINK");
  EXPECT_EQ(String(UpdateTypeForget), "FORGET");
  // The order in the text is offset, size, weak hash, then the hash in lower-case hex.
  EXPECT_EQ((BlockInfo{.Offset = 1, .Size = 2, .Hash = {0xAB, 0x01}, .WeakHash = 3}).String(),
            "Block{1/2/3/ab01}");
  EXPECT_EQ((FileInfoSignagure{.Version = 1, .Sign = {0xFF}}).String(), "Signature{1 ff}");
  EXPECT_EQ(Hello{}.Magic(), 0x2EA7D90Bu);

  // The type selects the word in front of the brace, and quoting escapes the newline in the name.
  // Only the beginning is compared, which leaves the later members free to change.
  FileInfo link{.Name = "l\n", .Type = FileInfoTypeSymlink, .SymlinkTarget = "t"};
  EXPECT_TRUE(link.String().starts_with("Symlink{Name:\"l\\n\", Type:SYMLINK, ")) << link.String();
  FileInfo file{.Name = "f", .Permissions = 0644, .Blocks = {BlockInfo{.Size = 1}}};
  EXPECT_TRUE(file.String().starts_with("File{Name:\"f\", Sequence:0, Permissions:0644, "))
      << file.String();
  // The block has no hash, so nothing follows the last slash.
  EXPECT_NE(file.String().find("Blocks:[Block{0/1/0/}]"), std::string::npos) << file.String();
  // Any number a peer sends prints without trouble.
  FileInfo odd{.Type = static_cast<FileInfoType>(77),
               .ModifiedS = std::numeric_limits<int64_t>::min(),
               .ModifiedNs = std::numeric_limits<int32_t>::min()};
  // A type outside the table gets the general FileInfo prefix and its number. The smallest
  // possible seconds and nanoseconds are there to exercise the time formatting at its limits.
  EXPECT_TRUE(odd.String().starts_with("FileInfo{Name:\"\", Type:77, ")) << odd.String();
}

}  // namespace
}  // namespace tw::protocol
