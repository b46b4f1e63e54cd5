/*
 * Exercises sharedPullerState on a real temporary directory, through a FaultFS that counts calls,
 * makes chosen ones fail or runs a hook inside them. A typical test makes a state, opens its
 * temporary file, moves the counters with copyDone, pullStarted and pullDone, and then checks what
 * finalClose or syncIfComplete did to the descriptor and the disk. The counters are bookkeeping
 * that the caller keeps in step with the data, so many tests report blocks as done without writing
 * them. Checks of the disk itself go around the FaultFS, so they neither trip a fault nor change a
 * call count.
 */
#include "model/sharedpullerstate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "fs/faultfs.h"
#include "fs/testing.h"
#include "model/tempname.h"

namespace tw::model {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;

// Shared by all injected faults, so a test can tell a bare failure (equal to it) from one wrapped
// in a context (found with base::Is).
const base::Error kInjected = base::NewError("injected");
// 64 bits wide, so that products such as i * kBlock are computed in 64 bits even when i is an int.
constexpr int64_t kBlock = 131072;

// A record of n full blocks of the default size (block size 0).
protocol::FileInfo fileOf(std::string name, int n, uint32_t perms = 0644) {
  // For n = 3 the offsets are 0, 131072 and 262144 and the size is 393216. The hashes stay unset,
  // because the state finds a block by its offset.
  protocol::FileInfo f;
  f.Name = std::move(name);
  f.Permissions = perms;
  f.Size = n * kBlock;
  for (int i = 0; i < n; i++) {
    protocol::BlockInfo b;
    b.Offset = i * kBlock;
    b.Size = static_cast<int32_t>(kBlock);
    f.Blocks.push_back(b);
  }
  return f;
}

// Sets the process's umask for one test.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, which is what the destructor puts back. The mask belongs
  // to the whole process, so files made by any thread during the guard's life are affected.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Permission bits including setuid, setgid and sticky, without the file type. A path that can't be
// read gives 0, which no test expects, so a missing file shows up as a mismatch.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test its own directory, clock and fault layer, so call counts start afresh. The
// constructor makes the directory that temporary names point into, since tempFile expects the
// parent to exist and fails with "dst stat dir" if it can't stat it.
class PullerStateTest : public ::testing::Test {
 protected:
  PullerStateTest() { std::filesystem::create_directory(dir / ".tarnwick"); }

  // A state for a file of n blocks, of which `reused` are in the
  // temporary file already and the rest still to obtain.
  std::shared_ptr<sharedPullerState> Make(int n, std::vector<int32_t> reused = {},
                                          bool sparse = true, bool ignorePerms = false,
                                          uint32_t perms = 0644) {
    sharedPullerState::Params p;
    p.file = fileOf(name, n, perms);
    p.fs = faults;
    p.folder = "f1";
    p.tempName = TempName(name);
    // Has to come before the move of reused below, which leaves the vector without its indexes.
    // Make(10, {0, 1}) gives 8 here.
    p.blocksToObtain = n - static_cast<int64_t>(reused.size());
    p.reused = std::move(reused);
    p.sparse = sparse;
    p.ignorePerms = ignorePerms;
    // The state keeps a reference to the fixture's clock, which outlives it because the tests hold
    // their states in local variables.
    return std::make_shared<sharedPullerState>(clock, std::move(p));
  }
  std::string TempPath() const { return dir / TempName(name); }
  bool TempExists() const { return dir.Exists(TempName(name)); }
  // Adds up the operations that take a path. Those on an open file, such as sync, truncate and
  // close, are left out, as they need an OpenFile first, which is counted.
  int DiskCalls() const {
    int n = 0;
    for (auto op : {FaultOp::Stat, FaultOp::Lstat, FaultOp::Chmod, FaultOp::OpenFile,
                    FaultOp::Remove, FaultOp::Hide}) {
      n += faults->Calls(op);
    }
    return n;
  }

  const std::string name = "notes.txt";
  // Declared before faults, whose initializer reads dir.path(). Members are built in declaration
  // order, so swapping the two would use the directory before it exists.
  fs::testutil::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<FaultFS> faults =
      std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()));
};

// ---- finalClose ----

TEST_F(PullerStateTest, CompleteFileClosesOnceWithSync) {
  auto s = Make(1);
  auto w = s->tempFile();
  ASSERT_TRUE(w) << w.error().Text();
  std::vector<uint8_t> data(kBlock, 'x');
  ASSERT_FALSE(w->WriteAt(data, 0));
  // Brings the outstanding blocks from 1 to 0, which is what lets finalClose act. The data itself
  // was written by the call above.
  s->copyDone(s->file().Blocks[0]);

  auto [closed, err] = s->finalClose();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(faults->Calls(FaultOp::FileSync, TempName(name)), 1);
  EXPECT_EQ(faults->Calls(FaultOp::FileClose, TempName(name)), 1);

  // The result is a claim as much as a status: since one call gets true, one caller goes on to
  // finish the file.
  auto [again, err2] = s->finalClose();
  EXPECT_FALSE(again);
  EXPECT_FALSE(err2);
  EXPECT_EQ(faults->Calls(FaultOp::FileClose), 1);
  EXPECT_EQ(dir.Read(TempName(name)), std::string(kBlock, 'x'));
}

TEST_F(PullerStateTest, OutstandingBlocksKeepTheFileOpen) {
  auto s = Make(2);
  auto w = s->tempFile();
  ASSERT_TRUE(w) << w.error().Text();
  // Nothing was written for this block, and completeness doesn't depend on it: the state goes by
  // its counters alone.
  s->copyDone(s->file().Blocks[0]);
  // Starting a fetch doesn't make the block count as obtained, so the file still misses one and
  // finalClose has to decline.
  s->pullStarted();

  auto [closed, err] = s->finalClose();
  EXPECT_FALSE(closed);
  EXPECT_FALSE(err);
  EXPECT_EQ(faults->Calls(FaultOp::FileClose), 0);
  std::vector<uint8_t> data(10, 'y');
  EXPECT_FALSE(w->WriteAt(data, kBlock)) << "the file is still open for the fetch";

  s->pullDone(s->file().Blocks[1]);
  EXPECT_TRUE(s->finalClose().first);
}

TEST_F(PullerStateTest, RecordedFailureClosesAtOnceAndLaterWritesFailCleanly) {
  auto s = Make(3);
  auto w = s->tempFile();
  ASSERT_TRUE(w) << w.error().Text();
  // All three blocks are still outstanding, so the failure alone is what makes finalClose act
  // below.
  s->fail("dst write", kInjected);

  auto [closed, err] = s->finalClose();
  EXPECT_TRUE(closed);
  EXPECT_EQ(err.Text(), "dst write: injected");
  EXPECT_TRUE(base::Is(err, kInjected));
  EXPECT_EQ(faults->Calls(FaultOp::FileClose), 1);
  EXPECT_FALSE(s->finalClose().first);

  // A fetch that got its writer before the failure finishes late.
  std::vector<uint8_t> data(10, 'z');
  // The writer holds the state and not the descriptor, so it notices the close and returns the
  // error instead of writing to a descriptor that is gone.
  EXPECT_EQ(w->WriteAt(data, 0), errTempFileClosed);
}

// Whether the finisher syncs the file or the stage that completed it did,
// a failing sync or close is the file's failure, without context, and the
// temporary file goes.
TEST_F(PullerStateTest, FailingSyncOrCloseBecomesTheFailureWithoutContext) {
  for (bool byStage : {false, true}) {
    for (auto op : {FaultOp::FileSync, FaultOp::FileClose}) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " by stage " << byStage);
      faults->Clear();
      std::filesystem::remove(TempPath());
      auto s = Make(1);
      ASSERT_TRUE(s->tempFile());
      s->copyDone(s->file().Blocks[0]);
      faults->Fail(op, TempName(name), kInjected, 1);
      // Taken per round, so that the check below counts this round's calls alone, whatever the
      // earlier rounds added.
      const int before = faults->Calls(op, TempName(name));
      if (byStage) {
        // The descriptor is already gone when finalClose runs afterwards, yet that call must still
        // return true and hand over the failure recorded here.
        s->syncIfComplete();
        EXPECT_EQ(s->failed(), kInjected);
      }
      auto [closed, err] = s->finalClose();
      EXPECT_TRUE(closed);
      EXPECT_EQ(err, kInjected);
      EXPECT_EQ(s->failed(), kInjected);
      EXPECT_EQ(faults->Calls(op, TempName(name)) - before, 1) << "synced and closed once";
      EXPECT_FALSE(std::filesystem::exists(TempPath()))
          << "a file whose data may not be on disk is not kept for the next attempt";
    }
  }
}

// ---- syncIfComplete ----

TEST_F(PullerStateTest, TheCompletingStageSyncsOnceAndTheFinisherOnlyClaims) {
  auto s = Make(2);
  auto w = s->tempFile();
  ASSERT_TRUE(w) << w.error().Text();
  std::vector<uint8_t> data(kBlock, 'q');
  ASSERT_FALSE(w->WriteAt(data, 0));
  s->copyDone(s->file().Blocks[0]);
  s->pullStarted();
  // One block is copied and one is still being fetched, so this call must leave the descriptor
  // open for the write that follows.
  s->syncIfComplete();
  EXPECT_EQ(faults->Calls(FaultOp::FileSync), 0) << "a block is still missing";
  EXPECT_FALSE(w->WriteAt(data, kBlock)) << "the file stays open for the fetch";
  s->pullDone(s->file().Blocks[1]);

  s->syncIfComplete();
  // Repeated on purpose: a second sync or close would raise the counts below to 2.
  s->syncIfComplete();
  EXPECT_EQ(faults->Calls(FaultOp::FileSync, TempName(name)), 1);
  EXPECT_EQ(faults->Calls(FaultOp::FileClose, TempName(name)), 1);
  EXPECT_EQ(w->WriteAt(data, 0), errTempFileClosed);
  EXPECT_FALSE(s->tempFile()) << "no second temporary file after the sync";

  // Closing the descriptor and claiming the file are separate steps. The stage did the first, so
  // finalClose still returns true once, without another sync.
  auto [closed, err] = s->finalClose();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(s->finalClose().first);
  EXPECT_EQ(faults->Calls(FaultOp::FileSync), 1) << "synced once in all";
  EXPECT_EQ(faults->Calls(FaultOp::OpenFile), 1);
  EXPECT_EQ(dir.Read(TempName(name)), std::string(2 * kBlock, 'q'));
}

TEST_F(PullerStateTest, TheFinalCloseWaitsForASyncUnderWay) {
  auto s = Make(1);
  ASSERT_TRUE(s->tempFile());
  s->copyDone(s->file().Blocks[0]);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch syncing(1);
  // The hook stops the sync halfway: it reports through the latch that the sync has begun, then
  // blocks until the test releases it. Returning no error lets the real sync go ahead. It uses the
  // test's locals by reference, which works because both threads are joined before the test ends.
  faults->Inject(
      FaultOp::FileSync, TempName(name),
      [&](FaultOp, std::string_view) {
        syncing.count_down();
        released.wait();
        return base::Error();
      },
      1);
  std::thread stage([&] { s->syncIfComplete(); });
  // Without this wait the finisher could get in first and do the sync itself, and the test would
  // no longer show one thread waiting for another.
  syncing.wait();
  std::atomic<bool> claimed{false};
  std::pair<bool, base::Error> got;
  std::thread finisher([&] {
    got = s->finalClose();
    // Set after got is stored. The test reads got only after the join, so the pair needs no lock
    // of its own.
    claimed = true;
  });
  // The finisher may rename the file only once its data is durable.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An EXPECT, because leaving the test here would destroy two joinable threads and end the
  // process. The sleep can't fail correct code, as the sync is held until the release below; too
  // short a sleep could only miss an early claim.
  EXPECT_FALSE(claimed) << "claimed while the sync was under way";
  release.set_value();
  stage.join();
  finisher.join();
  EXPECT_TRUE(got.first);
  EXPECT_FALSE(got.second) << got.second.Text();
  EXPECT_EQ(faults->Calls(FaultOp::FileSync), 1);
  EXPECT_EQ(faults->Calls(FaultOp::FileClose), 1);
}

// ---- Failures ----

TEST_F(PullerStateTest, TheFirstFailureWinsWithItsContext) {
  auto s = Make(1);
  EXPECT_FALSE(s->failed());
  s->fail("dst create", kInjected);
  s->fail("pull", base::NewError("second"));
  // An empty error neither replaces nor clears what is recorded.
  s->fail("save", base::Error());
  EXPECT_EQ(s->failed().Text(), "dst create: injected");
  EXPECT_TRUE(base::Is(s->failed(), kInjected));
}

TEST_F(PullerStateTest, NoFailureIsRecordedForNoError) {
  auto s = Make(1);
  s->fail("dst write", base::Error());
  EXPECT_FALSE(s->failed());
}

TEST_F(PullerStateTest, TempFileWithARecordedFailureTouchesNoDisk) {
  auto s = Make(1);
  // Stands for another stage failing before the file was ever opened: tempFile has to hand back
  // that failure before it looks at the parent directory.
  s->fail("pull", kInjected);
  auto w = s->tempFile();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "pull: injected");
  EXPECT_EQ(DiskCalls(), 0);
  EXPECT_FALSE(TempExists());
}

TEST_F(PullerStateTest, TempFileFailuresAreRecordedWithTheirContext) {
  // One way for tempFile to fail: the operation and path that get the fault, and the context
  // expected before the error text. A reused of 1 makes the state continue an existing file, which
  // is how the chmod row gets as far as its chmod.
  struct Row {
    const char* what;
    FaultOp op;
    std::string path;
    int reused;
    const char* context;
  };
  const std::string tmp = TempName(name);
  const Row rows[] = {
      {"parent stat", FaultOp::Stat, ".tarnwick", 0, "dst stat dir"},
      {"create", FaultOp::OpenFile, tmp, 0, "dst create"},
      {"chmod of a continued file", FaultOp::Chmod, tmp, 1, "dst create chmod"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    faults->Clear();
    dir.Write(tmp, std::string(kBlock, 'a'));
    // A fresh state needs the file gone, because it creates it exclusively; the continuing row
    // keeps the block written above.
    if (row.reused == 0) std::filesystem::remove(TempPath());
    faults->Fail(row.op, row.path, kInjected);
    auto s = Make(2, row.reused ? std::vector<int32_t>{0} : std::vector<int32_t>{});
    auto w = s->tempFile();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), std::string(row.context) + ": injected");
    EXPECT_EQ(s->failed(), w.error());
    // The failure is final: the next call returns it without a new attempt.
    int opens = faults->Calls(FaultOp::OpenFile);
    EXPECT_EQ(s->tempFile().error(), w.error());
    EXPECT_EQ(faults->Calls(FaultOp::OpenFile), opens);
  }
}

// ---- tempFile ----

TEST_F(PullerStateTest, ReadOnlyParentGainsOnlyTheOwnersBitsForTheOpen) {
  for (bool ignorePerms : {false, true}) {
    SCOPED_TRACE(ignorePerms ? "ignore permissions" : "permissions");
    // The first round ends with the parent back at 0550, where an ordinary user can't remove the
    // file, so write access is restored before the cleanup.
    ASSERT_EQ(::chmod((dir / ".tarnwick").c_str(), 0755), 0);
    std::filesystem::remove(TempPath());
    ASSERT_EQ(::chmod((dir / ".tarnwick").c_str(), 0550), 0);
    mode_t during = 0;
    faults->Clear();
    // The widened mode may last only for the open, so it is sampled from inside that call.
    // Returning no error lets the open proceed.
    faults->Inject(FaultOp::OpenFile, TempName(name), [&](FaultOp, std::string_view) {
      during = modeOf(dir / ".tarnwick");
      return base::Error();
    });
    auto s = Make(1, {}, true, ignorePerms);
    ASSERT_TRUE(s->tempFile());
    // 0550 with the owner's 0700 added gives 0750: the group keeps r-x and others still get
    // nothing.
    EXPECT_EQ(during, 0750u) << std::oct << during;
    // The old mode is put back after the open, except when permissions are ignored, where the
    // parent stays at 0750.
    EXPECT_EQ(modeOf(dir / ".tarnwick"), ignorePerms ? 0750u : 0550u)
        << std::oct << modeOf(dir / ".tarnwick");
    EXPECT_TRUE(TempExists());
  }
}

TEST_F(PullerStateTest, WritableParentIsLeftAlone) {
  // The owner already has rwx here. The mode is also an unusual one, so a chmod to some fixed
  // value would show.
  ASSERT_EQ(::chmod((dir / ".tarnwick").c_str(), 0710), 0);
  auto s = Make(1);
  ASSERT_TRUE(s->tempFile());
  EXPECT_EQ(faults->Calls(FaultOp::Chmod), 0);
  EXPECT_EQ(modeOf(dir / ".tarnwick"), 0710u);
}

TEST_F(PullerStateTest, ContinuedTemporaryFileOpensWithoutCreateOrExclusive) {
  UmaskGuard um(022);
  std::string old = std::string(kBlock, 'a') + std::string(kBlock, 'b');
  dir.Write(TempName(name), old);
  // Without write permission for the owner, an ordinary user can't open the file for writing, so
  // the open depends on the chmod that comes before it.
  ASSERT_EQ(::chmod(TempPath().c_str(), 0400), 0);

  auto s = Make(2, {0});
  auto w = s->tempFile();
  ASSERT_TRUE(w) << w.error().Text();  // an exclusive create would fail here
  EXPECT_EQ(dir.Read(TempName(name)), old) << "the reused content stays";
  EXPECT_EQ(modeOf(TempPath()), 0644u) << "changed to the creation mode first";
  EXPECT_EQ(s->Available(), (std::vector<int32_t>{0}));

  // Without the earlier file there is nothing to continue: no create (with
  // ignore-permissions, so that no chmod fails first).
  s.reset();  // gives the descriptor back
  std::filesystem::remove(TempPath());
  auto again = Make(2, {0}, true, /*ignorePerms=*/true);
  auto miss = again->tempFile();
  ASSERT_FALSE(miss);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the filesystem, so
  // IsNotExist checks the cause instead.
  EXPECT_EQ(miss.error().Text().rfind("dst create: ", 0), 0u) << miss.error().Text();
  EXPECT_TRUE(fs::IsNotExist(miss.error()));
  EXPECT_FALSE(TempExists());
}

TEST_F(PullerStateTest, FailedTruncationRemovesTheTemporaryFile) {
  for (int reused : {0, 1}) {
    SCOPED_TRACE(reused);
    faults->Clear();
    if (reused) {
      dir.Write(TempName(name), std::string(kBlock, 'a'));
    } else {
      std::filesystem::remove(TempPath());
    }
    // The default sparse mode sizes a fresh and a continued file alike, so both rounds reach this
    // fault after a successful open.
    faults->Fail(FaultOp::FileTruncate, TempName(name), kInjected);
    const int closes = faults->Calls(FaultOp::FileClose);
    auto s = Make(3, reused ? std::vector<int32_t>{0} : std::vector<int32_t>{});
    auto w = s->tempFile();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "dst truncate: injected");
    EXPECT_FALSE(TempExists());
    EXPECT_EQ(faults->Calls(FaultOp::FileClose), closes + 1) << "closed before removal";
    // tempFile has closed and removed the file already, but finalClose still returns true once, so
    // the finisher learns of the failure.
    auto [closed, err] = s->finalClose();
    EXPECT_TRUE(closed);
    EXPECT_EQ(err, w.error());
    EXPECT_EQ(faults->Calls(FaultOp::FileClose), closes + 1) << "nothing left to close";
  }
}

TEST_F(PullerStateTest, SparseFileIsTruncatedToItsFinalSize) {
  // No block is written, so the size of 3 * 131072 = 393216 bytes comes from the truncation alone.
  auto s = Make(3);
  ASSERT_TRUE(s->tempFile());
  EXPECT_EQ(faults->Calls(FaultOp::FileTruncate), 1);
  EXPECT_EQ(std::filesystem::file_size(TempPath()), static_cast<uintmax_t>(3 * kBlock));
}

TEST_F(PullerStateTest, WithoutSparseFilesAFreshFileIsNeverTruncated) {
  auto s = Make(3, {}, /*sparse=*/false);
  ASSERT_TRUE(s->tempFile());
  EXPECT_EQ(faults->Calls(FaultOp::FileTruncate), 0);
  EXPECT_EQ(std::filesystem::file_size(TempPath()), 0u);
}

// A continued file may hold longer content of an older version; without
// sparse files nothing else would cut it, and the finished file would keep
// the old tail.
TEST_F(PullerStateTest, WithoutSparseFilesAContinuedFileLosesOnlyALongerTail) {
  struct Row {
    int64_t oldSize;
    int64_t want;
  };
  // The record has two blocks, 262144 bytes. An old file of 655360 bytes is cut to that, while one
  // of 131072 bytes keeps its size and isn't extended.
  for (const auto& row : {Row{5 * kBlock, 2 * kBlock}, Row{kBlock, kBlock}}) {
    SCOPED_TRACE(row.oldSize);
    faults->Clear();
    dir.Write(TempName(name), std::string(static_cast<size_t>(row.oldSize), 'a'));
    auto s = Make(2, {0}, /*sparse=*/false);
    ASSERT_TRUE(s->tempFile());
    EXPECT_EQ(std::filesystem::file_size(TempPath()), static_cast<uintmax_t>(row.want));
  }
}

TEST_F(PullerStateTest, CreationModeMasksThePeersBits) {
  // With a zero umask the mode given to the open reaches the disk unchanged. Under 022 the last
  // row's 0666 would show up as 0644.
  UmaskGuard um(0);
  struct Row {
    uint32_t perms;
    bool ignorePerms;
    mode_t want;
  };
  const Row rows[] = {
      {0644, false, 0644},  {0400, false, 0600},  // the owner always reads and writes
      {07755, false, 0755}, {0755 | fs::ModeSetuid | fs::ModeSetgid | fs::ModeSticky, false, 0755},
      {0755, true, 0666},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::oct << row.perms << " ignore " << row.ignorePerms);
    // A creation mode takes effect only when the file is new, so the previous row's file has to go
    // first.
    std::filesystem::remove(TempPath());
    auto s = Make(1, {}, true, row.ignorePerms, row.perms);
    ASSERT_TRUE(s->tempFile());
    EXPECT_EQ(modeOf(TempPath()), row.want) << std::oct << modeOf(TempPath());
  }
}

// ---- Progress ----

TEST_F(PullerStateTest, ProgressCountsHalfABlockForTheFirst) {
  // The half counts as done from the start, so n blocks give n - 1/2 blocks in total, and d
  // finished ones give d - 1/2, with a floor of half a block. One block therefore shows 65536 of
  // 65536 before anything is copied.
  auto one = Make(1);
  EXPECT_EQ(one->Progress().BytesTotal, 65536);
  EXPECT_EQ(one->Progress().BytesDone, 65536);
  one->copyDone(one->file().Blocks[0]);
  auto p = one->Progress();
  EXPECT_EQ(p.BytesDone, 65536);
  EXPECT_EQ(p.BytesTotal, 65536);

  auto none = Make(0);
  EXPECT_EQ(none->Progress().BytesTotal, 65536);
  EXPECT_EQ(none->Progress().Total, 0);

  auto four = Make(4);
  // Finished out of order, as only the number matters: 2 of 4 blocks give 1.5 * 131072 = 196608 of
  // 458752 bytes.
  four->copyDone(four->file().Blocks[2]);
  four->copyDone(four->file().Blocks[0]);
  EXPECT_EQ(four->Progress().BytesTotal, 3 * kBlock + kBlock / 2);
  EXPECT_EQ(four->Progress().BytesDone, kBlock + kBlock / 2);
}

TEST_F(PullerStateTest, ProgressOfEachKindOfBlock) {
  auto s = Make(10, {0, 1});
  const auto& b = s->file().Blocks;
  // Three from the file's own content, one of them shifted, two from
  // elsewhere, three fetched of which one is still under way.
  s->copiedFromOrigin();
  s->copyDone(b[2]);
  s->copiedFromOrigin();
  s->copyDone(b[3]);
  s->copiedFromOriginShifted();
  s->copyDone(b[4]);
  s->copyDone(b[5]);
  s->copyDone(b[6]);
  for (int i = 7; i < 10; i++) s->pullStarted();
  s->pullDone(b[9]);
  s->pullDone(b[7]);

  // Two reused, five copied and two fetched blocks make 9 finished, hence 8.5 blocks of bytes done
  // out of 9.5. Elsewhere is the 5 copies less the 3 from the file's own content, and Pulling is
  // the 3 fetches started less the 2 done.
  pullerProgress want{.Total = 10,
                      .Reused = 2,
                      .CopiedFromOrigin = 3,
                      .CopiedFromOriginShifted = 0,
                      .CopiedFromElsewhere = 2,
                      .Pulled = 2,
                      .Pulling = 1,
                      .BytesDone = 8 * kBlock + kBlock / 2,
                      .BytesTotal = 9 * kBlock + kBlock / 2};
  EXPECT_EQ(s->Progress(), want);
  // Indexes are listed in order of arrival after the reused ones, so 9 comes before 7.
  EXPECT_EQ(s->Available(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 9, 7}));
  auto c = s->counts();
  // The copy total starts at the 8 blocks to obtain, and each pullStarted moves one to the pull
  // total, leaving 5 and 3.
  EXPECT_EQ(c.copyTotal, 5);
  EXPECT_EQ(c.pullTotal, 3);
  EXPECT_EQ(c.copyOrigin, 3);
  EXPECT_EQ(c.copyOriginShifted, 1);
}

TEST_F(PullerStateTest, BlockCountsAddUpAfterAnySequence) {
  // A fixed seed gives the same sequences on each run, so a failing round can be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 50; round++) {
    const int n = static_cast<int>(rng() % 20);
    const int reused = n == 0 ? 0 : static_cast<int>(rng() % (n + 1));
    std::vector<int32_t> reusedIdx;
    for (int i = 0; i < reused; i++) reusedIdx.push_back(i);
    auto s = Make(n, reusedIdx);
    std::vector<int> pending;  // fetches started, not done
    for (int i = reused; i < n; i++) {
      if (rng() % 2) {
        s->copyDone(s->file().Blocks[i]);
      } else {
        s->pullStarted();
        pending.push_back(i);
      }
      if (!pending.empty() && rng() % 2) {
        s->pullDone(s->file().Blocks[pending.back()]);
        pending.pop_back();
      }
      auto c = s->counts();
      // Holds even midway, with blocks not yet handled: those count as copies until pullStarted
      // moves them to the fetches, which leaves the sum at n.
      ASSERT_EQ(c.reused + c.copyTotal + c.pullTotal, n) << "round " << round;
      ASSERT_EQ(s->Progress().Total, n);
    }
    // No temporary file was opened here, so this rests on the counters alone. With n = 0, or with
    // all blocks reused, the state is complete from the start.
    EXPECT_EQ(s->finalClose().first, pending.empty());
    for (int i : pending) s->pullDone(s->file().Blocks[i]);
    auto p = s->Progress();
    EXPECT_EQ(p.BytesDone, p.BytesTotal);
    EXPECT_EQ(p.Pulling, 0);
    EXPECT_EQ(s->Available().size(), static_cast<size_t>(n));
  }
}

TEST_F(PullerStateTest, TimesFollowTheCounters) {
  auto s = Make(3);
  const base::Time t0 = clock.Now();
  EXPECT_EQ(s->Created(), t0);
  EXPECT_EQ(s->Updated(), t0);
  EXPECT_EQ(s->AvailableUpdated(), t0);

  clock.Advance(base::Seconds(1));
  // A started fetch counts as activity but brings no block, so Updated moves and AvailableUpdated
  // stays.
  s->pullStarted();
  EXPECT_EQ(s->Updated(), clock.Now());
  EXPECT_EQ(s->AvailableUpdated(), t0) << "no block arrived";

  clock.Advance(base::Seconds(1));
  s->pullDone(s->file().Blocks[1]);
  EXPECT_EQ(s->AvailableUpdated(), clock.Now());

  clock.Advance(base::Seconds(1));
  s->copiedFromOrigin();
  EXPECT_EQ(s->Updated(), clock.Now());
  EXPECT_EQ(s->Created(), t0);
}

// Block index = offset / the record's block size, also for a block size
// other than the default and offsets beyond 32 bits.
TEST_F(PullerStateTest, BlockIndexUsesTheRecordsBlockSize) {
  sharedPullerState::Params p;
  p.file = fileOf(name, 1);
  p.file.RawBlockSize = 1 << 24;
  p.fs = faults;
  p.tempName = TempName(name);
  p.blocksToObtain = 1;
  sharedPullerState s(clock, std::move(p));
  protocol::BlockInfo b;
  // 300 * 16777216 = 5033164800, past 2^32. Cut to 32 bits it would give index 44, and the default
  // block size would give 38400. The block isn't in the record, since the index is worked out from
  // the offset alone.
  b.Offset = int64_t{300} << 24;
  s.copyDone(b);
  EXPECT_EQ(s.Available(), (std::vector<int32_t>{300}));
}

// Fetches write concurrently through one writer while the progress is read.
TEST_F(PullerStateTest, ConcurrentFetchesWriteOneFileAndFinishOnce) {
  constexpr int kBlocks = 16;
  constexpr int kSmall = 4096;
  sharedPullerState::Params p;
  p.file = fileOf(name, 0);
  p.file.RawBlockSize = kSmall;
  p.file.Size = kBlocks * kSmall;
  for (int i = 0; i < kBlocks; i++) {
    protocol::BlockInfo b;
    b.Offset = i * kSmall;
    b.Size = kSmall;
    p.file.Blocks.push_back(b);
  }
  p.fs = faults;
  p.tempName = TempName(name);
  p.blocksToObtain = kBlocks;
  auto s = std::make_shared<sharedPullerState>(clock, std::move(p));
  // All 16 fetches are registered before a thread runs, so the file stays incomplete until the
  // last pullDone.
  for (int i = 0; i < kBlocks; i++) s->pullStarted();

  std::atomic<int> finished = 0;
  std::vector<std::thread> fetches;
  for (int i = 0; i < kBlocks; i++) {
    // i is captured by value because the loop changes it while the threads run; s can be captured
    // by reference because they are joined before it goes.
    fetches.emplace_back([&, i] {
      auto w = s->tempFile();
      ASSERT_TRUE(w);
      std::vector<uint8_t> data(kSmall, static_cast<uint8_t>('A' + i));
      ASSERT_FALSE(w->WriteAt(data, i * kSmall));
      s->pullDone(s->file().Blocks[i]);
      (void)s->Progress();
      // Comes after this thread's own pullDone, so whichever thread reports the last block finds
      // the file complete. Others may see it complete as well, but one of them gets true.
      if (s->finalClose().first) finished++;
    });
  }
  for (auto& t : fetches) t.join();
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(faults->Calls(FaultOp::OpenFile), 1) << "all writers share one open file";
  // Block i holds 4096 times the letter 'A' + i, up to 'P', so a write at a wrong offset or a lost
  // one changes the content.
  std::string want;
  for (int i = 0; i < kBlocks; i++) want += std::string(kSmall, static_cast<char>('A' + i));
  EXPECT_EQ(dir.Read(TempName(name)), want);
}

}  // namespace
}  // namespace tw::model
