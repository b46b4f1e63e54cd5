// TokenBucket: lets bytes (tokens) pass at a rate, with bursts up to its
// capacity; the bandwidth limiter's buckets. A bucket starts full, and full
// again whenever it leaves the unlimited rate. Waits run on the Clock it is
// given, so tests move them with a FakeClock. Safe from any thread: an
// unlimited bucket answers without taking a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tw::connections {

// Anything that makes a caller wait until n bytes may pass.
class waiter {
 public:
  virtual ~waiter() = default;
  virtual base::Error WaitN(const base::Context& ctx, int64_t n) = 0;
};

class TokenBucket final : public waiter {
 public:
  static constexpr double kUnlimited = std::numeric_limits<double>::infinity();

  // rate in bytes per second (kUnlimited for no limit, else above 0);
  // capacity in bytes. Borrows clock, which must outlive the bucket.
  TokenBucket(double rate, int64_t capacity, base::Clock& clock);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  double Limit() const { return limit_.load(std::memory_order_relaxed); }
  // Takes effect for waits that start from now on.
  void SetLimit(double rate);
  int64_t Capacity() const { return capacity_; }

  // Returns once n bytes may pass: at once when unlimited, else when the
  // rate has made up for them (each wait reserves its bytes when it
  // starts, so waits are served in order). Fails when n exceeds the
  // capacity ("rate: Wait(n=%d) exceeds limiter's burst %d") and with
  // ctx's error when ctx ends first.
  base::Error WaitN(const base::Context& ctx, int64_t n) override;

 private:
  // Brings tokens_ up to now at the rate in force until now.
  void advanceLocked(const base::Time& now, double rate);

  base::Clock& clock_;
  const int64_t capacity_;
  std::atomic<double> limit_;
  std::mutex mu_;
  double tokens_;    // guarded by mu_; below 0 while waits are owed
  base::Time last_;  // guarded by mu_: when tokens_ was brought up to date
};

}  // namespace tw::connections
