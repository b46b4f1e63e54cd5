// The port-mapping service's pieces that its tests reach directly: the
// device ID hash, the gateway test and the request of one mapping on one
// device. Internal to lib/nat and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "nat/structs.h"
#include "net/ip.h"
#include "protocol/deviceid.h"

namespace tw::nat {

// Candidate external ports asked of a device after the previous port.
inline constexpr int kMaxCandidates = 10;
// Candidates are drawn from [kLowestCandidate, kLowestCandidate + kCandidateSpan):
// 1024 to 65534.
inline constexpr int kLowestCandidate = 1024;
inline constexpr int kCandidateSpan = 64511;

// 64-bit FNV-1a of the text's bytes, read as a signed integer.
int64_t hash(std::string_view text);

// True when the mapping's local IP allows the device's local IP: either is
// absent or unspecified, or the two are equal.
bool validGateway(const Address& local, const std::optional<net::IP>& deviceLocalIP);

// Asks the device to map the internal port: the previous external port
// once (when not 0), then at most kMaxCandidates ports drawn from a
// generator seeded by the own device, the internal port and the device's
// ID, so every call and every run asks the same ports in the same order.
// The address is the device's external IP (absent when it cannot tell)
// with the mapped port; when every request fails, the last error.
base::Result<Address> tryNATDevice(const protocol::DeviceID& own, Device& device, int internalPort,
                                   int previousPort, base::Duration lease);

}  // namespace tw::nat
