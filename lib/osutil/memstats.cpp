#include "osutil/memstats.h"

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (their header ships with clang
// only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#elif TW_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace tw::osutil {

MemoryFigures ReadMemoryFigures() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator replaces the C library's, whose counts then
  // stay at zero.
  return {__sanitizer_get_current_allocated_bytes(), __sanitizer_get_heap_size()};
#elif TW_HAVE_TCMALLOC
  // tcmalloc replaces the C library's allocator, whose counts then stay at
  // zero. Its heap size includes pages already given back.
  size_t inUse = 0, heap = 0, unmapped = 0;
  MallocExtension* m = MallocExtension::instance();
  m->GetNumericProperty("generic.current_allocated_bytes", &inUse);
  m->GetNumericProperty("generic.heap_size", &heap);
  m->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &unmapped);
  return {inUse, heap - unmapped};
#else
  // arena shrinks when the heap is trimmed and hblkhd counts the mapped
  // blocks still held: together what the system gave and did not get back.
  struct mallinfo2 mi = ::mallinfo2();
  return {mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd};
#endif
}

}  // namespace tw::osutil
