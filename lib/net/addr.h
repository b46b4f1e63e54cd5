// Host and port texts of network addresses: "host:port", "[v6]:port".
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tw::net {

// Splits "host:port" or "[host]:port" into host and port (either may be
// empty). Fails with "address <a>: missing port in address", "too many
// colons in address", "missing ']' in address" or "unexpected bracket or
// colon in address".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port", with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tw::net
