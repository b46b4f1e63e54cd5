/*
 * Runs the block map and its finder against a real store in a temporary directory. Block lists are
 * built from small hash numbers, written through a BlockMap for one folder, and read back through
 * the finder as "folder:name:index" strings. A probe handed to the store at opening records the
 * size of each batch, which lets the last test check where writes are split.
 */
#include "db/blockmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/leveldb_dbinstance.h"
#include "db/store_testing.h"

namespace tw::db {
namespace {

using ::testing::ElementsAre;
using testing::file;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::MustOpen;
using testing::StoreProbe;
using testing::TempDir;

// Puts the number big-endian into the first two bytes, so 258 starts 1, 2 and numbers up to 65535
// stay distinct. The length must be 32, since the block map skips blocks with hashes of any other
// length.
std::vector<uint8_t> hashOf(int n) {
  std::vector<uint8_t> h(32, 0);
  h[0] = static_cast<uint8_t>(n >> 8);
  h[1] = static_cast<uint8_t>(n);
  return h;
}

// A file whose blocks have the given hash numbers.
protocol::FileInfo withBlocks(std::string name, std::vector<int> hashes) {
  auto f = file(std::move(name), {});
  for (size_t i = 0; i < hashes.size(); i++) {
    f.Blocks.push_back({.Offset = static_cast<int64_t>(i) * 131072,
                        .Size = 131072,
                        .Hash = protocol::BlockHash(hashOf(hashes[i]))});
  }
  return f;
}

class BlockMapTest : public ::testing::Test {
 protected:
  BlockMapTest() : db(MustOpen(dir.path(), probe)), finder(*db) {}

  // Asking for the ID numbers a new folder, and later calls for the same name reach the same
  // entries. BlockMap cannot be copied, so it is built directly in the caller's variable.
  BlockMap mapOf(const std::string& folder) {
    return BlockMap(*db, db->folderIdx().ID(folder).value());
  }
  // "folder:name:index" of every entry of the hash, over the folders in order.
  std::vector<std::string> find(std::vector<std::string> folders, int hash) {
    std::vector<std::string> out;
    auto h = hashOf(hash);
    finder.Iterate(folders, h, [&](std::string_view folder, std::string_view name, int32_t index) {
      out.push_back(fmt::format("{}:{}:{}", folder, name, index));
      // Answering false keeps the finder going, so every entry is collected.
      return false;
    });
    return out;
  }

  // Members are built in this order and destroyed in reverse: the database needs the directory and
  // probe to open, and the finder borrows the database.
  TempDir dir;
  std::shared_ptr<StoreProbe> probe = std::make_shared<StoreProbe>();
  std::unique_ptr<Instance> db;
  BlockFinder finder;
};

TEST_F(BlockMapTest, RepeatedHashInOneFileKeepsTheLastPosition) {
  auto m = mapOf("a");
  // Positions 0 and 5 share one key, made of folder, hash and name, so the later put in the batch
  // replaces the earlier one.
  ASSERT_FALSE(m.Update(std::vector{withBlocks("f", {7, 1, 2, 3, 4, 7})}));
  EXPECT_THAT(find({"a"}, 7), ElementsAre("a:f:5"));
  EXPECT_THAT(find({"a"}, 2), ElementsAre("a:f:2"));
}

TEST_F(BlockMapTest, WhichRecordsWriteAndWhichDelete) {
  auto deleted = withBlocks("f", {1});
  deleted.Deleted = true;
  auto invalid = withBlocks("f", {1});
  invalid.Invalid = true;
  auto dir = withBlocks("f", {1});
  dir.Type = protocol::FileInfoTypeDirectory;
  // Keys to delete come from the record's own block list, not from a search of the store, so this
  // record cannot remove anything.
  auto deletedNoBlocks = file("f", {});
  deletedNoBlocks.Deleted = true;

  struct {
    const char* name;
    std::function<base::Error(BlockMap&)> op;
    bool left;  // f's entry of hash 1 is still there afterwards
  } cases[] = {
      {"Update with a deleted record removes its blocks' entries",
       [&](BlockMap& m) { return m.Update(std::vector{deleted}); }, false},
      {"Update with a deleted record without blocks removes nothing",
       [&](BlockMap& m) { return m.Update(std::vector{deletedNoBlocks}); }, true},
      {"Update with an invalid record removes",
       [&](BlockMap& m) { return m.Update(std::vector{invalid}); }, false},
      {"Update never touches a directory", [&](BlockMap& m) { return m.Update(std::vector{dir}); },
       true},
      {"Discard removes whatever the record is",
       [&](BlockMap& m) { return m.Discard(std::vector{dir}); }, false},
      {"Add passes over a deleted record", [&](BlockMap& m) { return m.Add(std::vector{deleted}); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mapOf("a");
    // The cases share folder "a" and some delete the entry, so each starts by writing it again.
    ASSERT_FALSE(m.Update(std::vector{withBlocks("f", {1})}));
    ASSERT_FALSE(c.op(m));
    EXPECT_EQ(find({"a"}, 1).size(), c.left ? 1u : 0u);
  }
  // Add writes only live files; a directory never gets an entry.
  auto m = mapOf("b");
  ASSERT_FALSE(m.Add(std::vector{deleted, invalid, dir}));
  ASSERT_FALSE(m.Update(std::vector{dir}));
  EXPECT_THAT(find({"b"}, 1), IsEmpty());
  ASSERT_FALSE(m.Add(std::vector{withBlocks("g", {1})}));
  EXPECT_THAT(find({"b"}, 1), ElementsAre("b:g:0"));
}

TEST_F(BlockMapTest, FinderOffersFoldersInOrderAndStopsAtTheFirstHit) {
  ASSERT_FALSE(mapOf("a").Update(std::vector{withBlocks("x", {9}), withBlocks("y", {9})}));
  ASSERT_FALSE(mapOf("b").Update(std::vector{withBlocks("x", {9})}));
  // Folders follow the caller's list, not their numbers. Within one folder and hash, the keys
  // differ only by name, so x comes before y.
  EXPECT_THAT(find({"b", "a"}, 9), ElementsAre("b:x:0", "a:x:0", "a:y:0"));

  std::vector<std::string> offered;
  auto h = hashOf(9);
  EXPECT_TRUE(finder.Iterate(std::vector<std::string>{"a", "b"}, h,
                             [&](std::string_view folder, std::string_view name, int32_t) {
                               offered.push_back(std::string(folder) + ":" + std::string(name));
                               return name == "x";
                             }));
  EXPECT_THAT(offered, ElementsAre("a:x"));
  // The callback would accept any entry, so false means that none was offered.
  EXPECT_FALSE(finder.Iterate(std::vector<std::string>{"a"}, hashOf(8),
                              [](std::string_view, std::string_view, int32_t) { return true; }));
}

TEST_F(BlockMapTest, FinderNumbersAnUnknownFolderAndOffersNothing) {
  EXPECT_THAT(find({"never"}, 9), IsEmpty());
  // The database is new, so the first folder looked up gets number 0.
  EXPECT_EQ(db->folderIdx().Val(0), "never");
  EXPECT_THAT(finder.String(), MatchesRegex("BlockFinder@0x[0-9a-f]+"));
}

TEST_F(BlockMapTest, DropWritesInBatchesOfJustOverAThousand) {
  std::vector<protocol::FileInfo> fs;
  for (int f = 0; f < 25; f++) {
    std::vector<int> hs;
    // Gives 25 files of 100 blocks with hash numbers 0 to 2499, all different, hence 2500 entries.
    for (int b = 0; b < 100; b++) hs.push_back(f * 100 + b);
    fs.push_back(withBlocks("f" + std::to_string(f), hs));
  }
  ASSERT_FALSE(mapOf("a").Update(fs));
  // Shares hash 0 with folder "a", to show that Drop stays within its own folder.
  ASSERT_FALSE(mapOf("b").Update(std::vector{withBlocks("x", {0})}));
  // Written before each record once over 1000: after 11 records of 100.
  EXPECT_THAT(probe->batches(), ElementsAre(1100, 1100, 300, 1));
  probe->batchWrites.clear();

  ASSERT_FALSE(mapOf("a").Drop());
  // Drop checks the limit before each single delete, so a batch is written at 1001, and 2500 less
  // 2002 leaves 498.
  EXPECT_THAT(probe->batches(), ElementsAre(1001, 1001, 498));
  EXPECT_THAT(find({"a"}, 0), IsEmpty());
  // The highest hash number falls in the last, partly filled batch, which must be written after
  // the loop.
  EXPECT_THAT(find({"a"}, 2499), IsEmpty());
  EXPECT_THAT(find({"b"}, 0), ElementsAre("b:x:0"));
}

}  // namespace
}  // namespace tw::db
