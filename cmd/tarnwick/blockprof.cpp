/*
 * Collects the waits recorded by the base library into pprof data and saves them on a ticker. Each
 * file is built from a fresh snapshot of the whole record, not just the last interval, so its
 * duration is counted from the start of profiling.
 */
#include "blockprof.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/blockprofile.h"
#include "base/format.h"
#include "logging.h"
#include "pprof.h"

namespace tw::tarnwick {

std::string blockProfileName(int pid, int64_t sinceStartMs) {
  return fmt::format("block-{:05d}-{:07d}.pprof", pid, sinceStartMs);
}

base::Result<std::string> blockProfile(int64_t timeNanos, int64_t durationNanos) {
  pprofProfile p;
  p.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.periodType = {"contentions", "count"};
  p.period = 1;  // every wait that slept is recorded
  p.timeNanos = timeNanos;
  p.durationNanos = durationNanos;
  // The two values follow the order of sampleTypes: count first, then delay. Swapping one without
  // the other would mislabel the numbers.
  for (auto& r : base::BlockProfileSnapshot()) {
    p.samples.push_back({std::move(r.stack), {r.count, r.delayNs}});
  }
  return encodePprof(p);
}

void saveBlockProfiles(const std::string& dir, int pid, const base::Context& ctx,
                       base::Clock* clock) {
  base::Clock& c = clock ? *clock : base::RealClock();
  base::SetBlockProfiling(true);
  const base::Time start = c.Now();
  base::Ticker t = c.NewTicker(kBlockProfileInterval);
  while (base::Select(t.C().OnRecv(), ctx.OnDone()) == 0) {
    const base::Time now = c.Now();
    // Feeds both the file name and the duration: with pid 42, a tick at 40 s gives
    // "block-00042-0040000.pprof" and 40000000000 ns.
    const base::Duration since = now.Sub(start);
    const std::string path = dir + "/" + blockProfileName(pid, since.Milliseconds());
    auto data = blockProfile(now.UnixNanos(), since.Nanoseconds());
    // Encoding and writing failures share one warning, and the loop goes on to the next tick.
    base::Error err = data ? writeProfileFile(path, *data) : data.error();
    if (err) mainLogger().Warnln("Writing block profile:", err);
  }
}

void maybeStartBlockProfiling() {
  const char* v = std::getenv("TWBLOCKPROFILE");
  // An empty value counts as not set.
  if (v == nullptr || *v == 0) return;
  mainLogger().Debugln("Starting block profiling");
  std::thread([pid = static_cast<int>(::getpid())] {
    saveBlockProfiles(".", pid, base::Context{});
  }).detach();
}

}  // namespace tw::tarnwick
