#include "heapsample.h"

#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include "pprof.h"

#if TW_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>

// tcmalloc's sampling period, declared as its own flag declarations do. It
// is read at every sampling decision, so a change takes effect at run time;
// its usual setter is an environment variable read before main.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}
#endif

namespace tw::tarnwick {

const base::Error ErrNoHeapProfiles =
    base::NewError("heap profiles need tcmalloc, which this build leaves out");

int64_t heapProfileRate(std::string_view value) {
  int64_t rate = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
  if (ec != std::errc() || end != value.data() + value.size()) return 1;
  return rate;
}

#if TW_HAVE_TCMALLOC

bool heapProfilesBuiltIn() { return true; }

void setHeapSampleRate(int64_t bytes) {
  FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter =
      bytes;
  // A thread picks its next sample point when its cache is made, and
  // without sampling that point is 16 MiB away: a new cache for this thread
  // takes the rate up at once.
  MallocExtension::instance()->MarkThreadIdle();
}

base::Result<std::string> heapProfile(int64_t timeNanos) {
  int period = 0;
  // Entries of (count, size, depth, depth return addresses), ending with a
  // count of 0; one entry per sampled allocation.
  void** entries = MallocExtension::instance()->ReadStackTraces(&period);
  struct totals {
    double objects = 0, bytes = 0;
  };
  std::map<std::vector<uintptr_t>, totals> byStack;
  if (entries != nullptr) {
    for (size_t i = 0; entries[i] != nullptr;) {
      const auto count = reinterpret_cast<uintptr_t>(entries[i]);
      const auto size = reinterpret_cast<uintptr_t>(entries[i + 1]);
      const auto depth = reinterpret_cast<uintptr_t>(entries[i + 2]);
      std::vector<uintptr_t> stack(depth);
      for (size_t d = 0; d < depth; d++) stack[d] = reinterpret_cast<uintptr_t>(entries[i + 3 + d]);
      // An allocation of s bytes is sampled with the chance 1 - e^(-s/period):
      // each sample stands for the inverse of that many.
      const double scale =
          period > 0 && size > 0 ? 1 / (1 - std::exp(-static_cast<double>(size) / period)) : 1;
      auto& t = byStack[std::move(stack)];
      t.objects += static_cast<double>(count) * scale;
      t.bytes += static_cast<double>(count * size) * scale;
      i += 3 + depth;
    }
    delete[] entries;
  }
  pprofProfile p;
  p.sampleTypes = {{"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  p.periodType = {"space", "bytes"};
  p.period = period;
  p.timeNanos = timeNanos;
  for (auto& [stack, t] : byStack) {
    p.samples.push_back({stack, {std::llround(t.objects), std::llround(t.bytes)}});
  }
  return encodePprof(p);
}

#else

bool heapProfilesBuiltIn() { return false; }

void setHeapSampleRate(int64_t) {}

base::Result<std::string> heapProfile(int64_t) { return base::Fail(ErrNoHeapProfiles); }

#endif

}  // namespace tw::tarnwick
