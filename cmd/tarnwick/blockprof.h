// TWBLOCKPROFILE: the synchronising process records every wait that had to
// sleep in the factory's locks and the channel selects, and writes the
// record so far as a pprof file "block-<pid>-<ms>.pprof" into its working
// directory every 20 seconds. For developers; nothing depends on it, and a
// file that cannot be written logs a warning and stops nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tw::tarnwick {

inline constexpr base::Duration kBlockProfileInterval = base::Seconds(20);

// "block-%05d-%07d.pprof": process ID, milliseconds since profiling started.
std::string blockProfileName(int pid, int64_t sinceStartMs);

// The blocking profile recorded so far as pprof: samples "contentions"
// (count) and "delay" (nanoseconds) per call stack.
base::Result<std::string> blockProfile(int64_t timeNanos, int64_t durationNanos);

// Switches recording on, then writes a new profile file into dir every
// interval until ctx ends.
void saveBlockProfiles(const std::string& dir, int pid, const base::Context& ctx,
                       base::Clock* clock = nullptr);

// With TWBLOCKPROFILE set, starts the task on a thread of its own.
void maybeStartBlockProfiling();

}  // namespace tw::tarnwick
