/*
 * Drives TaskPool through its queue limits, waiting submits, stopping, on-demand growth and lack
 * of threads. Most tests park the workers inside a Gate, wait until the expected number are
 * inside, and only then probe the pool, so the number of idle workers is known rather than left to
 * timing. Short future waits that must time out show that a call is still blocked. The gate has to
 * be opened before the test waits for Stop to finish, because Stop joins workers that would
 * otherwise stay parked.
 */
#include "base/taskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/threadlimit_testing.h"

namespace tw::base {
namespace {

// Tasks that hold their worker until the test opens the gate, and count
// how many are inside at once.
class Gate {
 public:
  std::function<void()> task() {
    // Captures the gate by pointer, so the pool must have finished these tasks before the gate
    // goes out of scope.
    return [this] {
      std::unique_lock lk(mu_);
      inside_++;
      maxInside_ = std::max(maxInside_, inside_);
      // Wakes awaitInside. Parked tasks share this condition variable, so notify_one could wake
      // one of them instead and leave the test waiting.
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      inside_--;
      done_++;
      cv_.notify_all();
    };
  }
  void open() {
    std::lock_guard lk(mu_);
    // Never reset: tasks that reach the gate later pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n tasks are inside at once.
  void awaitInside(int n) {
    std::unique_lock lk(mu_);
    // Call it before open(): inside_ falls again as tasks leave, so a late call could wait for
    // ever.
    cv_.wait(lk, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lk(mu_);
    return inside_;
  }
  int maxInside() {
    std::lock_guard lk(mu_);
    return maxInside_;
  }
  int done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int maxInside_ = 0;
  int done_ = 0;
  bool open_ = false;
};

TEST(TaskPool, RunsAtMostItsWorkersAtOnceAndQueuesTheRestUpToItsCapacity) {
  constexpr size_t kWorkers = 3;
  constexpr size_t kQueue = 2;
  TaskPool pool(kWorkers, kQueue);
  Gate gate;
  // An Error is true when it holds a failure, so ASSERT_FALSE means the task was accepted.
  for (size_t i = 0; i < kWorkers; i++) ASSERT_FALSE(pool.Submit(gate.task()));
  // Idle workers add to the room, so they must all be busy first. Then idle_ is 0 and a task fits
  // while the queue size is below 2 + 0: sizes 0 and 1 pass, 2 is refused.
  gate.awaitInside(kWorkers);
  // Every worker is busy: the queue takes exactly its capacity.
  for (size_t i = 0; i < kQueue; i++) EXPECT_TRUE(pool.TrySubmit(gate.task())) << i;
  EXPECT_FALSE(pool.TrySubmit(gate.task()));

  // A blocking submit waits for room and gives up with its context.
  auto [ctx, cancel] = WithCancel(Background());
  auto waiting =
      std::async(std::launch::async, [&, c = ctx] { return pool.Submit(gate.task(), c); });
  // A slow start of the async thread also times out, so this cannot fail by chance.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(Is(waiting.get(), ErrCanceled));

  gate.open();
  pool.Stop();
  // 3 running plus 2 queued make 5; the refused task and the cancelled one never run.
  EXPECT_EQ(gate.done(), static_cast<int>(kWorkers + kQueue));
  EXPECT_EQ(gate.maxInside(), static_cast<int>(kWorkers));
}

TEST(TaskPool, BlockedSubmitProceedsWhenAWorkerFrees) {
  // With capacity 0 the only room is an idle worker, so the second submit depends on the first
  // task ending.
  TaskPool pool(1, 0);
  Gate gate;
  ASSERT_FALSE(pool.Submit(gate.task()));
  gate.awaitInside(1);
  std::atomic<bool> ran{false};
  auto waiting = std::async(std::launch::async, [&] { return pool.Submit([&] { ran = true; }); });
  gate.open();
  EXPECT_FALSE(waiting.get());
  pool.Stop();
  EXPECT_TRUE(ran);
}

TEST(TaskPool, AnEndedContextMattersOnlyWhenTheSubmitWouldWait) {
  TaskPool pool(1, 1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Gate gate;
  // Room wins over the ended context.
  ASSERT_FALSE(pool.Submit(gate.task(), ctx));
  gate.awaitInside(1);
  // Fills the single queue place: with the worker held, the next submit sees 1 < 1 + 0 fail.
  ASSERT_TRUE(pool.TrySubmit(gate.task()));
  // No room: the ended context answers at once.
  EXPECT_TRUE(Is(pool.Submit([] {}, ctx), ErrCanceled));
  gate.open();
  pool.Stop();
  EXPECT_EQ(gate.done(), 2);
}

TEST(TaskPool, StopRunsWhatWasAcceptedAndRefusesTheRest) {
  TaskPool pool(2, 8);
  Gate gate;
  for (int i = 0; i < 2; i++) ASSERT_FALSE(pool.Submit(gate.task()));
  gate.awaitInside(2);
  std::atomic<int> queuedRan{0};
  for (int i = 0; i < 8; i++) ASSERT_TRUE(pool.TrySubmit([&] { queuedRan++; }));
  // A submitter waiting for room when the stop comes is refused.
  auto waiting = std::async(std::launch::async, [&] { return pool.Submit([] {}); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  // Collected while the gate is still shut: opening it earlier could free a place and let this
  // submit be accepted. Its result also proves that the pool is already closed.
  EXPECT_TRUE(Is(waiting.get(), ErrPoolStopped));
  // Stop waits for the tasks under way.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(gate.inside(), 2);
  gate.open();
  stopped.get();
  EXPECT_EQ(gate.done(), 2);
  // A worker ends only when the pool is closed and the queue is empty, so all eight still run.
  EXPECT_EQ(queuedRan, 8);

  EXPECT_TRUE(Is(pool.Submit([] {}), ErrPoolStopped));
  EXPECT_FALSE(pool.TrySubmit([] {}));
  pool.Stop();  // again: returns at once
}

TEST(TaskPool, ConcurrentStopsBothWaitForTheWorkers) {
  TaskPool pool(2, 1);
  Gate gate;
  ASSERT_FALSE(pool.Submit(gate.task()));
  gate.awaitInside(1);
  auto a = std::async(std::launch::async, [&] { pool.Stop(); });
  auto b = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // One Stop is joining the held worker while the other waits for stopMu_, so neither can return
  // yet.
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.open();
  a.get();
  b.get();
  EXPECT_EQ(gate.done(), 1);
}

TEST(TaskPool, OnDemandStartsAThreadOnlyWhenNoWorkerIsIdleUpToItsLimit) {
  constexpr size_t kLimit = 4;
  TaskPool pool(kLimit, 0, TaskPool::Start::kOnDemand);
  EXPECT_EQ(pool.Threads(), 0u);
  Gate gate;
  for (size_t i = 1; i <= kLimit; i++) {
    // Earlier workers are all held, so each round finds queue size 0 >= idle 0 and starts one more
    // thread.
    ASSERT_FALSE(pool.Submit(gate.task()));
    gate.awaitInside(static_cast<int>(i));
    EXPECT_EQ(pool.Threads(), i);
  }
  // At the limit a submitter waits for a worker to free up.
  std::atomic<bool> ran{false};
  auto waiting = std::async(std::launch::async, [&] { return pool.Submit([&] { ran = true; }); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.open();
  EXPECT_FALSE(waiting.get());
  pool.Stop();
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.Threads(), kLimit);
  EXPECT_EQ(gate.maxInside(), static_cast<int>(kLimit));
  // A closed pool does not grow, so the answer is the stop error and no new thread.
  EXPECT_TRUE(Is(pool.Submit([] {}), ErrPoolStopped));
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

TEST(TaskPool, ZeroWorkersMeansOne) {
  // The constructor raises 0 to 1; without a worker the wait below would never end.
  TaskPool pool(0, 1);
  std::promise<void> ran;
  ASSERT_FALSE(pool.Submit([&] { ran.set_value(); }));
  ran.get_future().wait();
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(TaskPoolDeathTest, OutOfThreadsAPoolWorksWithTheWorkersItHasAndRefusesWithNone) {
  testing::ExpectUnderThreadLimit(0, [] {
    using testing::Check;
    TaskPool pool(4, 0, TaskPool::Start::kOnDemand);
    std::atomic<int> ran{0};
    // Without a worker a task would wait for ever: refused at once.
    const Error err = pool.Submit([&] { ran++; });
    bool ok = Check(err.Errno() == EAGAIN, "submit without a thread: " + err.Text());
    ok &= Check(!pool.TrySubmit([&] { ran++; }), "try-submit without a thread");
    // With one thread to give, every task runs on that one worker.
    ok &= Check(testing::AllowNewThreads(1), "raising the limit");
    // Later rounds may fail to start a second thread, but that error is dropped while a worker
    // exists, and the submit waits for it to become idle.
    for (int i = 0; i < 3; i++) {
      ok &= Check(!pool.Submit([&] { ran++; }), "submit " + std::to_string(i));
    }
    pool.Stop();
    // Three, not five: the two refused tasks were dropped, not kept for later.
    ok &= Check(ran == 3, "tasks run: " + std::to_string(ran));
    ok &= Check(pool.Threads() == 1, "workers: " + std::to_string(pool.Threads()));
    return ok;
  });
}

// The wait on a promise that is never set keeps the main thread from leaving the block, so only
// the check inside Stop can end the process.
TEST(TaskPoolDeathTest, StopFromOwnTaskIsABug) {
  EXPECT_DEATH(
      {
        TaskPool pool(1, 1);
        std::promise<void> never;
        (void)pool.Submit([&] { pool.Stop(); });
        never.get_future().wait();
      },
      "bug: TaskPool::Stop called from one of its own tasks");
}

}  // namespace
}  // namespace tw::base
