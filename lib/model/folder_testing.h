// Tests only: a runner of the base whose pull passes answer from a script,
// served on a thread of the test's over the fake model, the fake clock and a
// seeded generator, with every pull pass and scan recorded with its time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/wrapper.h"
#include "model/fake_foldermodel.h"
#include "model/folder.h"
#include "model/model_testing.h"
#include "rand/pseudo.h"

namespace tw::model::testing {

// How long a test waits, in real time, for something that must happen.
inline constexpr auto kPatience = std::chrono::seconds(20);

// What the runner and the fake model's scans did, in order.
struct runRecord {
  struct scan {
    base::Time at;
    std::vector<std::string> subdirs;
  };

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::vector<base::Time> pulls;
  std::vector<scan> scans;
  int serves = 0;        // Serve calls begun
  int serveReturns = 0;  // and ended

  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPatience, pred);
  }
  size_t Pulls() {
    std::lock_guard lk(mu);
    return pulls.size();
  }
  size_t Scans() {
    std::lock_guard lk(mu);
    return scans.size();
  }
  bool WaitPulls(size_t n) {
    return WaitFor([&] { return pulls.size() >= n; });
  }
  bool WaitScans(size_t n) {
    return WaitFor([&] { return scans.size() >= n; });
  }
};

// Polls until pred holds, for state that announces no change of its own
// (pending timers, log lines); false when it never did.
inline bool Eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The base with a pull pass that answers from a script.
class scriptedRunner final : public folder {
 public:
  scriptedRunner(FolderModel& m, config::FolderConfiguration c, runRecord& rec)
      : folder(m, std::move(c)), rec_(rec) {}

  bool pull() override {
    bool ok;
    std::function<void(scriptedRunner&)> hook;
    {
      std::lock_guard lk(rec_.mu);
      rec_.pulls.push_back(model_.clock().Now());
      ok = results.empty() ? defaultResult : results.front();
      if (!results.empty()) results.pop_front();
      hook = duringPull;
    }
    rec_.cv.notify_all();
    if (hook) hook(*this);
    return ok;
  }
  std::vector<FileError> PullErrors() override { return {}; }
  base::Error Serve(const base::Context& ctx) override {
    note([](runRecord& r) { r.serves++; });
    base::Error err = folder::Serve(ctx);
    note([](runRecord& r) { r.serveReturns++; });
    return err;
  }

  // Set before serving (or under the record's lock).
  std::deque<bool> results;  // the next passes' outcomes
  bool defaultResult = true;
  // Runs on the loop's thread inside each pass.
  std::function<void(scriptedRunner&)> duringPull;

 private:
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lk(rec_.mu);
      f(rec_);
    }
    rec_.cv.notify_all();
  }
  runRecord& rec_;
};

// Everything one runner needs; tests that compare several runners (one per
// seed) make several.
class RunnerHarness {
 public:
  explicit RunnerHarness(int64_t seed = 1) : seed_(seed) {
    auto doc = config::New(kMe);
    doc.Options.MinHomeDiskFree = {0, "%"};
    wrapper = config::Wrap(dir / "config.bin", doc, bus, clock);
    model = std::make_unique<FakeFolderModel>(*wrapper, clock);
    model->onScan = [this](const base::Context& ctx, const FakeFolderModel::ScanCall& c) {
      {
        std::lock_guard lk(rec.mu);
        rec.scans.push_back({clock.Now(), c.subdirs});
      }
      rec.cv.notify_all();
      return onScan ? onScan(ctx, c.subdirs) : base::Error();
    };
  }
  virtual ~RunnerHarness() { Stop(); }
  RunnerHarness(const RunnerHarness&) = delete;
  RunnerHarness& operator=(const RunnerHarness&) = delete;

  // A folder "Photos" (f1) below the test directory, healthy unless told,
  // without periodic scans or change watching.
  config::FolderConfiguration Folder(const std::string& id = "f1",
                                     const std::string& label = "Photos") {
    auto f =
        config::NewFolderConfiguration(kMe, id, label, fs::FilesystemTypeBasic, dir / "folder");
    f.RescanIntervalS = 0;
    f.FSWatcherEnabled = false;
    f.MinDiskFree = {0, "%"};
    f.PullerPauseS = 0;
    return f;
  }
  void MakeHealthy(const config::FolderConfiguration& f) {
    ASSERT_FALSE(f.CreateRoot());
    ASSERT_FALSE(f.CreateMarker());
  }

  // Makes the runner (the model then holds the folder); Serve runs it.
  scriptedRunner& Make(const config::FolderConfiguration& f) {
    model->AddFolder(f);
    runner = std::make_shared<scriptedRunner>(*model, f, rec);
    return *runner;
  }
  void Serve() {
    serving = std::thread([r = runner] { EXPECT_FALSE(r->Serve(base::Background())); });
  }
  // Stops the runner and waits for its Serve to return.
  void Stop() {
    if (runner) runner->Stop();
    if (serving.joinable()) serving.join();
  }
  // Runs the initial scan (the rescan timer's first firing) and waits for it.
  void InitialScan() {
    size_t before = rec.Scans();
    clock.Advance(base::Milliseconds(1));
    ASSERT_TRUE(rec.WaitScans(before + 1));
  }
  // Advances the clock a second at a time until one of the `pending` timers
  // that run fired; returns how long that took. The test knows which timers
  // run, so it knows which one fired. A timer fired when fewer are pending
  // after the step, or, when its action re-armed it already, once the
  // action (a pull pass or a scan, recorded before any re-arming) is seen.
  base::Duration AdvanceUntilFires(size_t pending, base::Duration cap = base::Hours(3)) {
    EXPECT_TRUE(clock.BlockUntilPending(pending));
    const size_t actions = Actions();
    base::Duration spent;
    while (spent < cap) {
      clock.Advance(base::Seconds(1));
      spent += base::Seconds(1);
      if (clock.Pending() < pending || Actions() > actions) break;
    }
    return spent;
  }
  size_t Actions() { return rec.Pulls() + rec.Scans(); }
  // Polls until exactly n timers are pending; for counts that go down too.
  bool WaitPending(size_t n) {
    return Eventually([&] { return clock.Pending() == n; });
  }
  // Time since the harness was made.
  base::Duration Elapsed(base::Time t) const { return t.Sub(start); }

  fs::testutil::TempDir dir;
  base::FakeClock clock;
  const base::Time start = clock.Now();
  events::Logger bus{clock};

 private:
  // Drawn from by the runner made while it stands in.
  rand::ScopedPseudo seed_;

 public:
  std::unique_ptr<config::Wrapper> wrapper;
  std::unique_ptr<FakeFolderModel> model;
  runRecord rec;
  // Answers the model's scans on the loop's thread; success when unset.
  std::function<base::Error(const base::Context&, const std::vector<std::string>&)> onScan;
  std::shared_ptr<scriptedRunner> runner;
  std::thread serving;
};

class RunnerTest : public ::testing::Test, public RunnerHarness {};

}  // namespace tw::model::testing
