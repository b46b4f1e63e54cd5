// Folder controls with fake runners over a real FileSet and real folders:
// state, pull and watch errors, the pull queue's front, the override and
// the ignore file.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/set.h"
#include "fs/faultfs.h"
#include "model/model_testing.h"

namespace tw::model {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;
using testing::EventRecorder;
using testing::FakeRunner;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::ModelFixture;

// The failure injected through Faulty. It comes back unchanged when saving the ignore file fails,
// and as the cause inside a longer text when the folder root cannot be made.
const base::Error kDiskFull = base::NewError("no space left on device");

// Builds a record with one block. version must not be empty, and its last counter names the
// modifier: {{me, 1}, {peer, 1}} reads as a change by the peer. The hash is 32 bytes all equal to
// the low byte of size, so records of size 10 and 20 differ in content while records of equal size
// share a block.
protocol::FileInfo record(const std::string& name, std::vector<protocol::Counter> version,
                          int64_t size = 10) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = size;
  f.ModifiedS = 1700000000;
  // Read before the move below, after which version no longer holds its counters.
  f.ModifiedBy = version.back().ID;
  f.Version.Counters = std::move(version);
  protocol::BlockInfo b;
  b.Size = static_cast<int32_t>(size);
  std::vector<uint8_t> hash(32, static_cast<uint8_t>(size));
  b.Hash = protocol::BlockHash(hash);
  f.Blocks.push_back(b);
  return f;
}

// Runs the real model with fake runners. A test prepares the runner's answers or fills the index,
// calls the model, then reads what the runner recorded, what the index holds or which events were
// posted. How far Start takes a folder decides which case a test sees: unknown, paused, added
// without a runner, or running.
class FolderControlsTest : public ModelFixture {
 protected:
  // Configures the folders; those named in `start` also run.
  void Start(const std::vector<config::FolderConfiguration>& folders,
             const std::set<std::string>& start) {
    // All configurations go in before Make builds the model, paused ones included, so a paused
    // folder stays distinct from an unknown one.
    for (const auto& f : folders) Configure(f);
    Make();
    for (const auto& f : folders) {
      // A paused folder is configured but not added, so naming it in start has no effect.
      if (f.Paused) continue;
      model->AddFolder(f);
      if (start.contains(f.ID)) model->StartFolder(f.ID);
    }
  }
  std::shared_ptr<FakeRunner> Runner(const std::string& folder) { return runners.Latest(folder); }
  // The folder must have been added, since the handle is dereferenced unchecked. The temporary
  // handle is gone on return, so the reference relies on the model still holding the folder.
  db::FileSet& Set(const std::string& folder) { return *model->folderFiles(folder); }
  // The folder's filesystem with failures injected, as the configuration
  // and the model hand it out.
  std::shared_ptr<FaultFS> Faulty(config::FolderConfiguration& f) {
    auto faults = std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, f.Path));
    // Changes the caller's configuration, so it must run before Start, which gets a copy. The
    // returned handle is the same object, and failures can still be added to it later.
    f.cachedFilesystem = faults;
    return faults;
  }
  std::vector<std::string> NeededNames(const std::string& folder) {
    std::vector<std::string> names;
    Set(folder).WithNeedTruncated(protocol::LocalDeviceID, [&](db::FileIntf f) {
      names.push_back(f.FileName());
      // True keeps the iteration going to the last needed file.
      return true;
    });
    return names;
  }
};

// ---- Runner state and errors ----

TEST_F(FolderControlsTest, StateIsTheRunnersAndEmptyWithoutOne) {
  // Both folders are added but only f1 gets a runner, so "idle" here is a folder without a state,
  // not one in the idle state.
  Start({Folder("f1"), Folder("idle")}, {"f1"});
  EXPECT_EQ(model->State("idle").State, "");
  EXPECT_TRUE(model->State("idle").Changed.IsZero());
  EXPECT_FALSE(model->State("idle").Err);
  EXPECT_EQ(model->State("nope").State, "");

  const auto when = base::Time::Unix(1700000000, 5);
  const base::Error failed = base::NewError("folder path missing");
  struct Row {
    folderState state;
    base::Error err;
    std::string want;
  };
  // The last row uses a number outside the enumeration, which must still give a printable name.
  const std::vector<Row> rows = {{folderState::idle, {}, "idle"},
                                 {folderState::scanning, {}, "scanning"},
                                 {folderState::syncing, {}, "syncing"},
                                 {folderState::error, failed, "error"},
                                 {static_cast<folderState>(7), {}, "unknown"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    // One runner serves all rows, so the model has to ask it anew on each call. The callback's
    // result is what Locked returns; the 0 is just a filler.
    Runner("f1")->Locked([&](FakeRunner& r) {
      r.state = {row.state, when, row.err};
      return 0;
    });
    auto got = model->State("f1");
    EXPECT_EQ(got.State, row.want);
    EXPECT_EQ(got.Changed, when);
    EXPECT_EQ(got.Err, row.err);
  }
}

TEST_F(FolderControlsTest, PullAndWatchErrorsOnlyOfARunningFolder) {
  auto paused = Folder("paused");
  paused.Paused = true;
  // Three ways to have no runner, each with its own error: paused is never added, stopped is added
  // but not started, and nope is not configured.
  Start({Folder("f1"), Folder("stopped"), paused}, {"f1"});
  const base::Error watchErr = base::NewError("too many open files");
  Runner("f1")->Locked([&](FakeRunner& r) {
    r.pullErrors = {{"a", "permission denied"}};
    r.watchError = watchErr;
    return 0;
  });
  auto errs = model->PullErrors("f1");
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(errs);
  EXPECT_EQ(*errs, (std::vector<FileError>{{"a", "permission denied"}}));
  EXPECT_EQ(model->WatchError("f1"), watchErr);

  struct Row {
    std::string folder;
    base::Error want;
  };
  for (const auto& row : std::vector<Row>{{"paused", ErrFolderPaused},
                                          {"stopped", errFolderNotRunning},
                                          {"nope", errFolderMissing}}) {
    SCOPED_TRACE(row.folder);
    auto got = model->PullErrors(row.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.want);
    // WatchError has a single return value, so the reason for having no runner comes back in the
    // place of the watch error itself.
    EXPECT_EQ(model->WatchError(row.folder), row.want);
  }
  EXPECT_EQ(model->PullErrors("paused").error().Text(), "folder is paused");
}

TEST_F(FolderControlsTest, BringToFrontReachesTheRunner) {
  Start({Folder("f1"), Folder("stopped")}, {"f1"});
  model->BringToFront("f1", "photos/a.jpg");
  model->BringToFront("stopped", "b");  // no runner: nothing happens
  model->BringToFront("nope", "c");
  // The whole list is compared, so it also shows that the calls for the other two folders did not
  // end up at this runner.
  EXPECT_EQ(Runner("f1")->Locked([](FakeRunner& r) { return r.broughtToFront; }),
            std::vector<std::string>{"photos/a.jpg"});
}

// ---- Override ----

TEST_F(FolderControlsTest, OverrideMakesTheLocalVersionsWin) {
  // Covers three needed files: one with an older local version, one the local device lacks, and
  // one whose local record is invalid.
  Start({Folder("f1", "", {kPeer})}, {"f1"});
  const auto me = kMe.Short();
  const auto peer = kPeer.Short();
  auto ignored = record("c", {{me, 1}});
  // Invalidated before it is stored, and kept so that its version can be compared after the
  // override.
  ignored.Invalidate(me);
  Set("f1").Update(protocol::LocalDeviceID, {record("a", {{me, 1}}, 10), ignored});
  // The peer changed "a", added "b" and changed "c".
  Set("f1").Update(kPeer, {record("a", {{me, 1}, {peer, 1}}, 20), record("b", {{peer, 1}}),
                           record("c", {{me, 1}, {peer, 1}})});
  // All three are needed at the start, so the shorter list at the end is the work of Override.
  ASSERT_EQ(NeededNames("f1"), (std::vector<std::string>{"a", "b", "c"}));
  // Subscribed after the index is filled, so only what Override causes is counted.
  EventRecorder rec(bus, events::kLocalIndexUpdated | events::kLocalChangeDetected);

  model->Override("f1");
  rec.Stop();

  // "a": the local content under a version above the peer's.
  auto a = *Set("f1").Get(protocol::LocalDeviceID, "a");
  EXPECT_EQ(a.Size, 10);
  // Greater needs each of the peer's counters to be reached and one to be exceeded. {me, 2} alone
  // would lack the peer's counter and be concurrent with {{me, 1}, {peer, 1}}, so the new version
  // must build on the peer's.
  EXPECT_EQ(a.Version.Compare(protocol::Vector{{{me, 1}, {peer, 1}}}), protocol::Ordering::Greater);
  // The global record now carries the local version, which is what makes the peer the one that is
  // behind.
  EXPECT_EQ(Set("f1").GetGlobal("a")->Version, a.Version);
  // "b": announced as deleted.
  auto b = *Set("f1").Get(protocol::LocalDeviceID, "b");
  EXPECT_TRUE(b.IsDeleted());
  EXPECT_TRUE(b.Blocks.empty());
  EXPECT_EQ(b.Size, 0);
  EXPECT_EQ(Set("f1").GetGlobal("b")->Version, b.Version);
  // "c": the invalid local record is left alone and "c" still needed.
  EXPECT_EQ(Set("f1").Get(protocol::LocalDeviceID, "c")->Version, ignored.Version);
  EXPECT_EQ(NeededNames("f1"), std::vector<std::string>{"c"});

  auto updates = rec.Data(events::kLocalIndexUpdated);
  ASSERT_EQ(updates.size(), 1u);
  // Both records go out in a single update, and the skipped "c" is not named.
  EXPECT_EQ(updates[0]["filenames"], (nlohmann::json{"a", "b"}));
  auto changes = rec.Data(events::kLocalChangeDetected);
  ASSERT_EQ(changes.size(), 2u);
  // The changes follow name order, so the second one belongs to "b".
  EXPECT_EQ(changes[1]["action"], "deleted");
  // The runner is shown as scanning while the override works and is back to idle afterwards.
  EXPECT_EQ(Runner("f1")->Locked([](FakeRunner& r) { return r.states; }),
            (std::vector<folderState>{folderState::scanning, folderState::idle}));
}

TEST_F(FolderControlsTest, OverrideStoresInBatchesAndNeedsARunner) {
  Start({Folder("f1", "", {kPeer}), Folder("stopped", "", {kPeer})}, {"f1"});
  std::vector<protocol::FileInfo> files;
  // 2500 files split into batches of 1000, 1000 and 500, so both full batches and a partial last
  // one are covered.
  for (int i = 0; i < 2500; i++)
    files.push_back(record(fmt::format("f{:04}", i), {{kPeer.Short(), 1}}));
  Set("f1").Update(kPeer, files);
  // One needed file is enough to show below that Override changes nothing without a runner.
  Set("stopped").Update(kPeer, {files[0]});

  EventRecorder rec(bus, events::kLocalIndexUpdated);
  model->Override("f1");
  model->Override("stopped");
  model->Override("nope");
  rec.Stop();
  std::vector<int> items;
  // Each stored batch posts one event, whose item count is the batch size.
  for (const auto& u : rec.Data(events::kLocalIndexUpdated)) items.push_back(u["items"]);
  EXPECT_EQ(items, (std::vector<int>{1000, 1000, 500}));
  EXPECT_TRUE(NeededNames("f1").empty());
  EXPECT_EQ(NeededNames("stopped"), std::vector<std::string>{"f0000"});
}

// ---- Ignores ----

TEST_F(FolderControlsTest, SetIgnoresWritesLinesRescansAndGetIgnoresReadsThem) {
  auto f = Folder("f1");
  Start({f}, {"f1"});
  // The marker's default ignore file, gone: no lines, no patterns.
  std::filesystem::remove(dir / "f1/.tarnwick/ignoreList");
  auto none = model->GetIgnores("f1");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.Lines.empty());
  EXPECT_TRUE(none.Patterns.empty());

  ASSERT_FALSE(model->SetIgnores("f1", {"name", "", "//comment"}));
  // Blank and comment lines are kept as given, and each line ends in a newline, the last one too.
  EXPECT_EQ(dir.Read("f1/.tarnwick/ignoreList"), "name\n\n//comment\n");
  // One scan with an empty list of sub-paths, which means the whole folder.
  EXPECT_EQ(Runner("f1")->Locked([](FakeRunner& r) { return r.scans; }),
            std::vector<std::vector<std::string>>{{}});

  auto got = model->GetIgnores("f1");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.Lines, (std::vector<std::string>{"name", "", "//comment"}));
  // A plain name expands to four patterns: the item at the root, at any depth, and everything
  // below either. The blank line and the comment add none.
  const std::vector<std::string> patterns = {"name", "**/name", "name/**", "**/name/**"};
  EXPECT_EQ(got.Patterns, patterns);
  // Reading went through the running folder's own matcher.
  EXPECT_EQ(model->folderIgnores("f1")->Patterns(), patterns);
  EXPECT_TRUE(model->folderIgnores("f1")->Match("x/name").IsIgnored());

  // The scan's error is the answer.
  const base::Error scanErr = base::NewError("folder marker missing");
  Runner("f1")->Locked([&](FakeRunner& r) { return r.scanResult = scanErr; });
  EXPECT_EQ(model->SetIgnores("f1", {"other"}), scanErr);
}

TEST_F(FolderControlsTest, IgnoresOfAConfiguredFolderThatIsNotRunning) {
  // The folder is added but gets no runner, so its ignore file must be read and written without
  // one.
  Start({Folder("f1")}, {});
  dir.Write("f1/.tarnwick/ignoreList", "old\n");
  EXPECT_EQ(model->GetIgnores("f1").Lines, std::vector<std::string>{"old"});
  ASSERT_FALSE(model->SetIgnores("f1", {"*.tmp"}));
  EXPECT_EQ(dir.Read("f1/.tarnwick/ignoreList"), "*.tmp\n");
  EXPECT_EQ(runners.Made().size(), 0u);  // nothing to scan
  auto got = model->GetIgnores("f1");
  EXPECT_EQ(got.Lines, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(got.Patterns.size(), 4u);

  // The two calls word this error differently, down to the capital letter, and both texts are
  // pinned.
  EXPECT_EQ(model->SetIgnores("nope", {"x"}).Text(), "folder nope does not exist");
  EXPECT_EQ(model->GetIgnores("nope").err.Text(), "Folder nope does not exist");
}

TEST_F(FolderControlsTest, IgnoreFileErrorsAndPathErrors) {
  auto notDir = Folder("notdir");
  auto broken = Folder("broken");
  // notdir is not started, so no directory has been made at its path and a plain file can be put
  // there.
  Start({notDir, broken}, {"broken"});
  dir.Write("notdir", "a file where the folder should be");
  EXPECT_TRUE(base::Is(model->GetIgnores("notdir").err, config::ErrPathNotDirectory));
  EXPECT_TRUE(base::Is(model->SetIgnores("notdir", {"x"}), config::ErrPathNotDirectory));

  // An ignore file that does not parse: its error, and no patterns.
  dir.Write("broken/.tarnwick/ignoreList", "[\n");
  auto got = model->GetIgnores("broken");
  EXPECT_TRUE(got.err);
  EXPECT_TRUE(got.Patterns.empty());
}

TEST_F(FolderControlsTest, AFailedWriteKeepsTheOldFileAndStartsNoScan) {
  auto f = Folder("f1");
  // Has to come before Start, which copies f.
  auto faults = Faulty(f);
  Start({f}, {"f1"});
  // This save succeeds and accounts for the one scan expected below.
  ASSERT_FALSE(model->SetIgnores("f1", {"old"}));
  // The save puts the new content in place by a rename. Failing that step leaves the earlier file
  // as it was.
  faults->Fail(FaultOp::Rename, "", kDiskFull);
  LogCapture logs;
  EXPECT_EQ(model->SetIgnores("f1", {"new"}), kDiskFull);
  EXPECT_EQ(dir.Read("f1/.tarnwick/ignoreList"), "old\n");
  // A scan after the failed save would make this 2.
  EXPECT_EQ(Runner("f1")->Locked([](FakeRunner& r) { return r.scans.size(); }), 1u);
  EXPECT_TRUE(logs.Contains("Saving .tarnwick/ignoreList: no space left on device"));
}

TEST_F(FolderControlsTest, SetIgnoresCreatesAMissingRootButNoMarker) {
  auto f = Folder("f1");
  auto g = Folder("g1");
  auto faults = Faulty(g);
  // Neither folder is started, as starting could create the roots whose absence the test needs.
  Start({f, g}, {});
  ASSERT_FALSE(std::filesystem::exists(dir / "f1"));
  // The root is made; the ignore file's directory is the folder marker,
  // which is not: a folder without it may be a disk that is not mounted.
  auto err = model->SetIgnores("f1", {"x"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "f1"));
  EXPECT_TRUE(fs::IsNotExist(err)) << err.Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "f1/.tarnwick"));

  // Only g1 uses the faulty filesystem, so f1 above met the real one.
  faults->Fail(FaultOp::MkdirAll, "", kDiskFull);
  EXPECT_EQ(model->SetIgnores("g1", {"x"}).Text(),
            "failed to create folder root: no space left on device");
}

}  // namespace
}  // namespace tw::model
