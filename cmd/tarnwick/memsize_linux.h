// The process's memory figures, as the REST status, the usage report and
// the perf-stats lines show them. Cheap enough to read on every status
// poll; any thread.
#pragma once

#include <cstdint>

namespace tw::tarnwick {

struct memStats {
  // Bytes of heap allocated and in use.
  uint64_t alloc = 0;
  // Bytes held from the operating system for the heap, never below alloc.
  uint64_t sys = 0;
};

// From the allocator: glibc's mallinfo2, or the sanitizers' allocator
// statistics when they replace it.
memStats readMemStats();

// Threads the process runs now, from the kernel's status file; 0 when it
// cannot be read.
int threadCount();

}  // namespace tw::tarnwick
