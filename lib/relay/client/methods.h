// The two one-off exchanges with relays: asking a relay for a session with
// a device registered there (the dialing side), and joining a session named
// by an invitation (both sides). Neither keeps state; any thread, many at
// once. Neither leaves a connection open when it fails.
#pragma once

#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "net/conn.h"
#include "protocol/deviceid.h"
#include "relay/protocol/packets.h"
#include "tlsutil/certificate.h"
#include "util/url.h"

namespace tw::relay::client {

// The bound of a session join: the connect, then the join's exchange.
inline constexpr base::Duration kJoinTimeout = base::Seconds(10);

// Asks the relay at uri ("relay://" only; "Unsupported relay scheme: <s>"
// otherwise, without dialing) for a session with the device. The relay's
// invitation, its address filled with the relay's IP when it came empty or
// unspecified; any Response, even code 0, fails with "Incorrect response
// code <code>: <message>". timeout bounds the connect and, as a deadline,
// the whole exchange.
base::Result<protocol::SessionInvitation> GetInvitationFromRelay(const util::URL& uri,
                                                                 const tw::protocol::DeviceID& id,
                                                                 const tlsutil::Certificate& certs,
                                                                 base::Duration timeout);

// Connects to the invitation's session address and joins with its key.
// On a Response of code 0 the plain connection, with no deadline left,
// which from now on carries the two devices' own bytes. timeout bounds the
// connect and the exchange each.
base::Result<std::unique_ptr<net::Conn>> JoinSession(const protocol::SessionInvitation& inv,
                                                     base::Duration timeout = kJoinTimeout);

}  // namespace tw::relay::client
