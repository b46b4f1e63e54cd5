#include "db/set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/file_testing.h"
#include "db/leveldb_transactions.h"
#include "db/namespaced.h"
#include "db/store_testing.h"
#include "foldersecret/secret.h"
#include "fs/forwarding.h"
#include "fs/testing.h"

namespace tw::db {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::file;
using ::testing::HasSubstr;
using testing::invalid;
using ::testing::IsEmpty;
using testing::keys;
using testing::LogCapture;
using testing::MustOpen;
using ::testing::Not;
using testing::StoreProbe;
using testing::TempDir;
using testing::vec;
using testing::wholeSecondsFS;

const protocol::DeviceID local = protocol::LocalDeviceID;
const protocol::DeviceID remote = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 0xbb));
constexpr uint64_t kMe = 0x1111;

std::vector<uint8_t> hashOf(int n) { return std::vector<uint8_t>(32, static_cast<uint8_t>(n)); }

protocol::FileInfo withBlock(protocol::FileInfo f, int hash) {
  f.Blocks.push_back({.Offset = 0,
                      .Size = static_cast<int32_t>(f.Size),
                      .Hash = protocol::BlockHash(hashOf(hash))});
  return f;
}

class FileSetTest : public ::testing::Test {
 protected:
  FileSetTest() : db(MustOpen(dir.path(), probe)) {
    folderFS = fs::NewFilesystem(fs::FilesystemTypeBasic, folderDir.path());
  }
  std::unique_ptr<FileSet> open(std::string_view folder = "f") {
    return NewFileSet(folder, folderFS, *db, {.clock = &clock, .recheckInterval = recheck});
  }
  // The names the sequence walk gives from 0, as "seq:name".
  std::vector<std::string> sequences(FileSet& s) {
    std::vector<std::string> out;
    s.WithHaveSequence(0, [&](FileIntf f) {
      out.push_back(fmt::format("{}:{}", f.SequenceNo(), f.FileName()));
      return true;
    });
    return out;
  }
  // The files holding the block hash in folder "f".
  std::vector<std::string> holders(int hash) {
    std::vector<std::string> out;
    BlockFinder finder(*db);
    auto h = hashOf(hash);
    finder.Iterate(std::vector<std::string>{"f"}, h,
                   [&](std::string_view, std::string_view name, int32_t) {
                     out.emplace_back(name);
                     return false;
                   });
    return out;
  }

  TempDir dir;
  std::shared_ptr<StoreProbe> probe = std::make_shared<StoreProbe>();
  fs::testutil::TempDir folderDir;
  std::shared_ptr<fs::Filesystem> folderFS;
  std::unique_ptr<Instance> db;
  base::FakeClock clock;
  base::Duration recheck = kDefaultRecheckInterval;
};

TEST_F(FileSetTest, LocalUpdateNumbersOnlyChangedRecords) {
  auto s = open();
  const std::vector<protocol::FileInfo> given = {withBlock(file("a", vec({{kMe, 1}}), 10), 1),
                                                 withBlock(file("b", vec({{kMe, 1}}), 20), 2)};
  s->Update(local, given);
  EXPECT_EQ(s->Sequence(local), 2);
  EXPECT_EQ(given[0].Sequence, 0);  // the caller's records are left alone
  EXPECT_THAT(sequences(*s), ElementsAre("1:a", "2:b"));
  EXPECT_THAT(holders(1), ElementsAre("a"));

  // Equal in version and flag: no number, no batch written at all (only
  // the counts are stored again).
  const auto batches = probe->batches().size();
  auto same = withBlock(file("a", vec({{kMe, 1}}), 99), 3);
  same.Sequence = 77;
  s->Update(local, {same});
  EXPECT_EQ(s->Sequence(local), 2);
  EXPECT_EQ(probe->batches().size(), batches);
  EXPECT_THAT(holders(3), IsEmpty());
  EXPECT_EQ(s->Get(local, "a")->Size, 10);

  // The invalid flag alone is a change: a new number, the old entry gone,
  // and an invalid record holds no blocks.
  s->Update(local, {invalid(withBlock(file("a", vec({{kMe, 1}}), 10), 1))});
  EXPECT_EQ(s->Sequence(local), 3);
  EXPECT_THAT(sequences(*s), ElementsAre("2:b", "3:a"));
  EXPECT_THAT(holders(1), IsEmpty());
  EXPECT_EQ(s->LocalSize().Files, 1);
  EXPECT_EQ(s->LocalSize().Bytes, 20);

  // New content: the blocks of the replaced record leave the map.
  s->Update(local, {withBlock(file("b", vec({{kMe, 2}}), 20), 4)});
  EXPECT_THAT(holders(2), IsEmpty());
  EXPECT_THAT(holders(4), ElementsAre("b"));
  EXPECT_THAT(sequences(*s), ElementsAre("3:a", "4:b"));
}

TEST_F(FileSetTest, AConditionalLocalUpdateStoresOnlyOverTheRecordItWasMadeFrom) {
  auto s = open();
  s->Update(local, {withBlock(file("a", vec({{kMe, 1}}), 10), 1)});  // sequence 1
  struct Row {
    std::string what;
    std::string name;
    int64_t sequence;
    bool stored;
    bool invalidAfter;  // the record of the name
  } rows[] = {
      {"no record of the name", "b", 0, false, false},
      {"replaced since", "a", 7, false, false},
      {"unchanged", "a", 1, true, true},
      {"replaced by the row before", "a", 1, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t before = s->Sequence(local);
    auto f = invalid(file(row.name, vec({{kMe, 1}}), 10));
    EXPECT_EQ(s->UpdateLocalIfSequence(f, row.sequence), row.stored);
    auto now = s->Get(local, row.name);
    EXPECT_EQ(s->Sequence(local), before + (row.stored ? 1 : 0));
    EXPECT_EQ(now.has_value() && now->IsInvalid(), row.invalidAfter);
  }
  EXPECT_THAT(sequences(*s), ElementsAre("2:a"));
  EXPECT_THAT(holders(1), IsEmpty());
}

// Names that sort between a directory and its contents ("-" and "." come
// before "/") must not end the walk of the directory's siblings.
TEST_F(FileSetTest, LocalChildrenAreTheNamesDirectlyBelowADirectory) {
  auto s = open();
  EXPECT_THAT(*s->LocalChildren("", 100), IsEmpty());
  std::vector<protocol::FileInfo> fs;
  int64_t size = 1;
  for (const char* name :
       {"d0", "d0-a", "d0.txt", "d0/x", "d0/y", "d0/y/z", "d0/y/z/w", "d00", "e"}) {
    fs.push_back(file(name, vec({{kMe, 1}}), size++));
  }
  s->Update(local, fs);
  s->Update(remote, {file("d0/r", vec({{2, 1}}), 1), file("f", vec({{2, 1}}), 1)});
  open("g")->Update(local, {file("d0/other", vec({{kMe, 1}}), 1)});

  auto names = [&](std::string_view dir, size_t max) -> std::vector<std::string> {
    auto got = s->LocalChildren(dir, max);
    if (!got) return {"(too many)"};
    std::vector<std::string> out;
    for (const auto& [base, f] : *got) {
      // Each record is the one Get reads under its full name.
      auto want = s->Get(local, f.Name);
      EXPECT_TRUE(want && want->Size == f.Size && want->Sequence == f.Sequence) << f.Name;
      out.push_back(base + "=" + f.Name);
    }
    return out;
  };
  const std::vector<std::string> top = {"d0=d0", "d0-a=d0-a", "d0.txt=d0.txt", "d00=d00", "e=e"};
  EXPECT_EQ(names("", 100), top);
  EXPECT_EQ(names(".", 100), top);
  EXPECT_EQ(names("", 5), top);
  EXPECT_THAT(names("", 4), ElementsAre("(too many)"));
  EXPECT_THAT(names("d0", 100), ElementsAre("x=d0/x", "y=d0/y"));
  EXPECT_THAT(names("d0/y", 100), ElementsAre("z=d0/y/z"));
  EXPECT_THAT(names("d0/x", 100), IsEmpty());
  EXPECT_THAT(names("none", 100), IsEmpty());
}

TEST_F(FileSetTest, RemoteSequencesAreKeptLocalOnesReplaced) {
  auto s = open();
  auto f = file("r", vec({{2, 1}}), 5);
  f.Sequence = 42;
  s->Update(remote, {f});
  EXPECT_EQ(s->Get(remote, "r")->Sequence, 42);
  EXPECT_EQ(s->Sequence(remote), 42);
  EXPECT_THAT(s->ListDevices(), ElementsAre(remote));
  s->Update(local, {f});
  EXPECT_EQ(s->Get(local, "r")->Sequence, 1);
  // A name twice in one local update takes one number, for its last record.
  s->Update(local, {file("d", vec({{kMe, 1}}), 1), file("d", vec({{kMe, 2}}), 2)});
  EXPECT_EQ(s->Sequence(local), 2);
  EXPECT_EQ(s->Get(local, "d")->Size, 2);
  EXPECT_EQ(s->LocalSize().Files, 2);
}

TEST_F(FileSetTest, NamesAreKeptInNFC) {
  auto s = open();
  const std::string decomposed =
                        "caf"
                        "e\xcc\x81",
                    composed = "caf\xc3\xa9";
  s->Update(local, {file(decomposed, vec({{kMe, 1}}), 4)});
  EXPECT_TRUE(s->Get(local, composed).has_value());
  EXPECT_TRUE(s->Get(local, decomposed).has_value());
  EXPECT_EQ(s->GetGlobal(decomposed)->Name, composed);
  std::vector<std::string> names;
  s->WithPrefixedHaveTruncated(local, decomposed, [&](FileIntf f) {
    names.push_back(f.FileName());
    return true;
  });
  EXPECT_THAT(names, ElementsAre(composed));
  s->DropFiles(local, {file(decomposed, {})});
  EXPECT_FALSE(s->Get(local, composed).has_value());
}

TEST_F(FileSetTest, DropFilesForgetsRecordsSequencesAndBlocks) {
  auto s = open();
  auto a = withBlock(file("a", vec({{kMe, 1}}), 10), 1);
  s->Update(local, {a, file("b", vec({{kMe, 1}}), 20)});
  s->DropFiles(local, {a, a});
  EXPECT_FALSE(s->Get(local, "a").has_value());
  EXPECT_THAT(sequences(*s), ElementsAre("2:b"));
  EXPECT_THAT(holders(1), IsEmpty());
  EXPECT_EQ(s->LocalSize().Files, 1);
  EXPECT_EQ(s->LocalSize().Bytes, 20);
  EXPECT_EQ(s->GlobalSize().Files, 1);
  EXPECT_FALSE(s->GetGlobal("a").has_value());
}

TEST_F(FileSetTest, DroppingARecordThatNoLongerDecodesHandsTheLeadToTheNextDevice) {
  auto s = open();
  s->Update(local, {file("a", vec({{kMe, 1}}), 10)});
  s->Update(remote, {file("a", vec({{kMe, 1}, {2, 1}}), 30)});
  ASSERT_THAT(s->Availability("a"), ElementsAre(remote));
  ASSERT_FALSE(db->store().Put(db->deviceKey("f", deviceBytes(remote), "a").value(),
                               testing::bytes({0xff})));

  s->DropFiles(remote, {file("a", {})});
  ASSERT_TRUE(s->GetGlobal("a").has_value());
  EXPECT_EQ(s->GetGlobal("a")->Size, 10);
  EXPECT_THAT(s->Availability("a"), ElementsAre(local));
  // The damaged record's share of the counts is unknown: the next opening
  // rebuilds them.
  auto again = open();
  EXPECT_EQ(again->GlobalSize().Files, 1);
  EXPECT_EQ(again->GlobalSize().Bytes, 10);
}

// A device number whose stored device ID is not 32 bytes long (a damaged
// store) names no device: its records are left where they are, counted for
// no one and reported once per walk, and the rest of the folder reads on.
TEST_F(FileSetTest, RecordsFiledUnderADamagedDeviceIDAreLeftOutAndReported) {
  auto s = open();
  s->Update(local, {file("a", vec({{kMe, 1}}), 10)});
  s->Update(remote, {file("b", vec({{2, 1}}), 20), file("c", vec({{2, 2}}), 30)});
  s.reset();
  const uint32_t n = db->deviceIdx().ID(deviceBytes(remote)).value();
  std::string numberKey(1, static_cast<char>(KeyKindDeviceIndex));
  for (int shift = 24; shift >= 0; shift -= 8) numberKey.push_back(static_cast<char>(n >> shift));
  numberKey.append(4, '\0');
  const std::string recordKey = db->deviceKey("f", deviceBytes(remote), "b").value();

  for (size_t length : {0, 31, 33, 160}) {
    SCOPED_TRACE(length);
    ASSERT_FALSE(db->store().Put(numberKey, std::string(length, '\xbb')));
    ASSERT_FALSE(db->store().Delete(db->folderMetaKey("f").value()));  // counted afresh
    NewNamespacedKV(*db, std::string(1, static_cast<char>(KeyKindVersionInfo)))
        .PutInt64("dbVersion", 0);
    db.reset();
    db = MustOpen(dir.path(), probe);
    ASSERT_NE(db, nullptr);

    LogCapture log;
    db->UpdateSchema();
    s = open();
    EXPECT_EQ(s->LocalSize().Files, 1);
    EXPECT_THAT(s->ListDevices(), IsEmpty());
    EXPECT_EQ(s->Get(local, "a")->Size, 10);
    // No device holds them now: the check of the global lists drops their
    // entries.
    EXPECT_THAT(s->Availability("b"), IsEmpty());
    EXPECT_TRUE(db->store().Get(recordKey).has_value());
    std::vector<std::string> reports;
    for (const auto& line : log.lines()) {
      if (line.find("filed under a damaged device ID 0x") != std::string::npos) {
        reports.push_back(line);
      }
    }
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(log.lines());
    EXPECT_THAT(reports[0], HasSubstr("Not updating records of folder"));
    EXPECT_THAT(reports[1], HasSubstr("Not counting records of folder"));
    s.reset();
  }
}

TEST_F(FileSetTest, DropOfARemoteDeviceZeroesItsSequenceDropOfTheLocalOneKeepsIt) {
  auto s = open();
  auto r = file("r", vec({{2, 1}}), 5);
  r.Sequence = 9;
  s->Update(remote, {r});
  s->Update(local, {withBlock(file("a", vec({{kMe, 1}}), 10), 1)});
  s->Drop(remote);
  EXPECT_EQ(s->Sequence(remote), 0);
  EXPECT_THAT(s->ListDevices(), IsEmpty());
  EXPECT_FALSE(s->Get(remote, "r").has_value());

  s->Drop(local);
  EXPECT_EQ(s->Sequence(local), 1);
  EXPECT_EQ(s->LocalSize().Files, 0);
  EXPECT_THAT(holders(1), IsEmpty());
  EXPECT_THAT(sequences(*s), IsEmpty());
  EXPECT_EQ(s->GlobalSize().Files, 0);
  s->Update(local, {file("a", vec({{kMe, 2}}), 10)});
  EXPECT_THAT(sequences(*s), ElementsAre("2:a"));
}

// A need walk that found nothing is skipped while LocalNeedChanges stays
// the same, so no write may create local need without counting. Random
// updates, deletions and removals from three devices, checked after each.
TEST_F(FileSetTest, EveryWriteThatMayCreateLocalNeedIsCounted) {
  auto s = open();
  const protocol::DeviceID remote2 = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 0xcc));
  const std::vector<protocol::DeviceID> devices = {local, remote, remote2};
  const std::vector<std::string> names = {"a", "b", "c"};
  auto needed = [&] {
    std::set<std::string> out;
    s->WithNeedTruncated(local, [&](FileIntf f) {
      out.insert(std::string(f.FileName()));
      return true;
    });
    return out;
  };
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int counted = 0, uncounted = 0;
  for (int step = 0; step < 400; step++) {
    const auto before = needed();
    const uint64_t changes = s->LocalNeedChanges();
    const auto& dev = devices[pick(devices.size())];
    const auto name = names[pick(names.size())];
    switch (pick(8)) {
      case 0:
        s->Drop(dev);
        break;
      case 1:
        s->DropFiles(dev, {file(name, vec({}))});
        break;
      default: {
        // Versions from a small set, so that equal, older, newer and
        // concurrent ones all occur.
        auto f = file(name, vec({{1, 1 + pick(3)}, {2 + pick(2), 1 + pick(2)}}), 1);
        f.Deleted = pick(4) == 0;
        if (pick(6) == 0) f = invalid(f);
        s->Update(dev, {f});
      }
    }
    const auto after = needed();
    if (s->LocalNeedChanges() != changes) {
      counted++;
      continue;
    }
    uncounted++;
    for (const auto& n : after) {
      EXPECT_TRUE(before.contains(n)) << "step " << step << ": " << n << " became needed uncounted";
    }
  }
  EXPECT_GT(counted, 0);
  EXPECT_GT(uncounted, 0);
}

TEST_F(FileSetTest, APeerAnnouncingTheLocalVersionIsNotCountedAsLocalNeed) {
  auto s = open();
  const auto a = file("a", vec({{kMe, 1}}), 10);
  s->Update(local, {a});
  const uint64_t changes = s->LocalNeedChanges();
  s->Update(remote, {a});
  EXPECT_EQ(s->LocalNeedChanges(), changes);
  s->Update(remote, {file("a", vec({{kMe, 1}, {2, 1}}), 10)});
  EXPECT_GT(s->LocalNeedChanges(), changes);
}

TEST_F(FileSetTest, IndexIDs) {
  auto s = open();
  auto id = s->IndexID(local);
  EXPECT_NE(id.value, 0u);
  EXPECT_EQ(s->IndexID(local), id);
  EXPECT_EQ(open()->IndexID(local), id);
  EXPECT_EQ(s->IndexID(remote).value, 0u);
  EXPECT_EQ(keys(*db, std::string(1, static_cast<char>(KeyKindIndexID))).size(), 1u);
  s->SetIndexID(remote, {0x1234});
  EXPECT_EQ(s->IndexID(remote).value, 0x1234u);
}

TEST_F(FileSetTest, SettingTheLocalIndexIDEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto s = open();
  EXPECT_EXIT(
      {
        logger::DefaultLogger().SetOutput(
            [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        s->SetIndexID(local, {1});
      },
      ::testing::ExitedWithCode(1), "do not explicitly set index ID for local device");
}

TEST_F(FileSetTest, StoredCountsAreUsedUntilOlderThanTheRecheckInterval) {
  // Stored counts that claim 99 files show whether they were used.
  auto claim = [&](base::Time created) {
    metadataTracker m;
    for (int i = 0; i < 99; i++) m.addFile(local, file("x", {}, 1));
    m.SetCreated(created);
    ASSERT_FALSE(m.toDB(*db, "f"));
  };
  struct {
    const char* name;
    bool stored;
    base::Duration age;
    bool used;
    std::string line;
  } cases[] = {
      {"missing", false, {}, false, R"(No stored folder metadata for "f": recalculating)"},
      {"exactly as old as the interval", true, kDefaultRecheckInterval, true, ""},
      {"a second older", true, kDefaultRecheckInterval + base::kSecond, false,
       R"(Stored folder metadata for "f" is 720h0m1s old; recalculating)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db->dropFolderMeta("f"));
    if (c.stored) claim(clock.Now().Add(-c.age));
    LogCapture log;
    auto s = open();
    EXPECT_EQ(s->LocalSize().Files, c.used ? 99 : 0);
    if (c.line.empty()) {
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.lines(), Contains(HasSubstr(c.line)));
    }
  }
}

TEST(RecheckInterval, ParsedFromTheEnvironmentValue) {
  EXPECT_EQ(parseRecheckInterval(nullptr), base::Hours(720));
  EXPECT_EQ(parseRecheckInterval("1h30m"), base::Minutes(90));
  EXPECT_EQ(parseRecheckInterval("-2s"), base::Seconds(-2));
  EXPECT_EQ(parseRecheckInterval("soon"), base::Hours(720));
  EXPECT_EQ(parseRecheckInterval(""), base::Hours(720));
}

TEST_F(FileSetTest, RecalculationMatchesTheKeptCounts) {
  auto s = open();
  s->Update(local, {file("a", vec({{kMe, 1}}), 10), file("d", vec({{kMe, 1}}))});
  s->Update(remote, {file("a", vec({{kMe, 1}, {2, 1}}), 30), file("d", vec({{kMe, 1}}))});
  auto localSize = s->LocalSize(), globalSize = s->GlobalSize();
  ASSERT_FALSE(db->dropFolderMeta("f"));
  auto again = open();
  EXPECT_EQ(again->LocalSize(), localSize);
  // (The global view's sequence means nothing and is not compared.)
  auto sizes = [](Counts c) {
    c.Sequence = 0;
    return c;
  };
  EXPECT_EQ(sizes(again->GlobalSize()), sizes(globalSize));
  EXPECT_EQ(again->Sequence(remote), s->Sequence(remote));
}

TEST_F(FileSetTest, RecalculationForgetsRecordsWithInvalidNames) {
  metadataTracker m;
  db->updateFiles("f", deviceBytes(remote),
                  std::vector{file("..", vec({{2, 1}}), 100), file("ok", vec({{2, 1}}), 1)}, m);
  auto s = open();
  EXPECT_EQ(s->GlobalSize().Files, 1);
  EXPECT_EQ(s->GlobalSize().Bytes, 1);
  EXPECT_FALSE(s->GetGlobal("..").has_value());
}

// The local counter must never hand out a number twice: peers keep the
// last sequence they saw and ask only for what lies above it.
TEST_F(FileSetTest, LocalSequenceNeverFallsAcrossARecalculation) {
  auto s = open();
  s->Update(local, {file("a", vec({{kMe, 1}})), file("b", vec({{kMe, 1}}))});
  s->Update(local, {invalid(file("b", vec({{kMe, 1}})))});  // b now carries 3
  ASSERT_EQ(s->Sequence(local), 3);
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "stored counts missing" : "stored counts too old");
    if (missing) {
      ASSERT_FALSE(db->dropFolderMeta("f"));
    } else {
      clock.Advance(kDefaultRecheckInterval + base::kSecond);
    }
    auto again = open();
    EXPECT_EQ(again->Sequence(local), 3);
  }
  // Even with the sequence index gone, the records' own numbers count.
  ASSERT_FALSE(db->dropFolderMeta("f"));
  db->dropPrefix(db->folderPrefixKey(KeyKindSequence, "f").value());
  auto again = open();
  EXPECT_EQ(again->Sequence(local), 3);
  again->Update(local, {file("c", vec({{kMe, 1}}))});
  EXPECT_EQ(again->Get(local, "c")->Sequence, 4);
}

TEST_F(FileSetTest, LocalSequenceNeverFallsAfterACrashBeforeTheCountsWereStored) {
  auto s = open();
  s->Update(local, {file("a", vec({{kMe, 1}}))});
  auto metaKey = db->folderMetaKey("f").value();
  auto before = db->store().Get(metaKey).value();
  s->Update(local, {file("b", vec({{kMe, 1}})), file("c", vec({{kMe, 1}}))});
  // The process died before the counts of the second update were stored.
  ASSERT_FALSE(db->store().Put(metaKey, before));
  auto again = open();
  EXPECT_EQ(again->Sequence(local), 3);
  again->Update(local, {file("d", vec({{kMe, 1}}))});
  EXPECT_THAT(sequences(*again), ElementsAre("1:a", "2:b", "3:c", "4:d"));
}

// A local update reaches the store in several writes. Wherever the process
// dies between them, every local record keeps one sequence entry, so that
// the sequence walk never gives a record twice.
TEST_F(FileSetTest, ACrashDuringALocalUpdateLeavesOneSequenceEntryPerRecord) {
  auto records = [](uint64_t version) {
    std::vector<protocol::FileInfo> fs;
    for (int i = 0; i < 40; i++) {
      fs.push_back(withBlock(file(fmt::format("f{:02}", i), vec({{kMe, version}}), 10),
                             static_cast<int>(version)));
    }
    return fs;
  };
  for (size_t crashAt = 0;; crashAt++) {
    SCOPED_TRACE(::testing::Message() << "crash after " << crashAt << " writes");
    db.reset();
    std::filesystem::remove_all(dir.path());
    db = MustOpen(dir.path(), probe);
    open()->Update(local, records(1));

    probe->writesLeft = crashAt;
    probe->lostWrites = 0;
    open()->Update(local, records(2));
    const bool crashed = probe->lostWrites > 0;
    probe->writesLeft.reset();
    db.reset();
    db = MustOpen(dir.path(), probe);

    auto s = open();
    s->Update(local, records(3));
    auto seqs = sequences(*s);
    EXPECT_EQ(seqs.size(), 40u);
    EXPECT_EQ(keys(*db, db->folderPrefixKey(KeyKindSequence, "f").value()).size(), 40u);
    if (!crashed) break;
  }
}

TEST_F(FileSetTest, DropFolderLeavesOtherFoldersAlone) {
  auto f = open("f"), g = open("g");
  for (auto* s : {f.get(), g.get()}) {
    s->Update(local, {withBlock(file("same", vec({{kMe, 1}}), 10), 1)});
    s->Update(remote, {file("same", vec({{kMe, 1}}), 10)});
  }
  NamespacedKV(*db, db->mtimesKey("f").value()).PutBytes("x", "t");
  DropFolder(*db, "f");

  auto fresh = open("f");
  EXPECT_FALSE(fresh->Get(local, "same").has_value());
  EXPECT_FALSE(fresh->GetGlobal("same").has_value());
  EXPECT_THAT(sequences(*fresh), IsEmpty());
  EXPECT_THAT(holders(1), IsEmpty());
  EXPECT_THAT(keys(*db, db->mtimesKey("f").value()), IsEmpty());
  EXPECT_EQ(fresh->LocalSize().Files, 0);
  EXPECT_TRUE(g->Get(local, "same").has_value());
  EXPECT_TRUE(g->Get(remote, "same").has_value());
  EXPECT_EQ(g->Availability("same").size(), 2u);
  EXPECT_THAT(db->ListFolders(), ElementsAre("g"));
}

// A peer that remembers (index ID, sequence) asks only for what lies above;
// a folder whose numbering restarts must therefore come under a new ID.
TEST_F(FileSetTest, DroppedFolderStartsANewIndexID) {
  auto f = open("f"), g = open("g");
  f->Update(local, {file("a", vec({{kMe, 1}})), file("b", vec({{kMe, 1}}))});
  f->SetIndexID(remote, {0x1234});
  const auto oldF = f->IndexID(local), oldG = g->IndexID(local);
  g->SetIndexID(remote, {0x5678});
  f.reset();
  DropFolder(*db, "f");

  auto fresh = open("f");
  fresh->Update(local, {file("new", vec({{kMe, 1}}))});
  EXPECT_EQ(fresh->Sequence(local), 1);
  EXPECT_NE(fresh->IndexID(local), oldF);
  EXPECT_EQ(fresh->IndexID(remote).value, 0u);
  EXPECT_EQ(g->IndexID(local), oldG);
  EXPECT_EQ(g->IndexID(remote).value, 0x5678u);
}

TEST_F(FileSetTest, ModificationTimesAreStoredUnderTheFolderNamespace) {
  folderDir.Write("file", "x");
  folderFS = std::make_shared<wholeSecondsFS>(folderFS);
  auto s = open();
  auto mfs = s->MtimeFS();
  const auto asked = base::Time::Unix(1700000000, 123);
  ASSERT_FALSE(mfs->Chtimes("file", asked, asked));
  EXPECT_EQ(keys(*db, db->mtimesKey("f").value() + "file").size(), 1u);
  EXPECT_TRUE(s->MtimeFS()->Lstat("file").value()->ModTime().Equal(asked));
}

// A view of the overlay answers without the index while nothing was ever
// stored under the folder's prefix: it must still see a time stored
// through another view made before, and a reopened store one stored before.
TEST_F(FileSetTest, EveryOverlayViewSeesATimeStoredThroughAnother) {
  folderDir.Write("file", "x");
  folderFS = std::make_shared<wholeSecondsFS>(folderFS);
  auto s = open();
  auto reader = s->MtimeFS();
  const auto onDisk = reader->Lstat("file").value()->ModTime();
  const auto asked = base::Time::Unix(1700000000, 123);
  ASSERT_FALSE(onDisk.Equal(asked));
  ASSERT_FALSE(open()->MtimeFS()->Chtimes("file", asked, asked));
  EXPECT_TRUE(reader->Lstat("file").value()->ModTime().Equal(asked));

  reader.reset();
  s.reset();
  db.reset();
  db = MustOpen(dir.path(), probe);
  EXPECT_TRUE(open()->MtimeFS()->Lstat("file").value()->ModTime().Equal(asked));
}

TEST_F(FileSetTest, ATimeTheDiskKeptWritesNothingWhileTheOverlayIsEmpty) {
  folderDir.Write("file", "x");
  folderFS = std::make_shared<wholeSecondsFS>(folderFS);
  auto mfs = open()->MtimeFS();
  probe->writesLeft = 0;  // every write from here on is counted, not made
  const auto kept = base::Time::Unix(1700000000, 0);
  ASSERT_FALSE(mfs->Chtimes("file", kept, kept));
  EXPECT_EQ(probe->lostWrites, 0u);
  probe->writesLeft.reset();
  EXPECT_TRUE(mfs->Lstat("file").value()->ModTime().Equal(kept));
}

// A local record is read without the index while the local counter is at
// zero, so the counter must not be at zero with a record stored, even when
// the process died before the counts of the first update were stored.
TEST_F(FileSetTest, AFirstLocalRecordIsReadBackAfterACrashBeforeItsCountsWereStored) {
  auto s = open();
  EXPECT_FALSE(s->Get(local, "a"));
  const auto metaKey = db->folderMetaKey("f").value();
  const auto before = db->store().Get(metaKey);
  s->Update(local, {file("a", vec({{kMe, 1}}))});
  ASSERT_TRUE(s->Get(local, "a"));
  if (before) {
    ASSERT_FALSE(db->store().Put(metaKey, *before));
  } else {
    ASSERT_FALSE(db->dropFolderMeta("f"));
  }
  auto again = open();
  auto got = again->Get(local, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sequence, 1);
}

TEST_F(FileSetTest, LogLinesNameASecretFolderByItsHash) {
  const auto key = foldersecret::NewSecretKey();
  const std::string secret = key->String();
  const std::string hash = key->Hash();
  LogCapture log;
  logger::DefaultLogger().SetDebug("db", true);
  {
    auto s = open(secret);
    s->Update(local, {file("a", vec({{kMe, 1}}))});
    s->Update(remote, {file("a", vec({{kMe, 1}, {2, 1}}))});
    s->WithNeed(local, [](FileIntf) { return true; });
    s->DropFiles(local, {file("a", {})});
    s->Drop(remote);
  }
  clock.Advance(kDefaultRecheckInterval * 2);
  open(secret);
  logger::DefaultLogger().SetDebug("db", false);
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(HasSubstr(hash + " Update(")));
  EXPECT_THAT(lines, Contains(HasSubstr("No stored folder metadata for \"" + hash + "\"")));
  EXPECT_THAT(lines, Contains(HasSubstr("Stored folder metadata for \"" + hash + "\" is")));
  EXPECT_THAT(lines, Contains(HasSubstr("db check completed for \"" + hash + "\"")));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(secret)));
}

// Updates far longer than the part of a batch whose stored records and
// version lists are read ahead store exactly what the same records stored
// one update at a time do: the names come in no particular order, other
// folders and another device hold the same names (their keys are the
// neighbours), and rescans mix new, unchanged and changed records.
TEST_F(FileSetTest, LongUpdatesStoreWhatSingleRecordUpdatesStore) {
  auto name = [](int i) { return fmt::format("d{}/f{:04}", i % 7, (i * 7919) % 2600); };
  auto rec = [&](int i, uint64_t by, uint64_t v) {
    auto f = withBlock(file(name(i), vec({{by, v}}), 100 + i), i % 50);
    f.ModifiedBy = protocol::ShortID{by};
    f.Sequence = 5000 + i;
    return f;
  };
  std::vector<std::vector<protocol::FileInfo>> history(4);
  for (int i = 0; i < 2600; i++) history[0].push_back(rec(i, kMe, 1));
  for (int i = 0; i < 2600; i += 3) history[1].push_back(rec(i, 2, i % 2 ? 1 : 2));
  history[1].push_back(rec(3, 2, 5));  // a name twice: the last record counts
  for (int i = 0; i < 2600; i += 2) {
    history[2].push_back(i % 4 == 0 ? rec(i, kMe, 1) : rec(i, kMe, 2));
  }
  for (int i = 2600; i < 3700; i++) history[2].push_back(rec(i, kMe, 1));
  history[3] = history[2];  // unchanged: nothing to store
  std::reverse(history[3].begin(), history[3].end());

  auto dump = [](Instance& db) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = db.store().NewIterator(PrefixRange(""));
    while (it->Next()) out.emplace_back(it->Key(), it->Value());
    return out;
  };
  auto apply = [&](Instance& db, bool oneByOne) {
    // A neighbouring folder on either side of each name's keys.
    auto other = NewFileSet("e", folderFS, db, {.clock = &clock});
    auto s = NewFileSet("f", folderFS, db, {.clock = &clock});
    other->Update(local, history[0]);
    for (size_t h = 0; h < history.size(); h++) {
      const auto& device = h == 1 ? remote : local;
      if (!oneByOne) {
        s->Update(device, history[h]);
        continue;
      }
      for (const auto& f : history[h]) s->Update(device, {f});
    }
    other->Update(remote, history[1]);
    EXPECT_EQ(s->Sequence(local), 2600 + 650 + 1100);  // the unchanged quarter takes none
  };
  apply(*db, false);
  TempDir otherDir;
  auto single = MustOpen(otherDir.path());
  apply(*single, true);
  const auto got = dump(*db), want = dump(*single);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i], want[i]) << "entry " << i;
  }
}

// Every stored byte of a folder after a mixed history of local and remote
// updates, against a dump kept in testdata. Any change to keys, records,
// sequences, version lists, counts or the block map shows here. Run with
// TW_WRITE_GOLDEN=1 to write the dump anew after a deliberate change.
TEST_F(FileSetTest, StoredBytesMatchTheGoldenDump) {
  auto s = open();
  std::vector<protocol::FileInfo> local1;
  for (int i = 0; i < 150; i++) {
    auto f = file(fmt::format("d{}/f{:03}", i % 3, i), vec({{kMe, 1}}), 1000 + i);
    f.Permissions = 0644;
    f.ModifiedS = 1767225600 + i;
    f.ModifiedNs = i * 1000;
    f.ModifiedBy = protocol::ShortID{kMe};
    f.Sequence = 999;  // replaced by the set
    for (int b = 0; b < 1 + i % 3; b++) {
      f.Blocks.push_back({.Offset = int64_t{b} * 131072,
                          .Size = 131072,
                          .Hash = protocol::BlockHash(hashOf(i % 40 + b)),
                          .WeakHash = static_cast<uint32_t>(i * 7 + b)});
    }
    local1.push_back(std::move(f));
  }
  for (int d = 0; d < 3; d++) {
    auto dir = file(fmt::format("d{}", d), vec({{kMe, 1}}));
    dir.Type = protocol::FileInfoTypeDirectory;
    dir.Permissions = 0755;
    local1.push_back(std::move(dir));
  }
  auto link = file("link", vec({{kMe, 1}}));
  link.Type = protocol::FileInfoTypeSymlink;
  link.SymlinkTarget = "d0/f000";
  link.NoPermissions = true;
  local1.push_back(link);
  s->Update(local, std::vector(local1.begin(), local1.begin() + 100));
  s->Update(local, std::vector(local1.begin() + 100, local1.end()));

  // A peer with some names the same, some newer, some concurrent.
  std::vector<protocol::FileInfo> peer;
  for (int i = 0; i < 150; i += 4) {
    auto f = withBlock(file(fmt::format("d{}/f{:03}", i % 3, i),
                            i % 8 == 0 ? vec({{kMe, 1}, {2, 1}}) : vec({{2, 1}}), 500),
                       60 + i % 5);
    f.ModifiedBy = protocol::ShortID{2};
    f.Sequence = 10 + i;
    peer.push_back(std::move(f));
  }
  peer.push_back(file("peer-only", vec({{2, 3}}), 7));
  s->Update(remote, peer);

  // A rescan: unchanged records, changed contents, one deleted, one invalid.
  std::vector<protocol::FileInfo> local2;
  for (int i = 0; i < 150; i += 5) {
    auto f = local1[static_cast<size_t>(i)];
    if (i % 10 == 0) {
      f.Version = f.Version.Update(protocol::ShortID{kMe});
      f.Blocks.resize(1);
      f.Blocks[0].Hash = protocol::BlockHash(hashOf(90 + i % 7));
      f.Size = 17;
    }
    local2.push_back(std::move(f));
  }
  auto gone = local1[1];
  gone.Version = gone.Version.Update(protocol::ShortID{kMe});
  gone.Deleted = true;
  gone.Blocks.clear();
  gone.Size = 0;
  local2.push_back(gone);
  local2.push_back(invalid(local1[2]));
  s->Update(local, local2);

  auto hex = [](std::string_view b) {
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  };
  std::string dump;
  auto it = db->store().NewIterator(PrefixRange(""));
  while (it->Next()) dump += hex(it->Key()) + " " + hex(it->Value()) + "\n";
  base::testing::ExpectGolden("fileset-golden.txt", dump);
}

}  // namespace
}  // namespace tw::db
