// Heap profiles from tcmalloc's sample of live allocations, where tcmalloc
// is linked. The sanitizer build brings an allocator of its own and leaves
// tcmalloc out; there every operation here fails with ErrNoHeapProfiles.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::tarnwick {

// "heap profiles need tcmalloc, which this build leaves out"
extern const base::Error ErrNoHeapProfiles;

// The sampling rate a TWHEAPPROFILE value asks for: a decimal integer, or
// 1 (every allocation) for a value that is not one.
int64_t heapProfileRate(std::string_view value);

// False where tcmalloc is not linked.
bool heapProfilesBuiltIn();

// Samples on average one allocation per `bytes` allocated from now on: in
// the calling thread and threads started later at once, in other running
// threads within 16 MiB of their further allocation. 0 or less stops
// sampling.
void setHeapSampleRate(int64_t bytes);

// The sampled allocations still live, as pprof: "inuse_objects" (count) and
// "inuse_space" (bytes) per allocating stack, each sample scaled up to the
// allocations it stands for; period type "space"/"bytes", period the rate.
base::Result<std::string> heapProfile(int64_t timeNanos);

}  // namespace tw::tarnwick
