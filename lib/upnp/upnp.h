// The UPnP provider of NAT devices for the port-mapping service: an SSDP
// search for Internet gateway devices (IGD versions 1 and 2) on every
// multicast-capable interface, with a search from each address of an
// interface whose multicast search found nothing, and every WAN IP or WAN
// PPP connection service of each gateway's description offered as an
// IGDService. The program registers it once at start (Register). Discover
// runs on the service's discovery task; what it returns is read-only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "beacon/beacon.h"
#include "nat/structs.h"
#include "upnp/igd_service.h"

namespace tw::upnp {

// The SSDP multicast group and port (IPv4).
inline constexpr char kSSDPGroup[] = "239.255.255.250";
inline constexpr int kSSDPPort = 1900;
// The largest datagram read.
inline constexpr size_t kMaxDatagram = 65536;

struct Options {
  // The interfaces searched; the system's when null.
  const beacon::Network* network = nullptr;
  // Where the searches go (tests: a fake on 127.0.0.1); the SSDP group
  // when empty.
  std::string destinationIP;
  int destinationPort = kSSDPPort;
  ExchangeLimits limits;
};

// The services of every gateway that answers within the time-out (plus
// the description fetches its answers bring), each once. The renewal
// interval is not used.
std::vector<std::shared_ptr<nat::Device>> Discover(base::Duration renewal, base::Duration timeout,
                                                   const Options& opts = {});

// Registers Discover with the port-mapping service's providers, once
// however often it is called.
void Register();

}  // namespace tw::upnp
