// The relay transport's dialing side: asks the relay where a peer is
// registered for a session with it, joins the session, sets the socket
// options and the traffic class, and runs the TLS handshake in the role the
// invitation gives, for a "relay-client" connection of priority 200. The
// peer's identity is the connection handler's to check. Holds no mutable
// state, so many dials may run at once on one.
#pragma once

#include <memory>

#include "connections/structs.h"
#include "connections/util.h"
#include "tlsutil/certificate.h"

namespace tw::connections {

// The limit of the invitation request.
inline constexpr base::Duration kRelayInvitationTimeout = base::Seconds(10);

class relayDialerFactory final : public dialerFactory {
 public:
  // A relay on the LAN still carries a WAN connection.
  bool AlwaysWAN() const override { return true; }
  std::unique_ptr<genericDialer> New(config::Wrapper& cfg,
                                     const net::TLSContext& tls) const override;
  int Priority() const override { return kRelayPriority; }
  std::string String() const override { return "Relay Dialer"; }
  // errDisabled unless relaysEnabled is on.
  base::Error Valid(const config::Configuration& cfg) const override;
};

class relayDialer final : public genericDialer {
 public:
  // Borrows cfg.
  relayDialer(config::Wrapper& cfg, net::TLSContext tls,
              base::Duration handshakeTimeout = kTLSHandshakeTimeout);

  // Every failure is returned, a failure to set the TCP options included.
  base::Result<std::unique_ptr<internalConn>> Dial(const protocol::DeviceID& id,
                                                   const util::URL& uri) override;
  // relayReconnectIntervalM of the current configuration.
  base::Duration RedialFrequency() const override;

 private:
  config::Wrapper& cfg_;
  const net::TLSContext tlsCfg_;
  const tlsutil::Certificate certs_;  // the device's, offered to relays
  const base::Duration handshakeTimeout_;
};

}  // namespace tw::connections
