// The port-mapping service: keeps the ports of the local TCP listeners open
// on the routers of the local network and tells each mapping's owner when
// its external addresses change. The connection service makes one at start
// and runs it under its supervisor while natEnabled is on; listeners ask it
// for a mapping while they listen. NewMapping and RemoveMapping work whether
// or not the service runs; while it does not, no mapping has an external
// address. Safe from any thread.
#pragma once

#include <memory>
#include <optional>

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

// The service for the own device; creating it starts nothing. No mapping
// provider exists yet, so it never obtains an external address.
std::shared_ptr<Service> NewService(const protocol::DeviceID& id, config::Wrapper& cfg);

}  // namespace tw::nat
