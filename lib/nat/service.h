// The port-mapping service: keeps the ports of the local TCP listeners open
// on the routers of the local network and tells each mapping's owner when
// its external addresses change. The connection service makes one at start
// and runs it under its supervisor while natEnabled is on; listeners ask it
// for a mapping while they listen. NewMapping and RemoveMapping work whether
// or not the service runs; while it does not, no mapping has an external
// address. Devices come from the providers registered in registry.h.
// Passes run when Serve starts, 1 second after each NewMapping and when the
// earliest mapping falls due (every natRenewalMinutes, or 30 minutes when
// that is 0). Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/supervisor.h"
#include "config/wrapper.h"
#include "nat/structs.h"
#include "net/ip.h"
#include "protocol/deviceid.h"

namespace tw::nat {

class Service : public base::Service {
 public:
  // A mapping of the local address (ip absent or unspecified: every
  // interface) with no external address yet, registered with the service.
  virtual std::shared_ptr<Mapping> NewMapping(const Protocol& protocol, std::optional<net::IP> ip,
                                              int port) = 0;
  // Clears the mapping's external addresses (its subscribers hear of each)
  // and forgets it; a mapping the service does not hold is ignored.
  virtual void RemoveMapping(const std::shared_ptr<Mapping>& m) = 0;
};

// Delay of the next pass while no mapping is due and renewal is off.
inline constexpr base::Duration kIdlePassDelay = base::Seconds(30 * 60);
// Delay of the pass after a NewMapping.
inline constexpr base::Duration kNewMappingDelay = base::Seconds(1);

// The seams of the service; each has a working default.
struct ServiceOptions {
  base::Clock* clock = nullptr;  // RealClock() when null
  // The providers asked at each pass with discovery; the registered ones
  // when absent.
  std::optional<std::vector<DiscoverFunc>> providers;
  // Tests: called on the service's task after every pass.
  std::function<void()> afterPass;
};

// The service for the own device, reading its options from cfg (which must
// outlive it); creating it starts nothing.
std::shared_ptr<Service> NewService(const protocol::DeviceID& id, config::Wrapper& cfg,
                                    ServiceOptions opts = {});

}  // namespace tw::nat
