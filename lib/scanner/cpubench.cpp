/*
 * Hashes one random buffer in memory again and again until a pass's time is up, and keeps the
 * fastest pass, so one slowed by other work does not lower the result.
 */
#include "scanner/cpubench.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "base/io.h"
#include "rand/random.h"
#include "scanner/blocks.h"

namespace tw::scanner {

namespace {

constexpr size_t kBenchBytes = 2 << 20;
constexpr int32_t kBenchBlockSize = 128 << 10;

double benchOnce(base::Duration duration, bool useWeakHashes, std::span<const uint8_t> data,
                 base::Clock& clock) {
  const base::Time t0 = clock.Now();
  int64_t bytes = 0;
  // Tested only between rounds, so the last round may overrun; the time is read again afterwards
  // to include that.
  while (clock.Since(t0) < duration) {
    (void)Blocks({}, data, kBenchBlockSize, nullptr, useWeakHashes);
    bytes += static_cast<int64_t>(data.size());
  }
  const double seconds = clock.Since(t0).Seconds();
  // Also avoids dividing by zero.
  if (seconds <= 0) return 0;
  return std::trunc(static_cast<double>(bytes) / seconds / (1 << 20) * 100) / 100;
}

}  // namespace

double cpuBench(int passes, base::Duration duration, bool useWeakHashes, base::Clock& clock) {
  std::vector<uint8_t> data(kBenchBytes);
  (void)base::ReadFull(rand::Reader(), data);
  double best = 0;
  for (int i = 0; i < passes; i++) {
    best = std::max(best, benchOnce(duration, useWeakHashes, data, clock));
  }
  return best;
}

}  // namespace tw::scanner
