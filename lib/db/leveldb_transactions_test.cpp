/*
 * Exercises the transactions and the global version lists against a database opened in a temporary
 * directory. The first tests watch when batches reach the store, through a probe that records the
 * size of each written piece, and what a snapshot sees. The GlobalListTest cases feed records in
 * with updateFiles or take list entries out with removeFromGlobal, then compare the stored list,
 * rendered as short text, with the counts of an in-memory tracker. Tracker and database belong
 * together: one without the other would give counts that match no list, so they are replaced
 * together.
 */
#include "db/leveldb_transactions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "db/leveldb_dbinstance.h"
#include "db/meta.h"
#include "db/store_testing.h"
#include "foldersecret/secret.h"

namespace tw::db {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::file;
using ::testing::HasSubstr;
using testing::invalid;
using testing::LogCapture;
using testing::MustOpen;
using ::testing::Not;
using testing::StoreProbe;
using testing::TempDir;
using testing::vec;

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
    // checkFlush returns while the length is at most 64, so the 64th operation still waits in the
    // batch.
    EXPECT_TRUE(probe->batches().empty());
    EXPECT_EQ(db->Committed(), 0);
    t.Put("k64", "v");
    t.checkFlush();
    EXPECT_THAT(probe->batches(), ElementsAre(65));
    // flush leaves the batch as it was; checkFlush resets it afterwards. Without that reset the 65
    // operations would be written a second time on close.
    EXPECT_EQ(t.pending(), 0u);
    // These two stay below the threshold, so the destructor writes them. The Delete lands in a
    // later piece than the Put of k0 and therefore wins.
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
  // With k this makes 1 + 64 = 65 operations, just enough for checkFlush to write the piece.
  for (int i = 0; i < 64; i++) t.Put("filler" + std::to_string(i), "");
  t.checkFlush();
  EXPECT_EQ(t.get("k").value(), "before");
  EXPECT_EQ(db->store().Get("k").value(), "after");

  // getFile reads the live store: it sees the written piece, not what is
  // still pending.
  const std::string dev(32, '\xaa');
  auto key = db->deviceKey("f", dev, "n").value();
  auto enc = file("n", vec({{1, 1}}), 5).Marshal().value();
  t.Put(key, std::string(enc.begin(), enc.end()));
  EXPECT_FALSE(t.getFile("f", dev, "n").has_value());
  for (int i = 0; i < 64; i++) t.Put("more" + std::to_string(i), "");
  t.checkFlush();
  EXPECT_EQ(t.getFile("f", dev, "n")->Size, 5);
  // The snapshot dates from the start of the transaction, before either piece, so the record that
  // getFile has just found is missing here.
  EXPECT_FALSE(t.get(key).has_value());
  t.close();
  t.close();  // each piece is written once; closing twice adds nothing
  // Two pieces of 65: k with its 64 fillers, then the record with its 64. The Put made directly on
  // the store is not part of the count.
  EXPECT_EQ(db->Committed(), 130);
}

TEST(ReadOnlyTransaction, ReadsTheStoreAsItWasWhenItBegan) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_FALSE(db->store().Put("a1", "x"));
  readOnlyTransaction t(*db);
  // Written after the snapshot was taken. The prefix range below covers a2 as well, so its absence
  // can come from the snapshot alone.
  ASSERT_FALSE(db->store().Put("a2", "y"));
  auto it = t.newIterator(PrefixRange("a"));
  std::vector<std::string> seen;
  while (it->Next()) seen.emplace_back(it->Key());
  EXPECT_THAT(seen, ElementsAre("a1"));
  EXPECT_EQ(t.get("a2").error(), ErrNotFound);
}

// ---- Global version lists ----

constexpr std::string_view kFolder = "folder";
// Each ID has the full device ID length, since rebuildList skips stored devices of any other
// length.
const std::string devA(32, '\xaa'), devB(32, '\xbb'), devC(32, '\xcc');

protocol::DeviceID id(const std::string& dev) { return protocol::DeviceIDFromBytes(asBytes(dev)); }

// A fresh database with one folder's tracker, and verbs on them.
class GlobalListTest : public ::testing::Test {
 protected:
  GlobalListTest() : db(MustOpen(dir.path(), probe)) {}
  // Starts again from an empty database and tracker.
  void reset() {
    // The Instance is released before its directory is removed, so no open database loses its
    // files. The tracker is replaced too, because its counts describe the old contents.
    db.reset();
    std::filesystem::remove_all(dir.path());
    db = MustOpen(dir.path(), probe);
    meta = std::make_unique<metadataTracker>();
  }

  // mergeFiles closes its transaction before it returns, so the helpers below can read the
  // finished result from the live store.
  void update(const std::string& dev, std::vector<protocol::FileInfo> fs) {
    db->updateFiles(kFolder, dev, fs, *meta);
  }
  // The name's version list as "A{1:2} B{1:1}! ...": device letter, the
  // counters, "!" for an invalid entry; "-" when there is no list.
  std::string list(std::string_view name) {
    // A failed read of any kind shows as "-"; a list that is read but cannot be decoded fails the
    // test instead.
    auto val = db->store().Get(db->globalKey(kFolder, name).value());
    if (!val) return "-";
    VersionList vl;
    EXPECT_FALSE(vl.Unmarshal(asBytes(*val)));
    std::string out;
    for (const auto& v : vl.Versions) {
      if (!out.empty()) out += " ";
      std::string dev(v.Device.begin(), v.Device.end());
      out += dev == devA ? "A" : dev == devB ? "B" : dev == devC ? "C" : "?";
      out += "{";
      for (size_t i = 0; i < v.Version.Counters.size(); i++) {
        if (i > 0) out += ",";
        out += fmt::format("{}:{}", v.Version.Counters[i].ID.value, v.Version.Counters[i].Value);
      }
      out += "}";
      if (v.Invalid) out += "!";
    }
    return out;
  }
  Counts global() { return meta->Counts(globalDeviceID); }
  // Goes around the transactions: the list entry and the tracker's counts stay, which leaves an
  // entry whose record cannot be read.
  void deleteRecord(const std::string& dev, std::string_view name) {
    ASSERT_FALSE(db->store().Delete(db->deviceKey(kFolder, dev, name).value()));
  }
  // The change reaches the store when t is destroyed at the end of this function. Just the list
  // entry goes; the device's record stays stored.
  void removeFromGlobal(const std::string& dev, std::string_view name, bool withTracker) {
    readWriteTransaction t(*db);
    t.removeFromGlobal(db->globalKey(kFolder, name).value(), kFolder, dev, name,
                       withTracker ? meta.get() : nullptr);
  }

  // Members are initialised in this order, so dir and probe are ready when the constructor opens
  // db. Destruction runs backwards and closes the database before dir goes.
  TempDir dir;
  std::shared_ptr<StoreProbe> probe = std::make_shared<StoreProbe>();
  std::unique_ptr<Instance> db;
  std::unique_ptr<metadataTracker> meta = std::make_unique<metadataTracker>();
};

// In step 3 the invalid C compares equal to both entries, passes them and lands at the end. In
// step 4 A's old entry is erased first; B's {1:1} is then older than {1:2}, so A goes to position
// 0. Step 5 differs from the stored record by size alone, 41 against 40, and is skipped.
TEST_F(GlobalListTest, WorkedExampleOfThreeDevices) {
  struct {
    const char* step;
    const std::string& dev;
    protocol::FileInfo f;
    std::string list;
    int64_t globalBytes;  // the head's size; one file counted throughout
  } steps[] = {
      {"1: first version", devA, file("f", vec({{1, 1}}), 10), "A{1:1}", 10},
      {"2: equal and valid goes in front", devB, file("f", vec({{1, 1}}), 20), "B{1:1} A{1:1}", 20},
      {"3: equal and invalid passes", devC, invalid(file("f", vec({{1, 1}}), 30)),
       "B{1:1} A{1:1} C{1:1}!", 20},
      {"4: newer goes first", devA, file("f", vec({{1, 2}}), 40), "A{1:2} B{1:1} C{1:1}!", 40},
      {"5: the same again", devA, file("f", vec({{1, 2}}), 41), "A{1:2} B{1:1} C{1:1}!", 40},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.step);
    update(s.dev, {s.f});
    EXPECT_EQ(list("f"), s.list);
    EXPECT_EQ(
        global(),
        (Counts{.Files = 1, .Bytes = s.globalBytes, .DeviceID = std::vector<uint8_t>(32, 0xf8)}));
    EXPECT_EQ(db->getGlobal(kFolder, "f", true)->FileSize(), s.globalBytes);
  }
  // A's own counts moved from its first record to its second; step 5 wrote
  // nothing, so the stored record is still the one of step 4.
  EXPECT_EQ(meta->Counts(id(devA)).Bytes, 40);
  EXPECT_EQ(meta->Counts(id(devA)).Files, 1);
  // addFile was called for C's record as well, but an invalid record adds nothing to the counts.
  EXPECT_EQ(meta->Counts(id(devC)), Counts{});
  EXPECT_EQ(db->getFile(db->deviceKey(kFolder, devA, "f").value())->Size, 40);
}

TEST_F(GlobalListTest, RecordWithEqualVersionAndFlagIsPassedOver) {
  update(devA, {file("f", vec({{1, 1}}), 10)});
  auto committed = db->Committed();
  auto changed = file("f", vec({{1, 1}}), 99);
  changed.ModifiedS = 12345;
  changed.Blocks.push_back(
      {.Offset = 0, .Size = 99, .Hash = protocol::BlockHash(std::vector<uint8_t>(32, 1))});
  update(devA, {changed});
  // Version and invalid flag decide alone, so the new size, time and blocks are ignored and the
  // batch stays empty.
  EXPECT_EQ(db->Committed(), committed);
  EXPECT_EQ(meta->Counts(id(devA)).Bytes, 10);
  EXPECT_EQ(global().Bytes, 10);

  // The invalid flag alone makes a difference.
  update(devA, {invalid(file("f", vec({{1, 1}}), 10))});
  EXPECT_EQ(list("f"), "A{1:1}!");
  EXPECT_EQ(meta->Counts(id(devA)).Files, 0);
  EXPECT_EQ(global().Files, 0);
}

// The global counts follow the head even when the device whose entry headed
// the list now lands behind it: here A's record becomes invalid, and B's
// equal version takes the lead.
TEST_F(GlobalListTest, GlobalCountsFollowTheHeadWhenTheOldHeadFallsBack) {
  update(devB, {file("f", vec({{1, 1}}), 20)});
  update(devA, {file("f", vec({{1, 1}}), 10)});
  ASSERT_EQ(list("f"), "A{1:1} B{1:1}");
  ASSERT_EQ(global().Bytes, 10);

  // A's entry is erased and put back behind B's, because an invalid record does not go in front of
  // an equal version. A's old record is still readable in the live store at that point, as the new
  // one waits in the batch: 10 is subtracted and B's 20 added.
  update(devA, {invalid(file("f", vec({{1, 1}}), 10))});
  EXPECT_EQ(list("f"), "B{1:1} A{1:1}!");
  EXPECT_EQ(global().Files, 1);
  EXPECT_EQ(global().Bytes, 20);

  // And back: A's valid record heads again and B's leaves the counts.
  update(devA, {file("f", vec({{1, 2}}), 30)});
  EXPECT_EQ(list("f"), "A{1:2} B{1:1}");
  EXPECT_EQ(global().Files, 1);
  EXPECT_EQ(global().Bytes, 30);
}

TEST_F(GlobalListTest, NewerVersionOfAnotherDeviceTakesTheLead) {
  update(devA, {file("f", vec({{1, 1}}), 10)});
  EXPECT_EQ(global(),
            (Counts{.Files = 1, .Bytes = 10, .DeviceID = std::vector<uint8_t>(32, 0xf8)}));
  // {1:1,2:1} contains everything in {1:1}, so A's entry is plainly older and the conflict rule is
  // not consulted.
  update(devB, {file("f", vec({{1, 1}, {2, 1}}), 20)});
  EXPECT_EQ(list("f"), "B{1:1,2:1} A{1:1}");
  EXPECT_EQ(global().Bytes, 20);
  EXPECT_EQ(global().Files, 1);
  EXPECT_EQ(meta->Counts(id(devA)).Bytes, 10);
  EXPECT_EQ(meta->Counts(id(devB)).Bytes, 20);
}

TEST_F(GlobalListTest, ConcurrentNewcomerIsPlacedByTheConflictRule) {
  auto at = [](protocol::FileInfo f, int64_t modS, bool deleted = false) {
    f.ModifiedS = modS;
    f.Deleted = deleted;
    return f;
  };
  // Counters of different IDs make {1:1} and {2:1} concurrent, so insertVersion has to compare the
  // records themselves. B has the later time, 200 against 100, in each case: it loses the first by
  // being deleted and the third because its record is gone, although the second shows that this
  // time would win.
  struct {
    const char* name;
    protocol::FileInfo b;  // stored first
    bool dropB;            // B's record disappears before A arrives
    protocol::FileInfo a;
    std::string want;
  } cases[] = {
      {"a live file beats a deleted one", at(file("f", vec({{2, 1}})), 200, true), false,
       at(file("f", vec({{1, 1}})), 100), "A{1:1} B{2:1}"},
      {"the later change wins", at(file("f", vec({{2, 1}})), 200), false,
       at(file("f", vec({{1, 1}})), 100), "B{2:1} A{1:1}"},
      {"an entry without a readable record loses", at(file("f", vec({{2, 1}})), 200), true,
       at(file("f", vec({{1, 1}})), 100), "A{1:1} B{2:1}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    update(devB, {c.b});
    if (c.dropB) deleteRecord(devB, "f");
    update(devA, {c.a});
    EXPECT_EQ(list("f"), c.want);
  }
}

TEST_F(GlobalListTest, InvalidNewcomerPassesEqualVersionsOnly) {
  update(devA, {file("f", vec({{1, 1}}), 10)});
  update(devB, {file("f", vec({{1, 2}}), 20)});
  // C passes B's equal version, then stops before A's older one, so an invalid entry can still
  // stand ahead of a valid one. The head is unchanged and the global size stays 20.
  update(devC, {invalid(file("f", vec({{1, 2}}), 30))});
  EXPECT_EQ(list("f"), "B{1:2} C{1:2}! A{1:1}");
  EXPECT_EQ(global().Bytes, 20);
}

// The removal has to start from the list that updateGlobal left. With both changes pending,
// getList finds it among the pending lists; once a piece is out, those are forgotten and it comes
// from the live store. The snapshot still holds A alone, so reading from there would delete the
// list and lose B.
TEST_F(GlobalListTest, OneTransactionChangingAListTwiceKeepsBothChanges) {
  for (bool flushBetween : {false, true}) {
    SCOPED_TRACE(flushBetween ? "a piece written between" : "both pending");
    reset();
    update(devA, {file("f", vec({{1, 1}}), 10)});
    auto b = file("f", vec({{1, 1}, {2, 1}}), 20);
    {
      readWriteTransaction t(*db);
      auto gk = db->globalKey(kFolder, "f").value();
      t.insertFile(db->deviceKey(kFolder, devB, "f").value(), kFolder, devB, b);
      // B's record may still be pending, but as the new head it is counted from b itself and needs
      // no read.
      t.updateGlobal(gk, kFolder, devB, b, meta.get());
      if (flushBetween) {
        // The record and the list make 2 operations, and 70 more give 72, above the threshold.
        for (int i = 0; i < 70; i++) t.Put("filler" + std::to_string(i), "");
        t.checkFlush();
      }
      t.removeFromGlobal(gk, kFolder, devA, "f", meta.get());
    }
    EXPECT_EQ(list("f"), "B{1:1,2:1}");
    EXPECT_EQ(global().Bytes, 20);
    EXPECT_EQ(global().Files, 1);
  }
}

TEST_F(GlobalListTest, UpdateGlobalWithTheStoredVersionWritesNothing) {
  update(devA, {file("f", vec({{1, 1}}), 10)});
  readWriteTransaction t(*db);
  auto gk = db->globalKey(kFolder, "f").value();
  EXPECT_FALSE(t.updateGlobal(gk, kFolder, devA, file("f", vec({{1, 1}}), 99), meta.get()));
  EXPECT_EQ(t.pending(), 0u);
  // Without a tracker the list is still updated. The single operation is the list, since
  // updateGlobal does not store the record itself.
  EXPECT_TRUE(t.updateGlobal(gk, kFolder, devA, invalid(file("f", vec({{1, 1}}))), nullptr));
  EXPECT_EQ(t.pending(), 1u);
}

TEST_F(GlobalListTest, RemovingEntries) {
  struct {
    const char* name;
    const std::string& dev;
    bool withTracker;
    bool unreadable;  // the removed device's record is gone
    std::string want;
    int64_t globalBytes;
    // Without a tracker nothing is subtracted, so B's 20 remains. With an unreadable head the
    // amount to subtract is unknown: the 20 remains too, A's 10 is not added, and the counts are
    // marked instead.
    bool stale;  // the counts are marked for a rebuild
  } cases[] = {
      {"the head, with a tracker", devB, true, false, "A{1:1}", 10, false},
      {"the head, without a tracker", devB, false, false, "A{1:1}", 20, false},
      {"the head, its record unreadable", devB, true, true, "A{1:1}", 20, true},
      {"another entry", devA, true, false, "B{1:1}", 20, false},
  };
  const auto built = base::Time::Unix(1700000000, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    update(devA, {file("f", vec({{1, 1}}), 10)});
    update(devB, {file("f", vec({{1, 1}}), 20)});
    ASSERT_EQ(list("f"), "B{1:1} A{1:1}");
    // markStale shows as a changed creation time, so a known value set beforehand tells whether it
    // ran.
    meta->SetCreated(built);
    if (c.unreadable) deleteRecord(c.dev, "f");
    removeFromGlobal(c.dev, "f", c.withTracker);
    EXPECT_EQ(list("f"), c.want);
    EXPECT_EQ(global().Bytes, c.globalBytes);
    EXPECT_EQ(meta->Created().Equal(built), !c.stale);
  }
}

TEST_F(GlobalListTest, RemovingTheLastEntryDeletesTheList) {
  update(devA, {file("f", vec({{1, 1}}), 10)});
  // The 10 bytes are subtracted before the entry goes; the empty list is then deleted, with no new
  // head to add.
  removeFromGlobal(devA, "f", true);
  EXPECT_EQ(list("f"), "-");
  EXPECT_EQ(global().Files, 0);
  EXPECT_EQ(global().Bytes, 0);
  removeFromGlobal(devA, "never", true);  // no list: nothing happens
  EXPECT_EQ(list("never"), "-");
}

TEST_F(GlobalListTest, DuplicateNamesInOneBatchCountOnce) {
  // lastOccurrences keeps positions 1 and 2, which gives 20 + 5 = 25 bytes in two files. Stored
  // records are read ahead for a whole part of the batch, so if both records of f were kept,
  // neither would see the other and the counts would be 35 bytes in three files.
  update(devA, {file("f", vec({{1, 1}}), 10), file("f", vec({{1, 2}}), 20), file("g", {}, 5)});
  EXPECT_EQ(list("f"), "A{1:2}");
  EXPECT_EQ(meta->Counts(id(devA)).Files, 2);
  EXPECT_EQ(meta->Counts(id(devA)).Bytes, 25);
  EXPECT_EQ(global().Bytes, 25);

  // The {1:3} record is dropped; f's stored 20 is replaced by 40, and with g's 5 the total is 45.
  update(devA, {file("f", vec({{1, 3}}), 30), file("f", vec({{1, 4}}), 40)});
  EXPECT_EQ(list("f"), "A{1:4}");
  EXPECT_EQ(meta->Counts(id(devA)).Files, 2);
  EXPECT_EQ(meta->Counts(id(devA)).Bytes, 45);
  EXPECT_EQ(global().Files, 2);
  EXPECT_EQ(global().Bytes, 45);
  EXPECT_EQ(db->getFile(db->deviceKey(kFolder, devA, "f").value())->Size, 40);
}

TEST_F(GlobalListTest, LongMergeIsWrittenInPiecesOfMoreThanSixtyFour) {
  std::vector<protocol::FileInfo> fs;
  // updateFiles writes no sequence entries, so a record costs its own Put and that of its list.
  // After 32 records the batch holds exactly 64 and is kept; the 7 records after the first piece
  // leave 14 for close.
  for (int i = 0; i < 40; i++) fs.push_back(file(fmt::format("f{:02}", i), vec({{1, 1}}), 1));
  update(devA, fs);
  // Two operations per record: the checks after the 33rd record flush 66.
  EXPECT_THAT(probe->batches(), ElementsAre(66, 14));
  EXPECT_EQ(meta->Counts(id(devA)).Files, 40);
  EXPECT_EQ(global().Files, 40);
}

TEST_F(GlobalListTest, DamagedListIsRebuiltFromTheRecords) {
  update(devA, {file("f", vec({{1, 1}}), 10)});
  update(devB, {file("f", vec({{1, 1}, {2, 1}}), 20)});
  meta->SetCreated(base::Time::Unix(1000));
  // Overwrites the list alone; the records of A and B stay intact for the rebuild to read.
  ASSERT_FALSE(db->store().Put(db->globalKey(kFolder, "f").value(), "\x0a\x05\x0a"));
  LogCapture log;
  // The rebuild leaves out C and orders A and B by version, so B leads. C's {1:1} is then older
  // than B's version and equal to A's, which puts it between them.
  update(devC, {file("f", vec({{1, 1}}), 30)});
  EXPECT_EQ(list("f"), "B{1:1,2:1} C{1:1} A{1:1}");
  // The global counts could not follow; the next opening counts afresh.
  EXPECT_TRUE(meta->Created().Equal(base::Time::UnixNano(0)));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Rebuilding damaged global version list")));
}

TEST_F(GlobalListTest, SequenceEntriesNameTheLocalRecords) {
  const std::string local(deviceBytes(protocol::LocalDeviceID));
  auto f = file("a/b", vec({{1, 1}}));
  f.Sequence = 7;
  // The entry's value is a device key, so the record it names need not be stored, and here it is
  // not. The transaction has no explicit close; its destructor writes the entry.
  db->addSequences(kFolder, std::vector{f});
  auto sk = db->sequenceKey(kFolder, 7).value();
  EXPECT_EQ(db->store().Get(sk).value(), db->deviceKey(kFolder, local, "a/b").value());
  // The key is built from the folder and the sequence number, so f must still carry the 7 it was
  // added with.
  db->removeSequences(kFolder, std::vector{f});
  EXPECT_FALSE(db->store().Get(sk).has_value());
}

TEST_F(GlobalListTest, LogLinesNameASecretFolderByItsHash) {
  const auto key = foldersecret::NewSecretKey();
  const std::string secret = key->String();
  LogCapture log;
  // The lines checked here are logged at debug level. The switch is turned off again below so that
  // it does not stay on for later tests.
  logger::DefaultLogger().SetDebug("db", true);
  db->updateFiles(secret, devA, std::vector{file("f", vec({{1, 1}}))}, *meta);
  db->addSequences(secret, std::vector{file("f", vec({{1, 1}}))});
  db->withNeed(secret, devB, true, [](FileIntf) { return true; });
  logger::DefaultLogger().SetDebug("db", false);
  int named = 0;
  for (const auto& line : log.lines()) {
    // Checked on each captured line, including those without a folder field, as the folder's ID is
    // itself the secret key.
    EXPECT_THAT(line, Not(HasSubstr(secret)));
    if (line.find("folder=\"" + key->Hash() + "\"") != std::string::npos) named++;
  }
  // insert, update global, adding sequence, need
  EXPECT_EQ(named, 4);
}

}  // namespace
}  // namespace tw::db
