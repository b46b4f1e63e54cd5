// Small routines the transports and the connection service share on the
// road of a connection: completing a listen or dial URL's port, the timed
// TLS handshake, the LAN test, the names of cipher suites, the per-device
// limited warnings and the set of connections still being set up. Internal
// to lib/connections and its tests; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "net/conn.h"
#include "net/tls.h"
#include "osutil/lan.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"
#include "util/url.h"

namespace tw::connections {

// The limit of one TLS handshake, accepted or dialed.
inline constexpr base::Duration kTLSHandshakeTimeout = base::Seconds(10);
// How often a device's version-mismatch warning may be shown.
inline constexpr base::Duration kWarningInterval = base::Minutes(15);

// A copy of uri whose host part carries a port: defaultPort when it has
// none ("tcp://0.0.0.0" and "tcp://:" get it, "tcp://[::1]" becomes
// "tcp://[::1]:22330"); otherwise uri unchanged.
util::URL fixupPort(const util::URL& uri, int defaultPort);

// The handshake within kTLSHandshakeTimeout; the deadlines are cleared
// afterwards whatever the outcome.
base::Error tlsTimedHandshake(net::TLSConn& conn);

// The networks of the machine's interfaces.
using LANsFn = std::function<base::Result<std::vector<osutil::IPNet>>()>;

// Whether an address ("host:port" or a bare IP) counts as local: loopback,
// inside an entry of alwaysLocalNets (malformed entries are skipped with a
// debug line), or inside a network of the machine's interfaces. An address
// without an IP is not local.
bool isLAN(std::string_view addr, const std::vector<std::string>& alwaysLocalNets,
           const LANsFn& lans);
// isLAN for a host that may be a name, with or without a port; false when
// it does not resolve. May block on the resolver.
bool isLANHost(std::string_view host, const std::vector<std::string>& alwaysLocalNets,
               const LANsFn& lans);

// The name of a TLS cipher suite by its code; empty outside the table.
std::string_view cipherSuiteName(uint16_t code);

// Warnings shown at most once per kWarningInterval per device; the first
// one at once.
class warningLimiters {
 public:
  // Borrows clock, which must outlive this.
  explicit warningLimiters(base::Clock& clock) : clock_(clock) {}
  warningLimiters(const warningLimiters&) = delete;
  warningLimiters& operator=(const warningLimiters&) = delete;

  // Logs msg at warning level unless the device had a warning less than
  // kWarningInterval ago.
  void warningFor(const protocol::DeviceID& id, const std::string& msg);
  // Forgets the device: its next warning is shown at once.
  void forget(const protocol::DeviceID& id);

 private:
  base::Clock& clock_;
  sync::Mutex mu_;  // warningLimitersMut
  // Guarded by mu_: when each device's last warning was shown.
  std::unordered_map<protocol::DeviceID, base::Time> shown_;
};

// Connections still being set up (a handshake, a hello), so that stopping
// can cut them short from another thread. The task that owns a connection
// adds it, and removes it before it destroys or hands on the connection.
class inFlightConns {
 public:
  // False (and the connection is closed) once closeAll ran.
  bool add(net::Conn& c);
  void remove(net::Conn& c);
  // Closes every connection held now and every one added later.
  void closeAll();

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::set<net::Conn*> conns_;
  bool closed_ = false;
};

}  // namespace tw::connections
