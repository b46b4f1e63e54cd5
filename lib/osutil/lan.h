// The IP networks of the local interfaces, for telling LAN peers apart.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::osutil {

// An interface address with its prefix mask: ip and mask are both 4 bytes
// (IPv4) or both 16 bytes (IPv6).
struct IPNet {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
  // "192.168.1.5/24", "fe80::1/64".
  std::string String() const;
  bool operator==(const IPNet&) const = default;
};

// Every interface address that is an IP network, in the system's order.
base::Result<std::vector<IPNet>> GetLans();

}  // namespace tw::osutil
