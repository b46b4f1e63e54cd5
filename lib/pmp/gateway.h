// The host's default IPv4 gateway, as the kernel's route table in procfs
// lists it. Pure functions over the table's text, and one read of the
// table; any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "net/ip.h"

namespace tw::pmp {

// The table lists no default IPv4 route through a gateway.
extern const base::Error ErrNoDefaultGateway;

// The gateway of the default route in the text of /proc/net/route: of
// several, the one of the lowest metric (the first of equal ones).
base::Result<net::IP> ParseRouteTable(std::string_view text);
// The same for the calling process's network namespace.
base::Result<net::IP> DefaultGateway();

}  // namespace tw::pmp
