#include "db/leveldb_dbinstance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "db/store_testing.h"

namespace tw::db {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MustOpen;
using testing::StoreProbe;
using testing::TempDir;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string devA(32, '\xaa');
const std::string devB(32, '\xbb');
const std::string local(deviceBytes(protocol::LocalDeviceID));

// Every key of the store that begins with prefix.
std::vector<std::string> keys(Instance& db, std::string_view prefix) {
  std::vector<std::string> out;
  auto it = db.store().NewIterator(PrefixRange(prefix));
  while (it->Next()) out.emplace_back(it->Key());
  return out;
}

TEST(Keys, GoldenBytesOfEveryBuiltKind) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  // First use numbers folder "f" 0 and device A 0, then folder "g" 1 and device B 1.
  EXPECT_EQ(db->deviceKey("f", devA, "a/b").value(), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}) + "a/b");
  EXPECT_EQ(db->globalKey("f", "n").value(), bytes({1, 0, 0, 0, 0}) + "n");
  auto seq = db->sequenceKey("f", 1).value();
  EXPECT_EQ(seq, bytes({11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(seq.size(), 13u);
  EXPECT_EQ(db->sequenceKey("f", -1).value(),
            bytes({11, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // Device number first, then the folder number.
  EXPECT_EQ(db->indexIDKey(devB, "g").value(), bytes({8, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(db->mtimesKey("g").value(), bytes({5, 0, 0, 0, 1}));
  EXPECT_EQ(db->folderMetaKey("f").value(), bytes({9, 0, 0, 0, 0}));

  std::string buf(64, 'x');
  ASSERT_FALSE(db->deviceKeyInto(buf, "g", devB, "n"));
  EXPECT_EQ(buf, bytes({0, 0, 0, 0, 1, 0, 0, 0, 1}) + "n");
  ASSERT_FALSE(db->globalKeyInto(buf, "g", ""));
  EXPECT_EQ(buf, bytes({1, 0, 0, 0, 1}));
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
  EXPECT_EQ(db->globalKeyFolder(bytes({1, 0, 0, 0, 9}) + "x"), std::nullopt);

  EXPECT_EQ(db->indexIDDevice(db->indexIDKey(devB, "folder").value()), devB);
  EXPECT_EQ(db->indexIDDevice(bytes({8, 0, 0, 0, 9, 0, 0, 0, 0})), std::nullopt);
}

TEST(KeysDeathTest, DeviceKeyWithUnknownNumberIsABug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto db = MustOpen(dir.path());
  auto key = bytes({0, 0, 0, 0, 7, 0, 0, 0, 0}) + "n";
  EXPECT_DEATH(db->deviceKeyFolder(key), "bug: lookup of nonexistent folder ID");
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
    auto db = MustOpen(dir.path());
    ASSERT_EQ(db->folderIdx().ID("a").value(), 0u);
    ASSERT_EQ(db->folderIdx().ID("b").value(), 1u);
    ASSERT_EQ(db->deviceIdx().ID(devA).value(), 0u);
    // An entry with a gap below it, as an older run might have left.
    ASSERT_FALSE(db->store().Put(bytes({6, 0, 0, 0, 5, 0, 0, 0, 0}), "x"));
  }
  auto db = MustOpen(dir.path());
  EXPECT_EQ(db->folderIdx().ID("a").value(), 0u);
  EXPECT_EQ(db->folderIdx().ID("x").value(), 5u);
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
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); i++) {
      threads.emplace_back([&, i] { got[i] = db->folderIdx().ID("same").value(); });
    }
  }
  EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), std::set<uint32_t>{0});
  EXPECT_EQ(keys(*db, bytes({6})).size(), 1u);
}

TEST(Numbering, FailedEntryWriteReachesTheCallerAndLeavesNoGap) {
  TempDir dir;
  auto probe = std::make_shared<StoreProbe>();
  const auto diskFull = base::NewError("IO error: no space left on device");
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
  EXPECT_EQ(db->deviceKey("f", devA, "n").value(), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}) + "n");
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

  ASSERT_FALSE(db->setIndexID(devA, "f", {0x0102030405060708}));
  EXPECT_EQ(db->store().Get(db->indexIDKey(devA, "f").value()).value(),
            bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(db->getIndexID(devA, "f")->value, 0x0102030405060708u);
  EXPECT_EQ(db->getIndexID(devB, "f")->value, 0u);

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
    const auto unknown = bytes({8, 0, 0, 0, 99, 0, 0, 0, 0});
    ASSERT_FALSE(db->store().Put(unknown, bytes({0, 0, 0, 0, 0, 0, 0, 3})));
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
    EXPECT_EQ(db->Committed() - committed, c.local ? 2 : 5);
  }
}

TEST(Drops, PrefixDropTakesExactlyThePrefixInOneBatch) {
  TempDir dir;
  auto probe = std::make_shared<StoreProbe>();
  auto db = MustOpen(dir.path(), probe);
  auto mtimesF = db->mtimesKey("f").value();
  auto mtimesG = db->mtimesKey("g").value();
  for (int i = 0; i < 200; i++) ASSERT_FALSE(db->store().Put(mtimesF + std::to_string(i), "t"));
  ASSERT_FALSE(db->store().Put(mtimesG + "a", "t"));
  ASSERT_FALSE(db->store().Put(db->folderMetaKey("f").value(), "counts"));

  ASSERT_FALSE(db->dropMtimes("f"));
  EXPECT_THAT(probe->batches(), ElementsAre(200));
  EXPECT_EQ(db->Committed(), 200);
  EXPECT_TRUE(keys(*db, mtimesF).empty());
  EXPECT_THAT(keys(*db, mtimesG), ElementsAre(mtimesG + "a"));

  ASSERT_FALSE(db->dropFolderMeta("f"));
  EXPECT_TRUE(keys(*db, bytes({9})).empty());

  // Dropping for a folder never seen numbers it.
  ASSERT_FALSE(db->dropMtimes("unseen"));
  EXPECT_EQ(db->folderIdx().Val(2), "unseen");
}

// ---- Opening ----

// An opener whose calls are counted and whose answers a test may replace.
struct scriptedOpener {
  std::atomic<int> opens = 0, recovers = 0;
  std::function<base::Result<std::unique_ptr<Store>>(int call, const std::string&)> open;
  std::function<base::Result<std::unique_ptr<Store>>(const std::string&)> recover;

  scriptedOpener() {
    auto real = LevelDBOpener();
    open = [real](int, const std::string& p) { return real.open(p); };
    recover = real.recover;
  }
  StoreOpener opener() {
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
  return base::NewErrorWithCause("Corruption: bad record length", ErrCorrupted);
}

constexpr std::string_view kReinitLine =
    "Database corruption detected, unable to recover. Reinitializing...";

TEST(Open, StoreThatStaysCorruptedIsRemovedAndCreatedAfresh) {
  TempDir tmp;
  auto dir = tmp.Join("index");
  {
    auto db = MustOpen(dir);
    ASSERT_EQ(db->folderIdx().ID("old").value(), 0u);
  }
  std::ofstream(dir + "/stray") << "x";

  scriptedOpener s;
  auto real = LevelDBOpener();
  s.open = [real](int call, const std::string& p) -> base::Result<std::unique_ptr<Store>> {
    if (call == 0) return base::Fail(corrupted());
    return real.open(p);
  };
  s.recover = [](const std::string&) -> base::Result<std::unique_ptr<Store>> {
    return base::Fail(base::NewError("leveldb: manifest corrupted"));
  };
  LogCapture log;
  auto db = openWith(dir, s.opener());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(s.recovers, 1);
  EXPECT_EQ(s.opens, 2);
  EXPECT_THAT(log.lines(), Contains(HasSubstr(std::string("INFO: ") + std::string(kReinitLine))));
  EXPECT_FALSE(std::filesystem::exists(dir + "/stray"));
  EXPECT_EQ((*db)->folderIdx().ID("new").value(), 0u);
  EXPECT_EQ((*db)->Location(), dir);
}

TEST(Open, RecoveredStoreIsKept) {
  TempDir dir;
  {
    auto db = MustOpen(dir.path());
    ASSERT_EQ(db->folderIdx().ID("kept").value(), 0u);
  }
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
      ASSERT_TRUE(db->folderIdx().ID(fmt::format("folder-{:05}-{}", i, std::string(80, 'p'))));
    }
  }
  MustOpen(dir.path()).reset();  // the reopen writes the log out as a table file
  garbleLargestTable(dir.path());

  scriptedOpener s;
  LogCapture log;
  auto db = openWith(dir.path(), s.opener());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // Reading the numbering met the damage, so recovery ran.
  EXPECT_EQ(s.recovers, 1);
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
    for (int i = 1; i <= 4; i++) n = n << 8 | static_cast<uint8_t>(key[i]);
    if (n != fresh) {
      EXPECT_LT(n, fresh);
    }
  }
}

}  // namespace
}  // namespace tw::db
