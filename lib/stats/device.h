// Per-device statistics that survive restarts: when the device was last
// seen connected, kept in the index database under the device's namespace
// (key kind 3 followed by the device ID's text). The model makes one
// reference per device on first use and keeps it; the REST API reads the
// statistics. Borrows the database and the clock, which must outlive it.
// No lock of its own (each stored value is one store write): safe from any
// thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "db/namespaced.h"
#include "protocol/deviceid.h"

namespace tw::db {
class Instance;
}  // namespace tw::db

namespace tw::stats {

struct DeviceStatistics {
  base::Time LastSeen;  // JSON "lastSeen"
  bool operator==(const DeviceStatistics&) const = default;
};

class DeviceStatisticsReference {
 public:
  DeviceStatisticsReference(db::Instance& db, const protocol::DeviceID& device,
                            base::Clock& clock = base::RealClock());

  // Stores the current time, in the local zone, as "lastSeen". A failed
  // store is not reported; readers then see the previous value.
  void WasSeen();
  // The stored "lastSeen"; the Unix epoch in the local zone when nothing
  // (readable) is stored.
  base::Time GetLastSeen() const;
  DeviceStatistics GetStatistics() const;

 private:
  db::NamespacedKV ns_;
  std::string device_;
  base::Clock& clock_;
};

// {"lastSeen": RFC 3339 time with the fraction of a second}.
void to_json(nlohmann::json& j, const DeviceStatistics& s);

}  // namespace tw::stats
