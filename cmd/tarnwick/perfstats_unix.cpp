/*
 * Samples cumulative CPU and traffic counters on each tick and writes them to a file as rates, by
 * dividing the change since the previous reading by the wall time between them. The readings, the
 * file and the ticker are all local to the one loop, so it needs no locks.
 */
#include "perfstats_unix.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/format.h"
#include "cpuusage.h"
#include "protocol/counting.h"

namespace tw::tarnwick {

void savePerfStats(const std::string& path, const base::Context& ctx, perfStatsSources src) {
  base::Clock& clock = src.clock ? *src.clock : base::RealClock();
  if (!src.cpuNs) src.cpuNs = cpuUsage;
  if (!src.inOut) src.inOut = protocol::TotalInOut;
  if (!src.mem) src.mem = osutil::ReadMemoryFigures;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  const base::Time start = clock.Now();
  int64_t prevCPU = 0, prevWall = 0, prevIn = 0, prevOut = 0;
  base::Ticker t = clock.NewTicker(kPerfStatsInterval);
  // Select gives the index of the case that fired: 0 is a tick, anything else is the end of ctx.
  while (base::Select(t.C().OnRecv(), ctx.OnDone()) == 0) {
    const int64_t cpu = src.cpuNs();
    const base::Time now = clock.Now();
    const int64_t wall = now.UnixNanos();
    const auto [in, out] = src.inOut();
    const osutil::MemoryFigures mem = src.mem();
    const int64_t wallDiff = wall - prevWall;
    // 125 ms of CPU over 250 ms gives 50. A clock that stood still or stepped back gives 0 instead
    // of a division by zero or a negative figure.
    const double cpuPct =
        wallDiff > 0 ? 100.0 * static_cast<double>(cpu - prevCPU) / static_cast<double>(wallDiff)
                     : 0;
    auto perSecond = [&](int64_t now, int64_t prev) {
      if (wallDiff <= 0) return 0.0;
      return static_cast<double>(now - prev) / (static_cast<double>(wallDiff) / 1e9);
    };
    const std::string line = fmt::format(
        "{}\t{:f}\t{}\t{}\t{:.0f}\t{:.0f}\n", now.Sub(start).Milliseconds(), cpuPct, mem.inUseBytes,
        mem.obtainedBytes, perSecond(in, prevIn), perSecond(out, prevOut));
    // Write failures are ignored: nothing depends on the file.
    (void)std::fputs(line.c_str(), f);
    (void)std::fflush(f);
    // All four move together, so the next differences span the same wallDiff.
    prevCPU = cpu;
    prevWall = wall;
    prevIn = in;
    prevOut = out;
  }
  std::fclose(f);
}

void maybeStartPerfStats() {
  const char* v = std::getenv("TWPERFSTATS");
  if (v == nullptr || *v == 0) return;
  std::thread([path = fmt::format("perfstats-{}.csv", ::getpid())] {
    savePerfStats(path, base::Context{});
  }).detach();
}

}  // namespace tw::tarnwick
