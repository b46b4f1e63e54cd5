// Port mappings: one local address that is to be reachable from outside,
// with the external addresses that NAT devices granted for it. The NAT
// service makes and owns them and keeps their external addresses; a TCP
// listener holds its mapping while it listens, subscribes to changes and
// reads the external addresses whenever its WAN addresses are listed.
// Safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "net/ip.h"
#include "sync/sync.h"

namespace tw::nat {

// A transport protocol; "TCP" is the only one in use.
using Protocol = std::string;
inline constexpr std::string_view kTCP = "TCP";

// An IP (absent when a device could not tell it) and a port.
struct Address {
  std::optional<net::IP> IP;
  int Port = 0;

  // Equal ports and equal IPs (an IPv4 address equals its IPv4-mapped
  // form); two absent IPs are equal.
  bool Equal(const Address& o) const { return Port == o.Port && IP == o.IP; }
  // "203.0.113.7:40000", "[2001:db8::1]:40000"; "0.0.0.0:40000" without IP.
  std::string String() const;
};

// A NAT device that a provider found. Its requests go over the network and
// may block up to the provider's time-out; the service calls them from its
// own task, never under a lock.
class Device {
 public:
  virtual ~Device() = default;
  // Asks the device to forward externalPort to this host's internalPort
  // for the lease (zero: a mapping without end); the external port the
  // device mapped.
  virtual base::Result<int> AddPortMapping(const nat::Protocol& protocol, int internalPort,
                                           int externalPort, const std::string& description,
                                           base::Duration lease) = 0;
  // The device's external address; absent (without error) when the
  // device's answer names none.
  virtual base::Result<std::optional<net::IP>> GetExternalIPAddress() = 0;
  // The local address from which this host reaches the device, if known.
  virtual std::optional<net::IP> GetLocalIPAddress() const = 0;
  // Devices with equal IDs are the same device.
  virtual std::string ID() const = 0;
};

// A provider's discovery: the devices it finds within the time-out, each
// to be renewed at the renewal interval (zero when renewal is off).
using DiscoverFunc = std::function<std::vector<std::shared_ptr<Device>>(base::Duration renewal,
                                                                        base::Duration timeout)>;

class Mapping {
 public:
  // Gets the mapping, the external addresses added and those removed.
  using Subscriber = std::function<void(Mapping& m, const std::vector<nat::Address>& added,
                                        const std::vector<nat::Address>& removed)>;

  Mapping(nat::Protocol protocol, nat::Address address)
      : protocol_(std::move(protocol)), address_(std::move(address)) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const nat::Protocol& Protocol() const { return protocol_; }
  // The local address.
  const nat::Address& Address() const { return address_; }
  // A new list of the current external addresses, in no fixed order.
  std::vector<nat::Address> ExternalAddresses() const;
  // Appends a subscriber; it is called on the task that changes the
  // mapping, after the mapping's lock is released, so it may read it.
  void OnChanged(Subscriber s);
  // "TCP 0.0.0.0:22330".
  std::string String() const;

  // The NAT service's bookkeeping, keyed by the granting device's ID; only
  // clearAddresses and notify call the subscribers.
  // When the mapping is next due; the zero time (due at once) when new or
  // cleared.
  base::Time expires() const;
  void setExpires(base::Time t);
  // A copy of the external addresses by device ID.
  std::map<std::string, nat::Address> addressesByDevice() const;
  // Stores the address; true when it is new or differs from the device's.
  bool setAddress(const std::string& deviceID, const nat::Address& a);
  // Drops the device's address; the dropped one, if there was one.
  std::optional<nat::Address> removeAddress(const std::string& deviceID);
  // Drops every address, makes the mapping due at once and tells the
  // subscribers when there were any.
  void clearAddresses();
  // Calls every subscriber in order of subscription.
  void notify(const std::vector<nat::Address>& added, const std::vector<nat::Address>& removed);

 private:
  // Set at construction.
  const nat::Protocol protocol_;
  const nat::Address address_;

  mutable sync::RWMutex mut_;
  // Guarded by mut_.
  std::map<std::string, nat::Address> extAddresses_;
  base::Time expires_;
  std::vector<Subscriber> subscribers_;
};

}  // namespace tw::nat
