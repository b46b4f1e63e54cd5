// Local scans and the receive-only pass against a real walker, a real
// FileSet and a fake runner: batches and their events, the index pass,
// failures and their ways out, the cleaning of sub-paths and the hasher
// count.
#include "model/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "db/set.h"
#include "model/model_testing.h"
#include "protocol/testing.h"
#include "scanner/blocks.h"

namespace tw::model {
namespace {

using testing::EventRecorder;
using testing::FakeRunner;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::ModelFixture;

// FailHealthFrom hands out this one value, so a test can tell by equality that a scan returned the
// health check's own error, unwrapped.
const base::Error kUnhealthy = base::NewError("folder path missing");

// Threads of this process now.
int threadCount() {
  // Linux lists one entry per thread under /proc/self/task. The names starting with a dot are the
  // "." and ".." entries and are not counted. The result is 0 when the directory can't be opened.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Tests call Start once, change the folder on disk through Write, Remove and Ignore, run a scan in
// the test's own thread and then read the index through Local or Set. The fake runner records what
// the scan asked of it, so states, pulls and health checks can be examined afterwards.
class ScanTest : public ModelFixture {
 protected:
  // The order matters: the folder must be in the configuration before Make builds the model, and
  // its runner exists only once StartFolder has run. A failed assertion here ends only Start, not
  // the test that called it.
  void Start(config::FolderType type = config::FolderType::kSendReceive, ModelOptions opts = {}) {
    f = Folder("f1", "Photos");
    f.Type = type;
    Configure(f);
    Make(std::move(opts));
    model->AddFolder(f);
    model->StartFolder("f1");
    runner = runners.Latest("f1");
    ASSERT_NE(runner, nullptr);
  }
  // Calls the model's scan directly instead of asking the runner for one, so the result can be
  // checked as soon as it returns. An empty error converts to false, which is why success reads
  // ASSERT_FALSE(Scan()).
  base::Error Scan(std::vector<std::string> subs = {}) {
    return model->internalScanFolderSubdirs({}, "f1", subs);
  }
  base::Error ScanDeleted(std::vector<std::string> subs = {}) {
    return model->internalScanFolderDeleted({}, "f1", subs);
  }
  void Write(const std::string& name, std::string_view content) {
    dir.Write("f1/" + name, content);
  }
  // Takes whole directories as well as files, and a name that does not exist is no error.
  void Remove(const std::string& name) { std::filesystem::remove_all(dir / ("f1/" + name)); }
  void Ignore(std::string_view patterns) { Write(".tarnwick/ignoreList", patterns); }
  std::optional<protocol::FileInfo> Local(const std::string& name) {
    return model->CurrentFolderFile("f1", name);
  }
  std::shared_ptr<db::FileSet> Set() { return model->folderFiles("f1"); }
  // Fails the health check from its nth call of this scan on.
  void FailHealthFrom(int nth) {
    // The counter belongs to the installed closure and starts at zero with each installation, not
    // with each scan. With nth = 3, calls 1 and 2 return an empty error and call 3 and all later
    // ones return kUnhealthy, until the hook is replaced or cleared. A test that scans twice must
    // therefore install it again to count from the start.
    auto calls = std::make_shared<std::atomic<int>>(0);
    runner->Locked([&](FakeRunner& r) {
      r.onCheckHealth = [calls, nth] { return ++*calls >= nth ? kUnhealthy : base::Error(); };
      return 0;
    });
  }

  config::FolderConfiguration f;
  std::shared_ptr<FakeRunner> runner;
};

// ---- Batches and events ----

TEST_F(ScanTest, NewFilesAreStoredInBatchesOfAThousandEachAnnounced) {
  Start();
  // The record count closes these batches, not the byte bound: 256000 bytes over 1000 records
  // leaves 256 bytes each, and one-byte files with short names encode to less. So 2500 files give
  // batches of 1000, 1000 and 500.
  for (int i = 0; i < 2500; i++) Write(fmt::format("file{:04}", i), "x");
  EventRecorder rec(bus, events::kLocalIndexUpdated | events::kLocalChangeDetected);
  ASSERT_FALSE(Scan());
  rec.Stop();

  auto updates = rec.Data(events::kLocalIndexUpdated);
  ASSERT_EQ(updates.size(), 3u);
  const int items[] = {1000, 1000, 500};
  int64_t version = 0;
  std::set<std::string> names;
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i]["folder"], "f1");
    EXPECT_EQ(updates[i]["items"], items[i]);
    EXPECT_EQ(updates[i]["filenames"].size(), static_cast<size_t>(items[i]));
    for (const auto& n : updates[i]["filenames"]) names.insert(n.get<std::string>());
    // Each stored record takes one sequence number in a fresh index, so the announced version is
    // the running sum of the batch sizes: 1000, 2000, 2500.
    version += items[i];
    EXPECT_EQ(updates[i]["version"], version);
  }
  // The names go into a set, so reaching 2500 shows that no file was announced twice and none was
  // left out.
  EXPECT_EQ(names.size(), 2500u);
  EXPECT_EQ(Set()->Sequence(protocol::LocalDeviceID), 2500);

  auto changes = rec.Data(events::kLocalChangeDetected);
  ASSERT_EQ(changes.size(), 2500u);
  // The path is copied from the event itself because the order in which the files arrive is not
  // part of this check. All the other fields must match exactly, with no extra ones.
  EXPECT_EQ(changes[0], (nlohmann::json{{"folder", "f1"},
                                        {"folderID", "f1"},
                                        {"label", "Photos"},
                                        {"action", "added"},
                                        {"type", "file"},
                                        {"path", changes[0]["path"]},
                                        {"modifiedBy", kMe.Short().String()}}));
  // One pull is requested for the whole scan, although three batches were stored.
  EXPECT_EQ(runner->pulls.load(), 1);
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.states; }),
            (std::vector<folderState>{folderState::scanning, folderState::idle}));
}

TEST_F(ScanTest, ChangeEventsNameTheActionAndTheTypeAndOnlyChangesSchedulePulls) {
  Start();
  Write("d/file", "one");
  ASSERT_EQ(::symlink("d", (dir / "f1/link").c_str()), 0);
  struct Step {
    std::string what;
    std::function<void()> change;
    // Listed in sorted order, as the events are sorted before the comparison.
    std::vector<std::tuple<std::string, std::string, std::string>> want;  // path, action, type
    int pulls;                                                            // after the step
  };
  // The pull counts add up over the steps: 1, still 1 after the scan that found nothing, then 2
  // and 3. The modified file also changes its size, so finding it does not depend on the clock's
  // resolution. Removing d/file touches the modification time of d as well, yet only the file may
  // be reported.
  std::vector<Step> steps = {
      {"first scan",
       [] {},
       {{"d", "added", "dir"}, {"d/file", "added", "file"}, {"link", "added", "symlink"}},
       1},
      {"nothing changed", [] {}, {}, 1},
      {"modified", [&] { Write("d/file", "longer content"); }, {{"d/file", "modified", "file"}}, 2},
      {"deleted", [&] { Remove("d/file"); }, {{"d/file", "deleted", "file"}}, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Made anew in each step, after the change and before the scan, so it holds this step's events
    // only.
    EventRecorder rec(bus, events::kLocalChangeDetected);
    ASSERT_FALSE(Scan());
    rec.Stop();
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& d : rec.Data(events::kLocalChangeDetected)) {
      got.emplace_back(d["path"], d["action"], d["type"]);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, step.want);
    EXPECT_EQ(runner->pulls.load(), step.pulls);
  }
}

TEST_F(ScanTest, PulledRecordsAreAnnouncedAsRemoteChanges) {
  Start();
  protocol::FileInfo pulled;
  pulled.Name = "from/peer";
  pulled.ModifiedBy = kPeer.Short();
  pulled.Version = pulled.Version.Update(kPeer.Short());
  // The copy is taken after the version is set, so the two records differ in nothing but the name
  // and the invalid flag.
  auto invalid = pulled;
  invalid.Name = "skipped";
  invalid.Invalid = true;
  EventRecorder rec(bus, events::kLocalIndexUpdated | events::kLocalChangeDetected |
                             events::kRemoteChangeDetected);
  model->updateLocalsFromPulling("f1", {pulled, invalid});
  rec.Stop();

  auto updates = rec.Data(events::kLocalIndexUpdated);
  ASSERT_EQ(updates.size(), 1u);
  // Both records count in the index update and each takes a sequence number, but the invalid one
  // brings no remote change event.
  EXPECT_EQ(updates[0]["items"], 2);
  EXPECT_EQ(updates[0]["version"], 2);
  EXPECT_TRUE(rec.Data(events::kLocalChangeDetected).empty());
  auto changes = rec.Data(events::kRemoteChangeDetected);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["action"], "added");
  EXPECT_EQ(changes[0]["path"], "from/peer");
  EXPECT_EQ(changes[0]["modifiedBy"], kPeer.Short().String());
  EXPECT_TRUE(Local("from/peer"));
  // These records are the outcome of a pull, so storing them must not request another one.
  EXPECT_EQ(runner->pulls.load(), 0);
}

// A pull that put a file in place and ended before its record was stored
// (the process was killed) leaves a file the index does not know. Found by
// the next scan exactly as the global record describes it, it takes that
// record's version; anything else is a change of this device's own.
TEST_F(ScanTest, AFilePlacedByAnUnrecordedPullTakesTheGlobalVersion) {
  Start();
  const std::string content = "the content the peer sent";
  // The nanoseconds are set on purpose: one of the rows below moves the time by a single
  // nanosecond and must already count as different.
  const base::Time mtime = base::Time::Unix(1700000000, 123456789);
  auto setTime = [&](const std::string& name, const base::Time& t) {
    const timespec ts[2] = {{t.UnixSec(), t.Nanosecond()}, {t.UnixSec(), t.Nanosecond()}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ("f1/" + name)).c_str(), ts, 0), 0);
  };
  // Each row starts from a file that matches its global record and then changes one property, so a
  // version that is not adopted can be put down to that property alone.
  struct Row {
    std::string what;
    std::function<void(const std::string& name)> change;  // after placing it
    bool adopted;
  };
  const Row rows[] = {
      {"placed as the puller would", [](const std::string&) {}, true},
      {"other content of the same size",
       [&](const std::string& name) {
         // Writing again moves the modification time, so it has to be set after the write. Mode
         // and time then equal the global record's, which leaves the content as the only
         // difference.
         Write(name, std::string(content.size(), 'x'));
         ::chmod((dir / ("f1/" + name)).c_str(), 0644);
         setTime(name, mtime);
       },
       false},
      {"another time",
       [&](const std::string& name) { setTime(name, mtime.Add(base::kNanosecond)); }, false},
      {"other permissions",
       [&](const std::string& name) { ::chmod((dir / ("f1/" + name)).c_str(), 0600); }, false},
  };
  std::vector<protocol::FileInfo> globals;
  for (const auto& row : rows) {
    protocol::FileInfo g;
    // The row's position in the array makes the name, p0 to p3. This needs the loop to bind the
    // row by reference; the checking loop below finds the record of a row in the same way.
    g.Name = "p" + std::to_string(&row - rows);
    g.Size = static_cast<int64_t>(content.size());
    g.Permissions = 0644;
    g.ModifiedS = mtime.UnixSec();
    g.ModifiedNs = mtime.Nanosecond();
    g.ModifiedBy = kPeer.Short();
    g.Version = protocol::Vector().Update(kPeer.Short());
    g.Sequence = static_cast<int64_t>(globals.size()) + 1;
    protocol::testing::BytesReader r(std::vector<uint8_t>(content.begin(), content.end()));
    // The block hashes come from the bytes that are written to disk just below, so the untouched
    // file matches the record in content as well as in size, mode and time.
    g.Blocks = *scanner::Blocks({}, r, protocol::BlockSizes[0], g.Size, nullptr, true);
    Write(g.Name, content);
    ::chmod((dir / ("f1/" + g.Name)).c_str(), 0644);
    setTime(g.Name, mtime);
    row.change(g.Name);
    globals.push_back(std::move(g));
  }
  // The index has no local records yet, so the peer's records are the global ones when the scan
  // looks for a match.
  Set()->Update(kPeer, globals);
  ASSERT_FALSE(Scan());

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto& g = globals[&row - rows];
    auto local = Local(g.Name);
    ASSERT_TRUE(local);
    if (row.adopted) {
      EXPECT_TRUE(local->Version.Equal(g.Version));
      EXPECT_EQ(local->ModifiedBy, kPeer.Short());
    } else {
      // A file that is not adopted starts a version with this device's counter alone. It holds
      // nothing of the peer's counter, so neither version includes the other and the two are in
      // conflict.
      EXPECT_TRUE(local->Version.Equal(protocol::Vector().Update(kMe.Short())));
      EXPECT_EQ(local->ModifiedBy, kMe.Short());
    }
  }
}

// ---- The index pass ----

TEST_F(ScanTest, ADeletedFileGetsADeletionRecordWithTheLocalCounterRaised) {
  Start();
  Write("a", "content");
  ASSERT_FALSE(Scan());
  auto before = *Local("a");
  Remove("a");
  ASSERT_FALSE(Scan());

  auto after = *Local("a");
  EXPECT_TRUE(after.IsDeleted());
  EXPECT_FALSE(after.IsInvalid());
  EXPECT_EQ(after.Name, "a");
  EXPECT_EQ(after.Type, before.Type);
  EXPECT_EQ(after.ModifiedS, before.ModifiedS);
  EXPECT_EQ(after.ModifiedNs, before.ModifiedNs);
  EXPECT_EQ(after.Size, 0);
  EXPECT_TRUE(after.Blocks.empty());
  // Only the local counter moves, by one, so the deletion counts as newer than the record it
  // replaces. Name, type and modification time are kept, while size and blocks are cleared.
  EXPECT_EQ(after.Version.Counter(kMe.Short()), before.Version.Counter(kMe.Short()) + 1);
  EXPECT_EQ(after.ModifiedBy, kMe.Short());
}

TEST_F(ScanTest, ThePassLooksUpOnlyRecordsStoredBeforeTheScanBegan) {
  Start();
  Write("old", "x");
  ASSERT_FALSE(Scan());
  Write("new", "y");
  // Both vanish after the walk, before the pass (the third health check is
  // the one after the walk).
  auto calls = std::make_shared<std::atomic<int>>(0);
  runner->Locked([&](FakeRunner& r) {
    // The hook reports healthy each time. It serves only as a fixed moment between the walk and
    // the pass at which the files can be removed.
    r.onCheckHealth = [this, calls] {
      if (++*calls == 3) {
        Remove("old");
        Remove("new");
      }
      return base::Error();
    };
    return 0;
  });
  ASSERT_FALSE(Scan());
  EXPECT_TRUE(Local("old")->IsDeleted());
  ASSERT_TRUE(Local("new"));
  // The walk stored "new" during this scan, so its sequence is above the one noted at the start
  // and the pass does not look for it on disk. The record stays valid until the next scan, whose
  // starting sequence includes it.
  EXPECT_FALSE(Local("new")->IsDeleted());

  // The next scan finds it gone.
  ASSERT_FALSE(Scan());
  EXPECT_TRUE(Local("new")->IsDeleted());
}

// A first scan leaves the pass out only when the walk stored every local
// record under the patterns it walked with; otherwise the pass still finds
// what they ignore. Each case needs an index of its own.
class FirstScanTest : public ScanTest {
 protected:
  // A first scan of "a", with `patterns` loaded at its start and
  // `afterWalk` run between the walk and the pass.
  void FirstScan(std::string_view patterns, std::function<void()> afterWalk) {
    // The pattern file has to be in place before the scan, which loads it at its start. The
    // callback runs at the third health check exactly, so later checks do not repeat it.
    Start();
    Ignore(patterns);
    Write("a", "content");
    auto calls = std::make_shared<std::atomic<int>>(0);
    runner->Locked([&](FakeRunner& r) {
      // The third health check is the one after the walk.
      r.onCheckHealth = [calls, afterWalk] {
        if (++*calls == 3) afterWalk();
        return base::Error();
      };
      return 0;
    });
    ASSERT_FALSE(Scan());
  }
};

TEST_F(FirstScanTest, PatternsReloadedDuringTheScanStillInvalidateWhatTheyIgnore) {
  // The file "a" is walked and stored as valid while no pattern matches it, then the patterns are
  // reloaded. Its sequence is above the scan's starting one, which spares it the look-up on disk
  // but must not spare it the check against the patterns.
  FirstScan("", [this] {
    Ignore("a\n");
    ASSERT_FALSE(model->GetIgnores("f1").err);
  });
  ASSERT_TRUE(Local("a"));
  EXPECT_TRUE(Local("a")->IsInvalid());
}

TEST_F(FirstScanTest, AnIgnoredRecordStoredBesideTheWalkIsStillInvalidated) {
  // The walk skips "x" as ignored, so this record can only come from elsewhere. The index now
  // holds one record more than the walk stored, which is the case in which the pass may not be
  // left out.
  FirstScan("x\n", [this] {
    protocol::FileInfo x;
    x.Name = "x";
    x.Version = x.Version.Update(kMe.Short());
    Set()->Update(protocol::LocalDeviceID, {x});
  });
  ASSERT_TRUE(Local("x"));
  EXPECT_TRUE(Local("x")->IsInvalid());
  EXPECT_FALSE(Local("a")->IsInvalid());
}

TEST_F(ScanTest, ANewlyIgnoredFileGoesInvalidWithItsVersionAndComesBackWhenThePatternGoes) {
  Start();
  Write("a", "content");
  ASSERT_FALSE(Scan());
  auto before = *Local("a");
  // Start and the first scan may have restarted the watch already, so the check below counts from
  // here.
  const int restarts = runner->Locked([](FakeRunner& r) { return r.ignoresUpdated; });
  LogCapture logs;

  Ignore("a\n");
  EventRecorder rec(bus, events::kLocalIndexUpdated | events::kLocalChangeDetected);
  ASSERT_FALSE(Scan());
  rec.Stop();
  auto invalid = *Local("a");
  EXPECT_TRUE(invalid.IsInvalid());
  // Ignoring a file is not a change to it: the version stays equal to the old one and only the
  // invalid flag is set.
  EXPECT_EQ(invalid.Version.Compare(before.Version), protocol::Ordering::Equal);
  EXPECT_TRUE(logs.Contains("setting invalid bit on ignored"));
  // Counted in the index update, but no change event.
  auto updates = rec.Data(events::kLocalIndexUpdated);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["items"], 1);
  EXPECT_EQ(updates[0]["filenames"], nlohmann::json::array({"a"}));
  EXPECT_TRUE(rec.Data(events::kLocalChangeDetected).empty());
  // A pattern change restarts the runner's watch.
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.ignoresUpdated; }), restarts + 1);

  // Empties the pattern file. The walk then sees "a" again, replaces the invalid record with a
  // valid one and reports it as a change, which the step to invalid did not do.
  Ignore("");
  EventRecorder again(bus, events::kLocalChangeDetected);
  ASSERT_FALSE(Scan());
  again.Stop();
  EXPECT_FALSE(Local("a")->IsInvalid());
  ASSERT_EQ(again.Data(events::kLocalChangeDetected).size(), 1u);
  EXPECT_EQ(again.Data(events::kLocalChangeDetected)[0]["path"], "a");
}

TEST_F(ScanTest, AnInvalidUnignoredRecordWhoseFileIsGoneIsDeletedWithOnlyTheLocalCounter) {
  Start();
  protocol::FileInfo gone;
  gone.Name = "gone";
  gone.Invalid = true;
  // The counters are 2 for the peer and 1 for this device. The deletion drops the peer's counter
  // and raises the local one, which leaves a single counter with the value 2.
  gone.Version = gone.Version.Update(kPeer.Short()).Update(kPeer.Short()).Update(kMe.Short());
  Set()->Update(protocol::LocalDeviceID, {gone});
  ASSERT_FALSE(Scan());

  auto after = *Local("gone");
  EXPECT_TRUE(after.IsDeleted());
  ASSERT_EQ(after.Version.Counters.size(), 1u);
  EXPECT_EQ(after.Version.Counter(kMe.Short()), 2u);
}

// A pass over thousands of records looks them up on several threads; what
// it finds must still come in name order and in the batches and health
// checks of a pass that looks each record up in turn.
TEST_F(ScanTest, AnIndexPassOverManyRecordsFindsEveryChangeInNameOrderAndBatches) {
  Start(config::FolderType::kSendReceive, {.processors = 4});
  for (int d = 0; d < 12; d++) {
    for (int i = 0; i < 250; i++) Write(fmt::format("d{:02}/f{:03}", d, i), "x");
  }
  ASSERT_FALSE(Scan());

  // Gone: a whole directory, a directory now a file (everything below it),
  // every fifth file elsewhere; ignored: a directory and all below it.
  std::vector<std::string> want;
  // The count adds up as follows: d03 and d09 with their 250 files each give 502, the 250 files
  // below d06 give 250, and every fifth file of the other nine directories gives 9 * 50 = 450, in
  // all 1202. The name d06 itself is not among them, because a file now stands there and its
  // record stays in use.
  for (int d = 0; d < 12; d++) {
    const std::string dir = fmt::format("d{:02}", d);
    if (d == 3 || d == 9) want.push_back(dir);
    for (int i = 0; i < 250; i++) {
      const std::string name = fmt::format("{}/f{:03}", dir, i);
      if (d == 3 || d == 6 || d == 9 || i % 5 == 0) want.push_back(name);
      if (d != 3 && d != 6 && d != 9 && i % 5 == 0) Remove(name);
    }
  }
  Remove("d03");
  Remove("d06");
  Write("d06", "now a file");
  Ignore("d09\n");
  std::sort(want.begin(), want.end());
  ASSERT_EQ(want.size(), 1202u);
  // Ignored names must end up invalid; all others must be deleted and not invalid. A record that
  // is missing counts as not handled.
  auto handled = [&](const std::string& name) {
    auto f = Local(name);
    return f && (name.starts_with("d09") ? f->IsInvalid() : f->IsDeleted() && !f->IsInvalid());
  };

  // Calls: before the ignore load, after the walk starts, after the walk,
  // at the pass's first full batch, after the pass: the last fails.
  FailHealthFrom(5);
  EventRecorder rec(bus, events::kLocalIndexUpdated);
  ASSERT_EQ(Scan(), kUnhealthy);
  rec.Stop();
  auto updates = rec.Data(events::kLocalIndexUpdated);
  ASSERT_FALSE(updates.empty());
  // The walk may announce d06 before the pass starts, so only the last update is the pass's. It
  // must hold the first 1000 names in order, even though several threads looked them up.
  EXPECT_EQ(updates.back()["filenames"],
            nlohmann::json(std::vector<std::string>(want.begin(), want.begin() + 1000)));
  for (size_t i = 0; i < want.size(); i++) {
    // The check at the full batch succeeds, so 1000 records are stored; the one after the pass
    // fails, so the remaining 202 are not.
    ASSERT_EQ(handled(want[i]), i < 1000) << want[i];
  }
  EXPECT_FALSE(Local("d06")->IsDeleted());

  runner->Locked([](FakeRunner& r) { return r.onCheckHealth = nullptr; });
  EventRecorder again(bus, events::kLocalIndexUpdated | events::kLocalChangeDetected);
  ASSERT_FALSE(Scan());
  again.Stop();
  // The first 1000 names end at d09/f147: 851 come before d09, then d09 itself and 148 of its
  // files. The rest is therefore 102 ignored files of d09 and 100 deleted ones in d10 and d11.
  const std::vector<std::string> rest(want.begin() + 1000, want.end());
  updates = again.Data(events::kLocalIndexUpdated);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["filenames"], nlohmann::json(rest));
  std::vector<std::string> deleted;
  for (const auto& c : again.Data(events::kLocalChangeDetected)) {
    EXPECT_EQ(c["action"], "deleted");
    deleted.push_back(c["path"]);
  }
  std::vector<std::string> wantDeleted;
  for (const auto& n : rest) {
    // Ignored files are counted in the index update but bring no change event, so only the 100
    // deletions are expected there.
    if (!n.starts_with("d09")) wantDeleted.push_back(n);
  }
  EXPECT_EQ(deleted, wantDeleted);
  for (const auto& n : want) ASSERT_TRUE(handled(n)) << n;
}

TEST_F(ScanTest, SubPathsLimitTheWalkAndTheIndexPass) {
  Start();
  Write("a/x", "1");
  Write("b/y", "2");
  ASSERT_FALSE(Scan());
  Remove("a/x");
  Remove("b/y");
  // The file b/y is gone from the disk too, but it lies outside the sub-path, so neither the walk
  // nor the pass may touch its record.
  ASSERT_FALSE(Scan({"a"}));
  EXPECT_TRUE(Local("a/x")->IsDeleted());
  EXPECT_FALSE(Local("b/y")->IsDeleted());
  // An empty sub-path among others scans all of the folder.
  ASSERT_FALSE(Scan({"a", ""}));
  EXPECT_TRUE(Local("b/y")->IsDeleted());
}

// ---- Failures ----

TEST_F(ScanTest, TheRunningCheckRefusesFoldersThatCannotScan) {
  auto paused = Folder("paused");
  paused.Paused = true;
  Configure(paused);
  auto idle = Folder("idle");
  Configure(idle);
  Start();
  model->AddFolder(idle);  // added, never started
  struct Row {
    std::string folder;
    base::Error want;
  };
  for (const auto& row : std::vector<Row>{{"nope", errFolderMissing},
                                          {"paused", ErrFolderPaused},
                                          {"idle", errFolderNotRunning}}) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(model->internalScanFolderSubdirs({}, row.folder, {}), row.want);
    EXPECT_EQ(model->internalScanFolderDeleted({}, row.folder, {}), row.want);
    EXPECT_EQ(model->ScanFolderSubdirs(row.folder, {}), row.want);
  }
  // This is the runner of f1, which no refused call may reach. The refusal comes from the running
  // check, before a health check is made.
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.healthChecks; }), 0);
}

TEST_F(ScanTest, AFailingHealthCheckBetweenBatchesStopsTheScan) {
  Start();
  for (int i = 0; i < 1500; i++) Write(fmt::format("file{:04}", i), "x");
  LogCapture logs;
  // Calls: before the ignore load, after the walk starts, at the first
  // full batch.
  FailHealthFrom(3);
  EXPECT_EQ(Scan(), kUnhealthy);
  EXPECT_TRUE(logs.Contains("Stopping scan of folder \"Photos\" (f1) due to: folder path missing"));
  // The check comes before the full batch is stored, so its failure leaves the index empty.
  EXPECT_EQ(Set()->Sequence(protocol::LocalDeviceID), 0);
  // The change count rises as records are put into the batch, not when they are stored, so the
  // scan still requests a pull on its way out.
  EXPECT_EQ(runner->pulls.load(), 1);  // a thousand records were handed on
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.states; }),
            std::vector<folderState>{folderState::scanning});
}

TEST_F(ScanTest, AnUnreadableIgnoreFileIsSetOnTheRunnerAndReturned) {
  Start();
  Ignore("a[\n");
  auto err = Scan();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("loading ignores: ")) << err.Text();
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.state.err; }), err);
  // The patterns are loaded before the folder goes to scanning, so a failure there leaves no state
  // behind that would have to be ended.
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.states.size(); }), 0u);
  EXPECT_EQ(ScanDeleted().Text(), err.Text());
}

TEST_F(ScanTest, AChangedIgnoreHashRestartsTheWatchOnEveryWayOut) {
  Start();
  struct Row {
    std::string what;
    // In a folder this small no batch fills up, so the calls are: before the ignore load, after
    // the walk starts, after the walk, after the pass. That makes 4 the check after the pass here.
    int failFrom;  // 0: healthy
  };
  ASSERT_FALSE(Scan());  // the first load of the marker's ignore file
  int want = runner->Locked([](FakeRunner& r) { return r.ignoresUpdated; });
  for (const auto& row : std::vector<Row>{{"success", 0},
                                          {"health fails once the walk started", 2},
                                          {"health fails after the index pass", 4}}) {
    SCOPED_TRACE(row.what);
    // The expected count goes into the pattern and rises with each row, so each row writes a text
    // with a new hash.
    Ignore(fmt::format("pattern{}\n", want));
    if (row.failFrom > 0) FailHealthFrom(row.failFrom);
    auto err = Scan();
    EXPECT_EQ(err, row.failFrom > 0 ? kUnhealthy : base::Error());
    EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.ignoresUpdated; }), ++want);
    // Unchanged patterns: no restart.
    runner->Locked([](FakeRunner& r) { return r.onCheckHealth = nullptr; });
    ASSERT_FALSE(Scan());
    EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.ignoresUpdated; }), want);
  }
}

TEST_F(ScanTest, ScansThatFailAfterTheWalkStartedLeaveNoThreadsBehind) {
  Start(config::FolderType::kSendReceive, {.processors = 4});
  for (int i = 0; i < 50; i++) Write(fmt::format("d{}/file{}", i % 5, i), std::string(1000, 'x'));
  FailHealthFrom(2);
  // Run once before counting, so that threads which a first scan starts and keeps are already part
  // of the number compared against.
  ASSERT_EQ(Scan(), kUnhealthy);  // whatever a first scan sets up for good
  const int before = threadCount();
  for (int i = 0; i < 50; i++) {
    FailHealthFrom(2);  // right after the walk started
    ASSERT_EQ(Scan(), kUnhealthy);
  }
  // Read right after the last scan without waiting, so each scan must have ended its threads
  // before it returned. A single thread left by each would show up as 50 more.
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(Set()->Sequence(protocol::LocalDeviceID), 0);
}

// ---- The receive-only pass ----

class ReceiveOnlyTest : public ScanTest {
 protected:
  // The ordinary scan fills the index, and it requests a pull of its own. The count is noted
  // afterwards so that the tests can tell what the receive-only pass adds to it.
  void SetUp() override {
    Start(config::FolderType::kReceiveOnly);
    Write("a", "aaa");
    Write("b", "bbb");
    Write("sub/c", "ccc");
    ASSERT_FALSE(Scan());  // the index as pulls would have left it
    pullsBefore = runner->pulls.load();
  }
  int pullsBefore = 0;
};

TEST_F(ReceiveOnlyTest, AVanishedFileIsStoredInvalidThenDroppedAndAPullRequested) {
  Remove("a");
  auto before = *Local("a");
  const int64_t seq = Set()->Sequence(protocol::LocalDeviceID);

  // A subscriber whose queue is full holds the pass inside its first
  // announcement, after the store and before the drop.
  auto blocker = bus.Subscribe(events::kLocalIndexUpdated);
  for (size_t i = 0; i < events::Subscription::kQueueSize; i++) {
    // Fills the blocker's queue to the brim. The next event of this kind, the pass's own
    // announcement, then has to wait, which keeps the short-lived invalid record in the index long
    // enough to be seen.
    bus.Log(events::kLocalIndexUpdated, {});
  }
  // Subscribed after the filler events, so that it records only what the pass announces.
  EventRecorder rec(bus, events::kLocalIndexUpdated | events::kLocalChangeDetected);
  // Starts out as an error, so a pass that never assigned its result would fail the check below.
  base::Error err = base::NewError("not run");
  std::thread pass([&] { err = ScanDeleted(); });
  std::optional<protocol::FileInfo> stored;
  // Waits for the pass to store the record, for about ten seconds at most at one millisecond a
  // turn.
  for (int i = 0; i < 10000 && !(stored && stored->IsInvalid()); i++) {
    stored = Local("a");
    if (!(stored && stored->IsInvalid())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(stored && stored->IsInvalid());
  EXPECT_EQ(stored->Version.Compare(before.Version), protocol::Ordering::Equal);
  EXPECT_FALSE(stored->IsDeleted());
  EXPECT_EQ(stored->ModifiedBy, kMe.Short());
  ASSERT_TRUE(blocker->C().Recv());  // room for the pass's announcement
  pass.join();
  bus.Unsubscribe(blocker);
  rec.Stop();

  EXPECT_FALSE(err);
  EXPECT_FALSE(Local("a"));
  EXPECT_TRUE(Local("b"));
  // Storing the invalid record took one sequence number; dropping it took none.
  EXPECT_EQ(Set()->Sequence(protocol::LocalDeviceID), seq + 1);
  auto updates = rec.Data(events::kLocalIndexUpdated);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["filenames"], nlohmann::json::array({"a"}));
  EXPECT_TRUE(rec.Data(events::kLocalChangeDetected).empty());
  EXPECT_EQ(runner->pulls.load(), pullsBefore + 1);
}

TEST_F(ReceiveOnlyTest, ANewlyIgnoredFileIsDroppedAsWell) {
  Ignore("b\n");
  EventRecorder rec(bus, events::kLocalChangeDetected);
  ASSERT_FALSE(ScanDeleted());
  rec.Stop();
  EXPECT_FALSE(Local("b"));
  EXPECT_TRUE(Local("a"));
  EXPECT_TRUE(rec.Data(events::kLocalChangeDetected).empty());
  // The dropped record counts as something found, so a pull is requested just as for a vanished
  // file.
  EXPECT_EQ(runner->pulls.load(), pullsBefore + 1);
}

TEST_F(ReceiveOnlyTest, NewAndChangedFilesGiveNoRecordAndNothingFoundRequestsNoPull) {
  Write("new", "new");
  Write("a", "changed content");
  const int64_t seq = Set()->Sequence(protocol::LocalDeviceID);
  const auto a = *Local("a");
  ASSERT_FALSE(ScanDeleted());
  EXPECT_FALSE(Local("new"));
  // The pass only looks for records to drop. A file with new content still exists, so its record
  // keeps the old blocks and no sequence number is used.
  EXPECT_EQ(Local("a")->Blocks, a.Blocks);
  EXPECT_EQ(Set()->Sequence(protocol::LocalDeviceID), seq);
  EXPECT_EQ(runner->pulls.load(), pullsBefore);
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.states; }).back(), folderState::idle);
}

TEST_F(ReceiveOnlyTest, TrailingSlashesAreDroppedAndAnEmptySubPathMeansEverything) {
  Remove("sub/c");
  Remove("a");
  ASSERT_FALSE(ScanDeleted({"sub///"}));
  EXPECT_FALSE(Local("sub/c"));
  EXPECT_TRUE(Local("a"));
  // The empty entry widens the pass to the whole folder, so "a" is found gone although neither "b"
  // nor "zzz" covers it.
  ASSERT_FALSE(ScanDeleted({"b", "", "zzz"}));
  EXPECT_FALSE(Local("a"));
}

// ---- Shared pieces ----

// The walk's look-ups, asked in the order a walk asks them (into
// directories, back out, over to others), answer what the index holds:
// also once a directory's records are read together, and for names it
// does not hold.
TEST_F(ScanTest, TheWalksLookUpsAnswerWhatTheIndexHolds) {
  Start();
  std::vector<std::string> asked;
  std::vector<protocol::FileInfo> stored;
  auto add = [&](const std::string& name, bool store) {
    asked.push_back(name);
    if (!store) return;
    protocol::FileInfo f;
    f.Name = name;
    // Each record gets a size of its own, so an answer taken from the wrong record shows up in the
    // comparison.
    f.Size = static_cast<int64_t>(stored.size()) + 1;
    f.Version = protocol::Vector().Update(kMe.Short());
    stored.push_back(f);
  };
  // With a threshold of 16 this is 20, so a directory is asked one name at a time at first and
  // answered from its records read together at the end.
  const int many = cFiler::kAskedBeforeRead + 4;
  add("a", true);
  for (int i = 0; i < many; i++) add("a/f" + std::to_string(i), i % 3 != 0);
  add("a/s", true);
  for (int i = 0; i < many; i++) add("a/s/g" + std::to_string(i), true);
  add("a/s/t", true);
  add("a/s/t/u", true);
  // Goes back to "a" after the walk was below a/s, with 20 more names. Every third one is not
  // stored, so a missing name must be answered as missing also from the records kept for the
  // directory.
  for (int i = many; i < 2 * many; i++) add("a/f" + std::to_string(i), i % 3 != 0);
  // These two share the prefix "a" without lying below it, and "." and "-" sort before "/", so in
  // name order they stand between "a" and its entries.
  add("a.txt", true);
  add("a-b", false);
  // Twenty directories with one look-up each: none of them reaches the threshold, so the count
  // must be kept for each directory and not over all of them.
  for (int i = 0; i < many; i++) add("d" + std::to_string(i) + "/x", i % 2 == 0);
  add("b", true);
  for (int i = 0; i < many; i++) add("top" + std::to_string(i), true);
  Set()->Update(protocol::LocalDeviceID, stored);

  cFiler filer(*model, "f1");
  for (const auto& name : asked) {
    auto got = filer.CurrentFile(name);
    auto want = Set()->Get(protocol::LocalDeviceID, name);
    ASSERT_EQ(got.has_value(), want.has_value()) << name;
    if (want) {
      // Comparing the encoded bytes covers the whole record, not just the fields set above.
      EXPECT_EQ(*got->Marshal(), *want->Marshal()) << name;
    }
  }
}

TEST(UnifySubs, CleansClimbsAndDropsCoveredPaths) {
  struct Row {
    std::vector<std::string> in;
    std::vector<std::string> indexed;
    std::vector<std::string> want;
  };
  // In the second row a/b/c and a/b/d both climb to a/b, since "a" is indexed and a/b is not, and
  // merge into one; x/y climbs to "x", as nothing is indexed there. The fourth row shows that "ab"
  // is not below "a": only a slash makes one name cover another. Where "a" and a/b are both
  // indexed, a/b/c has no missing parent and stays as it is.
  const std::vector<Row> rows = {
      {{}, {}, {}},
      {{"a/b/c", "a/b/d", "x/y"}, {"a"}, {"a/b", "x"}},
      {{"a/b", "a"}, {"a", "a/b"}, {"a"}},
      {{"a", "ab"}, {}, {"a", "ab"}},
      {{"a", ""}, {}, {}},
      {{"b", "."}, {}, {}},
      {{"-x", "/"}, {}, {}},  // "-" sorts before "/"
      {{"b", "./"}, {}, {}},
      {{"a/b/c"}, {"a", "a/b"}, {"a/b/c"}},
      {{"/a//b/"}, {"a"}, {"a/b"}},
      {{"../x", "y"}, {}, {"y"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.in));
    auto exists = [&](const std::string& name) {
      return std::find(row.indexed.begin(), row.indexed.end(), name) != row.indexed.end();
    };
    EXPECT_EQ(unifySubs(row.in, exists), row.want);
  }
}

TEST(UnifySubs, AnEntryThatCannotBeCleanedIsSkippedWithADebugLine) {
  LogCapture logs;
  EXPECT_EQ(unifySubs({"../up", "ok"}, [](const std::string&) { return false; }),
            std::vector<std::string>{"ok"});
  EXPECT_TRUE(logs.Contains("Skipping ../up for scan: "));
}

TEST_F(ScanTest, HashersShareTheProcessorsAmongTheConfiguredFolders) {
  struct Row {
    int hashers;
    int processors;
    int folders;
    int want;
  };
  // The shares are rounded down: 8 processors over 3 folders give 2, and 4 over 3 give 1. The
  // setting of 3 wins over the share of 2, and 2 over 3 would be 0 and is raised to 1.
  for (const auto& row :
       std::vector<Row>{{0, 4, 3, 1}, {0, 8, 3, 2}, {3, 8, 3, 3}, {0, 8, 1, 8}, {0, 2, 3, 1}}) {
    SCOPED_TRACE(fmt::format("hashers {} processors {} folders {}", row.hashers, row.processors,
                             row.folders));
    // The configuration is emptied and filled again for each row, so the old model is closed first
    // and a new one is made from the new folders.
    Close();
    cfg.Folders->clear();
    for (int i = 0; i < row.folders; i++) {
      auto fc = Folder(fmt::format("h{}", i));
      fc.Hashers = i == 0 ? row.hashers : 0;
      Configure(fc);
    }
    Make({.processors = row.processors});
    for (const auto& fc : *cfg.Folders) model->AddFolder(fc);
    EXPECT_EQ(ModelTestPeer::numHashers(*model, "h0"), row.want);
  }
  // A folder removed meanwhile, with none left.
  for (const auto& fc : *cfg.Folders) model->RemoveFolder(fc);
  // The folder count is 0 here, which must neither be divided by nor give 0 threads.
  EXPECT_EQ(ModelTestPeer::numHashers(*model, "h0"), 1);
}

// ---- Entry points ----

TEST_F(ScanTest, ScanFoldersCollectsOnlyFailuresAndSetsThemOnTheirRunners) {
  auto other = Folder("f2");
  Configure(other);
  Start();
  model->AddFolder(other);
  model->StartFolder("f2");
  auto r2 = runners.Latest("f2");
  const base::Error failed = base::NewError("scan failed");
  // Only the second folder fails, so the result must name f2 and leave out f1, which succeeded.
  r2->Locked([&](FakeRunner& r) { return r.scanResult = failed; });

  auto errs = model->ScanFolders();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs["f2"], failed);
  EXPECT_EQ(r2->Locked([](FakeRunner& r) { return r.state.err; }), failed);
  // The runner of f1 was asked for one scan with no sub-paths, which means the whole folder.
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.scans; }),
            std::vector<std::vector<std::string>>{{}});
  EXPECT_FALSE(runner->Locked([](FakeRunner& r) { return r.state.err; }));

  model->DelayScan("f1", base::Seconds(5));
  model->DelayScan("nope", base::Seconds(5));
  // The call for the unknown folder has no effect, and the one for f1 reaches its runner with the
  // delay unchanged.
  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.delays; }),
            std::vector<base::Duration>{base::Seconds(5)});
}

}  // namespace
}  // namespace tw::model
