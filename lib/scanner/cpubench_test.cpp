#include "scanner/cpubench.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tw::scanner {
namespace {

// A clock that moves on by a fixed step every time it is read, so a pass
// hashes a known number of times and takes a known time.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(base::Duration step) : step_(step) {}
  base::Time Now() override {
    inner_.Advance(step_);
    reads++;
    return inner_.Now();
  }
  uint64_t Schedule(base::Duration d, std::function<void()> fn) override {
    return inner_.Schedule(d, std::move(fn));
  }
  bool Cancel(uint64_t id) override { return inner_.Cancel(id); }

  int reads = 0;

 private:
  base::FakeClock inner_;
  base::Duration step_;
};

TEST(CPUBench, SpeedIsMiBPerSecondTruncatedToTwoDecimals) {
  struct Row {
    base::Duration step;
    double want;
  } rows[] = {
      // Reads at 30, 60, 90, 120 ms hash 4 × 2 MiB; the one at 150 ends the
      // pass, which lasted 180 ms: 8 MiB / 0.18 s = 44.444…
      {base::Milliseconds(30), 44.44},
      // Two hashes, 200 ms: 20 MiB/s exactly.
      {base::Milliseconds(50), 20},
      // The first look is already past the duration: nothing hashed.
      {base::Milliseconds(151), 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step.String());
    for (bool weak : {false, true}) {
      SteppingClock clock(r.step);
      EXPECT_DOUBLE_EQ(cpuBench(3, base::Milliseconds(150), weak, clock), r.want);
    }
  }
}

TEST(CPUBench, RunsEveryPassForItsDuration) {
  auto start = std::chrono::steady_clock::now();
  double speed = cpuBench(2, base::Milliseconds(20), true);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_GT(speed, 0);

  SteppingClock clock(base::Milliseconds(50));
  (void)cpuBench(3, base::Milliseconds(150), false, clock);
  // Per pass: the start, four looks, the end.
  EXPECT_EQ(clock.reads, 3 * 5);
}

}  // namespace
}  // namespace tw::scanner
