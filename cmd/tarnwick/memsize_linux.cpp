#include "memsize_linux.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TW_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef TW_SANITIZER_ALLOCATOR
// The sanitizers' allocator statistics (their header is not always
// installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

namespace tw::tarnwick {

memStats readMemStats() {
  memStats m;
#ifdef TW_SANITIZER_ALLOCATOR
  m.alloc = __sanitizer_get_current_allocated_bytes();
  m.sys = __sanitizer_get_heap_size();
#else
  struct mallinfo2 mi = ::mallinfo2();
  m.alloc = mi.uordblks + mi.hblkhd;
  m.sys = mi.arena + mi.hblkhd;
#endif
  m.sys = std::max(m.sys, m.alloc);
  return m;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) {
      try {
        return std::stoi(line.substr(8));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace tw::tarnwick
