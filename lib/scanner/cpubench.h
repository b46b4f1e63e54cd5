// The hashing benchmark: how fast the block hasher cuts and hashes data on
// this machine, logged at start-up and sent in the usage report. Each call
// keeps one CPU busy for passes × duration. Any thread.
#pragma once

#include "base/clock.h"
#include "base/duration.h"

namespace tw::scanner {

// Hashes 2 MiB of random data in 128 KiB blocks (weak hashes as asked),
// over and over for `duration`, `passes` times, and returns the best pass's
// speed in MiB/s, truncated to two decimals.
double cpuBench(int passes, base::Duration duration, bool useWeakHashes,
                base::Clock& clock = base::RealClock());

}  // namespace tw::scanner
