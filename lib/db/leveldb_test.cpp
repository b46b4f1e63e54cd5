#include "db/leveldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store_testing.h"

namespace tw::db {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::TempDir;

std::unique_ptr<Store> mustOpen(const std::string& path) {
  auto s = OpenLevelDB(path, StoreOptions{});
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

std::vector<std::pair<std::string, std::string>> walk(Store& s, const Range& r,
                                                      const Snapshot* snap = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = s.NewIterator(r, snap);
  while (it->Next()) out.emplace_back(it->Key(), it->Value());
  EXPECT_FALSE(it->Err()) << it->Err().Text();
  return out;
}

TEST(PrefixRange, LimitIsTheSmallestKeyAboveThePrefix) {
  struct {
    std::string prefix, limit;
  } cases[] = {
      {"ab", "ac"},
      {std::string("a\xff", 2), "b"},
      {std::string("\x05\x00\x00\x00\x01", 5), std::string("\x05\x00\x00\x00\x02", 5)},
      {std::string("\xff\xff", 2), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = PrefixRange(c.prefix);
    EXPECT_EQ(r.start, c.prefix);
    EXPECT_EQ(r.limit, c.limit) << "prefix " << ::testing::PrintToString(c.prefix);
  }
}

TEST(Store, PrefixWalkSeesOnlyThePrefixInKeyOrder) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  const std::string keys[] = {"b", "a", "ab", "abc", "ac", std::string("a\xff", 2)};
  for (const auto& k : keys) ASSERT_FALSE(s->Put(k, "v" + k));
  EXPECT_THAT(walk(*s, PrefixRange("ab")), ElementsAre(Pair("ab", "vab"), Pair("abc", "vabc")));
  EXPECT_EQ(walk(*s, PrefixRange("a")).size(), 5u);
  EXPECT_EQ(walk(*s, Range{"ab", "b"}).size(), 4u);
}

TEST(Store, SnapshotHidesLaterWrites) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  ASSERT_FALSE(s->Put("k", "old"));
  auto snap = s->NewSnapshot();
  WriteBatch b;
  b.Put("k", "new");
  b.Put("k2", "x");
  EXPECT_EQ(b.Len(), 2u);
  ASSERT_FALSE(s->Write(b));

  EXPECT_EQ(s->Get("k", snap.get()).value(), "old");
  EXPECT_EQ(s->Get("k").value(), "new");
  EXPECT_THAT(walk(*s, PrefixRange("k"), snap.get()), ElementsAre(Pair("k", "old")));
  auto missing = s->Get("k2", snap.get());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrNotFound);
}

TEST(Store, BatchDeleteAndReset) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  ASSERT_FALSE(s->Put("a", "1"));
  WriteBatch b;
  b.Put("b", "2");
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  b.Delete("a");
  ASSERT_FALSE(s->Write(b));
  EXPECT_EQ(s->Get("a").error(), ErrNotFound);
  EXPECT_EQ(s->Get("b").error(), ErrNotFound);
}

TEST(Store, SecondOpenOfAHeldStoreIsLocked) {
  TempDir dir;
  auto first = mustOpen(dir.path());
  auto second = OpenLevelDB(dir.path(), StoreOptions{});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked)) << second.error().Text();
  EXPECT_FALSE(leveldbIsCorrupted(second.error()));
}

TEST(Store, CorruptionIsRecognisedByCauseOrText) {
  EXPECT_FALSE(leveldbIsCorrupted(base::Error()));
  EXPECT_FALSE(leveldbIsCorrupted(base::NewError("IO error: disk full")));
  EXPECT_TRUE(leveldbIsCorrupted(base::NewError("leveldb: manifest corrupted (field 'comparer')")));
  EXPECT_TRUE(
      leveldbIsCorrupted(base::Wrap(base::NewErrorWithCause("bad block", ErrCorrupted), "x")));
}

TEST(Store, MissingTableFileIsReportedAsCorruption) {
  TempDir dir;
  {
    auto s = mustOpen(dir.path());
    ASSERT_FALSE(s->Put("k", "v"));
  }
  // Reopening turns the log into a table file.
  mustOpen(dir.path()).reset();
  bool removed = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".ldb") removed = std::filesystem::remove(e.path());
  }
  ASSERT_TRUE(removed);
  auto s = OpenLevelDB(dir.path(), StoreOptions{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrCorrupted)) << s.error().Text();
}

}  // namespace
}  // namespace tw::db
