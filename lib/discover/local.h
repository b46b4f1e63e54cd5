// Local discovery: a finder that announces the device's listener addresses
// on the local network every 30 seconds through a beacon (IPv4 broadcast or
// IPv6 multicast) and remembers for 90 seconds what other devices announce.
// A device heard for the first time, after a silence or with a new instance
// ID is posted as "DeviceDiscovered" and answered at once.
//
// Made by start-up and added to the front, whose supervisor runs its beacon.
// Its sending and receiving tasks start at construction and end when it is
// destroyed. Borrows the address lister (shared). Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "beacon/beacon.h"
#include "discover/cache.h"
#include "events/events.h"
#include "net/ip.h"
#include "protocol/deviceid.h"

namespace tw::discover {

// The packet magic of announcements, and that of an older incompatible
// version.
inline constexpr uint32_t kMagic = 0x3EA7D90B;
inline constexpr uint32_t kV13Magic = 0x7D79BC40;
// How often the device announces itself, and how long an announcement holds.
inline constexpr base::Duration kBroadcastInterval = base::Seconds(30);
inline constexpr base::Duration kCacheLifeTime = base::Seconds(90);

// Bounds against a network full of announcers; see registerDevice.
// Devices remembered; a new device at the limit replaces the one stored
// longest ago.
inline constexpr size_t kMaxLocalDevices = 1024;
// Sources warned about as old versions; the oldest is forgotten first.
inline constexpr size_t kMaxWarnedSources = 256;
// Addresses of one announcement that are looked at; the rest are dropped.
inline constexpr size_t kMaxAnnouncedAddresses = 32;
// Time all name lookups of one announcement share; an address not resolved
// within it is dropped.
inline constexpr base::Duration kLookupBudget = base::Seconds(2);

// Resolves a host name (numeric hosts never reach it) within timeout.
using ResolveFn =
    std::function<std::optional<net::IP>(const std::string& host, base::Duration timeout)>;
// The system's resolver, bounded by the time-out.
std::optional<net::IP> SystemResolve(const std::string& host, base::Duration timeout);

struct LocalOptions {
  base::Clock* clock = nullptr;   // RealClock() when null
  events::Logger* bus = nullptr;  // events::Default() when null
  ResolveFn resolve;              // SystemResolve when empty
  // Beacon makers; beacon::NewBroadcast and beacon::NewMulticast when empty.
  std::function<std::shared_ptr<beacon::Interface>(int port)> newBroadcast;
  std::function<std::shared_ptr<beacon::Interface>(const std::string& addr)> newMulticast;
};

// A local finder. addr ":22027" makes the IPv4 broadcast finder "IPv4
// local" on that port; an address with a host ("[ff12::8384]:22027") the
// IPv6 multicast finder "IPv6 local" on that group. Fails for an address
// without a port or a port that is not a number; nothing runs then.
base::Result<std::shared_ptr<FinderService>> NewLocal(const protocol::DeviceID& myID,
                                                      const std::string& addr,
                                                      std::shared_ptr<const AddressLister> addrList,
                                                      LocalOptions opts = {});

}  // namespace tw::discover
