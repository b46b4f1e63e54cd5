// The client side of a SOCKS5 proxy (RFC 1928) with user name and password
// authentication (RFC 1929): the CONNECT request on a connection to the
// proxy. Internal to lib/dialer; stateless, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace tw::dialer {

struct socksAuth {
  std::string user;
  std::string password;
};

// Asks the proxy behind conn to connect to address ("host:port"; a host
// name is resolved by the proxy). On success conn carries the target's
// bytes from here on. Errors read "socks connect tcp <proxy>-><address>:
// connection refused" with the proxy's reason. The caller bounds the
// exchange with the connection's deadlines.
base::Error socksConnect(net::Conn& conn, std::string_view network, std::string_view address,
                         const std::optional<socksAuth>& auth);

}  // namespace tw::dialer
