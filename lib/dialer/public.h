// Dialing outgoing TCP connections with a time-out. For now a plain direct
// dial; proxy support belongs to the connections layer. Stateless; any
// thread may call it.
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
// "tcp4" or "tcp6"), trying each resolved address in turn until one answers
// or the time-out (none when not positive) has passed; the time-out bounds
// the name lookup too. The caller closes the connection. A failure
// returns the error of the last attempt; a time-out wraps net::ErrDeadline.
base::Result<std::unique_ptr<net::Conn>> DialTimeout(std::string_view network,
                                                     std::string_view address,
                                                     base::Duration timeout);

}  // namespace tw::dialer
