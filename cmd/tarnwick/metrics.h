// The process-wide request timers of the REST API: one per request path,
// each counting requests and their handling time, with moving-average
// rates and percentiles. The registry is bounded: once full, further names
// get no timer and go unmeasured, so no client can grow it without limit.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "rand/pseudo.h"

namespace tw::tarnwick::metrics {

// Timers in the process-wide registry.
inline constexpr size_t kMaxTimers = 512;
// The rates move every this often (on the registry's clock).
inline constexpr base::Duration kTickInterval = base::Seconds(5);
// Handling times kept for the percentiles: a uniform sample of them all.
inline constexpr size_t kSampleSize = 1028;

class Timer {
 public:
  struct Snapshot {
    int64_t count = 0;
    int64_t sumNs = 0;
    double rate1 = 0, rate5 = 0, rate15 = 0;  // per second
    double p50 = 0, p95 = 0, p99 = 0;         // nanoseconds
  };

  explicit Timer(base::Clock& clock);
  void Update(base::Duration d);
  Snapshot Snap();

 private:
  struct ewma {
    double alpha;
    double rate = 0;  // per nanosecond
    bool init = false;
  };
  // Applies the ticks that fell due since the last one; caller holds mu_.
  void tickLocked();

  base::Clock& clock_;
  std::mutex mu_;
  base::Time lastTick_;
  int64_t count_ = 0, sumNs_ = 0, uncounted_ = 0;
  ewma rates_[3];
  std::vector<int64_t> sample_;
  rand::PseudoRandom rng_{1};
};

class Registry {
 public:
  // Timers run on clock, which must outlive the registry.
  explicit Registry(base::Clock& clock, size_t maxTimers = kMaxTimers);

  // The timer of name, made on first use; null when the registry is full.
  Timer* GetOrRegisterTimer(std::string_view name);
  // Every timer's figures by name.
  std::map<std::string, Timer::Snapshot> Snapshots();
  base::Clock& Clock() { return clock_; }

 private:
  base::Clock& clock_;
  const size_t max_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Timer>, std::less<>> timers_;  // guarded by mu_
};

// The process's registry, on the real clock; never destroyed.
Registry& DefaultRegistry();

}  // namespace tw::tarnwick::metrics
