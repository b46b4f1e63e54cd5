// A rate meter: the one-minute exponentially weighted moving average of a
// count per second, advanced in ticks of 5 seconds as measured on a Clock.
// Ticks are applied lazily on every call, so the meter needs no thread or
// timer of its own. Internal to lib/scanner. Borrows the clock, which must
// outlive it. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"
#include "sync/sync.h"

namespace tw::scanner {

class rateMeter {
 public:
  static constexpr base::Duration kTick = base::Seconds(5);

  explicit rateMeter(base::Clock& clock);
  rateMeter(const rateMeter&) = delete;
  rateMeter& operator=(const rateMeter&) = delete;

  // Counts n events now.
  void Mark(int64_t n);
  // Events per second, as of the last whole tick.
  double Rate();

 private:
  void catchUpLocked(const base::Time& now);

  base::Clock& clock_;
  // Marked since lastTick_. Hashers mark every block they hash: a mark
  // within the current tick only adds here, without the lock.
  std::atomic<int64_t> uncounted_{0};
  // The end of the current tick, in Unix nanoseconds: written under mu_.
  std::atomic<int64_t> tickEnd_;
  sync::Mutex mu_;
  // Guarded by mu_:
  base::Time lastTick_;
  double rate_ = 0;       // per second
  bool started_ = false;  // the first tick sets the rate outright
};

}  // namespace tw::scanner
