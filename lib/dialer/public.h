// The one road for outgoing TCP connections, and the socket options of
// device connections. A SOCKS5 proxy named by all_proxy (lower case only;
// "socks5" or "socks", user and password optional) is used for every host
// that no_proxy does not list, with a direct dial when the proxy fails
// unless ALL_PROXY_NO_FALLBACK is set; any other all_proxy value means
// direct connections. The environment is read once, at the first dial;
// DialTimeout reads all_proxy and no_proxy again at each call when a proxy
// was configured then. Any thread may call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "net/conn.h"

namespace tw::dialer {

// Connects to address ("host:port", "[v6]:port") over network ("tcp",
// "tcp4" or "tcp6"), through the proxy when there is one, without a
// time-out (a SOCKS5 exchange is still bounded). The caller closes the
// connection. A connection through the proxy reports address as its remote
// address.
base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view network, std::string_view address);

// As Dial, giving up once the time-out (none when not positive) has passed:
// it bounds the name lookup, the connect (to the proxy and, on fallback, the
// direct one) and the SOCKS5 exchange. Trying each resolved address in
// turn, a failure returns the error of the last attempt; a time-out wraps
// net::ErrDeadline.
base::Result<std::unique_ptr<net::Conn>> DialTimeout(std::string_view network,
                                                     std::string_view address,
                                                     base::Duration timeout);

// Whether all_proxy named a usable SOCKS5 proxy when the environment was
// read (at the first dial, or now when nothing dialed yet): connections
// then go through Dial rather than straight to the target.
bool UsingProxy();

// Takes the TCP socket out of a connection Dial or DialTimeout made (also
// one through the proxy), for a library that wants a connected descriptor.
// The caller owns the descriptor; the connection is spent either way.
// Any other connection: "unknown connection type <type>".
base::Result<int> ReleaseSocket(std::unique_ptr<net::Conn> conn);

// On a TCP connection (also one made through the proxy), in this order:
// linger 0 (a close discards unsent data and resets), no-delay off,
// keep-alive every 60 seconds, keep-alive on; the first failure is
// returned. Any other connection: "unknown connection type <type>".
base::Error SetTCPOptions(net::Conn& conn);

// Sets the IPv4 type of service and the IPv6 traffic class of a TCP
// connection's socket to cls; both are tried, and the IPv4 failure is
// returned before the IPv6 one. Other connections: as SetTCPOptions.
base::Error SetTrafficClass(net::Conn& conn, int cls);

}  // namespace tw::dialer
