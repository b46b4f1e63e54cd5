// Relay clients keep this device reachable through relay servers: a static
// client registers at one "relay://" server, the pool client picks relays
// from a "dynamic+http(s)://" pool document. Both hand every session
// invitation the relay sends to their owner (the relay listener) through
// an unbuffered invitation queue. This header holds what every relay client
// shares: the RelayClient operations, NewClient, the relay TLS settings
// and the handshake with its identity check. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/tls.h"
#include "relay/protocol/packets.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"
#include "util/url.h"

namespace tw::relay::client {

// The application protocol of relay connections.
inline constexpr std::string_view kRelayProtocol = "bep-relay";

// Invitations on their way to the owner: unbuffered, so the client waits
// while one is pending.
using InvitationQueue = base::Chan<protocol::SessionInvitation>;

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  // Runs until stopped or the relay connection (or the pool's list of
  // relays) ends; the owner runs it on a task of its own, once.
  virtual void Serve() = 0;
  // Makes Serve end promptly, also when it comes before Serve started (it
  // then ends at once); a static client waits for its Serve to end. Later
  // calls do nothing.
  virtual void Stop() = 0;
  // What ended the last attempt; none after a clean end or a stop.
  virtual base::Error Error() const = 0;
  // The current queue; a client that made its own closes it when Serve
  // ends and puts a fresh one in its place.
  virtual std::shared_ptr<InvitationQueue> Invitations() const = 0;
  // How long the last TCP connect to the relay took.
  virtual base::Duration Latency() const = 0;
  virtual std::string String() const = 0;
  // The relay in use; null when there is none. Each registration has its
  // own object, so owners notice a new one by identity.
  virtual std::shared_ptr<const util::URL> URI() const = 0;
};

// Fetches a pool document: the body of a GET of url, or the failure; a
// done ctx cuts it short.
using PoolFetchFn =
    std::function<base::Result<std::string>(const std::string& url, const base::Context& ctx)>;
// How long a TCP connect to "host:port" takes; a failure when it cannot.
using LatencyProbeFn = std::function<base::Result<base::Duration>(const util::URL& relay)>;

// The seams of a client; every one has a working default.
struct ClientOptions {
  // Times the relay's silence; RealClock() when null. Deadlines on the
  // connection itself are wall-clock instants whatever the clock.
  base::Clock* clock = nullptr;
  // Pool clients: the pool fetch (the process's HTTP client by default)
  // and the latency probe (a TCP connect within 1 second by default).
  PoolFetchFn fetch;
  LatencyProbeFn probe;
};

extern const base::Error ErrProtocolNegotiation;  // "protocol negotiation error"
extern const base::Error ErrRelayFull;            // "relay full": the join was refused

// A client for the URL's scheme ("relay", "dynamic+http", "dynamic+https");
// any other fails with "Unsupported scheme: <url>". With no queue the
// client makes its own. connectTimeout bounds the connect, and as a
// deadline the handshake and the join, of each relay connection.
base::Result<std::shared_ptr<RelayClient>> NewClient(const util::URL& uri,
                                                     const tlsutil::Certificate& certs,
                                                     std::shared_ptr<InvitationQueue> invitations,
                                                     base::Duration connectTimeout,
                                                     ClientOptions opts = {});

// Relay connections: the device certificate offered as client certificate,
// ALPN "bep-relay" only, TLS 1.2 or later, six ECDHE suites, no session
// tickets, and no check of the relay's certificate but the optional
// device-ID pin of performHandshakeAndValidation.
tlsutil::ContextSettings RelaySettings(const tlsutil::Certificate& certs);
base::Result<net::TLSContext> NewRelayContext(const tlsutil::Certificate& certs);

// The handshake, the agreed protocol ("protocol negotiation error" unless
// "bep-relay") and, when the URL's query names an `id`, that the relay
// presented exactly one certificate whose device ID it is.
base::Error performHandshakeAndValidation(net::TLSConn& conn, const util::URL& uri);

// The IP address of the connection's remote end, 4 or 16 bytes; empty when
// the remote address holds no IP.
std::vector<uint8_t> remoteIPBytes(const net::Conn& conn);

// An invitation whose address came empty or unspecified names the relay
// itself: the address becomes the IP of conn's remote end, the relay.
void fillInvitationAddress(protocol::SessionInvitation& inv, const net::Conn& conn);

// The first value of key in a raw URL query ("" when absent), unescaped.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace tw::relay::client
