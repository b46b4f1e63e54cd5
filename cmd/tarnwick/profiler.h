// The process's profiles as the debug endpoints and the profiler listener
// serve them: a CPU profile over a span of time and a heap profile, each in
// the pprof format.
#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace tw::tarnwick {

class profilerView {
 public:
  virtual ~profilerView() = default;
  // Starts CPU profiling; ErrCPUProfileRunning while another profile is
  // being taken.
  virtual base::Error StartCPUProfile() = 0;
  // Stops it and gives the profile.
  virtual base::Result<std::string> StopCPUProfile() = 0;
  // The heap profile; ErrNoHeapProfiles where the build has none.
  virtual base::Result<std::string> HeapProfile() = 0;
};

// The profiles of this process: gperftools' CPU profiler and tcmalloc's
// heap samples.
profilerView& processProfiler();

// A CPU profile's length when none (or a malformed one) is asked, and the
// longest served: a request keeps its task, and the profiler, that long.
inline constexpr base::Duration kDefaultCPUProfileDuration = base::Seconds(30);
inline constexpr base::Duration kMaxCPUProfileDuration = base::Minutes(5);

}  // namespace tw::tarnwick
