// The NAT-PMP provider of NAT devices for the port-mapping service: it
// offers the host's default gateway as one device when the gateway answers
// NAT-PMP. The program registers it once at start (Register); its
// discovery runs on the service's discovery task and its devices are
// read-only, safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "nat/structs.h"
#include "net/ip.h"
#include "pmp/client.h"

namespace tw::pmp {

// The lifetime asked for when neither a lease nor a renewal interval gives
// one: NAT-PMP takes a lifetime of 0 as a request to delete the mapping.
inline constexpr base::Duration kDefaultLifetime = base::Seconds(3600);

struct Options {
  // Finds the gateway; DefaultGateway when null.
  std::function<base::Result<net::IP>()> gateway;
  // The gateway's NAT-PMP port.
  int port = kPort;
};

// The default gateway as a device when it answers the external-address
// request within the time-out (an error answer counts: the gateway speaks
// NAT-PMP); none otherwise. Mappings that ask for no lease get the renewal
// interval.
std::vector<std::shared_ptr<nat::Device>> Discover(base::Duration renewal, base::Duration timeout,
                                                   const Options& opts = {});

// Registers Discover with the port-mapping service's providers, once
// however often it is called.
void Register();

}  // namespace tw::pmp
