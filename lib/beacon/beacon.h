// Beacons send small datagrams to every device on the local network and
// deliver what others send: an IPv4 broadcast beacon on a UDP port and an
// IPv6 multicast beacon on a group address, both behind Interface. A beacon
// knows nothing of the content. It is a supervisor of a reader and a writer;
// failures reach the user only through Error(). The network (interfaces and
// broadcast destinations) comes through the seams below. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "net/ip.h"
#include "osutil/lan.h"

namespace tw::beacon {

// Received datagrams waiting for Recv; more are dropped.
inline constexpr size_t kOutboxSize = 16;
// Longer datagrams are cut to this length.
inline constexpr size_t kMaxDatagram = 65536;
// How long one datagram may wait to be written.
inline constexpr base::Duration kWriteTimeout = base::Seconds(1);
// The beacon supervisors' policy: after more than kFailureThreshold
// failures (halving every kFailureDecay) a restart waits kFailureBackoff.
inline constexpr double kFailureThreshold = 2;
inline constexpr base::Duration kFailureBackoff = base::Seconds(60);
inline constexpr base::Duration kFailureDecay = base::Seconds(30);
inline constexpr base::Duration kStopTimeout = base::Seconds(10);

extern const base::Error ErrNoMulticastInterfaces;  // "no multicast interfaces available"

// One received datagram and its sender ("192.0.2.1:22027", "[fe80::1%eth0]:22027").
struct recv {
  std::vector<uint8_t> data;
  std::string src;
};

// The beacon as its users see it.
class Interface : public base::Service {
 public:
  // The reader's recorded error when there is one, else the writer's.
  virtual base::Error Error() const = 0;
  // The next received datagram; waits for one. Fails only when ctx ends.
  virtual base::Result<recv> Recv(const base::Context& ctx = {}) = 0;
  // Hands data to the writer and waits until it takes it (also while the
  // writer is not running). Fails only when ctx ends.
  virtual base::Error Send(std::vector<uint8_t> data, const base::Context& ctx = {}) = 0;
};

// A network interface as the beacons see it.
struct NetInterface {
  std::string name;
  int index = 0;
  unsigned flags = 0;  // IFF_* bits
  std::vector<osutil::IPNet> addrs;
};

// The machine's interfaces, in the system's order.
class Network {
 public:
  virtual ~Network() = default;
  virtual base::Result<std::vector<NetInterface>> Interfaces() const = 0;
};
// The system's interfaces (getifaddrs).
const Network& SystemNetwork();

// Where the broadcast writer sends, given every interface address.
using DestinationsFn = std::function<std::vector<net::IP>(const std::vector<osutil::IPNet>&)>;

// The broadcast address of every global unicast IPv4 network among addrs;
// 255.255.255.255 alone when there is none.
std::vector<net::IP> broadcastDestinations(const std::vector<osutil::IPNet>& addrs);
// The network's broadcast address: every byte the mask covers OR-ed with
// the inverted mask byte, the mask aligned with the end of the address (so
// a 4-byte mask applies to the last 4 bytes of a 16-byte IPv4 form).
std::vector<uint8_t> bcast(const osutil::IPNet& network);

struct Options {
  const Network* network = nullptr;  // SystemNetwork() when null
  DestinationsFn destinations;       // broadcastDestinations when empty
  base::Clock* clock = nullptr;      // the supervisor's; RealClock() when null
};

// The IPv4 broadcast beacon on port. Nothing runs until Serve.
std::shared_ptr<Interface> NewBroadcast(int port, Options opts = {});
// The IPv6 multicast beacon on the group address ("[ff12::8384]:22027").
// Nothing runs until Serve.
std::shared_ptr<Interface> NewMulticast(std::string addr, Options opts = {});

}  // namespace tw::beacon
