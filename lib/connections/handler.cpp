// The connection handler: every authenticated connection, accepted or
// dialed, is identified by its certificate, exchanges hellos, passes the
// model's admission, the priority rule and the certificate name check, and
// goes to the model as a device connection over the rate limiter.
#include <fmt/format.h>

#include "base/format.h"
#include "base/quote.h"
#include "connections/debug.h"
#include "connections/service.h"
#include "protocol/hello.h"

namespace tw::connections {

void Service::handle(const base::Context& ctx) {
  // Connections in their hello exchange; stopping cuts them short.
  inFlightConns hellos;
  base::TaskPool tasks(kMaxHandlersInFlight, 0, base::TaskPool::Start::kOnDemand);
  for (;;) {
    auto c = conns_->Recv(ctx);
    if (!c) break;
    // std::function needs a copyable holder for the connection.
    auto holder = std::make_shared<std::unique_ptr<internalConn>>(std::move(*c));
    const std::string name = (*holder)->String();
    auto err =
        tasks.Submit([this, holder, &hellos] { internalHandle(std::move(*holder), hellos); }, ctx);
    if (!err) continue;
    // The connection goes with the holder.
    if (ctx.Done() || base::Is(err, base::ErrPoolStopped)) break;
    l().Infof("Dropping connection at {}: {}", name, err);  // out of threads
  }
  hellos.closeAll();
  tasks.Stop();
}

void Service::internalHandle(std::unique_ptr<internalConn> c, inFlightConns& hellos) {
  net::TLSConn& tls = c->TLS();
  auto reject = [&] { (void)c->Close(); };

  if (tls.NegotiatedProtocol() != bepProtocolName_) {
    l().Infof("Peer at {} did not negotiate {}", c->String(), bepProtocolName_);
  }

  const std::vector<net::Certificate> certs = tls.PeerCertificates();
  if (certs.size() != 1) {
    l().Infof("Got peer certificate list of length {} != 1 from peer at {}; protocol error",
              certs.size(), c->String());
    return reject();
  }
  const protocol::DeviceID remoteID = protocol::NewDeviceID(certs[0]);
  if (remoteID == myID_) {
    l().Infof("Connected to myself ({}) at {} - should not happen", remoteID, c->String());
    return reject();
  }

  // The exchange has no time limit of its own.
  const base::Time deadline = base::RealClock().Now().Add(helloTimeout_);
  tls.SetReadDeadline(deadline);
  tls.SetWriteDeadline(deadline);
  if (!hellos.add(tls)) return reject();
  auto [hello, err] = protocol::ExchangeHello(tls, tls, model_.GetHello(remoteID));
  hellos.remove(tls);
  if (err) {
    if (base::Is(err, protocol::ErrTooOldVersion12) ||
        base::Is(err, protocol::ErrTooOldVersion13) || base::Is(err, protocol::ErrUnknownMagic)) {
      std::string peer = hello.DeviceName.empty()
                             ? fmt::format("{} ({})", remoteID, c->RemoteAddr())
                             : fmt::format("{} ({} {}, {})", base::Quote(hello.DeviceName),
                                           hello.ClientName, hello.ClientVersion, remoteID);
      warnings_.warningFor(remoteID, fmt::format("Connecting to {}: {}", peer, err));
    } else {
      l().Infof("Failed to exchange Hello messages with {} at {}: {}", remoteID, c->String(), err);
    }
    return reject();
  }
  tls.SetReadDeadline(base::Time());
  tls.SetWriteDeadline(base::Time());

  if (auto refused = model_.OnHello(remoteID, c->RemoteAddr(), hello)) {
    l().Infof("Connection from {} at {} ({}) rejected: {}", remoteID, c->RemoteAddr(), c->Type(),
              refused);
    return reject();
  }

  // A better connection replaces the existing one when the model adds it;
  // an equal or worse one is refused.
  if (auto existing = model_.Connection(remoteID)) {
    if (existing->Priority() > c->Priority()) {
      l().Debugf("Switching connections {} (existing: {} new: {})", remoteID, existing->String(),
                 c->String());
    } else {
      l().Infof("Connected to already connected device {} (existing: {} new: {})", remoteID,
                existing->String(), c->String());
      return reject();
    }
  }

  // A device not in the configuration checks against the default name and
  // gets the default compression.
  auto [dev, known] = cfg_.Device(remoteID);
  if (!known) dev = config::DeviceConfiguration{};
  const std::string& certName = dev.CertName.empty() ? tlsDefaultCommonName_ : dev.CertName;
  if (auto bad = net::VerifyHostname(certs[0], certName)) {
    l().Warnf("Bad certificate from {} at {}: {}", remoteID, c->String(), bad);
    return reject();
  }

  const bool lan = isLAN(
      c->RemoteAddr(), cfg_.Options().AlwaysLocalNets.value_or(std::vector<std::string>{}), lans_);
  const std::string name = c->String();
  const std::string_view suite = cipherSuiteName(tls.CipherSuite());
  auto conn =
      newCompleteConn(std::move(c), remoteID, *limiter_, lan, model_, dev.Compression, clock_);
  l().Infof("Established secure connection to {} at {} ({})", remoteID, name, suite);
  model_.AddConnection(std::move(conn), hello);
}

}  // namespace tw::connections
