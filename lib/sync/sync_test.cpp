/*
 * Tests the settings parser, the plain, logging and deadlock variants, wait groups, the blocking
 * profile and TimeoutCond. Locks are built from explicit Settings, so the environment of the test
 * run does not matter. Hold times come from a fake clock moved by hand, which makes the threshold
 * cases exact without sleeping; real threads appear where one must block another. Cases that end
 * the process run as death tests.
 */
#include "sync/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blockprofile.h"
#include "base/blockprofile_testing.h"
#include "logger/logger.h"
#include "sync/timeoutcond.h"

namespace tw::sync {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Captures the default logger's output with the "sync" facility on.
class SyncLog {
 public:
  // Changes the process-wide default logger, so only one of these should live at a time. The
  // callback keeps a pointer to this object.
  SyncLog() {
    const auto& root = logger::DefaultLogger();
    root.SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    });
    root.SetDebug("sync", true);
    // Without flags nothing precedes "DEBUG:", which the full-string regex below depends on.
    root.SetFlags(0);
  }
  ~SyncLog() {
    const auto& root = logger::DefaultLogger();
    root.SetDebug("sync", false);
    // Replaces the callback before the members it uses are destroyed.
    root.SetOutput([](std::string_view s) { (void)!::write(1, s.data(), s.size()); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The clock must outlive the locks made from these settings. The empty threshold leaves the
// default of 100ms, which the hold times below are chosen around.
Settings loggedWith(base::Clock& clock) {
  Settings s = SettingsFrom("sync", "", "");
  s.clock = &clock;
  return s;
}

// "abc", "0" and "-3" must all leave the threshold at 100ms, and "0" or "x" as a timeout must
// leave detection off. "SYNC" shows that the match is case-sensitive.
TEST(Settings, FromEnvironment) {
  struct Case {
    const char* twtrace;
    const char* threshold;
    const char* deadlock;
    bool debug;
    int64_t thresholdMs;
    bool useDeadlock;
  } cases[] = {
      {"", "", "", false, 100, false},      {"sync", "", "", true, 100, false},
      {"db,sync", "5", "", true, 5, false}, {"all", "abc", "", true, 100, false},
      {"sync", "0", "", true, 100, false},  {"sync", "-3", "", true, 100, false},
      {"SYNC", "", "", false, 100, false},  {"", "", "30", false, 100, true},
      {"", "", "0", false, 100, false},     {"", "", "x", false, 100, false},
  };
  for (const auto& c : cases) {
    Settings s = SettingsFrom(c.twtrace, c.threshold, c.deadlock);
    EXPECT_EQ(s.debug, c.debug) << c.twtrace;
    EXPECT_EQ(s.threshold, base::Milliseconds(c.thresholdMs)) << c.threshold;
    EXPECT_EQ(s.useDeadlock, c.useDeadlock) << c.deadlock;
  }
  EXPECT_EQ(SettingsFrom("", "", "30").deadlockTimeout, base::Seconds(30));
}

TEST(Mutex, PlainByDefaultAndSilent) {
  SyncLog log;
  Mutex m(Settings{});
  RWMutex rw(Settings{});
  EXPECT_FALSE(m.Holders().has_value());
  EXPECT_FALSE(rw.Holders().has_value());
  {
    LockGuard g(m);
    ReadGuard r(rw);
  }
  {
    // The standard guards go through the lowercase methods, which must work on the plain variant
    // as well.
    std::lock_guard g(m);
    std::unique_lock w(rw);
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Mutex, LongHoldIsReportedWithBothLocationsShortHoldIsNot) {
  SyncLog log;
  base::FakeClock clock;
  Mutex m(loggedWith(clock));
  EXPECT_EQ(m.Holders(), "not held");

  m.Lock();
  // The clock has not moved since Lock, hence exactly 0s.
  EXPECT_THAT(*m.Holders(), MatchesRegex(R"(at sync/sync_test\.cpp:[0-9]+ goid: [0-9]+ for 0s)"));
  // 50ms is below the 100ms threshold, so this hold stays silent; the 150ms one further down gives
  // the single line.
  clock.Advance(base::Milliseconds(50));
  m.Unlock();
  EXPECT_TRUE(log.Lines().empty());

  m.Lock();
  clock.Advance(base::Milliseconds(150));
  m.Unlock();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      MatchesRegex(
          R"(DEBUG: Mutex held for 150ms\. Locked at sync/sync_test\.cpp:[0-9]+ unlocked at sync/sync_test\.cpp:[0-9]+
)"));
  EXPECT_EQ(m.Holders(), "not held");
}

TEST(Mutex, SwitchingFacilityOffSilencesReports) {
  SyncLog log;
  base::FakeClock clock;
  Mutex m(loggedWith(clock));
  // The variant is fixed when the mutex is built, but the facility is consulted at the time of the
  // report, so a hold of 1s still prints nothing.
  logger::DefaultLogger().SetDebug("sync", false);
  m.Lock();
  clock.Advance(base::Seconds(1));
  m.Unlock();
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RWMutex, HoldersListsWriterAndReaders) {
  base::FakeClock clock;
  RWMutex rw(loggedWith(clock));
  rw.RLock();
  auto h = rw.Holders();
  ASSERT_TRUE(h.has_value());
  // The writer's line is present even though only a reader holds the lock.
  EXPECT_THAT(*h, MatchesRegex(R"(not held \(writer\)
at sync/sync_test\.cpp:[0-9]+ goid: [0-9]+ for 0s \(reader\))"));
  rw.RUnlock();
  EXPECT_EQ(*rw.Holders(), "not held (writer)");
}

TEST(RWMutex, LongWriteHoldIsReported) {
  SyncLog log;
  base::FakeClock clock;
  RWMutex rw(loggedWith(clock));
  rw.Lock();
  // Exactly the threshold, to pin down that an equal hold is reported.
  clock.Advance(base::Milliseconds(100));
  rw.Unlock();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("RWMutex held for 100ms. Locked at sync/sync_test.cpp:"));
}

TEST(WriterPreferringLock, WaitingWriterKeepsNewReadersOut) {
  WriterPreferringLock rw;
  // Held until after the loop, so the writer can queue but not get in.
  rw.lock_shared();
  std::thread writer([&] {
    rw.lock();
    rw.unlock();
  });
  // Until the writer queues, a new reader gets in; once it queues, none does.
  bool writerQueued = false;
  // Bounds the loop, so a lock that favours readers fails the test instead of hanging it.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writerQueued && std::chrono::steady_clock::now() < giveUp) {
    // Success means the writer has not queued yet, so the extra read lock is given back and the
    // try repeated. With only readers inside, a time-out shows that the queued writer is blocking.
    if (rw.LockSharedFor(base::kMillisecond)) {
      rw.unlock_shared();
    } else {
      writerQueued = true;
    }
  }
  EXPECT_TRUE(writerQueued);
  // Drops the first read lock, without which the writer could never finish and join() would hang.
  rw.unlock_shared();
  writer.join();
}

TEST(WaitGroup, WaitsForEveryPart) {
  WaitGroup wg(Settings{});
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    // Counted before the thread starts, so its Done cannot take the count below zero, and all
    // eight are counted before Wait looks.
    wg.Add(1);
    ts.emplace_back([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  for (auto& t : ts) t.join();
}

TEST(WaitGroupDeathTest, NegativeCounterIsABug) {
  EXPECT_DEATH(
      {
        WaitGroup wg(Settings{});
        wg.Done();
      },
      "bug: sync: negative WaitGroup counter");
}

// In the first case a second thread waits out the 1s limit. In the second the limit is 60s, so the
// report must come from the check for recursion and not from the timeout.
TEST(MutexDeathTest, DeadlockVariantEndsTheProcessWithAReport) {
  EXPECT_EXIT(
      {
        Mutex m(SettingsFrom("", "", "1"));
        m.Lock();
        std::thread([&] { m.Lock(); }).join();
      },
      ::testing::ExitedWithCode(2),
      "POTENTIAL DEADLOCK:\nLock at sync/sync_test.cpp:[0-9]+ waited more than 1s");
  EXPECT_EXIT(
      {
        Mutex m(SettingsFrom("", "", "60"));
        m.Lock();
        m.Lock();
      },
      ::testing::ExitedWithCode(2), "Recursive locking");
}

// One thread takes a then b, later b then a. Nothing blocks, yet the second order contradicts the
// stored one, and the process must survive the report.
TEST(Mutex, DeadlockVariantReportsOppositeLockOrder) {
  Settings s = SettingsFrom("", "", "60");
  Mutex a(s), b(s);
  testing::internal::CaptureStderr();
  {
    LockGuard ga(a);
    LockGuard gb(b);
  }
  {
    LockGuard gb(b);
    LockGuard ga(a);
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Lock order inversion"));
}

// Each plain lock kind records a wait that slept in the blocking profile,
// and only while the profile is on.
TEST(BlockProfile, EveryLockKindRecordsAWaitThatSlept) {
  struct Case {
    const char* name;
    // Makes the resource busy; returns how to free it again.
    std::function<std::function<void()>()> hold;
    // Runs on a second thread and must block until the function returned by hold is called.
    std::function<void()> wait;
  };
  Mutex mu{Settings{}};
  RWMutex rw{Settings{}};
  WaitGroup wg{Settings{}};
  const Case cases[] = {
      {"Mutex.Lock",
       [&] {
         mu.Lock();
         return [&] { mu.Unlock(); };
       },
       [&] {
         mu.Lock();
         mu.Unlock();
       }},
      {"RWMutex.Lock",
       [&] {
         // A reader is enough to make a writer wait; the next case uses a writer to block a
         // reader.
         rw.RLock();
         return [&] { rw.RUnlock(); };
       },
       [&] {
         rw.Lock();
         rw.Unlock();
       }},
      {"RWMutex.RLock",
       [&] {
         rw.Lock();
         return [&] { rw.Unlock(); };
       },
       [&] {
         rw.RLock();
         rw.RUnlock();
       }},
      {"WaitGroup.Wait",
       [&] {
         wg.Add(1);
         return [&] { wg.Done(); };
       },
       [&] { wg.Wait(); }},
  };
  for (bool on : {false, true}) {
    for (const auto& c : cases) {
      base::ResetBlockProfile();
      base::SetBlockProfiling(on);
      auto release = c.hold();
      // Zero until the waiter has published its thread id.
      std::atomic<pid_t> tid{0};
      std::thread waiter([&] {
        tid = base::testutil::ThreadID();
        c.wait();
      });
      while (tid.load() == 0) std::this_thread::yield();
      // Releasing earlier could let the waiter through without sleeping, and then no record would
      // be due.
      EXPECT_TRUE(base::testutil::WaitUntilAsleep(tid)) << c.name;
      release();
      waiter.join();
      base::SetBlockProfiling(false);
      int64_t count = 0;
      for (const auto& r : base::BlockProfileSnapshot()) count += r.count;
      // One wait gives one record with the profile on and none with it off; the reset at the top
      // of the loop keeps the cases apart.
      EXPECT_EQ(count, on ? 1 : 0) << c.name << " on=" << on;
    }
  }
  base::ResetBlockProfile();
}

TEST(TimeoutCond, ZeroTimeoutReturnsFalseAtOnce) {
  base::FakeClock clock;
  Mutex m(Settings{});
  TimeoutCond c(m, clock);
  LockGuard g(m);
  c.Broadcast();  // no waiter: nothing happens
  auto w = c.SetupWait(base::Duration());
  // Returns although the fake clock never moves, so a zero timeout needs no Advance.
  EXPECT_FALSE(w.Wait());
}

TEST(TimeoutCond, BroadcastWakesWaiterAndTimeoutEndsIt) {
  base::FakeClock clock;
  Mutex m(Settings{});
  TimeoutCond c(m, clock);
  auto waitInThread = [&](bool& result) {
    return std::thread([&] {
      LockGuard g(m);
      auto w = c.SetupWait(base::Seconds(10));
      result = w.Wait();
    });
  };

  bool woken = false;
  std::thread t1 = waitInThread(woken);
  // The timer is created in SetupWait with m held, and Wait gives m up. Once the timer is pending,
  // acquiring m therefore proves that the waiter has reached its wait.
  ASSERT_TRUE(clock.BlockUntilPending(1));  // set up, still holding L
  {
    LockGuard g(m);  // granted only once the waiter waits
    c.Broadcast();
  }
  t1.join();
  EXPECT_TRUE(woken);

  // Starts as true, so the final false must have come from Wait.
  bool timedOutResult = true;
  std::thread t2 = waitInThread(timedOutResult);
  ASSERT_TRUE(clock.BlockUntilPending(1));
  { LockGuard g(m); }  // the waiter is waiting now
  // Moves the clock by the full timeout, which is enough to fire the timer.
  clock.Advance(base::Seconds(10));
  t2.join();
  EXPECT_FALSE(timedOutResult);
}

}  // namespace
}  // namespace tw::sync
