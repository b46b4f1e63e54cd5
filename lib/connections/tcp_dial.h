// The TCP transport's dialing side: connects to a peer's TCP address through
// the proxy-aware dialer within 10 seconds, sets the socket options and the
// configured traffic class, and runs the client side of the TLS handshake.
// The peer's identity is the connection handler's to check. A dialer holds
// no state of its own, so many dials may run at once on one.
#pragma once

#include <memory>

#include "connections/structs.h"

namespace tw::connections {

// The limit of the TCP connect (and of a SOCKS5 exchange before it).
inline constexpr base::Duration kTCPDialTimeout = base::Seconds(10);

class tcpDialerFactory final : public dialerFactory {
 public:
  // A LAN address is dialed ahead of WAN addresses.
  bool AlwaysWAN() const override { return false; }
  std::unique_ptr<genericDialer> New(config::Wrapper& cfg,
                                     const net::TLSContext& tls) const override;
  int Priority() const override { return kTCPPriority; }
  std::string String() const override { return "TCP Dialer"; }
  // TCP is never switched off.
  base::Error Valid(const config::Configuration&) const override { return {}; }
};

class tcpDialer final : public genericDialer {
 public:
  // Borrows cfg.
  tcpDialer(config::Wrapper& cfg, net::TLSContext tls) : cfg_(cfg), tlsCfg_(std::move(tls)) {}

  // A "tcp-client" connection of priority 10 whose TLS handshake is done;
  // the connect error unchanged, or the handshake's.
  base::Result<std::unique_ptr<internalConn>> Dial(const protocol::DeviceID& id,
                                                   const util::URL& uri) override;
  // reconnectionIntervalS of the current configuration.
  base::Duration RedialFrequency() const override;

 private:
  config::Wrapper& cfg_;
  const net::TLSContext tlsCfg_;
};

}  // namespace tw::connections
