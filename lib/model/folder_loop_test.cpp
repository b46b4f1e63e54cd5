// The runner base's service loop on the fake clock: the retry pause, the
// coalescing pull trigger, rescans and their jitter, scan requests and
// delays, the initial scan, stopping, and a runner under the model's
// supervisor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "model/folder_testing.h"

namespace tw::model {
namespace {

using testing::kPatience;
using testing::LogCapture;
using testing::RunnerHarness;
using testing::RunnerTest;
using testing::scriptedRunner;

base::Duration S(int64_t s) { return base::Seconds(s); }

TEST(RunnerRetry, AFailingPullIsRetriedWithADoublingPause) {
  struct Row {
    int pauseS;
    std::vector<int64_t> waitsS;  // between one pass and the next
    std::vector<std::string> logged;
  };
  const Row rows[] = {
      {1, {1, 1, 2, 4, 8, 16, 32, 64, 64}, {"1s", "2s", "4s", "8s", "16s", "32s", "1m4s"}},
      {0,
       {60, 60, 120, 240, 480, 960, 1920, 3840, 3840},
       {"1m0s", "2m0s", "4m0s", "8m0s", "16m0s", "32m0s", "1h4m0s"}},
      // A negative pause counts as none.
      {-5, {60, 60, 120, 240, 480, 960, 1920, 3840, 3840}, {"1m0s", "2m0s", "4m0s"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pauseS);
    LogCapture logs;
    RunnerHarness h;
    auto f = h.Folder();
    f.PullerPauseS = row.pauseS;
    h.MakeHealthy(f);
    h.Make(f).defaultResult = false;
    h.Serve();
    h.InitialScan();
    // The initial scan's end starts the first pass, which fails.
    ASSERT_TRUE(h.rec.WaitPulls(1));
    for (size_t i = 0; i < row.waitsS.size(); i++) {
      SCOPED_TRACE(i);
      // The retry timer is the only one running.
      EXPECT_EQ(h.AdvanceUntilFires(1), S(row.waitsS[i]));
      ASSERT_TRUE(h.rec.WaitPulls(i + 2));
    }
    // The last retry is armed after its line was written.
    ASSERT_TRUE(h.clock.BlockUntilPending(1));
    for (const auto& d : row.logged) {
      EXPECT_GE(logs.Count(
                    {"Folder \"Photos\" (f1) isn't making sync progress - retrying in " + d + "."}),
                1u)
          << d;
    }
    // Each failed retry logs once; the first failure, of the initial pass, not.
    EXPECT_EQ(logs.Count({"isn't making sync progress"}), row.waitsS.size());
  }
}

TEST_F(RunnerTest, ASuccessFromTheRetryTimerResetsThePauseAPulledOneDoesNot) {
  auto f = Folder();
  f.PullerPauseS = 1;
  MakeHealthy(f);
  Make(f).results = {false, false, false, true, false, false, true, false};
  Serve();
  InitialScan();
  // Pass 1 fails: retry in 1 s. Pass 2 fails: retry in 1 s, then the pause
  // is 2 s. Pass 3 fails: retry in 2 s, then the pause is 4 s.
  ASSERT_TRUE(rec.WaitPulls(1));
  EXPECT_EQ(AdvanceUntilFires(1), S(1));
  ASSERT_TRUE(rec.WaitPulls(2));
  EXPECT_EQ(AdvanceUntilFires(1), S(1));
  ASSERT_TRUE(rec.WaitPulls(3));
  ASSERT_TRUE(clock.BlockUntilPending(1));

  // A pull request stops the pending retry; its success leaves the pause.
  runner->SchedulePull();
  ASSERT_TRUE(rec.WaitPulls(4));
  ASSERT_TRUE(WaitPending(0));

  // A requested pass that fails restarts the retry with the current pause,
  // 4 s, not a doubled one.
  runner->SchedulePull();
  ASSERT_TRUE(rec.WaitPulls(5));
  EXPECT_EQ(AdvanceUntilFires(1), S(4));
  // Pass 6 fails: retry in 4 s, then the pause is 8 s.
  ASSERT_TRUE(rec.WaitPulls(6));
  EXPECT_EQ(AdvanceUntilFires(1), S(4));
  // Pass 7, from the retry timer, succeeds: the pause is the base one again.
  ASSERT_TRUE(rec.WaitPulls(7));

  runner->SchedulePull();  // pass 8 fails: retry after the base pause
  ASSERT_TRUE(rec.WaitPulls(8));
  EXPECT_EQ(AdvanceUntilFires(1), S(1));
  ASSERT_TRUE(rec.WaitPulls(9));
}

TEST_F(RunnerTest, PullRequestsDuringAPassCoalesceIntoOneMore) {
  auto f = Folder();
  MakeHealthy(f);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto& r = Make(f);
  auto first = std::make_shared<std::atomic<bool>>(true);
  r.duringPull = [released, first](scriptedRunner& self) {
    if (!first->exchange(false)) return;
    // From the loop's own thread too; none of these may wait.
    for (int i = 0; i < 3; i++) self.SchedulePull();
    released.wait();
  };
  Serve();
  InitialScan();
  ASSERT_TRUE(rec.WaitPulls(1));
  for (int i = 0; i < 10; i++) runner->SchedulePull();
  release.set_value();
  ASSERT_TRUE(rec.WaitPulls(2));
  // Requests handed to the loop after the second pass are served only after
  // any pull request still pending had its chance; none is.
  for (int i = 0; i < 8; i++) EXPECT_FALSE(runner->Scan({"x"}));
  EXPECT_EQ(rec.Pulls(), 2u);
}

TEST_F(RunnerTest, TheInitialScanComesOneMillisecondAfterStart) {
  auto f = Folder();
  MakeHealthy(f);
  Make(f);
  // The timer runs from the runner's making.
  clock.Advance(base::Duration(999000));
  EXPECT_EQ(clock.Pending(), 1u);
  Serve();
  clock.Advance(base::Duration(1000));
  ASSERT_TRUE(rec.WaitScans(1));
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(Elapsed(rec.scans[0].at), base::Milliseconds(1));
  EXPECT_TRUE(rec.scans[0].subdirs.empty());
}

TEST(RunnerRescan, TheNextPeriodicScanComesBetweenThreeAndFiveQuartersOfTheInterval) {
  std::set<int64_t> seen;
  for (int64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(seed);
    RunnerHarness h(seed);
    auto f = h.Folder();
    f.RescanIntervalS = 60;
    h.MakeHealthy(f);
    h.Make(f);
    h.Serve();
    h.InitialScan();
    ASSERT_TRUE(h.rec.WaitPulls(1));
    for (size_t i = 2; i <= 3; i++) {
      // The rescan timer is the only one running.
      base::Duration wait = h.AdvanceUntilFires(1);
      EXPECT_GE(wait, S(45));
      EXPECT_LE(wait, S(75));
      seen.insert(wait.Nanoseconds());
      ASSERT_TRUE(h.rec.WaitScans(i));
    }
  }
  // Spread, not one fixed value.
  EXPECT_GE(seen.size(), 5u);
}

TEST_F(RunnerTest, WithoutAnIntervalOnlyTheInitialScanAndRequestedOnesRun) {
  auto f = Folder();
  MakeHealthy(f);
  Make(f);
  Serve();
  InitialScan();
  ASSERT_TRUE(rec.WaitPulls(1));
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(base::Hours(24));
  EXPECT_FALSE(runner->Scan({"a", "b"}));
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.scans.size(), 2u);
  EXPECT_EQ(rec.scans[1].subdirs, (std::vector<std::string>{"a", "b"}));
}

TEST(RunnerRescan, ADelayedScanFiresThatLongAfterTheLoopTookTheDelay) {
  for (int interval : {0, 60}) {
    SCOPED_TRACE(interval);
    RunnerHarness h;
    auto f = h.Folder();
    f.RescanIntervalS = interval;
    h.MakeHealthy(f);
    h.Make(f);
    h.Serve();
    h.InitialScan();
    ASSERT_TRUE(h.rec.WaitPulls(1));
    h.runner->DelayScan(S(30));
    // The loop has acted on the delay once it answers a later request. The
    // delay replaced the periodic scan that was armed.
    EXPECT_FALSE(h.runner->Scan({"sync"}));
    EXPECT_EQ(h.clock.Pending(), 1u);
    EXPECT_EQ(h.AdvanceUntilFires(1), S(30));
    ASSERT_TRUE(h.rec.WaitScans(3));
    if (interval == 0) {
      // Then no further periodic scan.
      ASSERT_TRUE(h.rec.WaitFor([&] { return h.clock.Pending() == 0; }));
    } else {
      // Then the schedule goes on from the interval.
      base::Duration wait = h.AdvanceUntilFires(1);
      EXPECT_GE(wait, S(45));
      EXPECT_LE(wait, S(75));
    }
  }
}

TEST_F(RunnerTest, AScanBeforeTheInitialOneWaitsForItThenGetsItsOwnResult) {
  auto f = Folder();
  MakeHealthy(f);
  Make(f);
  onScan = [](const base::Context&, const std::vector<std::string>& subdirs) {
    return subdirs.empty() ? base::Error() : base::NewError("scan of sub failed");
  };
  Serve();
  auto scan = std::async(std::launch::async, [&] { return runner->Scan({"sub"}); });
  // Time for a runner that did not wait to scan "sub" first.
  EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  InitialScan();
  ASSERT_EQ(scan.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(scan.get().Text(), "scan of sub failed");
  std::lock_guard lk(rec.mu);
  ASSERT_EQ(rec.scans.size(), 2u);
  EXPECT_TRUE(rec.scans[0].subdirs.empty());
  EXPECT_EQ(rec.scans[1].subdirs, std::vector<std::string>{"sub"});
}

TEST(RunnerInitialScan, ItsOutcomeIsLoggedOnce) {
  struct Row {
    base::Error err;
    std::string line;
  };
  const Row rows[] = {
      {{}, R"(Completed initial scan of sendreceive folder "Photos" (f1))"},
      {base::NewError("disk on fire"),
       R"(Failed initial scan of sendreceive folder "Photos" (f1))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    LogCapture logs;
    RunnerHarness h;
    auto f = h.Folder();
    f.RescanIntervalS = 60;
    h.MakeHealthy(f);
    h.Make(f);
    h.onScan = [&](const base::Context&, const std::vector<std::string>&) { return row.err; };
    h.Serve();
    h.InitialScan();
    ASSERT_TRUE(h.rec.WaitPulls(1));
    h.AdvanceUntilFires(1);
    ASSERT_TRUE(h.rec.WaitScans(2));
    h.Stop();
    EXPECT_EQ(logs.Count({row.line}), 1u);
    EXPECT_EQ(logs.Count({"initial scan of"}), 1u);
    // A failed scan is the folder's error.
    EXPECT_EQ(h.runner->getState().err, row.err);
  }
}

TEST_F(RunnerTest, ScanAndDelayScanNeverWaitOnAStoppedRunner) {
  auto f = Folder();
  MakeHealthy(f);
  Make(f);
  // The initial scan runs until the folder stops.
  onScan = [](const base::Context& ctx, const std::vector<std::string>&) {
    ctx.Wait();
    return ctx.Err();
  };
  Serve();
  InitialScan();
  auto waiting = std::async(std::launch::async, [&] { return runner->Scan({}); });
  auto delaying = std::async(std::launch::async, [&] { runner->DelayScan(S(5)); });
  runner->Stop();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(base::Is(waiting.get(), errFolderNotRunning));
  ASSERT_EQ(delaying.wait_for(kPatience), std::future_status::ready);
  Stop();
  // After the loop left: at once.
  EXPECT_TRUE(base::Is(runner->Scan({"a"}), errFolderNotRunning));
  runner->DelayScan(S(5));
  EXPECT_EQ(rec.Scans(), 1u);
}

TEST_F(RunnerTest, ARunnerStoppedBeforeItsInitialScanReleasesScan) {
  auto f = Folder();
  MakeHealthy(f);
  Make(f);
  Serve();
  auto waiting = std::async(std::launch::async, [&] { return runner->Scan({}); });
  runner->Stop();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(base::Is(waiting.get(), errFolderNotRunning));
}

TEST_F(RunnerTest, ScanOnAStoppedRunnerAfterTheInitialScanFailsAtOnce) {
  auto f = Folder();
  MakeHealthy(f);
  Make(f);
  Serve();
  InitialScan();
  Stop();
  EXPECT_TRUE(base::Is(runner->Scan({"a"}), errFolderNotRunning));
  EXPECT_EQ(rec.Scans(), 1u);
}

TEST_F(RunnerTest, LeavingTheLoopStopsTheRescanTimerAndSetsIdle) {
  auto sub = model->eventBus().Subscribe(events::kStateChanged);
  auto f = Folder();
  f.RescanIntervalS = 60;
  MakeHealthy(f);
  Make(f);
  Serve();
  InitialScan();
  ASSERT_TRUE(clock.BlockUntilPending(1));
  runner->setState(folderState::syncing);
  Stop();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_EQ(runner->getState().state, folderState::idle);
  std::vector<std::string> tos;
  while (auto e = sub->C().TryRecv()) tos.push_back((*e->Data)["to"].get<std::string>());
  ASSERT_FALSE(tos.empty());
  EXPECT_EQ(tos.back(), "idle");
}

TEST_F(RunnerTest, TheBaseHasNoPullQueue) {
  auto f = Folder();
  Make(f);
  runner->BringToFront("a");
  EXPECT_EQ(runner->Jobs(), JobLists{});
  EXPECT_EQ(runner->String(), fmt::format("folder/f1@{}", fmt::ptr(runner.get())));
}

// The model as a runner sees it, with the scans answered by the test.
class scanningModel final : public FolderModel {
 public:
  using ScanFn = std::function<base::Error(const base::Context&, const std::string&)>;
  scanningModel(FolderModel& m, ScanFn scan) : m_(m), scan_(std::move(scan)) {}

  config::Wrapper& cfg() override { return m_.cfg(); }
  protocol::ShortID shortID() const override { return m_.shortID(); }
  db::BlockFinder& finder() override { return m_.finder(); }
  ProgressEmitter& progressEmitter() override { return m_.progressEmitter(); }
  base::Clock& clock() override { return m_.clock(); }
  events::Logger& eventBus() override { return m_.eventBus(); }
  std::map<std::string, config::FolderConfiguration> folderCfgs() override {
    return m_.folderCfgs();
  }
  std::optional<config::FolderConfiguration> folderCfg(const std::string& folder) override {
    return m_.folderCfg(folder);
  }
  std::shared_ptr<db::FileSet> folderFiles(const std::string& folder) override {
    return m_.folderFiles(folder);
  }
  std::shared_ptr<ignore::Matcher> folderIgnores(const std::string& folder) override {
    return m_.folderIgnores(folder);
  }
  base::Error internalScanFolderSubdirs(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>&) override {
    return scan_(ctx, folder);
  }
  base::Error internalScanFolderDeleted(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>&) override {
    return scan_(ctx, folder);
  }
  std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                      const std::string& name) override {
    return m_.CurrentFolderFile(folder, name);
  }
  std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                      const std::string& name) override {
    return m_.CurrentGlobalFile(folder, name);
  }
  void updateLocalsFromPulling(const std::string& folder,
                               std::vector<protocol::FileInfo> files) override {
    m_.updateLocalsFromPulling(folder, std::move(files));
  }
  void receivedFile(const std::string& folder, const protocol::FileInfo& file) override {
    m_.receivedFile(folder, file);
  }
  std::vector<model::Availability> Availability(const std::string& folder,
                                                const protocol::FileInfo& file,
                                                const protocol::BlockInfo& block) override {
    return m_.Availability(folder, file, block);
  }
  std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& device) override {
    return m_.Connection(device);
  }
  base::Result<std::vector<uint8_t>> requestGlobal(const base::Context& ctx,
                                                   const protocol::DeviceID& device,
                                                   const std::string& folder,
                                                   const std::string& name, int64_t offset,
                                                   int32_t size, std::span<const uint8_t> hash,
                                                   uint32_t weakHash, bool fromTemporary) override {
    return m_.requestGlobal(ctx, device, folder, name, offset, size, hash, weakHash, fromTemporary);
  }

 private:
  FolderModel& m_;
  const ScanFn scan_;
};

class RunnerUnderModel : public testing::ModelFixture {};

TEST_F(RunnerUnderModel, StartsWithTheModelAndStopsWhenItsFolderRestartsMidScan) {
  auto f = Folder("f1", "Photos");
  f.RescanIntervalS = 0;
  f.FSWatcherEnabled = false;
  f.MinDiskFree = {0, "%"};
  Configure(f);
  cfg.Options.MinHomeDiskFree = {0, "%"};

  testing::runRecord rec;
  // Every scan runs until its folder stops.
  std::unique_ptr<scanningModel> seen;
  std::vector<std::shared_ptr<scriptedRunner>> made;
  ModelOptions opts;
  // The model's supervisor forgets a removed runner without waiting for its
  // thread, which may still use the model's clock a moment later; this
  // clock is never destroyed.
  static base::FakeClock& modelClock = *new base::FakeClock();
  opts.clock = &modelClock;
  opts.factories =
      folderFactories{{config::FolderType::kSendReceive,
                       [&](FolderModel&, const config::FolderConfiguration& c,
                           std::shared_ptr<versioner::Versioner>,
                           std::shared_ptr<fs::Filesystem>) -> std::shared_ptr<service> {
                         auto r = std::make_shared<scriptedRunner>(*seen, c, rec);
                         made.push_back(r);
                         return r;
                       }}};
  Make(std::move(opts));
  seen = std::make_unique<scanningModel>(*model, [&](const base::Context& ctx, const std::string&) {
    {
      std::lock_guard lk(rec.mu);
      rec.scans.push_back({modelClock.Now(), {}});
    }
    rec.cv.notify_all();
    ctx.Wait();
    return ctx.Err();
  });
  model->AddFolder(f);
  model->StartFolder("f1");
  ASSERT_EQ(made.size(), 1u);

  // Not before the model joins the root supervisor.
  modelClock.Advance(base::Milliseconds(1));
  EXPECT_EQ(rec.Scans(), 0u);
  Serve();
  ASSERT_TRUE(rec.WaitFor([&] { return rec.serves == 1 && rec.scans.size() == 1; }));

  auto before = std::chrono::steady_clock::now();
  model->RestartFolder(f);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.serveReturns == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // The supervisor forgot the old runner without waiting; its thread lets
  // go of it a moment later.
  while (made[0].use_count() > 1 && std::chrono::steady_clock::now() - before < kPatience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(made[0].use_count(), 1);
  ASSERT_EQ(made.size(), 2u);
  // The old runner left idle; the new one serves.
  EXPECT_EQ(made[0]->getState().state, folderState::idle);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.serves == 2; }));
  modelClock.Advance(base::Milliseconds(1));
  ASSERT_TRUE(rec.WaitScans(2));
  Close();
  EXPECT_EQ(rec.serveReturns, 2);
  // As above: the runner goes before the clock it holds timers on.
  while (made[1].use_count() > 1 && std::chrono::steady_clock::now() - before < kPatience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(made[1].use_count(), 1);
}

}  // namespace
}  // namespace tw::model
