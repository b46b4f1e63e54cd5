// IGDService: one WAN IP or WAN PPP connection service of one UPnP Internet
// gateway, offered to the port-mapping service as a NAT device whose
// operations are SOAP control calls. Made by the description walk and never
// changed afterwards, so its calls may run on any thread. Every call opens
// a connection of its own and is bounded (kExchangeTimeout, kMaxAnswerBytes).
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "nat/structs.h"
#include "net/ip.h"

namespace tw::upnp {

// The longest a description fetch or one SOAP call may take.
inline constexpr base::Duration kExchangeTimeout = base::Seconds(10);
// The largest description or SOAP answer read; a longer one is refused.
inline constexpr int64_t kMaxAnswerBytes = int64_t{1} << 20;
// The UPnP error of a gateway that accepts only permanent leases.
inline constexpr int kOnlyPermanentLeases = 725;

// The bounds of the exchanges with a gateway; tests shorten them.
struct ExchangeLimits {
  base::Duration timeout = kExchangeTimeout;
  int64_t maxBytes = kMaxAnswerBytes;
};

// A WAN device of a gateway's description, as far as the walk needs it.
struct upnpService {
  std::string ID;  // serviceId
  std::string Type;
  std::string ControlURL;
};
struct upnpDevice {
  std::string DeviceType;
  std::string FriendlyName;
  std::vector<upnpDevice> Devices;
  std::vector<upnpService> Services;
};

class IGDService final : public nat::Device {
 public:
  IGDService(std::string uuid, upnpDevice device, std::string serviceID, std::string url,
             std::string urn, std::optional<net::IP> localIP, ExchangeLimits limits = {})
      : UUID(std::move(uuid)),
        Device(std::move(device)),
        ServiceID(std::move(serviceID)),
        URL(std::move(url)),
        URN(std::move(urn)),
        LocalIP(localIP),
        limits_(limits) {}

  // UUID/friendly name/service ID/URN/control URL.
  std::string ID() const override;
  std::optional<net::IP> GetLocalIPAddress() const override { return LocalIP; }
  // The external port asked for; a gateway that answers a lease with error
  // 725 is asked once more for a permanent mapping.
  base::Result<int> AddPortMapping(const nat::Protocol& protocol, int internalPort,
                                   int externalPort, const std::string& description,
                                   base::Duration lease) override;
  // Absent without error when the answer names no IP address.
  base::Result<std::optional<net::IP>> GetExternalIPAddress() override;
  base::Error DeletePortMapping(const nat::Protocol& protocol, int externalPort);

  const std::string UUID;
  const upnpDevice Device;  // the WAN device holding the service
  const std::string ServiceID;
  const std::string URL;  // the absolute control URL
  const std::string URN;  // the service type
  const std::optional<net::IP> LocalIP;

 private:
  const ExchangeLimits limits_;
};

// A SOAP call's outcome: the answer's body (empty without answer) and the
// error (a transport failure, or "<function>: <status>" for a status of
// 400 or more).
struct soapAnswer {
  std::string body;
  base::Error err;
};
// POSTs the body wrapped in a SOAP 1.1 envelope to the control URL.
soapAnswer soapRequest(const std::string& url, const std::string& serviceType,
                       const std::string& function, const std::string& body,
                       const ExchangeLimits& limits);

// The errorCode of a SOAP fault answer; 0 when the answer holds none.
base::Result<int> soapFaultCode(const std::string& body);
// The NewExternalIPAddress of a GetExternalIPAddress answer; absent when it
// is no IP address.
base::Result<std::optional<net::IP>> soapExternalIP(const std::string& body);

}  // namespace tw::upnp
