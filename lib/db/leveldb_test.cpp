/*
 * Exercises the LevelDB-backed store from single calls up to whole-database upgrades, each test
 * working in its own temporary directory. The first tests cover ranges, snapshots, batches,
 * locking, corruption reports and iterator moves. GetMany is then compared with plain Get, partly
 * through a wrapper store whose iterators break after a set number of moves. The last tests fill a
 * database in the schema 0 layout, run UpdateSchema and inspect records, counts, log lines and
 * sequence order. Stores must be closed before the same directory is opened again, which is why
 * some setup sits in inner scopes.
 */
#include "db/leveldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/leveldb_dbinstance.h"
#include "db/meta.h"
#include "db/namespaced.h"
#include "db/store_testing.h"

namespace tw::db {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::file;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MustOpen;
using ::testing::Pair;
using testing::TempDir;
using testing::vec;

// A failed open is recorded as a test failure and yields null instead of a store. The error text
// is only evaluated on failure, since the streamed part of a gtest check is skipped when the check
// passes.
std::unique_ptr<Store> mustOpen(const std::string& path) {
  auto s = OpenLevelDB(path, StoreOptions{});
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Collects the entries of a range in iteration order, copying keys and values into strings because
// the iterator hands out only views. A null snapshot reads the current state.
std::vector<std::pair<std::string, std::string>> walk(Store& s, const Range& r,
                                                      const Snapshot* snap = nullptr) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = s.NewIterator(r, snap);
  while (it->Next()) out.emplace_back(it->Key(), it->Value());
  // Next returns false both at the end of the range and on an error, so Err has to be asked after
  // the loop; otherwise a broken walk would pass for a short one.
  EXPECT_FALSE(it->Err()) << it->Err().Text();
  return out;
}

TEST(PrefixRange, LimitIsTheSmallestKeyAboveThePrefix) {
  // The limit comes from raising the last byte that can still grow and dropping what follows it.
  // For "a\xff" the final byte is already at its maximum, so it goes and 'a' becomes 'b'. With
  // only 0xff bytes, or no bytes, there is no such key and the limit is empty, meaning unbounded.
  // Zero bytes inside a prefix are kept, hence the explicit string lengths.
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
  // Written out of order on purpose. The sorted order is a, ab, abc, ac, a\xff, b, with bytes
  // compared as unsigned, so "a\xff" lies after "ac" but before "b".
  const std::string keys[] = {"b", "a", "ab", "abc", "ac", std::string("a\xff", 2)};
  // An error object converts to false when there is no error, so ASSERT_FALSE means the write
  // succeeded.
  for (const auto& k : keys) ASSERT_FALSE(s->Put(k, "v" + k));
  EXPECT_THAT(walk(*s, PrefixRange("ab")), ElementsAre(Pair("ab", "vab"), Pair("abc", "vabc")));
  // Everything but "b" matches, including the bare prefix "a" itself.
  EXPECT_EQ(walk(*s, PrefixRange("a")).size(), 5u);
  // The start is included and the limit is not: ab, abc, ac and a\xff remain, while "b" is left
  // out.
  EXPECT_EQ(walk(*s, Range{"ab", "b"}).size(), 4u);
}

TEST(Store, SnapshotHidesLaterWrites) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  ASSERT_FALSE(s->Put("k", "old"));
  // Has to be taken between the two writes: it pins the state in which "k" is "old" and "k2" does
  // not exist.
  auto snap = s->NewSnapshot();
  WriteBatch b;
  b.Put("k", "new");
  b.Put("k2", "x");
  EXPECT_EQ(b.Len(), 2u);
  ASSERT_FALSE(s->Write(b));

  EXPECT_EQ(s->Get("k", snap.get()).value(), "old");
  EXPECT_EQ(s->Get("k").value(), "new");
  // The iterator must honour the snapshot as Get does, so "k2" is absent although it matches the
  // prefix.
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
  // Drops the queued put, after which the same batch object is filled again. If Reset left
  // anything behind, "b" would turn up in the store below.
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  b.Delete("a");
  ASSERT_FALSE(s->Write(b));
  EXPECT_EQ(s->Get("a").error(), ErrNotFound);
  EXPECT_EQ(s->Get("b").error(), ErrNotFound);
}

TEST(Store, SecondOpenOfAHeldStoreIsLocked) {
  TempDir dir;
  // Must stay alive during the second open, because the lock is held for as long as this store is
  // open.
  auto first = mustOpen(dir.path());
  auto second = OpenLevelDB(dir.path(), StoreOptions{});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked)) << second.error().Text();
  // A held lock must not be mistaken for damage, or a caller could treat a healthy database as
  // corrupt.
  EXPECT_FALSE(leveldbIsCorrupted(second.error()));
}

// Detection works in two ways: by ErrCorrupted somewhere in the chain of causes, even below a
// wrapping message, or by the wording of the error. An empty error and an ordinary I/O error match
// neither.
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
    // The inner scope closes the store so that the directory can be opened again.
    auto s = mustOpen(dir.path());
    ASSERT_FALSE(s->Put("k", "v"));
  }
  // Reopening turns the log into a table file.
  mustOpen(dir.path()).reset();
  bool removed = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".ldb") removed = std::filesystem::remove(e.path());
  }
  // Guards the setup: without a deleted table file the open below would succeed and the test would
  // prove nothing.
  ASSERT_TRUE(removed);
  auto s = OpenLevelDB(dir.path(), StoreOptions{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrCorrupted)) << s.error().Text();
}

TEST(StoreIterator, LastFindsTheLastKeyOfTheRange) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  for (const char* k : {"a1", "a2", "b1"}) ASSERT_FALSE(s->Put(k, "v"));
  // Covers a last key followed by keys outside the range ("a2" before "b1"), a range reaching the
  // end of the store, and empty ranges above and below the stored keys. In {"a2", "b"} the start
  // is itself the last key.
  struct {
    Range range;
    std::string want;  // empty: none
  } cases[] = {
      {PrefixRange("a"), "a2"}, {PrefixRange("b"), "b1"}, {PrefixRange(""), "b1"},
      {PrefixRange("c"), ""},   {PrefixRange("0"), ""},   {Range{"a2", "b"}, "a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.start);
    auto it = s->NewIterator(c.range);
    ASSERT_EQ(it->Last(), !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(it->Key(), c.want);
    }
    // After Last there is nothing further to walk, whether or not a key was found.
    EXPECT_FALSE(it->Next());
  }
}

TEST(StoreIterator, SeekMovesToTheFirstKeyAtOrAfterWithinTheRange) {
  TempDir dir;
  auto s = mustOpen(dir.path());
  for (const char* k : {"a1", "a3", "b1", "b2"}) ASSERT_FALSE(s->Put(k, "v"));
  struct {
    Range range;
    std::string seek;
    std::vector<std::string> want;  // the walk from the seek on
  } cases[] = {
      {PrefixRange(""), "a2", {"a3", "b1", "b2"}},
      {PrefixRange(""), "a3", {"a3", "b1", "b2"}},
      {PrefixRange(""), "", {"a1", "a3", "b1", "b2"}},
      {PrefixRange("b"), "a", {"b1", "b2"}},  // before the range: its start
      {PrefixRange("a"), "a4", {}},           // past the range's last key
      {PrefixRange("a"), "b1", {}},           // at the limit
      {PrefixRange(""), "c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.start + " seek " + c.seek);
    auto it = s->NewIterator(c.range);
    std::vector<std::string> got;
    // A successful Seek already stands on an entry, so the key is read before the first Next.
    // Calling Next first would skip the key that was sought.
    for (bool ok = it->Seek(c.seek); ok; ok = it->Next()) got.emplace_back(it->Key());
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(it->Err());
  }
}

// A store whose walks fail with an error after a number of steps (seeks
// included), as a damaged table would make them; everything else is the
// inner store's.
class failingWalkStore : public Store {
 public:
  failingWalkStore(Store& inner, int steps) : inner_(inner), steps_(steps) {}
  base::Result<std::string> Get(std::string_view key, const Snapshot* snap) override {
    gets++;
    return inner_.Get(key, snap);
  }
  base::Error Put(std::string_view key, std::string_view value) override {
    return inner_.Put(key, value);
  }
  base::Error Delete(std::string_view key) override { return inner_.Delete(key); }
  base::Error Write(const WriteBatch& batch) override { return inner_.Write(batch); }
  std::unique_ptr<Snapshot> NewSnapshot() override { return inner_.NewSnapshot(); }
  std::unique_ptr<StoreIterator> NewIterator(const Range& range, const Snapshot* snap) override {
    return std::make_unique<iter>(inner_.NewIterator(range, snap), steps_);
  }
  // Counts point lookups made through the wrapper, so a test can tell that a caller fell back from
  // walking to Get.
  int gets = 0;

 private:
  class iter : public StoreIterator {
   public:
    iter(std::unique_ptr<StoreIterator> inner, int steps)
        : inner_(std::move(inner)), left_(steps) {}
    bool Next() override { return step() && inner_->Next(); }
    bool Seek(std::string_view key) override { return step() && inner_->Seek(key); }
    bool Last() override { return step() && inner_->Last(); }
    std::string_view Key() const override { return inner_->Key(); }
    std::string_view Value() const override { return inner_->Value(); }
    // A negative counter means a move was refused, and the made-up error then hides whatever the
    // inner iterator reports.
    base::Error Err() const override {
      return left_ < 0 ? base::NewError("damaged table") : inner_->Err();
    }

   private:
    // Counts a move before it is made. With 3 steps, three moves go through and the fourth brings
    // the counter to -1, which also switches Err to the failure; with 0 the very first move fails.
    bool step() { return --left_ >= 0; }
    std::unique_ptr<StoreIterator> inner_;
    int left_;
  };
  Store& inner_;
  const int steps_;
};

// GetMany against a Get of each key: stored keys in tables and in the
// write buffer, deleted ones, runs of neighbours longer than the steps a
// walk takes before it seeks, keys of neighbouring prefixes, absent keys
// before, between and after the stored ones, repeats, any input order,
// a snapshot that later writes must not reach, and walks that fail.
TEST(GetMany, GivesForEveryKeyWhatGetGives) {
  TempDir dir;
  {
    auto s = mustOpen(dir.path());
    for (int i = 0; i < 40; i++)
      ASSERT_FALSE(s->Put(fmt::format("f1/a{:02}", i), "t" + std::to_string(i)));
    for (const char* k : {"f0/z", "f1", "f1/", "f2/a00", "f1/b"}) ASSERT_FALSE(s->Put(k, k));
  }
  auto s = mustOpen(dir.path());  // reopened: the keys above are in a table now
  // Deletes a05, a12, a19, a26 and a33. These deletions sit in the write buffer above the table's
  // values and must hide them.
  for (int i = 5; i < 40; i += 7) ASSERT_FALSE(s->Delete(fmt::format("f1/a{:02}", i)));
  ASSERT_FALSE(s->Put("f1/a03", "buffered"));
  ASSERT_FALSE(s->Put("f1/a40", "new"));
  auto snap = s->NewSnapshot();
  // This put and the delete below make the two passes differ: with the snapshot a00 is found and
  // a41 is not, without it the reverse.
  ASSERT_FALSE(s->Put("f1/a41", "after the snapshot"));
  ASSERT_FALSE(s->Delete("f1/a00"));

  std::vector<std::string> every;
  // Starting at -1 gives "f1/a-1", which sorts before "f1/a00" because '-' is below '0'. The
  // indexes 42 to 44 lie past the stored ones.
  for (int i = -1; i < 45; i++) every.push_back(fmt::format("f1/a{:02}", i));
  for (const char* k : {"", "f0", "f0/z", "f1", "f1/", "f1/a", "f1/b", "f1/c", "f2/a00", "zz"}) {
    every.emplace_back(k);
  }
  const std::vector<std::vector<std::string>> lookups = {
      every,
      {every.rbegin(), every.rend()},
      {"f1/a39", "f1/a00", "f1/a39", "f1/a00"},  // repeats, out of order
      {"f1/a00", "f1/a38"},                      // far apart: a seek
      {"f1/a-1", "f1/a44", "f2/a00"},
      {"nothing"},
      {},
  };
  for (const Snapshot* sn :
       {static_cast<const Snapshot*>(nullptr), static_cast<const Snapshot*>(snap.get())}) {
    // -1 uses the real store directly; the other values are the moves allowed before the walk
    // fails, from the first move to midway through a long list.
    for (int failAfter : {-1, 0, 3, 20}) {
      for (const auto& keys : lookups) {
        SCOPED_TRACE(fmt::format("snapshot {} fail after {} keys {}", sn != nullptr, failAfter,
                                 keys.size()));
        failingWalkStore failing(*s, failAfter < 0 ? 1 << 30 : failAfter);
        Store& store = failAfter < 0 ? *s : failing;
        std::vector<int> calls(keys.size());
        std::string last;
        GetMany(
            store, keys,
            [&](size_t i, const base::Result<std::string_view>& got) {
              ASSERT_LT(i, keys.size());
              calls[i]++;
              // Results arrive in key order whatever the input order, with i naming the position
              // in the input. Equal neighbours are allowed because of the repeats.
              EXPECT_LE(last, keys[i]) << "not in key order";
              last = keys[i];
              // Asks the real store rather than the wrapper, so the expected value is unaffected
              // by the failure and does not raise the count of gets.
              auto want = s->Get(keys[i], sn);
              ASSERT_EQ(got.has_value(), want.has_value()) << keys[i];
              if (want) {
                EXPECT_EQ(*got, *want) << keys[i];
              } else {
                EXPECT_TRUE(base::Is(got.error(), ErrNotFound)) << keys[i];
              }
            },
            sn);
        // One callback per input position, repeats included; no key may be dropped or reported
        // twice when a walk breaks off.
        EXPECT_THAT(calls, ::testing::Each(1));
        // Only the two long lists have more than four keys. A walk that ends within three moves
        // cannot answer them, so the rest must have come from Get.
        if (failAfter >= 0 && failAfter < 5 && keys.size() > 4) {
          EXPECT_GT(failing.gets, 0);
        }
      }
    }
  }
}

// ---- Schema upgrades ----

const std::string kLocal(deviceBytes(protocol::LocalDeviceID));
const std::string kRemote(32, '\xbb');

// A store as schema 0 left it: a name with a leading "/", an old symlink
// kind, an invalid record missing from its list, no sequence index.
void writeOldStore(Instance& db) {
  metadataTracker meta;
  auto x = file("x", vec({{1, 1}}), 5);
  x.Sequence = 5;
  db.updateFiles("f", kLocal, std::vector{x, file("/abs", vec({{1, 1}}))}, meta);
  auto link = file("link", vec({{2, 1}}), 128);
  link.Type = protocol::FileInfoTypeDeprecatedSymlinkDirectory;
  link.Permissions = 0755;
  link.SymlinkTarget = "there";
  db.updateFiles("f", kRemote, std::vector{link}, meta);
  auto inv = file("inv", vec({{2, 1}}));
  inv.Invalid = true;
  auto enc = inv.Marshal().value();
  // Put directly into the store, bypassing updateFiles, so that the record exists without an entry
  // in the global list.
  ASSERT_FALSE(db.store().Put(db.deviceKey("f", kRemote, "inv").value(),
                              std::string(enc.begin(), enc.end())));
  ASSERT_FALSE(meta.toDB(db, "f"));
  auto y = file("y", vec({{1, 1}}));
  y.Sequence = 2;
  metadataTracker metaG;
  db.updateFiles("g", kLocal, std::vector{y}, metaG);
  ASSERT_FALSE(metaG.toDB(db, "g"));
}

TEST(UpdateSchema, BringsEachOlderStoreToTwo) {
  struct {
    const char* name;
    std::optional<int64_t> stored;
    bool step0;  // the conversions of 0 to 1 ran
    bool step1;  // the sequence index was built
  } cases[] = {
      {"no version", std::nullopt, true, true},
      {"version 1", 1, false, true},
      {"version 2", 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpen(dir.path());
    writeOldStore(*db);
    // The version is kept under a one-byte prefix in the same store, so a test can plant it before
    // the upgrade. Leaving it out counts as version 0.
    auto versions = NewNamespacedKV(*db, std::string(1, static_cast<char>(KeyKindVersionInfo)));
    if (c.stored) versions.PutInt64("dbVersion", *c.stored);

    // Starts after the setup so that only the upgrade's own lines are counted.
    LogCapture log;
    db->UpdateSchema();
    EXPECT_EQ(versions.Int64("dbVersion"), 2);
    const auto from = c.stored.value_or(0);
    if (c.step0 || c.step1) {
      EXPECT_THAT(log.lines(), Contains(HasSubstr(fmt::format(
                                   "Updating database schema version from {} to 2...", from))));
      EXPECT_THAT(log.lines(),
                  Contains(HasSubstr(fmt::format(
                      "Finished updating database schema version from {} to 2", from))));
      // The conversions from 0 add a line with their counts between the start and finish lines;
      // building the sequence index alone adds none.
      EXPECT_EQ(log.lines().size(), c.step0 ? 3u : 2u);
    } else {
      EXPECT_THAT(log.lines(), IsEmpty());
    }
    if (c.step0) {
      EXPECT_THAT(log.lines(), Contains(HasSubstr("Updated symlink type for 1 index entries and "
                                                  "added 1 invalid files to global list")));
    }

    auto abs = db->getFile(db->deviceKey("f", kLocal, "/abs").value());
    // The record with the leading slash goes only in the first step, both from the device's
    // records and from the global list.
    EXPECT_EQ(abs.has_value(), !c.step0);
    EXPECT_EQ(db->getGlobal("f", "/abs", true).has_value(), !c.step0);
    auto link = db->getFile(db->deviceKey("f", kRemote, "link").value()).value();
    // Only the type is rewritten; the checks below make sure the other fields survive.
    EXPECT_EQ(link.Type, c.step0 ? protocol::FileInfoTypeSymlink
                                 : protocol::FileInfoTypeDeprecatedSymlinkDirectory);
    EXPECT_EQ(link.Permissions, 0755u);
    EXPECT_EQ(link.SymlinkTarget, "there");
    EXPECT_EQ(link.Size, 128);
    auto inv = db->store().Get(db->globalKey("f", "inv").value());
    ASSERT_EQ(inv.has_value(), c.step0);
    if (c.step0) {
      auto vl = unmarshalVersionList(*inv).value();
      ASSERT_EQ(vl.Versions.size(), 1u);
      EXPECT_TRUE(vl.Versions[0].Invalid);
      EXPECT_EQ(std::string(vl.Versions[0].Device.begin(), vl.Versions[0].Device.end()), kRemote);
    }
    // The changed folder's counts go; the other folder's stay.
    EXPECT_EQ(db->store().Get(db->folderMetaKey("f").value()).has_value(), !c.step0);
    EXPECT_TRUE(db->store().Get(db->folderMetaKey("g").value()).has_value());

    // Walks the local device's files by sequence, so the remote's "link" and "inv" do not appear.
    // From version 1, "/abs" is still present and comes first with sequence 0. At version 2
    // nothing is built and the walk is empty, which also shows that the setup wrote no index.
    std::vector<std::string> seqs;
    for (const char* folder : {"f", "g"}) {
      db->withHaveSequence(folder, 0, [&](FileIntf f) {
        seqs.push_back(fmt::format("{}:{}:{}", folder, f.SequenceNo(), f.FileName()));
        return true;
      });
    }
    if (c.step0) {
      EXPECT_THAT(seqs, ElementsAre("f:5:x", "g:2:y"));
    } else if (c.step1) {
      EXPECT_THAT(seqs, ElementsAre("f:0:/abs", "f:5:x", "g:2:y"));
    } else {
      EXPECT_THAT(seqs, IsEmpty());
    }
  }
}

TEST(UpdateSchema, DeviceRecordKeysTooShortForAFolderAndDeviceAreLeftAlone) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  writeOldStore(*db);
  // Zero-filled keys of 1, 5 and 8 bytes: cutting a folder, device or name out of them would read
  // past their end.
  const std::string shortKeys[] = {std::string(1, '\0'), std::string(5, '\0'),
                                   std::string(8, '\0')};
  for (const auto& k : shortKeys) ASSERT_FALSE(db->store().Put(k, "damaged"));
  db->UpdateSchema();
  // A removed key would read as an empty string and fail the comparison, so this checks both
  // presence and content.
  for (const auto& k : shortKeys) EXPECT_EQ(db->store().Get(k).value_or(""), "damaged");
  EXPECT_FALSE(db->getGlobal("f", "/abs", true).has_value());  // the conversions still ran
}

}  // namespace
}  // namespace tw::db
