/*
 * Keeps a count of free bytes under one lock; take waits on the condition variable until its share
 * is free, give returns it.
 */
#include "model/bytesemaphore.h"

#include <algorithm>

#include "base/error.h"

namespace tw::model {

byteSemaphore::byteSemaphore(int64_t max) : max_(max), available_(max) {
  if (max <= 0) base::Bug("byteSemaphore: max must be above 0");
}

int64_t byteSemaphore::clamp(int64_t n) const { return std::clamp<int64_t>(n, 0, max_); }

void byteSemaphore::take(int64_t n) {
  n = clamp(n);
  std::unique_lock lk(mu_);
  waiting_++;
  cv_.wait(lk, [&] { return available_ >= n; });
  waiting_--;
  available_ -= n;
}

void byteSemaphore::give(int64_t n) {
  n = clamp(n);
  {
    std::lock_guard lk(mu_);
    if (available_ + n > max_) base::Bug("can never give more than max");
    available_ += n;
  }
  // Waiters need different amounts, so all wake and recheck; a single wake-up might reach one
  // whose request still doesn't fit.
  cv_.notify_all();
}

int64_t byteSemaphore::available() {
  std::lock_guard lk(mu_);
  return available_;
}

int byteSemaphore::waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace tw::model
