// The process's heap memory figures, as the allocator in use counts them:
// what the program holds now and what the heap holds from the system (taken
// minus given back). Read by the usage report and the REST status. Any
// thread; cheap enough for every status request.
#pragma once

#include <cstdint>

namespace tw::osutil {

struct MemoryFigures {
  uint64_t inUseBytes = 0;     // allocated and not yet freed
  uint64_t obtainedBytes = 0;  // held from the system now
};

// Under the sanitizers their allocator's statistics, else tcmalloc's where
// it is linked, else the C library's.
MemoryFigures ReadMemoryFigures();

}  // namespace tw::osutil
