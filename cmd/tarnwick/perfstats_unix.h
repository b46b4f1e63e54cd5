// TWPERFSTATS: a table of performance figures the synchronising process
// appends to "perfstats-<pid>.csv" in its working directory every 250 ms,
// for developers. The task runs from start-up until the process ends;
// nothing else depends on it, and a file that cannot be made or written
// stops nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "osutil/memstats.h"

namespace tw::tarnwick {

inline constexpr base::Duration kPerfStatsInterval = base::Milliseconds(250);

// Where the figures come from; the process's own when unset.
struct perfStatsSources {
  base::Clock* clock = nullptr;
  std::function<int64_t()> cpuNs;                      // cpuUsage
  std::function<std::pair<int64_t, int64_t>()> inOut;  // bytes received, sent
  std::function<osutil::MemoryFigures()> mem;          // osutil::ReadMemoryFigures
};

// Creates path and appends one line every interval until ctx ends:
// milliseconds since the start, CPU percent of one CPU since the last
// line, heap bytes in use, heap bytes held, bytes received and sent per
// second since the last line, tab-separated. The first line is measured
// against zero and so reads near zero.
void savePerfStats(const std::string& path, const base::Context& ctx, perfStatsSources src = {});

// With TWPERFSTATS set, starts the task on a thread of its own.
void maybeStartPerfStats();

}  // namespace tw::tarnwick
