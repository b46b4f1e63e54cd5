// The CPU sampler: every 5 seconds it adds the CPU time the process used
// to a moving average, which the REST status shows as a percentage. Runs
// under the root supervisor while the GUI is enabled; Rate is safe from
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/supervisor.h"
#include "gui.h"

namespace tw::tarnwick {

// The CPU time (user and system) the process used so far, in nanoseconds;
// 0 when the system cannot tell.
int64_t cpuUsage();

// An exponentially weighted moving average of a count per second, ticked
// every 5 seconds. Update and Rate from any thread.
class ewmaMeter {
 public:
  static constexpr base::Duration kTick = base::Seconds(5);

  void Update(int64_t n) { pending_.fetch_add(n); }
  void Tick();
  // The count per second; 0 before the first tick.
  double Rate();

 private:
  std::atomic<int64_t> pending_{0};
  std::mutex mu_;
  double ratePerNs_ = 0;  // guarded by mu_
  bool init_ = false;     // guarded by mu_
};

class cpuService final : public base::Service, public rater {
 public:
  // clock times the ticks; usage reads the process's CPU time.
  explicit cpuService(base::Clock& clock = base::RealClock(),
                      std::function<int64_t()> usage = cpuUsage)
      : clock_(clock), usage_(std::move(usage)) {}

  base::Error Serve(const base::Context& ctx) override;
  void Stop() override { stop_.Close(); }
  std::string String() const override { return "cpuService"; }
  // CPU milliseconds used per second of wall time (1000: one CPU busy).
  double Rate() const override { return avg_.Rate(); }

 private:
  base::Clock& clock_;
  const std::function<int64_t()> usage_;
  mutable ewmaMeter avg_;
  base::Chan<base::Unit> stop_;
};

std::shared_ptr<cpuService> newCPUService(base::Clock& clock = base::RealClock(),
                                          std::function<int64_t()> usage = cpuUsage);

}  // namespace tw::tarnwick
