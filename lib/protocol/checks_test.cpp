/*
 * Pins down the record rules and the request ID choice with tables of inputs and expected results.
 * Errors are compared with the exported error values, so a case fails when a bad record is refused
 * for the wrong reason. Nothing here needs a connection, a clock or a thread.
 */
#include "protocol/checks.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace tw::protocol {
namespace {

// Covers the order of the checks as well as their outcome: "/.." is refused as unclean because it
// cleans to "/", while "/etc" is already clean and is refused as invalid. The names with a NUL
// byte are built with an explicit length, since a plain literal would end at that byte.
TEST(Checks, FileNames) {
  struct Case {
    std::string name;
    base::Error want;
  } cases[] = {
      {"a/b", {}},
      {"..x", {}},
      {"a/..b", {}},
      {"a", {}},
      {"", errUncleanFilename},  // cleans to "."
      {"a/", errUncleanFilename},
      {"./a", errUncleanFilename},
      {"a/../b", errUncleanFilename},
      {"a//b", errUncleanFilename},
      {"/..", errUncleanFilename},  // cleans to "/"
      {"a/.", errUncleanFilename},
      {".", errInvalidFilename},
      {"..", errInvalidFilename},
      {"/", errInvalidFilename},
      {"/etc", errInvalidFilename},
      {"../x", errInvalidFilename},
      {"../../x", errInvalidFilename},
      {std::string("a\0b", 3), errInvalidFilename},
      {std::string("\0", 1), errInvalidFilename},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkFilename(c.name), c.want) << '"' << c.name << '"';
  }
}

// "a/b/../../.." empties the element list and then keeps one "..", while "/../a" loses its ".."
// because nothing lies above the root.
TEST(Checks, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},       {"a//b/", "a/b"},       {"./a/./b", "a/b"}, {"a/../..", ".."},
      {"/../a", "/a"}, {"a/b/../../..", ".."}, {"//", "/"},        {"../a/../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// The last case breaks two rules at once, a rooted name and a deleted file with blocks, and
// expects the name error because names are checked first.
TEST(Checks, FileRecords) {
  const BlockInfo block{.Size = 1};
  struct Case {
    const char* what;
    FileInfo f;
    base::Error want;
  } cases[] = {
      {"live file with blocks", FileInfo{.Name = "f", .Blocks = {block}}, {}},
      {"deleted with blocks", FileInfo{.Name = "f", .Deleted = true, .Blocks = {block}},
       errDeletedHasBlocks},
      {"directory with blocks",
       FileInfo{.Name = "d", .Type = FileInfoTypeDirectory, .Blocks = {block}},
       errDirectoryHasBlocks},
      {"live file without blocks", FileInfo{.Name = "f"}, errFileHasNoBlocks},
      {"deleted without blocks", FileInfo{.Name = "f", .Deleted = true}, {}},
      {"invalid without blocks", FileInfo{.Name = "f", .Invalid = true}, {}},
      {"symlink without blocks", FileInfo{.Name = "l", .Type = FileInfoTypeSymlink}, {}},
      {"bad name first", FileInfo{.Name = "/f", .Deleted = true, .Blocks = {block}},
       errInvalidFilename},
  };
  for (const auto& c : cases) EXPECT_EQ(checkFileInfoConsistency(c.f), c.want) << c.what;
}

TEST(Checks, IndexNamesTheFirstBadRecord) {
  const BlockInfo block{.Size = 1};
  // The second and third records are both bad, so the expected text also shows that the walk stops
  // at the second.
  std::vector<FileInfo> files = {FileInfo{.Name = "ok", .Blocks = {block}},
                                 FileInfo{.Name = "a//b", .Blocks = {block}},
                                 FileInfo{.Name = "/x"}};
  auto err = checkIndexConsistency(files);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "\"a//b\": filename not in canonical format");
  EXPECT_TRUE(base::Is(err, errUncleanFilename));
  // An empty index has no bad record and passes.
  EXPECT_FALSE(checkIndexConsistency({}));
}

TEST(Checks, RequestIDsWrapAroundAndSkipThoseInUse) {
  int32_t next = 0;
  auto none = [](int32_t) { return false; };
  EXPECT_EQ(takeRequestID(&next, none), 0);
  EXPECT_EQ(takeRequestID(&next, none), 1);
  // The largest signed value is still handed out; the step after it goes through unsigned
  // arithmetic and lands on the smallest.
  next = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(takeRequestID(&next, none), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(next, std::numeric_limits<int32_t>::min());
  // After the wrap, IDs still waiting are passed over.
  std::set<int32_t> waiting = {std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::min() + 1};
  auto inUse = [&](int32_t id) { return waiting.contains(id); };
  // The two lowest IDs are taken, so the loop consumes both, returns the third and leaves next on
  // the fourth.
  EXPECT_EQ(takeRequestID(&next, inUse), std::numeric_limits<int32_t>::min() + 2);
  EXPECT_EQ(next, std::numeric_limits<int32_t>::min() + 3);
}

}  // namespace
}  // namespace tw::protocol
