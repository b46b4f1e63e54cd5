#include "profiler.h"

#include "base/clock.h"
#include "cpuprof.h"
#include "heapsample.h"

namespace tw::tarnwick {

namespace {

class process final : public profilerView {
 public:
  base::Error StartCPUProfile() override { return startCPUProfile(); }
  base::Result<std::string> StopCPUProfile() override { return stopCPUProfile(); }
  // Memory is freed when unreachable in this program: no collection first.
  base::Result<std::string> HeapProfile() override {
    return heapProfile(base::RealClock().Now().UnixNanos());
  }
};

}  // namespace

profilerView& processProfiler() {
  static process p;
  return p;
}

}  // namespace tw::tarnwick
