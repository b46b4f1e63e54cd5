/*
 * Runs the database updater and the pull scanner on real threads against fakes and checks what
 * they store, sync and scan. An updater test calls Start, sends jobs into the queue and calls
 * Finish, which closes the queue and joins the thread; after that the calls recorded by the fake
 * model are complete. Directory syncs are counted, and made to fail, by a FaultFS over a temporary
 * directory. Time comes from a fake clock, so a partial batch is stored when a test advances the
 * clock or closes the queue. Each Start needs a Finish before the next one.
 */
#include "model/dbupdater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "config/wrapper.h"
#include "fs/faultfs.h"
#include "fs/testing.h"
#include "model/fake_foldermodel.h"
#include "model/fake_runner.h"
#include "model/model_testing.h"
#include "model/pullscanner.h"

namespace tw::model {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;
using testing::FakeFolderModel;
using testing::LogCapture;

// Its text, "injected", is what the expected log lines end with.
const base::Error kInjected = base::NewError("injected");

// The sequence starts out nonzero so that a record stored with 0 proves the updater reset it.
protocol::FileInfo record(std::string name,
                          protocol::FileInfoType type = protocol::FileInfoTypeFile) {
  protocol::FileInfo f;
  f.Name = std::move(name);
  f.Type = type;
  f.Sequence = 42;  // as the global record had it
  f.Version.Counters.push_back({protocol::ShortID{7}, 1});
  return f;
}

// The file type is separate from the job kind and must fit it: the updater asks the record, not
// the kind, whether it is a directory when it picks the last received file.
dbUpdateJob job(std::string name, dbUpdateJobType kind,
                protocol::FileInfoType type = protocol::FileInfoTypeFile) {
  return {record(std::move(name), type), kind};
}

// The model refers to the wrapper and the clock, so both are declared before it and destroyed
// after it.
class DBUpdaterTest : public ::testing::Test {
 protected:
  // The directories must really exist, as they are opened for syncing; a missing one would show up
  // as a failed sync.
  DBUpdaterTest() {
    std::filesystem::create_directories(dir / "a/b");
    std::filesystem::create_directories(dir / "d");
  }
  // A failed ASSERT can leave a test before its Finish. Destroying a thread that is still joinable
  // would terminate the whole program.
  ~DBUpdaterTest() override {
    if (runner.joinable()) Finish();
  }

  // Starts a routine on a fresh queue, as each pull iteration does.
  void Start() {
    // A closed queue cannot be used again, so each run gets a new one.
    queue = std::make_unique<base::Chan<dbUpdateJob>>();
    // Start then waits for the ticker: advancing the clock before it exists would not count
    // towards the first tick.
    runner = std::thread([this] { dbUpdaterRoutine(model, "f1", *faults, *queue); });
    // The ticker is set before the first job is taken.
    ASSERT_TRUE(clock.BlockUntilPending(1));
  }
  void Send(dbUpdateJob j) { ASSERT_FALSE(queue->Send(std::move(j))); }
  // Closing makes the routine store what is left and return, so no tick is needed for the rest.
  void Finish() {
    queue->Close();
    runner.join();
  }
  bool WaitBatches(size_t n) {
    return model.WaitFor([n](FakeFolderModel& m) { return m.pulled.size() >= n; });
  }
  // The names stored, batch by batch.
  std::vector<std::vector<std::string>> Batches() {
    return model.Locked([](FakeFolderModel& m) {
      std::vector<std::vector<std::string>> out;
      for (const auto& call : m.pulled) {
        EXPECT_EQ(call.folder, "f1");
        out.emplace_back();
        for (const auto& f : call.files) out.back().push_back(f.Name);
      }
      return out;
    });
  }
  std::vector<size_t> BatchSizes() {
    std::vector<size_t> out;
    for (const auto& b : Batches()) out.push_back(b.size());
    return out;
  }
  // One name for each receivedFile call, so at most one per batch.
  std::vector<std::string> Received() {
    return model.Locked([](FakeFolderModel& m) {
      std::vector<std::string> out;
      for (const auto& call : m.received) out.push_back(call.files.at(0).Name);
      return out;
    });
  }
  // Without a path this counts the syncs of all directories together.
  int DirSyncs(const std::string& path = {}) { return faults->Calls(FaultOp::FileSync, path); }

  fs::testutil::TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<config::Wrapper> wrapper = config::Wrap("unused", config::New({}));
  FakeFolderModel model{*wrapper, clock};
  // Wraps the real filesystem, so calls without an injected fault go through to the disk.
  std::shared_ptr<FaultFS> faults =
      std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()));
  std::unique_ptr<base::Chan<dbUpdateJob>> queue;
  std::thread runner;
};

// 1500 jobs make one full batch of 1000 at once and a rest of 500, which is stored either by the
// tick or by the close.
TEST_F(DBUpdaterTest, ManyJobsAreStoredInBatchesOfAThousand) {
  for (bool byTick : {true, false}) {
    SCOPED_TRACE(byTick ? "rest at the tick" : "rest at the close");
    model.Locked([](FakeFolderModel& m) { return m.pulled.clear(), 0; });
    // The counter runs on through both rounds, so the difference is what is checked at the end.
    const int syncs = DirSyncs("d");
    Start();
    for (int i = 0; i < 1500; i++) Send(job(fmt::format("d/f{}", i), jobHandleFile));
    ASSERT_TRUE(WaitBatches(1));
    EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1000}));
    if (byTick) {
      // The flush interval is two seconds: after the first the rest must still wait, after the
      // second it is stored.
      clock.Advance(base::Seconds(1));
      EXPECT_EQ(BatchSizes().size(), 1u) << "not before the tick";
      clock.Advance(base::Seconds(1));
      ASSERT_TRUE(WaitBatches(2));
      EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1000, 500}));
    }
    Finish();
    EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1000, 500}));
    auto batches = Batches();
    EXPECT_EQ(batches[0].front(), "d/f0");
    EXPECT_EQ(batches[1].back(), "d/f1499");
    // All 1500 files lie in d, yet it is synced once for each of the two batches.
    EXPECT_EQ(DirSyncs("d") - syncs, 2) << "once per batch";
  }
}

TEST_F(DBUpdaterTest, ALargeRecordIsStoredAloneAtOnce) {
  Start();
  auto big = job("d/big", jobHandleSymlink, protocol::FileInfoTypeSymlink);
  // The target alone has exactly the limit of 256000 bytes; the name and the other fields push the
  // encoded size over it. The limit must be exceeded, not just reached.
  big.file.SymlinkTarget.assign(static_cast<size_t>(kDbUpdateMaxBatchBytes), 't');
  ASSERT_GT(big.file.ProtoSize(), static_cast<size_t>(kDbUpdateMaxBatchBytes));
  Send(std::move(big));
  ASSERT_TRUE(WaitBatches(1)) << "without a tick";
  Send(job("d/small", jobHandleFile));
  Finish();
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"d/big"}, {"d/small"}}));
}

TEST_F(DBUpdaterTest, TicksWithoutJobsStoreNothing) {
  Start();
  // Six seconds span three intervals with an empty batch. Storing then would record calls without
  // files and add zeros to the sizes.
  clock.Advance(base::Seconds(6));
  Send(job("d/x", jobHandleFile));
  Finish();
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1}));
}

TEST_F(DBUpdaterTest, WhatABatchSyncsAndReportsAsReceived) {
  using T = protocol::FileInfoType;
  // One row is one batch: its jobs, the directories that must be synced, and the last received
  // name, if there is one.
  struct Row {
    const char* what;
    std::vector<dbUpdateJob> jobs;
    std::vector<std::string> synced;  // directories, sorted
    std::optional<std::string> received;
  };
  auto invalid = [](dbUpdateJob j) {
    j.file.Invalid = true;
    return j;
  };
  // The received item need not be the last job. In the deletion row the directory d comes last but
  // does not count, so a/b/f is received; in the last row a/3 is a metadata update, so it is a/2.
  const Row rows[] = {
      {"only invalidations",
       {job("a/x", jobInvalidate), job("y", jobInvalidate)},
       {},
       std::nullopt},
      {"ends in a link, whose directory is synced too",
       {job("a/f", jobHandleFile), job("a/b/l", jobHandleSymlink, T::FileInfoTypeSymlink)},
       {"a", "a/b"},
       "a/b/l"},
      {"only metadata updates",
       {job("a/f", jobShortcutFile), job("a/b/g", jobShortcutFile)},
       {"a", "a/b"},
       std::nullopt},
      {"a file at the top", {job("top", jobHandleFile)}, {"."}, "top"},
      {"a new directory syncs itself and its parent",
       {job("a/b", jobHandleDir, T::FileInfoTypeDirectory)},
       {"a", "a/b"},
       std::nullopt},
      {"deletions sync their directories and the last one is received",
       {job("a/b/f", jobDeleteFile), job("d", jobDeleteDir, T::FileInfoTypeDirectory)},
       {".", "a/b"},
       "a/b/f"},
      {"an invalid file is not received",
       {invalid(job("a/f", jobHandleFile))},
       {"a"},
       std::nullopt},
      {"many entries of one directory sync it once",
       {job("a/1", jobHandleFile), job("a/2", jobHandleFile), job("a/3", jobShortcutFile)},
       {"a"},
       "a/2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    model.Locked([](FakeFolderModel& m) {
      m.pulled.clear();
      m.received.clear();
      return 0;
    });
    const int before = DirSyncs();
    // Counted per directory as well, since rows share directories and the counters are never
    // reset.
    std::map<std::string, int> dirBefore;
    for (const auto& d : row.synced) dirBefore[d] = DirSyncs(d);
    std::vector<std::string> names;
    Start();
    for (const auto& j : row.jobs) {
      names.push_back(j.file.Name);
      Send(j);
    }
    Finish();
    EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{names}));
    for (const auto& d : row.synced) EXPECT_EQ(DirSyncs(d) - dirBefore[d], 1) << d;
    // The total equals the number of expected directories, so no other directory was synced.
    EXPECT_EQ(DirSyncs() - before, static_cast<int>(row.synced.size()));
    EXPECT_EQ(Received(),
              row.received ? std::vector<std::string>{*row.received} : std::vector<std::string>{});
  }
}

TEST_F(DBUpdaterTest, EveryDirectoryOfABatchIsDurableBeforeItsRecordsAreStored) {
  // Many directories: their syncs run at once, and all end first.
  std::vector<std::string> dirs;
  // Forty is more than the updater's 16 sync workers, so some syncs have to wait for a free one
  // and the batch must wait for those too.
  for (int i = 0; i < 40; i++) {
    dirs.push_back("m" + std::to_string(i));
    std::filesystem::create_directories(dir / dirs.back());
  }
  // Atomic because the hook runs on several pool threads at once.
  std::atomic<int> storedAtSync{0};
  // Runs at the syncs and looks whether a batch has already reached the model; returning the empty
  // error lets the sync go on.
  faults->Inject(FaultOp::FileSync, "", [&](FaultOp, std::string_view) {
    if (!Batches().empty()) storedAtSync++;
    return base::Error();
  });
  // One directory's sync fails: only a debug line, the batch is stored.
  faults->Fail(FaultOp::FileSync, "m7", kInjected);
  Start();
  for (const auto& d : dirs) Send(job(d + "/f", jobHandleFile));
  Finish();
  // Forty small jobs stay below both limits and the clock stands still, so they form one batch at
  // the close.
  EXPECT_EQ(BatchSizes(), std::vector<size_t>{dirs.size()});
  for (const auto& d : dirs) EXPECT_EQ(DirSyncs(d), 1) << d;
  EXPECT_EQ(storedAtSync, 0);
}

TEST_F(DBUpdaterTest, EveryStoredRecordHasSequenceZero) {
  Start();
  Send(job("a/f", jobHandleFile));
  Send(job("a/g", jobDeleteFile));
  Send(job("a", jobHandleDir, protocol::FileInfoTypeDirectory));
  Finish();
  model.Locked([](FakeFolderModel& m) {
    for (const auto& call : m.pulled) {
      for (const auto& f : call.files) EXPECT_EQ(f.Sequence, 0) << f.Name;
    }
    // The received item is copied from the job after its sequence was reset, so it carries 0 too.
    for (const auto& call : m.received) EXPECT_EQ(call.files.at(0).Sequence, 0);
    return 0;
  });
}

TEST_F(DBUpdaterTest, AFailingDirectorySyncOnlyLogs) {
  LogCapture log;
  faults->Fail(FaultOp::FileSync, "a", kInjected);
  // Here the directory cannot even be opened, while a opens and fails in the sync; both must end
  // in the same debug line.
  faults->Fail(FaultOp::Open, "a/b", kInjected);
  Start();
  Send(job("a/f", jobHandleFile));
  Send(job("a/b/g", jobHandleFile));
  Finish();
  EXPECT_EQ(log.Count({"fsync \"a\" failed: injected"}), 1u);
  EXPECT_EQ(log.Count({"fsync \"a/b\" failed: injected"}), 1u);
  // Both records are stored and the last file is still reported, whatever the syncs returned.
  EXPECT_EQ(Batches(), (std::vector<std::vector<std::string>>{{"a/f", "a/b/g"}}));
  EXPECT_EQ(Received(), (std::vector<std::string>{"a/b/g"}));
}

// ---- Pull scanner ----

class PullScannerTest : public ::testing::Test {
 protected:
  // One inner list for each scan call, holding the paths it was given.
  std::vector<std::vector<std::string>> Scans() {
    return runner.Locked([](testing::FakeRunner& r) { return r.scans; });
  }

  base::FakeClock clock;
  std::unique_ptr<config::Wrapper> wrapper = config::Wrap("unused", config::New({}));
  FakeFolderModel model{*wrapper, clock};
  testing::FakeRunner runner{model, config::FolderConfiguration{.ID = "f1"}, nullptr, nullptr};
  base::Chan<std::string> queue;
};

TEST_F(PullScannerTest, APathSentThriceIsScannedOnceAfterThePass) {
  LogCapture log;
  runner.scanResult = kInjected;  // not used
  std::thread scanner([&] { pullScannerRoutine(queue, runner); });
  // Five sends carry three different paths; the empty one is a path like the others and must not
  // be dropped.
  for (const char* p : {"a/x", "b", "a/x", "", "a/x"}) ASSERT_FALSE(queue.Send(p));
  EXPECT_TRUE(Scans().empty()) << "nothing before the pass ends";
  queue.Close();
  scanner.join();
  ASSERT_EQ(Scans().size(), 1u);
  auto paths = Scans()[0];
  // Sorted because the order of the paths within the scan is not part of what is tested.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a/x", "b"}));
  EXPECT_EQ(log.Count({"fakeRunner/f1 scheduling scan after pulling for a/x"}), 1u);
}

TEST_F(PullScannerTest, NothingSentScansNothing) {
  std::thread scanner([&] { pullScannerRoutine(queue, runner); });
  queue.Close();
  scanner.join();
  // The outer list is empty: no scan was asked for, not even one without paths.
  EXPECT_TRUE(Scans().empty());
}

}  // namespace
}  // namespace tw::model
