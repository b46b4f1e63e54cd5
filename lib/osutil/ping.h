// Connection latency to an address: how long a TCP connect takes, used to
// rank relays. Blocks for at most about a second; any thread.
#pragma once

#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace tw::osutil {

// Dials address ("host:port") with a time-out of one second and closes the
// connection at once; returns the time it took (also on failure) and the
// dial's error.
std::pair<base::Duration, base::Error> TCPPing(std::string_view address);
// TCPPing of the URL's host and port as written; a URL that does not parse
// gives 0 and the parse error.
std::pair<base::Duration, base::Error> GetLatencyForURL(std::string_view url);

}  // namespace tw::osutil
