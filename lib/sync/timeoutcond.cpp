/*
 * Builds a condition variable with a timeout from a channel: waiters share one, Broadcast closes
 * it to wake them together, and the next Wait makes a new one.
 */
#include "sync/timeoutcond.h"

namespace tw::sync {

void TimeoutCond::Broadcast() {
  if (ch_) {
    ch_->Close();
    ch_.reset();
  }
}

TimeoutCondWaiter TimeoutCond::SetupWait(base::Duration timeout) {
  return TimeoutCondWaiter(*this, clock_.NewTimer(timeout));
}

bool TimeoutCondWaiter::Wait() {
  if (timedOut_) return false;  // the timer fires once for the waiter's life
  if (!c_.ch_) c_.ch_ = std::make_shared<base::Chan<base::Unit>>(0);
  // This copy keeps the channel alive after Broadcast resets ch_.
  auto signal = c_.ch_;
  c_.L.Unlock();
  int hit = base::Select(signal->OnRecv(), timer_.C().OnRecv());
  c_.L.Lock();
  if (hit == 1) timedOut_ = true;
  return hit == 0;
}

}  // namespace tw::sync
