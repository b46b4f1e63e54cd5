/*
 * Keeps one stored time per device: WasSeen writes it, GetLastSeen reads it back, and
 * GetStatistics wraps the reading for to_json. The class holds no copy of the time, so a second
 * reference to the same device reads what the first one stored.
 */
#include "stats/device.h"

#include <nlohmann/json.hpp>

#include "db/leveldb_dbinstance.h"
#include "stats/debug.h"

namespace tw::stats {

namespace {

constexpr std::string_view kLastSeen = "lastSeen";

// The kind byte comes first, so a device's keys cannot meet a folder's in the shared database,
// whatever text follows.
std::string devicePrefix(const protocol::DeviceID& device) {
  std::string p(1, static_cast<char>(db::KeyKindDeviceStatistic));
  p += device.String();
  return p;
}

}  // namespace

DeviceStatisticsReference::DeviceStatisticsReference(db::Instance& db,
                                                     const protocol::DeviceID& device,
                                                     base::Clock& clock)
    : ns_(db, devicePrefix(device)), device_(device.String()), clock_(clock) {}

void DeviceStatisticsReference::WasSeen() {
  l().Debugln("stats.DeviceStatisticsReference.WasSeen:", device_);
  ns_.PutTime(kLastSeen, clock_.Now().Local());
}

base::Time DeviceStatisticsReference::GetLastSeen() const {
  auto t = ns_.Time(kLastSeen);
  if (!t) {
    // Never seen: the epoch, which reads better in the GUI than year 1.
    return base::Time::Unix(0, 0);
  }
  l().Debugln("stats.DeviceStatisticsReference.GetLastSeen:", device_, t->String());
  return *t;
}

DeviceStatistics DeviceStatisticsReference::GetStatistics() const {
  return DeviceStatistics{.LastSeen = GetLastSeen()};
}

void to_json(nlohmann::json& j, const DeviceStatistics& s) {
  j = nlohmann::json{{"lastSeen", s.LastSeen.RFC3339Nano()}};
}

}  // namespace tw::stats
