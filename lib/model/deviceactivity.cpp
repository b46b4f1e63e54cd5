/*
 * Picks the least loaded source from counters in a mutex-guarded map. Callers pair each use with
 * one done, or the device's count stays skewed.
 */
#include "model/deviceactivity.h"

#include <limits>

namespace tw::model {

std::optional<Availability> deviceActivity::leastBusy(const std::vector<Availability>& sources) {
  std::lock_guard lk(mu_);
  int low = std::numeric_limits<int>::max();
  std::optional<Availability> selected;
  for (const auto& source : sources) {
    auto it = act_.find(source.ID);
    int usage = it == act_.end() ? 0 : it->second;
    // Strict comparison keeps the earliest: counts 2, 1, 1 select the second source.
    if (usage < low) {
      low = usage;
      selected = source;
    }
  }
  return selected;
}

void deviceActivity::use(const Availability& source) {
  std::lock_guard lk(mu_);
  act_[source.ID]++;
}

void deviceActivity::done(const Availability& source) {
  std::lock_guard lk(mu_);
  act_[source.ID]--;
}

int deviceActivity::count(const protocol::DeviceID& device) {
  std::lock_guard lk(mu_);
  auto it = act_.find(device);
  return it == act_.end() ? 0 : it->second;
}

deviceActivity& activity() {
  // Never deleted, so threads still running at exit can use it.
  static deviceActivity* const a = new deviceActivity();
  return *a;
}

}  // namespace tw::model
