#include "scanner/ratemeter.h"

#include <cmath>

namespace tw::scanner {

namespace {

// The smoothing of a one-minute average sampled every tick.
const double kAlpha = 1 - std::exp(-rateMeter::kTick.Seconds() / 60.0);

}  // namespace

rateMeter::rateMeter(base::Clock& clock) : clock_(clock), lastTick_(clock.Now()) {
  tickEnd_.store(lastTick_.Add(kTick).UnixNanos(), std::memory_order_relaxed);
}

void rateMeter::Mark(int64_t n) {
  base::Time now = clock_.Now();
  // Events belong to the tick during which they happened: those of a tick
  // that has ended are counted before these are added.
  if (now.UnixNanos() >= tickEnd_.load(std::memory_order_acquire)) {
    sync::LockGuard g(mu_);
    catchUpLocked(now);
  }
  uncounted_.fetch_add(n, std::memory_order_relaxed);
}

double rateMeter::Rate() {
  base::Time now = clock_.Now();
  sync::LockGuard g(mu_);
  catchUpLocked(now);
  return rate_;
}

void rateMeter::catchUpLocked(const base::Time& now) {
  int64_t ticks = now.Sub(lastTick_).Nanoseconds() / kTick.Nanoseconds();
  if (ticks <= 0) return;
  double instant =
      static_cast<double>(uncounted_.exchange(0, std::memory_order_relaxed)) / kTick.Seconds();
  if (started_) {
    rate_ += kAlpha * (instant - rate_);
  } else {
    rate_ = instant;
    started_ = true;
  }
  // The ticks after the first saw nothing: each only decays the average.
  rate_ *= std::pow(1 - kAlpha, static_cast<double>(ticks - 1));
  lastTick_ = lastTick_.Add(base::Duration(ticks * kTick.Nanoseconds()));
  tickEnd_.store(lastTick_.Add(kTick).UnixNanos(), std::memory_order_release);
}

}  // namespace tw::scanner
