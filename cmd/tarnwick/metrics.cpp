/*
 * Measures how often and how long named operations run. A Registry hands out one Timer per name;
 * Update feeds it durations and Snap reads the totals, rates and percentiles. No background thread
 * moves the rates: both calls first apply the ticks that are due, under the timer's own lock.
 */
#include "metrics.h"

#include <algorithm>
#include <cmath>

namespace tw::tarnwick::metrics {

namespace {

// The weight of one tick in a moving average over `minutes`.
double alphaFor(int minutes) { return 1 - std::exp(-kTickInterval.Seconds() / 60.0 / minutes); }

// The p-quantile of sorted values, interpolated between neighbours.
double percentile(const std::vector<int64_t>& sorted, double p) {
  // The rank p * (n + 1) counts from 1. For 10, 20, 30, 40 and p = 0.5 it is 2.5, halfway between
  // 20 and 30, so 25. The two range checks keep both indexes below inside the vector.
  if (sorted.empty()) return 0;
  const double pos = p * static_cast<double>(sorted.size() + 1);
  if (pos < 1) return static_cast<double>(sorted.front());
  if (pos >= static_cast<double>(sorted.size())) return static_cast<double>(sorted.back());
  const auto lower = static_cast<size_t>(pos);
  const double lo = static_cast<double>(sorted[lower - 1]);
  const double hi = static_cast<double>(sorted[lower]);
  return lo + (pos - std::floor(pos)) * (hi - lo);
}

}  // namespace

Timer::Timer(base::Clock& clock)
    : clock_(clock), lastTick_(clock.Now()), rates_{{alphaFor(1)}, {alphaFor(5)}, {alphaFor(15)}} {
  sample_.reserve(kSampleSize);
}

void Timer::tickLocked() {
  const int64_t elapsed = clock_.Since(lastTick_).Nanoseconds();
  const int64_t interval = kTickInterval.Nanoseconds();
  if (elapsed < interval) return;
  // Whole intervals only; the remainder counts towards the next tick. After 12 s there are 2 ticks
  // and lastTick_ moves by 10 s.
  const int64_t ticks = elapsed / interval;
  lastTick_ = lastTick_.Add(base::Duration(ticks * interval));
  // The first tick takes what came since the last; the others saw nothing.
  const double instant = static_cast<double>(uncounted_) / static_cast<double>(interval);
  uncounted_ = 0;
  for (auto& r : rates_) {
    if (r.init) {
      r.rate += r.alpha * (instant - r.rate);
    } else {
      r.rate = instant;
      r.init = true;
    }
    // Applies the remaining empty ticks in one step, each shrinking the rate by 1 - alpha.
    r.rate *= std::pow(1 - r.alpha, static_cast<double>(ticks - 1));
  }
}

void Timer::Update(base::Duration d) {
  std::lock_guard lk(mu_);
  tickLocked();
  // Counted before the draw below, so value number n is kept with probability kSampleSize / n: at
  // the 2056th, one half.
  count_++;
  uncounted_++;
  sumNs_ += d.Nanoseconds();
  // A uniform sample of every value so far (reservoir sampling).
  if (sample_.size() < kSampleSize) {
    sample_.push_back(d.Nanoseconds());
  } else if (auto i = static_cast<size_t>(rng_.Int63n(count_)); i < kSampleSize) {
    sample_[i] = d.Nanoseconds();
  }
}

Timer::Snapshot Timer::Snap() {
  std::lock_guard lk(mu_);
  tickLocked();
  Snapshot s;
  s.count = count_;
  s.sumNs = sumNs_;
  s.rate1 = rates_[0].rate * 1e9;
  s.rate5 = rates_[1].rate * 1e9;
  s.rate15 = rates_[2].rate * 1e9;
  // Sorts a copy, leaving the sample itself as it is.
  auto sorted = sample_;
  std::sort(sorted.begin(), sorted.end());
  s.p50 = percentile(sorted, 0.5);
  s.p95 = percentile(sorted, 0.95);
  s.p99 = percentile(sorted, 0.99);
  return s;
}

Registry::Registry(base::Clock& clock, size_t maxTimers) : clock_(clock), max_(maxTimers) {}

Timer* Registry::GetOrRegisterTimer(std::string_view name) {
  std::lock_guard lk(mu_);
  if (auto it = timers_.find(name); it != timers_.end()) return it->second.get();
  if (timers_.size() >= max_) return nullptr;
  auto t = std::make_unique<Timer>(clock_);
  auto* p = t.get();
  timers_.emplace(std::string(name), std::move(t));
  return p;
}

std::map<std::string, Timer::Snapshot> Registry::Snapshots() {
  // The pointers stay valid after the lock is released, since timers are never removed. Sorting
  // the samples then does not hold up lookups.
  std::vector<std::pair<std::string, Timer*>> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, t] : timers_) list.emplace_back(name, t.get());
  }
  std::map<std::string, Timer::Snapshot> out;
  for (const auto& [name, t] : list) out[name] = t->Snap();
  return out;
}

Registry& DefaultRegistry() {
  static auto* r = new Registry(base::RealClock());
  return *r;
}

}  // namespace tw::tarnwick::metrics
