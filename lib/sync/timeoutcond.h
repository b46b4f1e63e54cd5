// TimeoutCond: a condition whose waits end after a time-out. Waiters hold L
// when they set up and wait; Broadcast (also under L) wakes all current
// waiters. A waiter's timer starts when it is set up and runs once for its
// whole life. The condition borrows L, which must outlive it.
#pragma once

#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "sync/sync.h"

namespace tw::sync {

class TimeoutCondWaiter;

class TimeoutCond {
 public:
  explicit TimeoutCond(Mutex& l, base::Clock& clock = base::RealClock()) : L(l), clock_(clock) {}
  TimeoutCond(const TimeoutCond&) = delete;
  TimeoutCond& operator=(const TimeoutCond&) = delete;

  // Wakes every waiter. The caller holds L.
  void Broadcast();
  // A waiter whose time-out starts now. The caller holds L.
  TimeoutCondWaiter SetupWait(base::Duration timeout);

  Mutex& L;

 private:
  friend class TimeoutCondWaiter;
  base::Clock& clock_;
  std::shared_ptr<base::Chan<base::Unit>> ch_;  // guarded by L; absent until a wait
};

class TimeoutCondWaiter {
 public:
  // True when woken by Broadcast, false when the time-out came first.
  // Releases L while waiting and holds it again on return.
  bool Wait();
  void Stop() { timer_.Stop(); }

 private:
  friend class TimeoutCond;
  TimeoutCondWaiter(TimeoutCond& c, base::Timer t) : c_(c), timer_(std::move(t)) {}
  TimeoutCond& c_;
  base::Timer timer_;
  bool timedOut_ = false;
};

}  // namespace tw::sync
