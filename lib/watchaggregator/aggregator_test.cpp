#include "watchaggregator/aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "fs/testing.h"

namespace tw::watchaggregator {
namespace {

using fs::EventType;
using Lists = std::vector<std::vector<std::string>>;

// How long a test waits, in real time, for something that must happen.
constexpr base::Duration kPatience = base::Seconds(20);
constexpr base::Duration kNs = base::Duration(1);

// The configuration: keeps the one committer subscribed.
class fakeConfig : public Config {
 public:
  void Subscribe(std::shared_ptr<Committer> c) override {
    std::lock_guard lk(mu_);
    committer_ = std::move(c);
    cv_.notify_all();
  }
  void Unsubscribe(const std::shared_ptr<Committer>& c) override {
    std::lock_guard lk(mu_);
    if (c == committer_) unsubscribed_++;
  }
  std::shared_ptr<Committer> committer() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return committer_ != nullptr; });
    return committer_;
  }
  int unsubscribed() {
    std::lock_guard lk(mu_);
    return unsubscribed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Committer> committer_;
  int unsubscribed_ = 0;
};

class Aggregation : public testing::Test {
 protected:
  Aggregation() {
    auto [c, f] = base::WithCancel(base::Background());
    ctx = c;
    cancel = f;
  }
  ~Aggregation() override {
    cancel();
    agg.reset();
  }

  void start(int delayS = 10) {
    folder.FSWatcherDelayS = delayS;
    agg = Aggregate(in, out, folder, Services{clock, bus, config}, ctx);
    committer = config.committer();
    ASSERT_NE(committer, nullptr);
    ASSERT_TRUE(clock.BlockUntilPending(1));
  }
  // Waits until the aggregator has handled everything handed to it before:
  // a look at its inputs takes a configuration only when nothing of higher
  // rank is waiting. The first hand-over can meet a look already past a
  // timer that fired meanwhile; the second needs a look of its own, which
  // takes that timer first.
  void settle() {
    ASSERT_TRUE(committer->CommitConfiguration({folder}));
    ASSERT_TRUE(committer->CommitConfiguration({folder}));
  }
  void commitDelay(int delayS) {
    folder.FSWatcherDelayS = delayS;
    settle();
  }
  void change(const std::string& name, EventType type = EventType::NonRemove) {
    ASSERT_FALSE(in->Send(fs::Event{name, type}, ctx));
    settle();
  }
  void advance(base::Duration d) {
    clock.Advance(d);
    settle();
  }
  // Lets the first timer fire on an empty folder: the timer then waits for
  // the next change.
  void idle() {
    advance(base::Seconds(folder.FSWatcherDelayS));
    ASSERT_EQ(clock.Pending(), 0u);
  }
  // The timer is running: nothing is being reported.
  void expectQuiet() { EXPECT_EQ(clock.Pending(), 1u) << "at " << elapsed(); }
  // The n lists of one report, each sorted; then waits until the reporting
  // task has handed the next timer back.
  Lists take(size_t n) {
    Lists got;
    for (size_t i = 0; i < n; i++) {
      auto [c, f] = base::WithTimeout(ctx, kPatience, base::RealClock());
      auto list = out->Recv(c);
      f();
      EXPECT_TRUE(list.has_value()) << "list " << i << " of " << n;
      if (!list) break;
      std::sort(list->begin(), list->end());
      got.push_back(*list);
    }
    EXPECT_TRUE(clock.BlockUntilPending(1)) << "more lists than " << n;
    return got;
  }
  // The aggregator may be half-way through looking at its inputs when the
  // event arrives and take a later watch event first; settling makes the
  // next look start with the event waiting.
  void post(events::EventType type, nlohmann::json data) {
    bus.Log(type, std::move(data));
    settle();
  }
  std::string elapsed() { return clock.Now().Sub(startTime).String(); }

  base::FakeClock clock;
  const base::Time startTime = clock.Now();
  events::Logger bus{base::RealClock()};
  fakeConfig config;
  std::shared_ptr<base::Chan<fs::Event>> in = std::make_shared<base::Chan<fs::Event>>(0);
  std::shared_ptr<ScanRequests> out = std::make_shared<ScanRequests>(0);
  FolderSettings folder{"abcd-1234", "\"Photos\" (abcd-1234)", 10};
  base::Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<Committer> committer;
  std::unique_ptr<Aggregator> agg;
};

TEST(NotifyTimeout, FollowsTheDelay) {
  const std::pair<int, int> rows[] = {{1, 6}, {9, 54}, {10, 60}, {59, 60}, {60, 60}, {100, 100}};
  for (auto [delay, want] : rows) EXPECT_EQ(notifyTimeout(delay), base::Seconds(want)) << delay;
}

TEST(NextTimerDuration, TakesTheHandOverOffTheDelay) {
  struct row {
    base::Duration spent;
    base::Duration want;
  };
  const row rows[] = {
      {base::Seconds(3), base::Seconds(7)},
      {base::Milliseconds(500), base::Seconds(10)},
      {base::Milliseconds(999), base::Seconds(10)},
      {base::Seconds(1), base::Seconds(9)},
      {base::Milliseconds(9999) + base::Duration(500000), base::Milliseconds(1)},
      {base::Milliseconds(8999), base::Milliseconds(1001)},
      {base::Seconds(30), base::Milliseconds(1)},
  };
  for (const row& r : rows) {
    EXPECT_EQ(nextTimerDuration(base::Seconds(10), r.spent), r.want) << r.spent.String();
  }
}

TEST_F(Aggregation, ASingleChangeIsReportedOneDelayAfterIt) {
  start();
  idle();
  change("dir/file");
  advance(base::Seconds(10) - kNs);
  expectQuiet();
  clock.Advance(kNs);
  EXPECT_EQ(take(1), (Lists{{"dir/file"}}));
}

TEST_F(Aggregation, AFileRewrittenEveryTwoSecondsIsReportedOnceItsFirstWriteIsOld) {
  start();
  idle();
  change("busy");
  // Firings at 10, 20, ... 60 s find it still changing and not yet older
  // than the timeout of 60 s.
  for (int i = 1; i < 35; i++) {
    advance(base::Seconds(2));
    change("busy");
    expectQuiet();
  }
  clock.Advance(base::Seconds(2));  // 70 s
  EXPECT_EQ(take(1), (Lists{{"busy"}}));
}

TEST_F(Aggregation, ARemovalWaitsForTheTimeout) {
  start();
  idle();
  change("gone", EventType::Remove);
  for (int i = 1; i <= 6; i++) {
    advance(base::Seconds(10));
    expectQuiet();
  }
  clock.Advance(base::Seconds(10));  // 70 s
  EXPECT_EQ(take(1), (Lists{{"gone"}}));
}

TEST_F(Aggregation, OldChangesOfAllTypesComeAsThreeListsInOrder) {
  start();
  idle();
  change("mixed", EventType::NonRemove);
  change("mixed", EventType::Remove);
  change("removed", EventType::Remove);
  change("dir/removed", EventType::Remove);
  for (int i = 1; i <= 5; i++) advance(base::Seconds(10));
  advance(base::Seconds(8));
  change("added");  // at 58 s: quiet for 12 s at the firing at 70 s
  advance(base::Seconds(2));
  expectQuiet();
  clock.Advance(base::Seconds(10));
  EXPECT_EQ(take(3), (Lists{{"added"}, {"mixed"}, {"dir/removed", "removed"}}));
}

TEST_F(Aggregation, AFloodMakesOneWholeFolderReportAndLaterEventsAreDropped) {
  start();
  idle();
  for (size_t i = 0; i <= maxFiles; i++) change("f" + std::to_string(i));
  change("later", EventType::Remove);
  change("dir/later");
  clock.Advance(base::Seconds(10));
  EXPECT_EQ(take(1), (Lists{{"."}}));
}

TEST_F(Aggregation, TheTimeOfTheHandOverIsTakenOffTheNextTimer) {
  start();
  idle();
  change("first");
  advance(base::Seconds(10));
  // The runner is busy for 3 s before it takes the list.
  clock.Advance(base::Seconds(3));
  EXPECT_EQ(take(1), (Lists{{"first"}}));
  change("second");
  advance(base::Seconds(7) - kNs);
  expectQuiet();
  clock.Advance(kNs);
  EXPECT_EQ(take(1), (Lists{{"second"}}));
}

TEST_F(Aggregation, ACommittedDelayCountsFromTheNextResetAndItsTimeoutAtOnce) {
  start();
  EXPECT_EQ(committer->String(), "aggregator/\"Photos\" (abcd-1234):");
  EXPECT_FALSE(committer->VerifyConfiguration({}));
  idle();
  change("gone", EventType::Remove);
  commitDelay(5);
  // Other folders' settings, and a configuration without this folder,
  // change nothing.
  EXPECT_TRUE(committer->CommitConfiguration({FolderSettings{"other", "other", 1}}));
  EXPECT_TRUE(committer->CommitConfiguration({}));
  // The running timer keeps its 10 s; the timeout is 30 s already.
  advance(base::Seconds(10) - kNs);
  expectQuiet();
  advance(kNs);
  expectQuiet();
  advance(base::Seconds(5) - kNs);
  expectQuiet();
  advance(kNs);  // 15 s
  for (int i = 0; i < 3; i++) {
    advance(base::Seconds(5));
    expectQuiet();
  }
  clock.Advance(base::Seconds(5));  // 35 s
  EXPECT_EQ(take(1), (Lists{{"gone"}}));
}

TEST_F(Aggregation, ItemsThisFoldersRunnerIsChangingAreNotReported) {
  start();
  idle();
  post(events::kItemStarted,
       {{"type", "file"}, {"action", "update"}, {"folder", folder.ID}, {"item", "a/p"}});
  // Another folder's item of the same path hides nothing here.
  post(events::kItemStarted,
       {{"type", "file"}, {"action", "update"}, {"folder", "other"}, {"item", "q"}});
  change("a/p");
  change("a/p/below");
  change("q");
  clock.Advance(base::Seconds(10));
  EXPECT_EQ(take(1), (Lists{{"a/p/below", "q"}}));

  change("a");  // the parent of an item in progress
  clock.Advance(base::Seconds(10));
  EXPECT_EQ(take(1), (Lists{{"a"}}));

  post(events::kItemFinished, {{"folder", folder.ID},
                               {"item", "a/p"},
                               {"error", nullptr},
                               {"type", "file"},
                               {"action", "update"}});
  change("a/p");
  advance(base::Seconds(10));
  EXPECT_EQ(take(1), (Lists{{"a/p"}}));
}

TEST_F(Aggregation, AnItemWhoseFinishWasLostHidesItsPathOnlyForALifetime) {
  start();
  idle();
  post(events::kItemStarted, {{"folder", folder.ID}, {"item", "p"}});
  // Data of unexpected shapes are ignored.
  post(events::kItemStarted, nlohmann::json(42));
  post(events::kItemStarted, {{"folder", folder.ID}, {"item", 7}});
  post(events::kItemFinished, {{"folder", folder.ID}, {"item", nullptr}});
  change("p");
  advance(kItemInProgressLifetime);
  change("p");
  EXPECT_EQ(clock.Pending(), 0u) << "p was recorded";
  advance(kNs);
  change("p");
  advance(base::Seconds(10));
  EXPECT_EQ(take(1), (Lists{{"p"}}));
}

TEST_F(Aggregation, CancellingWhileAListWaitsEndsEverything) {
  start();
  idle();
  change("waiting");
  advance(base::Seconds(10));  // the list now waits for the runner
  cancel();
  agg.reset();
  EXPECT_EQ(config.unsubscribed(), 1);
  EXPECT_FALSE(out->TryRecv());
  EXPECT_EQ(clock.Pending(), 0u);
  // A commit that comes late does not wait for anybody.
  EXPECT_TRUE(committer->CommitConfiguration({folder}));
}

TEST_F(Aggregation, DestroyingTheHandleStopsTheAggregator) {
  start();
  agg.reset();
  EXPECT_EQ(config.unsubscribed(), 1);
  EXPECT_EQ(clock.Pending(), 0u);
}

// ---- From the disk to the runner ----

// The folder runner's side: starts the folder's watch and its aggregator,
// and takes every scan request that comes.
class fakeRunner {
 public:
  fakeRunner(std::shared_ptr<fs::Filesystem> fs, Services services, FolderSettings folder)
      : fs_(std::move(fs)), services_(services), folder_(std::move(folder)) {}
  ~fakeRunner() { stopWatch(); }

  base::Error startWatch() {
    auto [c, f] = base::WithCancel(base::Background());
    ctx_ = c;
    cancel_ = f;
    auto events = fs_->Watch(".", nullptr, ctx_, false);
    if (!events) return events.error();
    watchChan_ = std::make_shared<ScanRequests>(0);
    agg_ = Aggregate(*events, watchChan_, folder_, services_, ctx_);
    return {};
  }
  void stopWatch() {
    if (cancel_) cancel_();
    agg_.reset();
  }
  // Takes scan requests until every path of want was asked for.
  bool scanned(std::set<std::string> want) {
    auto [c, f] = base::WithTimeout(base::Background(), kPatience, base::RealClock());
    while (!want.empty()) {
      auto paths = watchChan_->Recv(c);
      if (!paths) break;
      for (const auto& p : *paths) want.erase(p);
    }
    f();
    return want.empty();
  }

 private:
  std::shared_ptr<fs::Filesystem> fs_;
  Services services_;
  FolderSettings folder_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<ScanRequests> watchChan_;
  std::unique_ptr<Aggregator> agg_;
};

TEST(WatchToScanRequests, ChangesOnDiskBecomeScanRequestsOfTheRunner) {
  fs::testutil::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  events::Logger bus;
  fakeConfig config;
  fakeRunner runner(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()),
                    Services{base::RealClock(), bus, config}, FolderSettings{"f", "f", 1});
  ASSERT_FALSE(runner.startWatch());
  ASSERT_NE(config.committer(), nullptr);
  dir.Write("a/file", "x");
  dir.Write("top", "x");
  EXPECT_TRUE(runner.scanned({"a/file", "top"}));
  runner.stopWatch();
  EXPECT_EQ(config.unsubscribed(), 1);
}

}  // namespace
}  // namespace tw::watchaggregator
