/*
 * Checks timers and tickers mostly on a FakeClock, whose Advance runs callbacks on the test's own
 * thread, so results can be asserted straight after it. The last test uses the real clock, with a
 * context cancelled beforehand to cut a one-hour sleep short.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace tw::base {
namespace {

TEST(FakeClock, TimersFireInDeadlineOrderAtTheirTime) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  // Each callback records the time it sees, which must be its own deadline and not the ten-second
  // target.
  Timer a = clock.AfterFunc(Seconds(3), [&] { fired.push_back({3, clock.Now().Sub(start)}); });
  Timer b = clock.AfterFunc(Seconds(1), [&] { fired.push_back({1, clock.Now().Sub(start)}); });
  Timer c = clock.AfterFunc(Seconds(2), [&] { fired.push_back({2, clock.Now().Sub(start)}); });
  EXPECT_TRUE(c.Stop());
  EXPECT_FALSE(c.Stop());
  clock.Advance(Seconds(10));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Seconds(1)));
  EXPECT_EQ(fired[1], std::make_pair(3, Seconds(3)));
  EXPECT_EQ(clock.Now().Sub(start), Seconds(10));
}

TEST(FakeClock, TimerChannelHoldsOneValueAndResetRearms) {
  FakeClock clock;
  Timer t = clock.NewTimer(Seconds(1));
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(Seconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());
  // False because the timer has fired. The new deadline is 1 + 2 = 3 seconds, so the advance to 2
  // delivers nothing.
  EXPECT_FALSE(t.Reset(Seconds(2)));
  clock.Advance(Seconds(1));
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(Seconds(1));
  EXPECT_TRUE(t.C().TryRecv().has_value());
}

TEST(FakeClock, ZeroTimerFiresAtOnce) {
  FakeClock clock;
  Timer t = clock.NewTimer(Duration());
  EXPECT_TRUE(t.C().TryRecv().has_value());
}

TEST(FakeClock, TickerDropsTicksNobodyRead) {
  FakeClock clock;
  Ticker tk = clock.NewTicker(Seconds(45));
  // Ticks fall at 45, 90 and 135 seconds; the first fills the channel and the others are dropped.
  clock.Advance(Seconds(45 * 3));
  EXPECT_TRUE(tk.C().TryRecv().has_value());
  EXPECT_FALSE(tk.C().TryRecv().has_value());  // capacity 1
  tk.Stop();
  clock.Advance(Seconds(45));
  EXPECT_FALSE(tk.C().TryRecv().has_value());
}

TEST(RealClock, SleepEndsEarlyWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(RealClock().Sleep(Hours(1), ctx));
  EXPECT_TRUE(RealClock().Sleep(Milliseconds(1)));
}

}  // namespace
}  // namespace tw::base
