// The runner base's change watch over a fake watcher: starting and retrying
// it, the periodic-scan switch, restarts, the folder error that stops and
// restarts it, and the log lines of a secret folder.
#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "foldersecret/secret.h"
#include "fs/forwarding.h"
#include "model/folder_testing.h"

namespace tw::model {
namespace {

using testing::Eventually;
using testing::kPatience;
using testing::LogCapture;
using testing::RunnerHarness;
using testing::RunnerTest;

base::Duration S(int64_t s) { return base::Seconds(s); }

// A filesystem whose Watch answers from a script: the queued errors first,
// then watches whose event queues the test feeds.
class fakeWatcher final : public fs::ForwardingFilesystem {
 public:
  struct Call {
    base::Time at;
    std::string name;
    base::Context ctx;
    bool ignorePerms;
  };

  fakeWatcher(std::shared_ptr<fs::Filesystem> next, base::Clock& clock)
      : ForwardingFilesystem(std::move(next)), clock_(clock) {}

  base::Result<std::shared_ptr<base::Chan<fs::Event>>> Watch(std::string_view name,
                                                             std::shared_ptr<fs::Matcher>,
                                                             const base::Context& ctx,
                                                             bool ignorePerms) override {
    std::lock_guard lk(mu_);
    calls_.push_back({clock_.Now(), std::string(name), ctx, ignorePerms});
    if (!failures.empty()) {
      base::Error e = failures.front();
      failures.pop_front();
      return base::Fail(e);
    }
    // A hand-over, as the aggregator's tests use: a send returns once the
    // aggregator took the event.
    events_ = std::make_shared<base::Chan<fs::Event>>(0);
    return events_;
  }

  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The queue of the latest watch that started.
  std::shared_ptr<base::Chan<fs::Event>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

  std::deque<base::Error> failures;  // set before the watch starts

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::shared_ptr<base::Chan<fs::Event>> events_;
};

// The harness with a watched folder.
class watchHarness : public RunnerHarness {
 public:
  config::FolderConfiguration WatchedFolder(int rescanS, const std::string& id = "f1",
                                            const std::string& label = "Photos") {
    auto f = Folder(id, label);
    f.FSWatcherEnabled = true;
    f.RescanIntervalS = rescanS;
    watcher = std::make_shared<fakeWatcher>(f.Filesystem(), clock);
    f.cachedFilesystem = watcher;
    return f;
  }
  size_t WatchCalls() { return watcher->Calls().size(); }
  bool WatchRunning() {
    return Eventually([&] { return !runner->WatchError(); });
  }

  std::shared_ptr<fakeWatcher> watcher;
};

class WatchTest : public ::testing::Test, public watchHarness {};

TEST_F(WatchTest, AWatchThatFailsToStartIsRetriedEveryMinuteWhilePeriodicScansGoOn) {
  LogCapture logs;
  auto f = WatchedFolder(60);
  MakeHealthy(f);
  watcher->failures = {base::NewError("e1"), base::NewError("e2"), base::NewError("e3"),
                       base::NewError("e4")};
  Make(f);
  Serve();
  // The first attempt failed and armed the next one beside the initial scan.
  ASSERT_TRUE(WaitPending(2));
  InitialScan();
  ASSERT_TRUE(rec.WaitPulls(1));
  // The rescan timer and the watch's retry timer run; each re-arms itself
  // after acting.
  for (int i = 0; i < 125; i++) {
    clock.Advance(S(1));
    ASSERT_TRUE(WaitPending(2)) << i;
  }
  auto calls = watcher->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // In whole seconds: an attempt runs when its thread wakes, by when the
  // clock may have moved on by the initial scan's millisecond.
  EXPECT_EQ(Elapsed(calls[0].at) / S(1), 0);
  EXPECT_EQ(Elapsed(calls[1].at) / S(1), 60);
  EXPECT_EQ(Elapsed(calls[2].at) / S(1), 120);
  EXPECT_EQ(calls[0].name, ".");
  EXPECT_EQ(calls[0].ignorePerms, f.IgnorePerms);
  EXPECT_EQ(runner->WatchError().Text(), "e3");
  EXPECT_EQ(
      logs.Count({"WARNING", R"(Failed to start filesystem watcher for folder "Photos" (f1): e1)"}),
      1u);
  EXPECT_EQ(
      logs.Count(
          {"DEBUG", R"(Failed to start filesystem watcher for folder "Photos" (f1) again: e2)"}),
      1u);
  EXPECT_EQ(
      logs.Count(
          {"DEBUG", R"(Failed to start filesystem watcher for folder "Photos" (f1) again: e3)"}),
      1u);
  EXPECT_EQ(logs.Count({"Failed to start filesystem watcher"}), 3u);
  EXPECT_FALSE(logs.Contains("disable filesystem perioic scanning"));
  // The initial scan and at least one periodic one.
  EXPECT_GE(rec.Scans(), 2u);
}

TEST_F(WatchTest, ARunningWatchSwitchesPeriodicScansOffAndItsChangesAreScanned) {
  LogCapture logs;
  auto f = WatchedFolder(60);
  f.FSWatcherDelayS = 1;
  MakeHealthy(f);
  Make(f);
  Serve();
  ASSERT_TRUE(WatchRunning());
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains(R"(disable filesystem perioic scanning for folder "Photos" (f1))");
  }));
  EXPECT_TRUE(logs.Contains(R"(Started filesystem watcher for folder "Photos" (f1))"));
  InitialScan();
  ASSERT_TRUE(rec.WaitPulls(1));
  // The initial scan was already armed; no periodic scan follows it.
  clock.Advance(base::Hours(2));
  EXPECT_FALSE(runner->Scan({"asked"}));
  EXPECT_EQ(rec.Scans(), 2u);

  // A change reaches the loop as a batch and is scanned.
  ASSERT_FALSE(watcher->Events()->Send(fs::Event{"a/b", fs::EventType::NonRemove}));
  auto changedScanned = [&] {
    std::lock_guard lk(rec.mu);
    return rec.scans.back().subdirs == std::vector<std::string>{"a/b"};
  };
  for (int i = 0; i < 60 && !changedScanned(); i++) {
    // A committed change waits until the aggregator took what it was handed.
    auto change = wrapper->SetFolder(f);
    ASSERT_FALSE(change.err);
    change.waiter.Wait();
    clock.Advance(S(1));
  }
  ASSERT_TRUE(
      rec.WaitFor([&] { return rec.scans.back().subdirs == std::vector<std::string>{"a/b"}; }));
  EXPECT_TRUE(Eventually([&] { return logs.Contains("filesystem notification rescan"); }));

  // The watch ends with the folder.
  Stop();
  EXPECT_TRUE(watcher->Calls()[0].ctx.Done());
}

TEST_F(WatchTest, AFolderMissingAtStartGetsItsWatchWhenAScanFindsItHealthy) {
  LogCapture logs;
  auto f = WatchedFolder(60);
  Make(f);
  // As the model's scan does, the scan checks the folder's health first.
  onScan = [this](const base::Context&, const std::vector<std::string>&) {
    return runner->CheckHealth();
  };
  Serve();
  // The error is logged, then recorded.
  ASSERT_TRUE(Eventually([&] { return runner->getState().state == folderState::error; }));
  EXPECT_TRUE(logs.Contains(R"(WARNING: Error on folder "Photos" (f1): folder path missing)"));
  EXPECT_EQ(runner->WatchError().Text(), "Watcher not started");

  MakeHealthy(f);
  // The error switched periodic scanning on: the initial scan comes with it.
  base::Duration wait = AdvanceUntilFires(1);
  EXPECT_GE(wait, S(45));
  EXPECT_LE(wait, S(75));
  ASSERT_TRUE(rec.WaitScans(2));
  EXPECT_EQ(logs.Count({R"(Cleared error on folder "Photos" (f1))"}), 1u);
  EXPECT_TRUE(WatchRunning());
  EXPECT_EQ(WatchCalls(), 1u);
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.scans[1].subdirs.empty());  // the whole folder once more
}

TEST_F(WatchTest, RestartRequestsMadeWhileTheLoopIsBusyGiveOneRestart) {
  auto f = WatchedFolder(0);
  MakeHealthy(f);
  Make(f);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  onScan = [released](const base::Context&, const std::vector<std::string>& subdirs) {
    if (subdirs == std::vector<std::string>{"busy"}) released.wait();
    return base::Error();
  };
  Serve();
  ASSERT_TRUE(WatchRunning());
  InitialScan();
  ASSERT_TRUE(rec.WaitPulls(1));

  auto busy = std::async(std::launch::async, [&] { return runner->Scan({"busy"}); });
  ASSERT_TRUE(rec.WaitScans(2));
  runner->IgnoresUpdated();
  runner->IgnoresUpdated();
  release.set_value();
  EXPECT_FALSE(busy.get());
  ASSERT_TRUE(Eventually([&] { return WatchCalls() == 2; }));
  ASSERT_TRUE(rec.WaitScans(3));
  // Any restart still pending has had its chance by now.
  for (int i = 0; i < 8; i++) EXPECT_FALSE(runner->Scan({"x"}));
  EXPECT_EQ(WatchCalls(), 2u);
  std::lock_guard lk(rec.mu);
  int whole = 0;
  for (const auto& s : rec.scans) whole += s.subdirs.empty();
  EXPECT_EQ(whole, 2);  // the initial scan and the restart's
}

TEST(WatchError, ANewErrorStopsTheWatchAndSwitchesPeriodicScanningBackOn) {
  for (int rescanS : {0, 60}) {
    SCOPED_TRACE(rescanS);
    LogCapture logs;
    watchHarness h;
    auto f = h.WatchedFolder(rescanS);
    h.MakeHealthy(f);
    h.Make(f);
    h.Serve();
    ASSERT_TRUE(h.WatchRunning());
    h.InitialScan();
    ASSERT_TRUE(h.rec.WaitPulls(1));

    h.runner->setError(base::NewError("disk gone"));
    EXPECT_EQ(h.runner->WatchError().Text(), "Watcher not started");
    EXPECT_TRUE(h.watcher->Calls()[0].ctx.Done());
    EXPECT_TRUE(logs.Contains(R"(enable filesystem perioic scanning for folder "Photos" (f1))"));
    if (rescanS == 0) {
      // Periodic scanning stays off.
      ASSERT_TRUE(h.WaitPending(0));
      h.clock.Advance(base::Hours(2));
      EXPECT_FALSE(h.runner->Scan({"x"}));
      EXPECT_EQ(h.rec.Scans(), 2u);
    } else {
      ASSERT_TRUE(h.WaitPending(1));
      base::Duration wait = h.AdvanceUntilFires(1);
      EXPECT_GE(wait, S(45));
      EXPECT_LE(wait, S(75));
      ASSERT_TRUE(h.rec.WaitScans(2));
    }
    EXPECT_EQ(h.WatchCalls(), 1u);
  }
}

TEST_F(RunnerTest, SetErrorLogsOnlyChanges) {
  struct Step {
    base::Error err;
    std::string line;  // the new line, empty for none
  };
  const Step steps[] = {
      {base::NewError("e1"), R"(WARNING: Error on folder "Photos" (f1): e1)"},
      {base::NewError("e1"), ""},
      {base::NewError(R"(say "hi")"),
       R"(INFO: Error on folder "Photos" (f1) changed: "e1" -> "say \"hi\"")"},
      {{}, R"(INFO: Cleared error on folder "Photos" (f1))"},
      {{}, ""},
  };
  LogCapture logs;
  auto sub = model->eventBus().Subscribe(events::kStateChanged);
  Make(Folder());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.err.Text());
    logs.Clear();
    runner->setError(step.err);
    auto lines = logs.Lines();
    auto posted = sub->C().TryRecv();
    if (step.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
      EXPECT_FALSE(posted.has_value());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(step.line), std::string::npos) << lines[0];
      EXPECT_TRUE(posted.has_value());
    }
    EXPECT_EQ(runner->getState().err.Text(), step.err ? step.err.Text() : "");
  }
}

TEST(SecretFolder, ItsRunnerLogsTheHashNeverTheSecret) {
  auto key = foldersecret::NewSecretKey();
  const std::string secret = key->String();
  const std::string hash = key->Hash();
  LogCapture logs;  // the runner's debug lines too
  logger::DefaultLogger().SetDebug("watchaggregator", true);
  {
    watchHarness h;
    auto f = h.WatchedFolder(60, secret, "");
    f.PullerPauseS = 1;
    h.MakeHealthy(f);
    h.watcher->failures = {base::NewError("no inotify")};
    auto& r = h.Make(f);
    r.results = {false, false};
    h.onScan = [](const base::Context&, const std::vector<std::string>& subdirs) {
      return subdirs.empty() ? base::Error() : base::NewError("scan failed");
    };
    h.Serve();
    ASSERT_TRUE(Eventually([&] { return h.WatchCalls() == 1; }));
    ASSERT_TRUE(h.WaitPending(2));  // the initial scan and the next watch attempt
    h.InitialScan();
    ASSERT_TRUE(h.rec.WaitPulls(1));
    // The first retry fails and says so; the next one succeeds.
    ASSERT_TRUE(h.WaitPending(3));
    h.clock.Advance(S(1));
    ASSERT_TRUE(h.rec.WaitPulls(2));
    ASSERT_TRUE(h.WaitPending(3));
    h.clock.Advance(S(2));
    ASSERT_TRUE(h.rec.WaitPulls(3));
    // The watch starts at 60 s.
    for (int i = 3; i < 60; i++) {
      h.clock.Advance(S(1));
      ASSERT_TRUE(Eventually([&] { return h.clock.Pending() >= 2; }));
    }
    ASSERT_TRUE(h.WatchRunning());
    // A failed scan stops the watch; a healthy check brings it back.
    EXPECT_TRUE(h.runner->Scan({"sub"}));
    EXPECT_FALSE(h.runner->CheckHealth());
    ASSERT_TRUE(Eventually([&] { return h.WatchCalls() == 3; }));
    ASSERT_TRUE(h.WatchRunning());
    h.Stop();
    EXPECT_TRUE(h.runner->String().find(hash) != std::string::npos);
  }
  logger::DefaultLogger().SetDebug("watchaggregator", false);

  const std::string wanted[] = {
      "starting",
      "Failed to start filesystem watcher for folder " + hash + ": no inotify",
      "Completed initial scan of sendreceive folder " + hash,
      "Error on folder " + hash + ": scan failed",
      "Cleared error on folder " + hash,
      "enable filesystem perioic scanning for folder " + hash,
      "Folder " + hash + " isn't making sync progress - retrying in 1s.",
      "Started filesystem watcher for folder " + hash,
      "disable filesystem perioic scanning for folder " + hash,
      "next rescan in",
      "exiting",
  };
  for (const auto& w : wanted) {
    EXPECT_EQ(logs.Count({w, hash}), logs.Count({w})) << w;
    EXPECT_GE(logs.Count({w}), 1u) << w;
  }
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tw::model
