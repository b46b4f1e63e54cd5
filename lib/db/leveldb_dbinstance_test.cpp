/*
 * Runs the index database against real stores in temporary directories and compares what it leaves
 * behind, often down to the raw key bytes. The first tests take the key builders, the numbering,
 * the index IDs and the prefix drops one at a time. The opening tests pass openWith a scripted
 * opener that can fail a chosen call, and read the outcome from call counts, log lines and the
 * numbering. The query and maintenance tests share a fixture that stores records through
 * updateFiles, so version lists and counts exist before a walk runs. Damage is made by deleting or
 * overwriting records directly in the store, behind the database's back.
 */
#include "db/leveldb_dbinstance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "db/meta.h"
#include "db/store_testing.h"

namespace tw::db {
namespace {

using testing::bytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::file;
using ::testing::HasSubstr;
using testing::keys;
using testing::LogCapture;
using testing::MustOpen;
using testing::StoreProbe;
using testing::TempDir;
using testing::vec;

const std::string devA(32, '\xaa');
const std::string devB(32, '\xbb');
// Copied out of the view that deviceBytes returns, so that all three devices are strings and the
// case tables can point at them.
const std::string local(deviceBytes(protocol::LocalDeviceID));

// The expected keys are written out as literal bytes rather than put together from the header's
// constants, so a change to the stored layout fails here even when builders and readers still
// agree with each other.
TEST(Keys, GoldenBytesOfEveryBuiltKind) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  // First use numbers folder "f" 0 and device A 0, then folder "g" 1 and device B 1.
  EXPECT_EQ(db->deviceKey("f", devA, "a/b").value(), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}) + "a/b");
  EXPECT_EQ(db->globalKey("f", "n").value(), bytes({1, 0, 0, 0, 0}) + "n");
  auto seq = db->sequenceKey("f", 1).value();
  EXPECT_EQ(seq, bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(seq.size(), 13u);
  // In two's complement -1 is eight ff bytes, so in plain byte order a negative sequence sorts
  // after the positive ones.
  EXPECT_EQ(db->sequenceKey("f", -1).value(),
            bytes({11, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // Device number first, then the folder number.
  EXPECT_EQ(db->indexIDKey(devB, "g").value(), bytes({8, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(db->mtimesKey("g").value(), bytes({5, 0, 0, 0, 1}));
  EXPECT_EQ(db->folderMetaKey("f").value(), bytes({9, 0, 0, 0, 0}));

  // Starts longer than the keys built into it, so leftover x bytes would show if a builder
  // appended to the buffer or failed to shorten it.
  std::string buf(64, 'x');
  ASSERT_FALSE(db->deviceKeyInto(buf, "g", devB, "n"));
  EXPECT_EQ(buf, bytes({0, 0, 0, 0, 1, 0, 0, 0, 1}) + "n");
  // An empty name leaves just the 5-byte prefix; nothing of the 10-byte key from the call before
  // may remain.
  ASSERT_FALSE(db->globalKeyInto(buf, "g", ""));
  EXPECT_EQ(buf, bytes({1, 0, 0, 0, 1}));
  // 258 is 1 * 256 + 2, so the last two bytes must be 1 and 2, which also shows the byte order.
  ASSERT_FALSE(db->sequenceKeyInto(buf, "g", 258));
  EXPECT_EQ(buf, bytes({11, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2}));

  // The numbering entries themselves.
  EXPECT_EQ(db->store().Get(bytes({6, 0, 0, 0, 1, 0, 0, 0, 0})).value(), "g");
  EXPECT_EQ(db->store().Get(bytes({6, 0, 0, 0, 0, 0, 0, 0, 0})).value(), "f");
  EXPECT_EQ(db->store().Get(bytes({7, 0, 0, 0, 0, 0, 0, 0, 0})).value(), devA);
  EXPECT_EQ(db->store().Get(bytes({7, 0, 0, 0, 1, 0, 0, 0, 0})).value(), devB);
}

TEST(Keys, ReadersGiveBackWhatTheBuildersTook) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  auto dk = db->deviceKey("folder", devB, "dir/file").value();
  EXPECT_EQ(db->deviceKeyFolder(dk), "folder");
  EXPECT_EQ(db->deviceKeyDevice(dk), devB);
  EXPECT_EQ(Instance::deviceKeyName(dk), "dir/file");

  auto gk = db->globalKey("folder", "x").value();
  EXPECT_EQ(db->globalKeyFolder(gk), "folder");
  EXPECT_EQ(Instance::globalKeyName(gk), "x");
  // Only number 0 has been handed out here, so 9 is unknown. This reader answers none, where the
  // device key readers end the process.
  EXPECT_EQ(db->globalKeyFolder(bytes({1, 0, 0, 0, 9}) + "x"), std::nullopt);

  EXPECT_EQ(db->indexIDDevice(db->indexIDKey(devB, "folder").value()), devB);
  EXPECT_EQ(db->indexIDDevice(bytes({8, 0, 0, 0, 9, 0, 0, 0, 0})), std::nullopt);
}

TEST(KeysDeathTest, DeviceKeyWithUnknownNumberIsABug) {
  // The threadsafe style starts the test binary anew for the dying statement instead of continuing
  // in a plain fork, which matters because an open LevelDB store may have a background thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto db = MustOpen(dir.path());
  auto key = bytes({0, 0, 0, 0, 7, 0, 0, 0, 0}) + "n";
  EXPECT_DEATH(db->deviceKeyFolder(key), "bug: lookup of nonexistent folder ID");
  // Numbers folder "f" and device A as 0. The next key then has a known folder, and its device
  // number 7 is the one thing that cannot be looked up.
  ASSERT_TRUE(db->deviceKey("f", devA, "n").has_value());
  EXPECT_DEATH(db->deviceKeyDevice(bytes({0, 0, 0, 0, 0, 0, 0, 0, 7})),
               "bug: lookup of nonexistent device ID");
}

TEST(Numbering, FoldersAndDevicesCountSeparatelyFromZero) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  EXPECT_EQ(db->folderIdx().ID("a").value(), 0u);
  EXPECT_EQ(db->deviceIdx().ID(devA).value(), 0u);
  EXPECT_EQ(db->folderIdx().ID("b").value(), 1u);
  EXPECT_EQ(db->folderIdx().ID("a").value(), 0u);
  EXPECT_EQ(db->folderIdx().Val(1), "b");
  EXPECT_EQ(db->folderIdx().Val(2), std::nullopt);
}

TEST(Numbering, ContinuesAfterReopenAndKeepsGaps) {
  TempDir dir;
  {
    // Lives only in this block: the directory must be released before the second open, which would
    // otherwise fail with ErrLocked.
    auto db = MustOpen(dir.path());
    ASSERT_EQ(db->folderIdx().ID("a").value(), 0u);
    ASSERT_EQ(db->folderIdx().ID("b").value(), 1u);
    ASSERT_EQ(db->deviceIdx().ID(devA).value(), 0u);
    // An entry with a gap below it, as an older run might have left.
    ASSERT_FALSE(db->store().Put(bytes({6, 0, 0, 0, 5, 0, 0, 0, 0}), "x"));
  }
  auto db = MustOpen(dir.path());
  EXPECT_EQ(db->folderIdx().ID("a").value(), 0u);
  // The entry was put straight into the store, so the first instance's numbering never knew it; it
  // is found here because opening loads the stored entries.
  EXPECT_EQ(db->folderIdx().ID("x").value(), 5u);
  // The next number follows the highest stored one, 5 + 1 = 6. It is neither the count of entries,
  // 3, nor the first free number, 2.
  EXPECT_EQ(db->folderIdx().ID("new").value(), 6u);
  EXPECT_EQ(db->folderIdx().Val(3), std::nullopt);
  EXPECT_EQ(db->deviceIdx().ID(devA).value(), 0u);
  EXPECT_EQ(db->deviceIdx().ID(devB).value(), 1u);
}

TEST(Numbering, ConcurrentFirstUsesOfOneValueGetOneNumberAndOneEntry) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::vector<uint32_t> got(8);
  {
    // The threads join at the end of this block, so the results are complete before they are read.
    // Each thread writes its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); i++) {
      threads.emplace_back([&, i] { got[i] = db->folderIdx().ID("same").value(); });
    }
  }
  EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), std::set<uint32_t>{0});
  // Equal numbers alone would not rule out a second stored entry, so the folder numbering entries
  // in the store are counted too.
  EXPECT_EQ(keys(*db, bytes({6})).size(), 1u);
}

TEST(Numbering, FailedEntryWriteReachesTheCallerAndLeavesNoGap) {
  TempDir dir;
  auto probe = std::make_shared<StoreProbe>();
  const auto diskFull = base::NewError("IO error: no space left on device");
  // Fails just the writes of folder numbering entries (kind 6); puts of other kinds go through.
  probe->failPut = [&](std::string_view key) {
    return key.starts_with(bytes({6})) ? diskFull : base::Error();
  };
  auto db = MustOpen(dir.path(), probe);

  auto key = db->deviceKey("f", devA, "n");
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(base::Is(key.error(), diskFull)) << key.error().Text();
  EXPECT_FALSE(db->mtimesKey("f").has_value());
  EXPECT_TRUE(keys(*db, bytes({6})).empty());

  probe->failPut = nullptr;
  // Two failed attempts, by deviceKey and by mtimesKey, have used up no number, so "f" still gets
  // 0.
  EXPECT_EQ(db->deviceKey("f", devA, "n").value(), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}) + "n");
  // Closed before the next open. In a plain assignment the right side would run first, while the
  // old instance still held the store's lock.
  db.reset();
  db = MustOpen(dir.path());
  EXPECT_EQ(db->folderIdx().Val(0), "f");
}

TEST(IndexIDs, UnknownPairReadsZeroAndIsNumbered) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  EXPECT_EQ(db->getIndexID(devA, "f").value(), protocol::IndexID{});
  EXPECT_EQ(db->deviceIdx().Val(0), devA);
  EXPECT_EQ(db->folderIdx().Val(0), "f");

  // Eight different bytes, so the stored value also shows that the ID is written big-endian.
  ASSERT_FALSE(db->setIndexID(devA, "f", {0x0102030405060708}));
  EXPECT_EQ(db->store().Get(db->indexIDKey(devA, "f").value()).value(),
            bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(db->getIndexID(devA, "f")->value, 0x0102030405060708u);
  EXPECT_EQ(db->getIndexID(devB, "f")->value, 0u);

  // Seven bytes instead of eight: a value of the wrong length reads as 0, the same as no value,
  // and not as an error.
  ASSERT_FALSE(db->store().Put(db->indexIDKey(devA, "f").value(), "1234567"));
  EXPECT_EQ(db->getIndexID(devA, "f")->value, 0u);
}

TEST(IndexIDs, DeltaDropsTakeOnlyTheirSide) {
  struct {
    const char* name;
    bool local;
    // Index IDs left: of devA, devB, the local device, the unnumbered device.
    bool leftA, leftB, leftLocal, leftUnknown;
  } cases[] = {
      {"local", true, true, true, false, true},
      {"remote", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpen(dir.path());
    for (const auto& dev : {devA, devB, local}) {
      ASSERT_FALSE(db->setIndexID(dev, "f", {1}));
      ASSERT_FALSE(db->setIndexID(dev, "g", {2}));
    }
    // Device number 99 has no numbering entry, so its owner cannot be told. The table expects it
    // to survive the local drop and to go with the remote one.
    const auto unknown = bytes({8, 0, 0, 0, 99, 0, 0, 0, 0});
    ASSERT_FALSE(db->store().Put(unknown, bytes({0, 0, 0, 0, 0, 0, 0, 3})));
    // Taken after the set-up, so that the difference below counts the drop alone.
    auto committed = db->Committed();

    if (c.local) {
      db->DropLocalDeltaIndexIDs();
    } else {
      db->DropRemoteDeltaIndexIDs();
    }
    for (const char* folder : {"f", "g"}) {
      EXPECT_EQ(db->getIndexID(devA, folder)->value != 0, c.leftA);
      EXPECT_EQ(db->getIndexID(devB, folder)->value != 0, c.leftB);
      EXPECT_EQ(db->getIndexID(local, folder)->value != 0, c.leftLocal);
    }
    EXPECT_EQ(db->store().Get(unknown).has_value(), c.leftUnknown);
    // The local drop deletes one entry in each of two folders, 2 operations. The remote one
    // deletes two for A, two for B and the unnumbered one, 5 in all.
    EXPECT_EQ(db->Committed() - committed, c.local ? 2 : 5);
  }
}

TEST(Drops, PrefixDropTakesExactlyThePrefixInOneBatch) {
  TempDir dir;
  auto probe = std::make_shared<StoreProbe>();
  auto db = MustOpen(dir.path(), probe);
  auto mtimesF = db->mtimesKey("f").value();
  auto mtimesG = db->mtimesKey("g").value();
  // The prefixes of "f" and "g" differ by one in their last byte, so a drop that ran past the end
  // of its range would take the key of "g" as well.
  for (int i = 0; i < 200; i++) ASSERT_FALSE(db->store().Put(mtimesF + std::to_string(i), "t"));
  ASSERT_FALSE(db->store().Put(mtimesG + "a", "t"));
  ASSERT_FALSE(db->store().Put(db->folderMetaKey("f").value(), "counts"));

  ASSERT_FALSE(db->dropMtimes("f"));
  // One element means one batch, and its value is the 200 deletions in it; the direct puts above
  // do not appear in the list.
  EXPECT_THAT(probe->batches(), ElementsAre(200));
  EXPECT_EQ(db->Committed(), 200);
  EXPECT_TRUE(keys(*db, mtimesF).empty());
  EXPECT_THAT(keys(*db, mtimesG), ElementsAre(mtimesG + "a"));

  ASSERT_FALSE(db->dropFolderMeta("f"));
  EXPECT_TRUE(keys(*db, bytes({9})).empty());

  // Dropping for a folder never seen numbers it.
  ASSERT_FALSE(db->dropMtimes("unseen"));
  // "f" and "g" took 0 and 1, so the folder first met by the drop is number 2.
  EXPECT_EQ(db->folderIdx().Val(2), "unseen");
}

// ---- Opening ----

// An opener whose calls are counted and whose answers a test may replace.
struct scriptedOpener {
  std::atomic<int> opens = 0, recovers = 0;
  // Gets the index of the call, counted from 0, so a script can fail the first open and let the
  // next one through.
  std::function<base::Result<std::unique_ptr<Store>>(int call, const std::string&)> open;
  std::function<base::Result<std::unique_ptr<Store>>(const std::string&)> recover;

  // Starts with the real LevelDB functions, so a test replaces just the step it wants to fail and
  // can otherwise use the object as a counter.
  scriptedOpener() {
    auto real = LevelDBOpener();
    open = [real](int, const std::string& p) { return real.open(p); };
    recover = real.recover;
  }
  StoreOpener opener() {
    // The two functions hold this object's address and look up open and recover when they are
    // called, so a replacement made later still counts, and this object must outlive the opener.
    return StoreOpener{
        .open = [this](const std::string& p) { return open(opens++, p); },
        .recover =
            [this](const std::string& p) {
              recovers++;
              return recover(p);
            },
    };
  }
};

base::Error corrupted() {
  // Carries ErrCorrupted as its cause, unlike the plain I/O error used further down, after which
  // no recovery is expected.
  return base::NewErrorWithCause("Corruption: bad record length", ErrCorrupted);
}

// Shared by the test that demands this line and the one that reads from it whether the store was
// wiped.
constexpr std::string_view kReinitLine =
    "Database corruption detected, unable to recover. Reinitializing...";

TEST(Open, StoreThatStaysCorruptedIsRemovedAndCreatedAfresh) {
  TempDir tmp;
  auto dir = tmp.Join("index");
  {
    auto db = MustOpen(dir);
    ASSERT_EQ(db->folderIdx().ID("old").value(), 0u);
  }
  // A file that does not belong to the store. Its absence later shows that the whole directory was
  // removed, not just the store's own files.
  std::ofstream(dir + "/stray") << "x";

  scriptedOpener s;
  auto real = LevelDBOpener();
  s.open = [real](int call, const std::string& p) -> base::Result<std::unique_ptr<Store>> {
    if (call == 0) return base::Fail(corrupted());
    return real.open(p);
  };
  // This error does not have ErrCorrupted as its cause, and the store is still expected to be
  // created afresh.
  s.recover = [](const std::string&) -> base::Result<std::unique_ptr<Store>> {
    return base::Fail(base::NewError("leveldb: manifest corrupted"));
  };
  LogCapture log;
  auto db = openWith(dir, s.opener());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(s.recovers, 1);
  // One open that fails and one that creates the new store; the recovery in between is counted
  // separately.
  EXPECT_EQ(s.opens, 2);
  EXPECT_THAT(log.lines(), Contains(HasSubstr(std::string("INFO: ") + std::string(kReinitLine))));
  EXPECT_FALSE(std::filesystem::exists(dir + "/stray"));
  // Number 0 belonged to "old", so handing it out again shows that the earlier numbering is gone.
  EXPECT_EQ((*db)->folderIdx().ID("new").value(), 0u);
  EXPECT_EQ((*db)->Location(), dir);
}

TEST(Open, RecoveredStoreIsKept) {
  TempDir dir;
  {
    auto db = MustOpen(dir.path());
    ASSERT_EQ(db->folderIdx().ID("kept").value(), 0u);
  }
  // Just the first open is scripted to fail. The recovery is the real one and runs over an intact
  // store, so it succeeds.
  scriptedOpener s;
  auto real = LevelDBOpener();
  s.open = [real](int call, const std::string& p) -> base::Result<std::unique_ptr<Store>> {
    if (call == 0) return base::Fail(corrupted());
    return real.open(p);
  };
  LogCapture log;
  auto db = openWith(dir.path(), s.opener());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(s.recovers, 1);
  // A store created afresh would answer 0 here too; the check that no reinitializing line was
  // logged tells the two apart.
  EXPECT_EQ((*db)->folderIdx().ID("kept").value(), 0u);
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Reinit")));
}

TEST(Open, OtherFailuresAreReturnedUnchanged) {
  TempDir dir;
  scriptedOpener s;
  const auto ioErr = base::NewError("IO error: permission denied");
  s.open = [&](int, const std::string&) -> base::Result<std::unique_ptr<Store>> {
    return base::Fail(ioErr);
  };
  auto db = openWith(dir.path(), s.opener());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), ioErr);
  EXPECT_EQ(s.recovers, 0);
}

TEST(Open, HeldDatabaseReportsTheLock) {
  TempDir dir;
  // Must stay open until the second attempt is over. The lock refuses a second open from the same
  // process as well.
  auto first = MustOpen(dir.path());
  auto second = Open(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrLocked)) << second.error().Text();
}

// Overwrites bytes in the middle of the largest table file.
void garbleLargestTable(const std::string& dir) {
  std::filesystem::path largest;
  uintmax_t size = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".ldb" && e.file_size() > size) {
      largest = e.path();
      size = e.file_size();
    }
  }
  // A failed assertion here leaves this helper, not the calling test. The minimum size keeps the
  // junk inside the file: at 4097 bytes it covers offsets 2048 to 2303.
  ASSERT_GT(size, 4096u) << "no table file in " << dir;
  int fd = ::open(largest.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string junk(256, '\x5a');
  ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(size / 2)),
            static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

TEST(Open, GarbledTableFileIsRepairedOrWiped) {
  TempDir dir;
  {
    auto db = MustOpen(dir.path());
    // Enough numbering entries to fill many table blocks.
    for (int i = 0; i < 3000; i++) {
      // Each name is 7 + 5 + 1 + 80 = 93 bytes, so 3000 of them make 279,000 bytes, about 17
      // blocks of kBlockBytes, yet far less than the write buffer.
      ASSERT_TRUE(db->folderIdx().ID(fmt::format("folder-{:05}-{}", i, std::string(80, 'p'))));
    }
  }
  MustOpen(dir.path()).reset();  // the reopen writes the log out as a table file
  garbleLargestTable(dir.path());

  // Left unscripted; it serves only to count the recoveries.
  scriptedOpener s;
  LogCapture log;
  auto db = openWith(dir.path(), s.opener());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // Reading the numbering met the damage, so recovery ran.
  EXPECT_EQ(s.recovers, 1);
  // How much a repair can save depends on where the junk landed, so both outcomes are accepted and
  // the log line tells which checks apply.
  bool wiped = false;
  for (const auto& line : log.lines()) wiped = wiped || line.find(kReinitLine) != std::string::npos;
  // Either way the numbering is whole again: a new folder gets a number no
  // stored entry uses.
  auto fresh = (*db)->folderIdx().ID("fresh").value();
  EXPECT_EQ((*db)->folderIdx().Val(fresh), "fresh");
  if (wiped) {
    EXPECT_EQ(fresh, 0u);
    return;
  }
  for (const auto& key : keys(**db, bytes({6}))) {
    uint32_t n = 0;
    // Reads the big-endian number behind the kind byte: 0, 0, 1, 2 gives 258. Without the cast to
    // unsigned, a byte of 0x80 or more could be sign-extended and spoil the higher bits.
    for (int i = 1; i <= 4; i++) n = n << 8 | static_cast<uint8_t>(key[i]);
    // The new folder's own entry is among the keys and is passed over; each surviving older entry
    // must have a lower number.
    if (n != fresh) {
      EXPECT_LT(n, fresh);
    }
  }
}

// ---- Queries ----

// A database with one folder, records stored through the record merge.
class QueryTest : public ::testing::Test {
 protected:
  QueryTest() : db(MustOpen(dir.path())) {}
  void store(const std::string& dev, std::vector<protocol::FileInfo> fs) {
    db->updateFiles("f", dev, fs, meta);
  }
  // Deletes the record alone and leaves its entry in the name's version list, and in the sequence
  // index if there is one. The tests use this to make entries that point at nothing.
  void dropRecord(const std::string& dev, std::string_view name) {
    ASSERT_FALSE(db->store().Delete(db->deviceKey("f", dev, name).value()));
  }
  // "name:size", or "name:deleted", of every record the callback got.
  static std::string show(const FileIntf& f) {
    return f.FileName() + ":" + (f.IsDeleted() ? "deleted" : std::to_string(f.FileSize()));
  }
  // Collects the whole need walk, and checks on the way that each record comes in the requested
  // form, truncated or full.
  std::vector<std::string> need(const std::string& dev, bool truncate = true) {
    std::vector<std::string> out;
    db->withNeed("f", dev, truncate, [&](FileIntf f) {
      EXPECT_EQ(f.Truncated() != nullptr, truncate);
      out.push_back(show(f));
      return true;
    });
    return out;
  }
  // Takes the walk as a function, so one collector serves the have, global and sequence walks with
  // their different arguments.
  std::vector<std::string> names(const std::function<void(const Iterator&)>& walk) {
    std::vector<std::string> out;
    walk([&](FileIntf f) {
      out.push_back(f.FileName());
      return true;
    });
    return out;
  }

  // Declared before db because db is opened in it; members are destroyed in reverse, so the store
  // closes first.
  TempDir dir;
  std::unique_ptr<Instance> db;
  metadataTracker meta;
};

protocol::FileInfo with(protocol::FileInfo f, int64_t modS, bool deleted = false,
                        bool invalid = false) {
  // Works on a copy, and sets all three fields, so a time or flag already in the record is
  // overwritten by the defaults too.
  f.ModifiedS = modS;
  f.Deleted = deleted;
  f.Invalid = invalid;
  return f;
}

TEST_F(QueryTest, NeedWalk) {
  struct step {
    const std::string* dev;
    protocol::FileInfo f;
  };
  struct {
    const char* name;
    std::vector<step> steps;
    const std::string* dropped;  // this device's record of "f" disappears
    std::vector<std::string> want;
  } cases[] = {
      {"a deleted name never held is not needed",
       {{&devB, with(file("f", vec({{2, 1}})), 0, true)}},
       nullptr,
       {}},
      {"a deleted name held in an older version is needed",
       {{&local, file("f", vec({{1, 1}}), 5)},
        {&devB, with(file("f", vec({{1, 1}, {2, 1}})), 0, true)}},
       nullptr,
       {"f:deleted"}},
      {"an equal own entry is enough even when invalid",
       {{&devB, file("f", vec({{2, 1}}), 7)},
        {&local, with(file("f", vec({{2, 1}})), 0, false, true)}},
       nullptr,
       {}},
      {"an equal valid own entry",
       {{&devB, file("f", vec({{2, 1}}), 7)}, {&local, file("f", vec({{2, 1}}), 7)}},
       nullptr,
       {}},
      {"a concurrent own entry gets the global record",
       {{&local, with(file("f", vec({{1, 1}}), 5), 100)},
        {&devB, with(file("f", vec({{2, 1}}), 7), 200)}},
       nullptr,
       {"f:7"}},
      {"a name not held at all", {{&devB, file("f", vec({{2, 1}}), 7)}}, nullptr, {"f:7"}},
      {"an unreadable head falls back to the next equal valid entry",
       {{&devB, file("f", vec({{2, 1}}), 7)}, {&devA, file("f", vec({{2, 1}}), 9)}},
       &devA,
       {"f:7"}},
      {"only invalid entries carry the global version",
       {{&devB, with(file("f", vec({{2, 1}}), 7), 0, false, true)}},
       nullptr,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto fresh = MustOpen(d.path());
    // The helpers store, dropRecord and need work on the member db, so the case's own database is
    // put in its place and each case starts from an empty store.
    std::swap(db, fresh);
    for (const auto& s : c.steps) store(*s.dev, {s.f});
    if (c.dropped) dropRecord(*c.dropped, "f");
    EXPECT_EQ(need(local), c.want);
    EXPECT_EQ(need(local, false), c.want);
    // Hands the case's database back to the local variable, which is destroyed before d, so the
    // store closes before its directory object ends.
    std::swap(db, fresh);
  }
}

TEST_F(QueryTest, AvailabilityListsValidHoldersOfTheGlobalVersion) {
  store(local, {file("f", vec({{1, 1}}))});
  store(devB, {file("f", vec({{1, 2}}))});
  store(devA, {with(file("f", vec({{1, 2}})), 0, false, true)});
  // The local record is older (1 against 2), and A's has the global version but is invalid, which
  // leaves B alone.
  EXPECT_THAT(db->availability("f", "f"), ElementsAre(protocol::DeviceIDFromBytes(asBytes(devB))));
  store(devA, {file("f", vec({{1, 2}}))});
  // A's record is now valid and was stored last; among equal versions it stands ahead of B's.
  EXPECT_THAT(db->availability("f", "f"), ElementsAre(protocol::DeviceIDFromBytes(asBytes(devA)),
                                                      protocol::DeviceIDFromBytes(asBytes(devB))));
  EXPECT_TRUE(db->availability("f", "unknown").empty());
}

TEST_F(QueryTest, PrefixWalksGiveTheNameThenWhatIsBelowIt) {
  std::vector<protocol::FileInfo> fs;
  // In byte order "." comes just before "/" and letters come after it, so "P.x" and "Pfoo"
  // surround the names below P/. A walk that merely matched the leading "P" would give them out as
  // well.
  for (const char* n : {"O", "P", "P.x", "P/a", "P/b/c", "Pfoo", "Q"}) {
    fs.push_back(file(n, vec({{1, 1}})));
  }
  store(devA, fs);
  for (const char* prefix : {"P", "P/"}) {
    SCOPED_TRACE(prefix);
    EXPECT_THAT(names([&](const Iterator& fn) { db->withHave("f", devA, prefix, true, fn); }),
                ElementsAre("P", "P/a", "P/b/c"));
    EXPECT_THAT(names([&](const Iterator& fn) { db->withGlobal("f", prefix, true, fn); }),
                ElementsAre("P", "P/a", "P/b/c"));
  }
  EXPECT_THAT(names([&](const Iterator& fn) { db->withHave("f", devA, "", false, fn); }),
              ElementsAre("O", "P", "P.x", "P/a", "P/b/c", "Pfoo", "Q"));
  EXPECT_THAT(names([&](const Iterator& fn) { db->withGlobal("f", "", false, fn); }),
              ElementsAre("O", "P", "P.x", "P/a", "P/b/c", "Pfoo", "Q"));
  // Without a record of the prefix itself, only what is below it.
  EXPECT_THAT(names([&](const Iterator& fn) { db->withHave("f", devA, "P/b", true, fn); }),
              ElementsAre("P/b/c"));
}

TEST_F(QueryTest, SequenceWalkGoesByRisingSequenceAndSkipsLostRecords) {
  std::vector<protocol::FileInfo> fs;
  // Sequences 1, 3, 2 for a, b, c make the order by sequence (a, c, b) differ from the order by
  // name.
  int64_t seq[] = {1, 3, 2};
  const char* ns[] = {"a", "b", "c"};
  for (int i = 0; i < 3; i++) {
    fs.push_back(file(ns[i], vec({{1, 1}})));
    fs.back().Sequence = seq[i];
  }
  store(local, fs);
  // Needed because updateFiles, which store uses, leaves the sequence index alone; without this
  // the walk would find nothing.
  db->addSequences("f", fs);
  auto walk = [&](int64_t from) {
    return names([&](const Iterator& fn) { db->withHaveSequence("f", from, fn); });
  };
  EXPECT_THAT(walk(0), ElementsAre("a", "c", "b"));
  EXPECT_THAT(walk(2), ElementsAre("c", "b"));
  // The entry for sequence 2 remains and now leads to a missing record, which the walk must pass
  // over instead of ending there.
  dropRecord(local, "c");
  LogCapture log;
  // The skip is reported at debug level, so debug output is on just for this walk. The logger is
  // shared, so it is switched off again for later tests.
  logger::DefaultLogger().SetDebug("db", true);
  EXPECT_THAT(walk(0), ElementsAre("a", "b"));
  logger::DefaultLogger().SetDebug("db", false);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("missing file for sequence number 2")));
}

TEST_F(QueryTest, FolderWalkDropsRecordsWithInvalidNames) {
  store(devA, {file("a", vec({{1, 1}})), file("..", vec({{1, 1}}))});
  store(devB, {file("b", vec({{2, 1}})), file("..", vec({{2, 1}}))});
  auto counted = meta.Counts(globalDeviceID);
  LogCapture log;
  std::vector<std::string> seen;
  db->withAllFolderTruncated("f", [&](std::string_view dev, FileInfoTruncated f) {
    seen.push_back((dev == devA ? "A:" : "B:") + f.Name);
    return true;
  });
  // A comes first because it was numbered first, and the walk goes by key, where the device number
  // precedes the name.
  EXPECT_THAT(seen, ElementsAre("A:a", "B:b"));
  EXPECT_THAT(log.lines(), Contains(HasSubstr(R"(Dropping invalid filename ".." from database)")));
  EXPECT_FALSE(db->store().Get(db->deviceKey("f", devA, "..").value()).has_value());
  // Both devices had an entry for "..", so the list goes away only once both have been removed.
  EXPECT_FALSE(db->store().Get(db->globalKey("f", "..").value()).has_value());
  EXPECT_EQ(meta.Counts(globalDeviceID), counted);  // the drop changes no count
}

TEST_F(QueryTest, EveryWalkStopsAtTheFirstFalse) {
  std::vector<protocol::FileInfo> fs;
  for (int i = 0; i < 5; i++) {
    fs.push_back(file("d/" + std::to_string(i), vec({{2, 1}})));
    fs.back().Sequence = i + 1;
  }
  store(devB, fs);
  store(local, fs);
  db->addSequences("f", fs);
  // Gives B a record of "d" itself. The prefixed walks hand that one out first, so a false answer
  // there must also keep them from going on to the names below d/.
  store(devB, {file("d", vec({{2, 1}}))});
  struct {
    const char* name;
    std::function<void(const Iterator&)> walk;
  } cases[] = {
      {"have", [&](const Iterator& fn) { db->withHave("f", devB, "", true, fn); }},
      {"have, prefixed", [&](const Iterator& fn) { db->withHave("f", devB, "d", true, fn); }},
      {"sequence", [&](const Iterator& fn) { db->withHaveSequence("f", 0, fn); }},
      {"global", [&](const Iterator& fn) { db->withGlobal("f", "", false, fn); }},
      {"global, prefixed", [&](const Iterator& fn) { db->withGlobal("f", "d", true, fn); }},
      {"need", [&](const Iterator& fn) { db->withNeed("f", devA, false, fn); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    c.walk([&](FileIntf) {
      calls++;
      return false;
    });
    EXPECT_EQ(calls, 1);
  }
  // Runs apart from the table because this walk's callback takes the device as well as the record.
  int calls = 0;
  db->withAllFolderTruncated("f", [&](std::string_view, FileInfoTruncated) {
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(QueryTest, SingleRecordReads) {
  store(devA, {file("a", vec({{1, 1}}), 3)});
  auto key = db->deviceKey("f", devA, "a").value();
  EXPECT_EQ(db->getFile(key)->Size, 3);
  EXPECT_EQ(db->getFileTrunc(key, true)->Truncated()->Size, 3);
  EXPECT_EQ(db->getGlobal("f", "a", false)->Full()->Size, 3);
  EXPECT_FALSE(db->getGlobal("f", "b", false).has_value());
  // Puts two bytes that do not decode as a record under a valid key; reading it gives nothing and
  // a debug line.
  ASSERT_FALSE(db->store().Put(key, "\x0a\x09"));
  LogCapture log;
  logger::DefaultLogger().SetDebug("db", true);
  EXPECT_FALSE(db->getFile(key).has_value());
  logger::DefaultLogger().SetDebug("db", false);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("unmarshal error:")));
}

// ---- Maintenance ----

TEST_F(QueryTest, CheckGlobalsDropsEntriesWithoutRecordsAndCountsTheHeads) {
  store(devA, {file("ab", vec({{1, 1}}), 10), file("lone", vec({{1, 1}}), 5),
               file("ok", vec({{1, 1}}), 7)});
  store(devB, {file("ab", vec({{1, 1}}), 20)});
  // B's record was stored last and heads the list, so removing it below leaves a list whose head
  // has no record.
  ASSERT_EQ(db->availability("f", "ab").size(), 2u);  // B heads, A behind
  dropRecord(devB, "ab");
  dropRecord(devA, "lone");

  // A new tracker is needed because checkGlobals adds to the counts, and the fixture's own already
  // hold those from storing.
  metadataTracker fresh;
  LogCapture log;
  logger::DefaultLogger().SetDebug("db", true);
  db->checkGlobals("f", fresh);
  logger::DefaultLogger().SetDebug("db", false);
  EXPECT_THAT(db->availability("f", "ab"), ElementsAre(protocol::DeviceIDFromBytes(asBytes(devA))));
  EXPECT_FALSE(db->store().Get(db->globalKey("f", "lone").value()).has_value());
  // The heads after the repair: A's "ab" (its list lost B's head) and "ok".
  EXPECT_EQ(fresh.Counts(globalDeviceID).Files, 2);
  // 10 for A's "ab" and 7 for "ok". B's 20 and the 5 of "lone" must not be counted, since their
  // records are gone.
  EXPECT_EQ(fresh.Counts(globalDeviceID).Bytes, 17);
  EXPECT_THAT(log.lines(), Contains(HasSubstr(R"(db check completed for "f")")));
}

TEST_F(QueryTest, ListFoldersGivesEachFolderWithListsOnceInOrder) {
  // Numbers the folders b, a, "numbered only", c, so the sorted result cannot come from the
  // numbering order, and a folder without version lists must stay out.
  for (const char* folder : {"b", "a", "numbered only", "c"})
    ASSERT_TRUE(db->folderIdx().ID(folder));
  for (const char* folder : {"c", "a", "b"}) {
    // Two names give each folder two version lists, yet it may be listed just once.
    db->updateFiles(folder, devA, std::vector{file("x", vec({{1, 1}})), file("y", vec({{1, 1}}))},
                    meta);
  }
  EXPECT_THAT(db->ListFolders(), ElementsAre("a", "b", "c"));
}

TEST_F(QueryTest, DropFolderTakesOnlyThatFolder) {
  for (const char* folder : {"f", "g"}) {
    // The same name, devices and sequence go into both folders, so their keys differ in the folder
    // number alone.
    auto x = file("same", vec({{1, 1}}));
    x.Sequence = 1;
    db->updateFiles(folder, local, std::vector{x}, meta);
    db->updateFiles(folder, devB, std::vector{x}, meta);
    db->addSequences(folder, std::vector{x});
  }
  db->dropFolder("f");
  for (const auto* dev : {&local, &devB}) {
    EXPECT_FALSE(db->getFile(db->deviceKey("f", *dev, "same").value()).has_value());
    EXPECT_TRUE(db->getFile(db->deviceKey("g", *dev, "same").value()).has_value());
  }
  EXPECT_FALSE(db->getGlobal("f", "same", true).has_value());
  EXPECT_TRUE(db->getGlobal("g", "same", true).has_value());
  // 0 stands for an empty sequence index here, since the one entry had sequence 1.
  EXPECT_EQ(db->lastSequence("f"), 0);
  EXPECT_EQ(db->lastSequence("g"), 1);
  EXPECT_THAT(db->ListFolders(), ElementsAre("g"));
}

TEST_F(QueryTest, DropDeviceFolderMovesTheGlobalCountsToTheNextHead) {
  store(devA, {file("x", vec({{1, 1}}), 10), file("y", vec({{1, 1}}), 1)});
  // B's version contains A's and adds a change of its own, so B heads "x" and its size is the one
  // counted: 20 + 1 = 21.
  store(devB, {file("x", vec({{1, 1}, {2, 1}}), 20)});
  ASSERT_EQ(meta.Counts(globalDeviceID).Bytes, 21);
  db->dropDeviceFolder(devB, "f", meta);
  EXPECT_FALSE(db->getFile(db->deviceKey("f", devB, "x").value()).has_value());
  // A's older record of "x" takes over as head, so the count changes by 10 - 20 to 11. The number
  // of files stays 2, because the name still has a holder.
  EXPECT_EQ(meta.Counts(globalDeviceID).Bytes, 11);
  EXPECT_EQ(meta.Counts(globalDeviceID).Files, 2);
  EXPECT_THAT(db->availability("f", "x"), ElementsAre(protocol::DeviceIDFromBytes(asBytes(devA))));
}

}  // namespace
}  // namespace tw::db
