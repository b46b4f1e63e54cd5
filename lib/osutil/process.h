// Process-wide resources set once at start-up: a lower CPU and I/O
// priority, and the largest open-file limit allowed. Called from the
// start-up thread.
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.h"

namespace tw::osutil {

// Moves the process into its own process group, gives the group niceness
// 11 and the process best-effort I/O priority level 5; does nothing when
// the process already runs at niceness 9 or more.
base::Error SetLowPriority();

// Raises the soft open-file limit to the hard one; returns the soft limit
// now in force (the old one when raising failed, 0 when reading failed).
std::pair<int64_t, base::Error> MaximizeOpenFileLimit();

}  // namespace tw::osutil
