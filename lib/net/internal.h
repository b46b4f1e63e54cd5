// Helpers shared by the sources of lib/net; not for other components.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace tw::net {

// "1.2.3.4:5" or "[::1]:5"; empty for other families.
std::string sockAddrText(const sockaddr_storage& ss, socklen_t len);
// CLOCK_REALTIME in nanoseconds, the clock of every deadline.
int64_t nowNs();

}  // namespace tw::net
