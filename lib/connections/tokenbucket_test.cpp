/*
 * Drives TokenBucket with a FakeClock, so a blocked wait ends when a test advances time or cancels
 * its context. Waits expected to pass at once are called directly; blocking ones run on another
 * thread through the Wait helper. Tests advance only once the sleep is pending, because an earlier
 * advance would be credited as refill and shorten the wait.
 */
#include "connections/tokenbucket.h"

#include <gtest/gtest.h>

#include <future>

namespace tw::connections {
namespace {

using namespace std::chrono_literals;

// Starts a wait in another thread; tells whether it is still waiting.
class Wait {
 public:
  Wait(TokenBucket& b, int64_t n, base::Context ctx = {})
      : f_(std::async(std::launch::async, [&b, n, ctx] { return b.WaitN(ctx, n); })) {}
  // Allows 50 ms of real time for a finished wait to report; a timeout counts as still blocked.
  bool Waiting() { return f_.wait_for(50ms) == std::future_status::timeout; }
  base::Error Result() {
    EXPECT_EQ(f_.wait_for(10s), std::future_status::ready);
    return f_.get();
  }

 private:
  std::future<base::Error> f_;
};

TEST(TokenBucket, UnlimitedLetsEverythingPassAtOnce) {
  base::FakeClock clock;
  TokenBucket b(TokenBucket::kUnlimited, 100, clock);
  EXPECT_FALSE(b.WaitN({}, 100));
  EXPECT_FALSE(b.WaitN({}, 1 << 30));  // no capacity check either
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(TokenBucket, StartsFullThenPassesBytesAtItsRate) {
  base::FakeClock clock;
  TokenBucket b(1024, 4096, clock);
  EXPECT_FALSE(b.WaitN({}, 4096));  // the full bucket
  EXPECT_EQ(clock.Pending(), 0u);
  Wait w(b, 2048);
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // The bucket is empty, so 2048 bytes at 1024 per second need exactly 2000 ms.
  clock.Advance(base::Milliseconds(1999));
  EXPECT_TRUE(w.Waiting());
  clock.Advance(base::Milliseconds(1));
  EXPECT_FALSE(w.Result());
}

TEST(TokenBucket, ASecondWaitQueuesBehindTheFirst) {
  base::FakeClock clock;
  TokenBucket b(1000, 1000, clock);
  EXPECT_FALSE(b.WaitN({}, 1000));
  Wait first(b, 1000);
  ASSERT_TRUE(clock.BlockUntilPending(1));
  Wait second(b, 500);
  // The first wait took the balance to -1000 (1 s), the second to -1500 (1.5 s from the same
  // start).
  ASSERT_TRUE(clock.BlockUntilPending(2));
  clock.Advance(base::Seconds(1));
  EXPECT_FALSE(first.Result());
  EXPECT_TRUE(second.Waiting());
  clock.Advance(base::Milliseconds(500));
  EXPECT_FALSE(second.Result());
}

TEST(TokenBucket, ARateChangeKeepsWhatWasEarnedAndLeavingUnlimitedRefills) {
  base::FakeClock clock;
  TokenBucket b(TokenBucket::kUnlimited, 1000, clock);
  b.SetLimit(100);
  EXPECT_EQ(b.Limit(), 100);
  EXPECT_FALSE(b.WaitN({}, 1000));  // full on leaving unlimited
  clock.Advance(base::Seconds(2));  // 200 earned at 100/s
  b.SetLimit(1000);
  // Spends exactly the 200 earned; had those two seconds been counted at the new rate, the bucket
  // would be full and the next wait would not block.
  EXPECT_FALSE(b.WaitN({}, 200));
  Wait w(b, 500);  // at the new rate: half a second
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(base::Milliseconds(499));
  EXPECT_TRUE(w.Waiting());
  clock.Advance(base::Milliseconds(1));
  EXPECT_FALSE(w.Result());
}

TEST(TokenBucket, AWaitBeyondTheCapacityFails) {
  base::FakeClock clock;
  TokenBucket b(1024, 4096, clock);
  EXPECT_EQ(b.WaitN({}, 4097).Text(), "rate: Wait(n=4097) exceeds limiter's burst 4096");
}

TEST(TokenBucket, AnEndedContextEndsTheWait) {
  base::FakeClock clock;
  TokenBucket b(1, 10, clock);
  EXPECT_FALSE(b.WaitN({}, 10));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Wait w(b, 5, ctx);
  ASSERT_TRUE(clock.BlockUntilPending(1));
  cancel();
  EXPECT_EQ(w.Result(), base::ErrCanceled);
}

}  // namespace
}  // namespace tw::connections
