// The UPnP provider's pieces that its tests reach directly. Internal to
// lib/upnp and its tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "beacon/beacon.h"
#include "net/ip.h"
#include "upnp/igd_service.h"
#include "upnp/upnp.h"
#include "util/url.h"

namespace tw::upnp {

inline constexpr char kIGDv1[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr char kIGDv2[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
inline constexpr base::Duration kLocalIPDialTimeout = base::Seconds(1);
// The deepest a description may nest its devices. Real gateways nest three
// (root, WAN device, connection device); the walk of a deeper one is
// refused before it can exhaust the stack.
inline constexpr int kMaxDeviceDepth = 16;

// An answer's location is not an http URL on the answering host.
extern const base::Error ErrForeignLocation;

// The M-SEARCH datagram for the device type, MX the time-out in whole
// seconds.
std::string searchMessage(std::string_view deviceType, base::Duration timeout);

// An SSDP answer to the search for a device type, checked: the gateway's
// UUID (from the USN) and its description's location, an http URL on the
// answering host.
struct ssdpAnswer {
  std::string uuid;
  std::string location;  // as the answer wrote it
  util::URL url;         // the location parsed
};
// The answer's status line and header fields read and checked; nothing is
// fetched.
base::Result<ssdpAnswer> readAnswer(std::string_view deviceType, std::string_view datagram,
                                    const net::IP& source);

// The services described by an SSDP answer from `source` to the search
// for deviceType: the answer is checked, its location fetched and walked.
base::Result<std::vector<IGDService>> parseResponse(std::string_view deviceType,
                                                    std::string_view datagram,
                                                    const net::IP& source,
                                                    const ExchangeLimits& limits);

// A root device description decoded; prefixes of element names ignored.
// Devices nested deeper than kMaxDeviceDepth fail it.
base::Result<upnpDevice> decodeRoot(std::string_view xml);

// The services of a root device, walked with the types of the root's
// version.
base::Result<std::vector<IGDService>> getServiceDescriptions(const std::string& uuid,
                                                             const std::optional<net::IP>& localIP,
                                                             const std::string& rootURL,
                                                             const upnpDevice& root,
                                                             const ExchangeLimits& limits);

// The description URL made into the control URL.
void replaceRawPath(util::URL& u, std::string_view controlURL);

// Where the services of one search go; called on the search's task.
using Found = std::function<void(IGDService)>;

// One multicast search of the interface for the device type, then the
// fallback when it found nothing.
void discover(const beacon::NetInterface& intf, const std::string& deviceType,
              base::Duration timeout, const Options& opts, const Found& found);
// The fallback: the search sent from each of the interface's addresses.
void twdiscover(const beacon::NetInterface& intf, const std::string& deviceType,
                base::Duration timeout, const Options& opts, const Found& found);

// Receives answers on fd until the deadline and hands each to
// parseResponse; the number of services found.
int readAnswers(int fd, const std::string& deviceType,
                std::chrono::steady_clock::time_point deadline, const Options& opts,
                const Found& found);

}  // namespace tw::upnp
