/*
 * Measures the CPU time the process uses and smooths it. Serve turns the growth of the usage
 * counter into milliseconds on every tick and feeds the meter, which Rate reads from other
 * threads.
 */
#include "cpuusage.h"

#include <sys/resource.h>

#include <cmath>

namespace tw::tarnwick {

namespace {

// The smoothing of one 5-second tick: 1 - e^(-1/2).
const double kAlpha = 1 - std::exp(-0.5);

}  // namespace

int64_t cpuUsage() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto ns = [](const timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1'000'000'000 +
           static_cast<int64_t>(tv.tv_usec) * 1000;
  };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

void ewmaMeter::Tick() {
  // Reads and clears in one step, so an Update running at the same time counts in this tick or the
  // next and is not lost.
  const int64_t count = pending_.exchange(0);
  const double instant = static_cast<double>(count) / static_cast<double>(kTick.Nanoseconds());
  std::lock_guard lk(mu_);
  if (init_) {
    ratePerNs_ += kAlpha * (instant - ratePerNs_);
  } else {
    // The first tick is taken whole, so the average does not creep up from zero.
    ratePerNs_ = instant;
    init_ = true;
  }
}

double ewmaMeter::Rate() {
  std::lock_guard lk(mu_);
  return ratePerNs_ * static_cast<double>(base::Seconds(1).Nanoseconds());
}

base::Error cpuService::Serve(const base::Context& ctx) {
  int64_t prev = usage_();
  base::Ticker t = clock_.NewTicker(ewmaMeter::kTick);
  for (;;) {
    if (base::Select(t.C().OnRecv(), stop_.OnRecv(), ctx.OnDone()) != 0) return {};
    const int64_t now = usage_();
    // 2.5 s of CPU time in one tick is 2500 ms, a rate of 500 per second.
    avg_.Update((now - prev) / 1'000'000);
    avg_.Tick();
    prev = now;
  }
}

std::shared_ptr<cpuService> newCPUService(base::Clock& clock, std::function<int64_t()> usage) {
  return std::make_shared<cpuService>(clock, std::move(usage));
}

}  // namespace tw::tarnwick
