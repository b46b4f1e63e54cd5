#include "scanner/ratemeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace tw::scanner {
namespace {

const double kDecay = std::exp(-5.0 / 60.0);  // one tick of a one-minute average

TEST(RateMeterTest, FirstTickSetsTheRate) {
  base::FakeClock clock;
  rateMeter m(clock);
  m.Mark(5000);
  clock.Advance(base::Milliseconds(4999));
  EXPECT_EQ(m.Rate(), 0);  // no whole tick yet
  clock.Advance(base::Milliseconds(1));
  EXPECT_DOUBLE_EQ(m.Rate(), 1000);
}

TEST(RateMeterTest, IdleTicksDecayOverAMinute) {
  base::FakeClock clock;
  rateMeter m(clock);
  m.Mark(5000);
  clock.Advance(base::Seconds(5));
  EXPECT_DOUBLE_EQ(m.Rate(), 1000);
  clock.Advance(base::Seconds(5));
  EXPECT_NEAR(m.Rate(), 1000 * kDecay, 1e-9);
  clock.Advance(base::Seconds(55));  // 12 ticks after the first in all
  EXPECT_NEAR(m.Rate(), 1000 * std::exp(-1.0), 1e-9);
}

TEST(RateMeterTest, MarksCountInTheTickTheyHappenIn) {
  base::FakeClock clock;
  rateMeter m(clock);
  m.Mark(5000);  // tick 1
  clock.Advance(base::Seconds(7));
  m.Mark(10000);  // tick 2, applied lazily at its end
  clock.Advance(base::Seconds(3));
  double want = 1000 + (1 - kDecay) * (2000 - 1000);
  EXPECT_NEAR(m.Rate(), want, 1e-9);
}

TEST(RateMeterTest, SteadyRateConverges) {
  base::FakeClock clock;
  rateMeter m(clock);
  m.Mark(1);  // a first tick far below the steady rate
  for (int i = 0; i < 120; i++) {
    clock.Advance(base::Seconds(5));
    m.Mark(15000);  // 3000 per second
  }
  clock.Advance(base::Seconds(5));
  EXPECT_NEAR(m.Rate(), 3000, 1);
}

// Hashers mark from many threads at once. No mark may be lost, and the
// marks of a tick that has ended are counted before those of the next,
// whichever thread comes first after its end.
TEST(RateMeterTest, ConcurrentMarksCountInTheirTick) {
  base::FakeClock clock;
  rateMeter m(clock);
  constexpr int kThreads = 4, kMarks = 20000;
  auto markAll = [&] {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < kMarks; i++) m.Mark(1);
      });
    }
  };
  markAll();
  clock.Advance(base::Seconds(5));
  markAll();  // the first of these ends the first tick
  clock.Advance(base::Seconds(5));
  // Both ticks saw the same rate: any mark lost or counted in the wrong
  // tick moves the average off it.
  EXPECT_DOUBLE_EQ(m.Rate(), kThreads * kMarks / 5.0);
}

}  // namespace
}  // namespace tw::scanner
