// ConnectionInfo: one device's connection as the GUI shows it, the entries
// of the model's ConnectionStats. A plain copyable value.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/time.h"

namespace tw::model {

struct ConnectionInfo {
  // The connection's traffic statistics.
  base::Time At;
  int64_t InBytesTotal = 0;
  int64_t OutBytesTotal = 0;
  bool Connected = false;
  bool Paused = false;
  std::string Address;
  std::string ClientVersion;
  std::string Type;
  bool operator==(const ConnectionInfo&) const = default;
};

// {"at": RFC 3339 with fractional seconds and the zone offset,
// "inBytesTotal", "outBytesTotal", "connected", "paused", "address",
// "clientVersion", "type"}.
void to_json(nlohmann::json& j, const ConnectionInfo& c);

}  // namespace tw::model
