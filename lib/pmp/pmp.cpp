/*
 * Finds the default gateway, probes it over NAT-PMP and wraps it as a NAT device for the
 * port-mapping service. Discover probes with an external-address request and gives the device a
 * copy of the same client, so later mappings go to the gateway that was probed. The device's
 * fields are const, and its methods translate between the service's terms and the client's.
 * Register hands Discover to the service as a provider.
 */
#include "pmp/pmp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>

#include "nat/registry.h"
#include "pmp/debug.h"
#include "pmp/gateway.h"

namespace tw::pmp {

namespace {

// Returned when the client reports success but the mapped port is 0, which callers could not use.
const base::Error errNoPort = base::NewError("the gateway mapped no port");

// The gateway as a NAT device; read-only after Discover made it.
class wrapper final : public nat::Device {
 public:
  wrapper(base::Duration renewal, std::optional<net::IP> localIP, net::IP gatewayIP, Client client)
      : renewal_(renewal), localIP_(localIP), gatewayIP_(gatewayIP), client_(client) {}

  std::string ID() const override { return "NAT-PMP@" + gatewayIP_.String(); }
  std::optional<net::IP> GetLocalIPAddress() const override { return localIP_; }

  base::Result<int> AddPortMapping(const nat::Protocol& protocol, int internalPort,
                                   int externalPort, const std::string&,
                                   base::Duration lease) override {
    // A lease of zero or less counts as no lease. With lease 0 and a renewal of one minute the
    // request carries 60 seconds; with both 0 it carries 3600.
    if (lease <= base::Duration(0)) lease = renewal_;
    int64_t seconds = lease.WholeSeconds();
    // Never 0 (that deletes the mapping), never beyond the field's 32 bits.
    if (seconds <= 0) seconds = kDefaultLifetime.WholeSeconds();
    // Without the cap the cast below would wrap: 2^40 seconds would turn into 0, the request to
    // delete. Capped, it is 4294967295.
    seconds = std::min<int64_t>(seconds, std::numeric_limits<uint32_t>::max());
    // Callers may write the protocol as TCP; the client is given it in lower case.
    std::string proto = protocol;
    std::transform(proto.begin(), proto.end(), proto.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto r =
        client_.AddPortMapping(proto, internalPort, externalPort, static_cast<uint32_t>(seconds));
    if (!r) return base::Fail(r.error());
    if (r->mappedPort == 0) return base::Fail(errNoPort);
    return r->mappedPort;
  }

  base::Result<std::optional<net::IP>> GetExternalIPAddress() override {
    auto r = client_.GetExternalAddress();
    if (!r) return base::Fail(r.error());
    return net::IPFromBytes(*r);
  }

 private:
  const base::Duration renewal_;
  const std::optional<net::IP> localIP_;
  const net::IP gatewayIP_;
  const Client client_;
};

// The local address of a UDP socket connected to the gateway (no datagram
// is sent); absent when there is none.
std::optional<net::IP> localIPTowards(const net::IP& gateway, int port) {
  if (!gateway.v4) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in gw{};
  gw.sin_family = AF_INET;
  gw.sin_port = htons(static_cast<uint16_t>(port));
  // The address bytes are already in network order, so unlike the port they need no conversion.
  std::memcpy(&gw.sin_addr, gateway.Bytes().data(), 4);
  std::optional<net::IP> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket makes the kernel choose a route and a source address, which
  // getsockname then reads back.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&gw), sizeof gw) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_family == AF_INET) {
    out = net::IPFromBytes(std::span(reinterpret_cast<const uint8_t*>(&local.sin_addr), 4));
  } else {
    l().Debugln("Failed to lookup local IP", base::SysError("getsockname", errno));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<std::shared_ptr<nat::Device>> Discover(base::Duration renewal, base::Duration timeout,
                                                   const Options& opts) {
  auto gw = opts.gateway ? opts.gateway() : DefaultGateway();
  if (!gw) {
    l().Debugln("Failed to discover gateway", gw.error());
    return {};
  }
  if (gw->IsUnspecified()) return {};
  l().Debugln("Discovered gateway at", gw->String());

  Client client(*gw, timeout, opts.port);
  // Only a time-out rules the gateway out; with an error of another kind the device is still
  // offered.
  if (auto probe = client.GetExternalAddress(); !probe && base::Is(probe.error(), ErrTimedOut)) {
    l().Debugln("Timeout trying to get external address, assume no NAT-PMP available");
    return {};
  }
  // The local address is looked up once, here, and stays fixed for the life of the device. It may
  // be absent without stopping discovery.
  return {std::make_shared<wrapper>(renewal, localIPTowards(*gw, opts.port), *gw, client)};
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No options are passed on, so the registered provider uses DefaultGateway and kPort.
    nat::RegisterProvider(
        [](base::Duration renewal, base::Duration timeout) { return Discover(renewal, timeout); });
  });
}

}  // namespace tw::pmp
