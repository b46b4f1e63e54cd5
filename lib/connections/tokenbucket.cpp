/*
 * Each wait books its tokens under the lock and sleeps off any debt after releasing it, so the
 * balance may go negative and later callers queue behind earlier ones. Refill is lazy: WaitN and
 * SetLimit bring the balance up to the clock's present when they run. The unlimited rate skips
 * this accounting.
 */
#include "connections/tokenbucket.h"

#include <algorithm>
#include <cmath>

namespace tw::connections {

TokenBucket::TokenBucket(double rate, int64_t capacity, base::Clock& clock)
    : clock_(clock),
      capacity_(capacity),
      limit_(rate),
      tokens_(static_cast<double>(capacity)),
      last_(clock.Now()) {}

void TokenBucket::advanceLocked(const base::Time& now, double rate) {
  double elapsed = std::max(0.0, now.Sub(last_).Seconds());
  tokens_ = std::min(static_cast<double>(capacity_), tokens_ + elapsed * rate);
  last_ = now;
}

void TokenBucket::SetLimit(double rate) {
  std::lock_guard lk(mu_);
  base::Time now = clock_.Now();
  double old = limit_.load();
  if (std::isinf(old)) {
    tokens_ = static_cast<double>(capacity_);
    last_ = now;
  } else {
    advanceLocked(now, old);
  }
  limit_.store(rate);
}

base::Error TokenBucket::WaitN(const base::Context& ctx, int64_t n) {
  if (std::isinf(limit_.load(std::memory_order_relaxed))) return {};
  base::Duration wait;
  {
    std::lock_guard lk(mu_);
    double rate = limit_.load();
    // SetLimit may have lifted the limit since the unlocked check above.
    if (std::isinf(rate)) return {};
    if (n > capacity_) {
      return base::NewError("rate: Wait(n=" + std::to_string(n) + ") exceeds limiter's burst " +
                            std::to_string(capacity_));
    }
    advanceLocked(clock_.Now(), rate);
    tokens_ -= static_cast<double>(n);
    // At 1000 per second a balance of -1500 gives 1.5e9 ns; rounding up keeps the sleep from
    // ending early.
    if (tokens_ < 0) wait = base::Duration(static_cast<int64_t>(std::ceil(-tokens_ / rate * 1e9)));
  }
  if (wait.Nanoseconds() > 0 && !clock_.Sleep(wait, ctx)) return ctx.Err();
  return {};
}

}  // namespace tw::connections
