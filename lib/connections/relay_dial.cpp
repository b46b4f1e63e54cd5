/*
 * Dials a peer through a relay as one chain: get an invitation, join its session, set up the
 * socket, run TLS and wrap the result as an internalConn. Ownership of the connection moves along
 * the chain, from conn into tls and then into the returned object. Whether relays are enabled is
 * asked through the factory's Valid; New and Dial do not check it.
 */
#include "connections/relay_dial.h"

#include "connections/debug.h"
#include "dialer/public.h"
#include "relay/client/methods.h"
#include "tlsutil/context.h"

namespace tw::connections {

std::unique_ptr<genericDialer> relayDialerFactory::New(config::Wrapper& cfg,
                                                       const net::TLSContext& tls) const {
  return std::make_unique<relayDialer>(cfg, tls);
}

base::Error relayDialerFactory::Valid(const config::Configuration& cfg) const {
  return cfg.Options.RelaysEnabled ? base::Error() : errDisabled;
}

// certs_ is taken from the member tlsCfg_, which is declared earlier and so already filled.
relayDialer::relayDialer(config::Wrapper& cfg, net::TLSContext tls, base::Duration handshakeTimeout)
    : cfg_(cfg),
      tlsCfg_(std::move(tls)),
      certs_(tlsutil::ContextCertificate(tlsCfg_)),
      handshakeTimeout_(handshakeTimeout) {}

base::Result<std::unique_ptr<internalConn>> relayDialer::Dial(const protocol::DeviceID& id,
                                                              const util::URL& uri) {
  auto inv = relay::client::GetInvitationFromRelay(uri, id, certs_, kRelayInvitationTimeout);
  if (!inv) return base::Fail(inv.error());
  auto conn = relay::client::JoinSession(*inv);
  if (!conn) return base::Fail(conn.error());
  // Unlike a TCP dial, a relay dial gives up here.
  if (auto err = dialer::SetTCPOptions(**conn)) {
    (void)(*conn)->Close();
    return base::Fail(err);
  }
  // Unlike the TCP options, a traffic class that cannot be set does not end the dial.
  if (auto err = dialer::SetTrafficClass(**conn, cfg_.Options().TrafficClass)) {
    l().Debugln("Dial (BEP/relay): setting traffic class:", err);
  }
  // The connection is moved into tls here, so a later failure has to close tls.
  auto tls = inv->ServerSocket ? net::TLSConn::Server(std::move(*conn), tlsCfg_)
                               : net::TLSConn::Client(std::move(*conn), tlsCfg_);
  if (auto err = tls->HandshakeWithin(handshakeTimeout_)) {
    (void)tls->Close();
    return base::Fail(err);
  }
  return std::make_unique<internalConn>(std::move(tls), connTypeRelayClient, kRelayPriority);
}

base::Duration relayDialer::RedialFrequency() const {
  return base::Minutes(cfg_.Options().RelayReconnectIntervalM);
}

}  // namespace tw::connections
