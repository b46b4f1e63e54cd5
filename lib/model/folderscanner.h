// folderScanner: a runner's rescan schedule and the hand-over of scan
// requests and scan delays to the runner's loop. The rescan timer fires
// 1 ms after construction for the initial scan and is then re-armed by
// Reschedule at three to five quarters of the interval, or not at all while
// the interval is 0 (periodic scanning off). Part of the runner base
// (folder); borrows the clock and the generator, which outlive it. Safe
// from any thread: the timer is set under a lock, the interval is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "rand/pseudo.h"
#include "sync/sync.h"

namespace tw::model {

// A scan the loop is asked to run: sub-paths (none: the whole folder) and
// where the scan's error goes. The reply queue holds one value, so the loop
// never waits on a requester that gave up.
struct rescanRequest {
  std::vector<std::string> subdirs;
  std::shared_ptr<base::Chan<base::Error>> err;
};

class folderScanner {
 public:
  // name stands for the folder in debug lines (never a secret folder's ID).
  folderScanner(base::Duration interval, std::string name, base::Clock& clock,
                rand::PseudoRandom& rng);
  folderScanner(const folderScanner&) = delete;
  folderScanner& operator=(const folderScanner&) = delete;

  // Arms the timer for the next periodic scan, (3 × interval + r) / 4 from
  // now with r uniform in [0, 2 × interval); nothing while the interval is 0.
  void Reschedule();

  // Hands a scan request to the loop, waits until the loop took it and then
  // for its reply: the scan's error. None when ctx ended first.
  std::optional<base::Error> Scan(const std::vector<std::string>& subdirs,
                                  const base::Context& ctx);
  // Hands a delay to the loop and waits until the loop took it; false when
  // ctx ended first.
  bool Delay(base::Duration d, const base::Context& ctx);

  // The rescan interval; 0 means no periodic scans.
  base::Duration Interval() const { return base::Duration(interval_.load()); }
  void SetInterval(base::Duration d) { interval_.store(d.Nanoseconds()); }

  // ---- The loop's side ----

  // Fires when a scan is due.
  base::Chan<base::Time>& TimerC() { return timerC_; }
  // Sets the timer to fire after d, dropping an expiry nobody took yet.
  void ResetTimer(base::Duration d);
  void StopTimer();
  base::Chan<rescanRequest> now{0};
  base::Chan<base::Duration> delay{0};

  std::string String() const { return "folderScanner/" + name_; }

 private:
  const std::string name_;
  rand::PseudoRandom& rng_;
  std::atomic<int64_t> interval_;  // nanoseconds

  sync::Mutex timerMut_;
  base::Timer timer_;  // guarded by timerMut_
  // The timer's queue; the same object for the timer's whole life.
  base::Chan<base::Time>& timerC_;
};

}  // namespace tw::model
