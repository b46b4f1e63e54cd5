/*
 * Makes one outgoing connection per Dial call: it completes the port, connects, sets the socket
 * options and runs the client handshake. Only a failed connect or handshake ends the dial; an
 * option that cannot be set is logged at debug level and the dial goes on.
 */
#include "connections/tcp_dial.h"

#include "base/format.h"
#include "connections/debug.h"
#include "connections/util.h"
#include "dialer/public.h"

namespace tw::connections {

std::unique_ptr<genericDialer> tcpDialerFactory::New(config::Wrapper& cfg,
                                                     const net::TLSContext& tls) const {
  return std::make_unique<tcpDialer>(cfg, tls);
}

base::Result<std::unique_ptr<internalConn>> tcpDialer::Dial(const protocol::DeviceID&,
                                                            const util::URL& uri) {
  util::URL target = fixupPort(uri, config::DefaultTCPPort);
  auto conn = dialer::DialTimeout(target.Scheme, target.Host, kTCPDialTimeout);
  if (!conn) return base::Fail(conn.error());
  if (auto err = dialer::SetTCPOptions(**conn)) {
    l().Debugln("Dial (BEP/tcp): setting tcp options:", err);
  }
  // Also a class of 0, unlike the listener.
  if (auto err = dialer::SetTrafficClass(**conn, cfg_.Options().TrafficClass)) {
    l().Debugln("Dial (BEP/tcp): setting traffic class:", err);
  }
  // The TLS connection takes the socket over here, so the options above have to be set while conn
  // still holds it.
  auto tls = net::TLSConn::Client(std::move(*conn), tlsCfg_);
  if (auto err = tlsTimedHandshake(*tls)) {
    (void)tls->Close();
    return base::Fail(err);
  }
  return std::make_unique<internalConn>(std::move(tls), connTypeTCPClient, kTCPPriority);
}

base::Duration tcpDialer::RedialFrequency() const {
  return base::Seconds(cfg_.Options().ReconnectIntervalS);
}

}  // namespace tw::connections
