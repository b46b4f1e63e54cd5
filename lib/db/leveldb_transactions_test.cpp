#include "db/leveldb_transactions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store_testing.h"

namespace tw::db {
namespace {

using ::testing::ElementsAre;
using testing::MustOpen;
using testing::StoreProbe;
using testing::TempDir;

TEST(ReadWriteTransaction, WritesAtTheSixtyFifthOperationAndTheRestOnClose) {
  TempDir dir;
  auto probe = std::make_shared<StoreProbe>();
  auto db = MustOpen(dir.path(), probe);
  {
    readWriteTransaction t(*db);
    for (int i = 0; i < 64; i++) {
      t.Put("k" + std::to_string(i), "v");
      t.checkFlush();
    }
    EXPECT_TRUE(probe->batches().empty());
    EXPECT_EQ(db->Committed(), 0);
    t.Put("k64", "v");
    t.checkFlush();
    EXPECT_THAT(probe->batches(), ElementsAre(65));
    EXPECT_EQ(t.pending(), 0u);
    t.Put("k65", "v");
    t.Delete("k0");
  }
  EXPECT_THAT(probe->batches(), ElementsAre(65, 2));
  EXPECT_EQ(db->Committed(), 67);
  EXPECT_EQ(db->store().Get("k0").error(), ErrNotFound);
  EXPECT_EQ(db->store().Get("k65").value(), "v");
}

TEST(ReadWriteTransaction, OwnSnapshotDoesNotSeeItsWrittenPieces) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_FALSE(db->store().Put("k", "before"));
  readWriteTransaction t(*db);
  t.Put("k", "after");
  for (int i = 0; i < 64; i++) t.Put("filler" + std::to_string(i), "");
  t.checkFlush();
  EXPECT_EQ(t.get("k").value(), "before");
  EXPECT_EQ(db->store().Get("k").value(), "after");
  t.close();
  t.close();  // the piece is written once; closing twice adds nothing
  EXPECT_EQ(db->Committed(), 65);
}

TEST(ReadOnlyTransaction, ReadsTheStoreAsItWasWhenItBegan) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_FALSE(db->store().Put("a1", "x"));
  readOnlyTransaction t(*db);
  ASSERT_FALSE(db->store().Put("a2", "y"));
  auto it = t.newIterator(PrefixRange("a"));
  std::vector<std::string> seen;
  while (it->Next()) seen.emplace_back(it->Key());
  EXPECT_THAT(seen, ElementsAre("a1"));
  EXPECT_EQ(t.get("a2").error(), ErrNotFound);
}

}  // namespace
}  // namespace tw::db
