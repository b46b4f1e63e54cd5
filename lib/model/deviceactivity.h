// deviceActivity counts the block requests in flight per device, so that the
// pullers of every folder send each block request to the least busy of its
// sources. One process-wide instance, `activity`, is shared by all pullers;
// tests make their own. The counts are only a hint: choosing a source and
// counting it are separate steps. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "model/records.h"
#include "protocol/deviceid.h"

namespace tw::model {

class deviceActivity {
 public:
  deviceActivity() = default;
  deviceActivity(const deviceActivity&) = delete;
  deviceActivity& operator=(const deviceActivity&) = delete;

  // The source whose device has the fewest requests in flight, the first
  // of equals; none for an empty list.
  std::optional<Availability> leastBusy(const std::vector<Availability>& sources);
  // One request more, or one less, in flight to the source's device.
  void use(const Availability& source);
  void done(const Availability& source);
  // Requests in flight to the device (0 for one never asked).
  int count(const protocol::DeviceID& device);

 private:
  std::mutex mu_;
  // One entry per device ever asked; entries stay.
  std::map<protocol::DeviceID, int> act_;
};

// The pullers' shared counts.
deviceActivity& activity();

}  // namespace tw::model
