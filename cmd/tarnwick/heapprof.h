// TWHEAPPROFILE: the synchronising process samples its heap allocations at
// the rate the variable gives and, whenever the heap in use has grown since
// the last write, replaces "heap-<pid>.pprof" in its working directory with
// a new profile. For developers; nothing depends on it, and a file that
// cannot be written logs a warning and stops nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tw::tarnwick {

inline constexpr base::Duration kHeapProfileCheckInterval = base::Milliseconds(250);

// "heap-%05d.pprof" with the process ID.
std::string heapProfileName(int pid);

// Writes the profile whenever the heap in use grew past its size at the
// last write (0 before the first).
class heapProfileWriter {
 public:
  struct Seams {
    std::function<uint64_t()> inUse;                     // the memory figures' when unset
    std::function<base::Result<std::string>()> profile;  // heapProfile when unset
  };
  heapProfileWriter(std::string dir, int pid, Seams seams = {});
  // One check: writes through "<name>.tmp", removes the old file and moves
  // the new one into place. A failure is warned about; the size checked
  // still becomes the mark, so a broken directory is not retried every check.
  void Check();

 private:
  std::string path_;
  Seams seams_;
  uint64_t last_ = 0;
};

// Checks every interval until ctx ends.
void saveHeapProfiles(heapProfileWriter& w, const base::Context& ctx, base::Clock* clock = nullptr);

// With TWHEAPPROFILE set, sets the sampling rate and starts the checks on a
// thread of their own; where heap profiles are not built in, warns instead.
void maybeStartHeapProfiling();

}  // namespace tw::tarnwick
