/*
 * Runs two short request-and-answer exchanges, each on a fresh connection. The first speaks TLS to
 * the relay itself and comes back with an invitation; the second takes such an invitation, opens a
 * plain TCP connection to the address in it and presents its key. Both dial, set deadlines, write
 * one message, read one message and then sort the answer by its type. The first closes its
 * connection whatever happens, while the second hands it to the caller on success.
 */
#include "relay/client/methods.h"

#include <fmt/core.h>

#include "dialer/public.h"
#include "net/addr.h"
#include "net/ip.h"
#include "net/tls.h"
#include "relay/client/client.h"
#include "relay/client/debug.h"
#include "relay/protocol/protocol.h"

namespace tw::relay::client {

namespace {

base::Error incorrectResponse(const protocol::Response& r) {
  return base::NewError(fmt::format("Incorrect response code {}: {}", r.Code, r.Message));
}

}  // namespace

base::Result<protocol::SessionInvitation> GetInvitationFromRelay(const util::URL& uri,
                                                                 const tw::protocol::DeviceID& id,
                                                                 const tlsutil::Certificate& certs,
                                                                 base::Duration timeout) {
  if (uri.Scheme != "relay") {
    return base::Fail(base::NewError("Unsupported relay scheme: " + uri.Scheme));
  }
  auto ctx = NewRelayContext(certs);
  if (!ctx) return base::Fail(ctx.error());
  auto tcp = dialer::DialTimeout("tcp", uri.Host, timeout);
  if (!tcp) return base::Fail(tcp.error());
  auto conn = net::TLSConn::Client(std::move(*tcp), *ctx);
  // Closed on every way out; the invitation is all that is kept.
  struct closer {
    net::TLSConn& c;
    ~closer() { (void)c.Close(); }
  } closeConn{*conn};
  // The deadline starts only after the dial, so with a timeout of 10 seconds the call can take
  // close to 20: up to 10 to connect, then 10 for handshake, request and answer together.
  const base::Time deadline = base::RealClock().Now().Add(timeout);
  conn->SetReadDeadline(deadline);
  conn->SetWriteDeadline(deadline);
  if (auto err = performHandshakeAndValidation(*conn, uri)) return base::Fail(err);

  protocol::ConnectRequest req;
  req.ID.assign(id.Bytes().begin(), id.Bytes().end());
  if (auto err = protocol::WriteMessage(*conn, req)) return base::Fail(err);
  auto m = protocol::ReadMessage(*conn);
  if (!m) return base::Fail(m.error());
  if (auto* inv = std::get_if<protocol::SessionInvitation>(&*m)) {
    // Logged before the address is filled in, so the log shows what the relay sent.
    l().Debugln("Received invitation", inv->String(), "via", conn->LocalAddr());
    fillInvitationAddress(*inv, *conn);
    return std::move(*inv);
  }
  if (auto* r = std::get_if<protocol::Response>(&*m)) return base::Fail(incorrectResponse(*r));
  return base::Fail(
      base::NewError("protocol error: unexpected message " + protocol::MessageString(*m)));
}

base::Result<std::unique_ptr<net::Conn>> JoinSession(const protocol::SessionInvitation& inv,
                                                     base::Duration timeout) {
  auto ip = net::IPFromBytes(inv.Address);
  if (!ip) return base::Fail(base::NewError("invalid session address " + inv.AddressString()));
  const std::string addr = net::JoinHostPort(ip->String(), std::to_string(inv.Port));
  // Bounded: a session address that never answers must not hold the
  // caller for the system's connect time-out.
  auto dialed = dialer::DialTimeout("tcp", addr, timeout);
  if (!dialed) return base::Fail(dialed.error());
  // No scope guard here, unlike above: on success the connection must outlive the call, so each
  // failing branch has to close it by itself.
  std::unique_ptr<net::Conn> conn = std::move(*dialed);
  const base::Time deadline = base::RealClock().Now().Add(timeout);
  conn->SetReadDeadline(deadline);
  conn->SetWriteDeadline(deadline);

  protocol::JoinSessionRequest req;
  req.Key = inv.Key;
  if (auto err = protocol::WriteMessage(*conn, req)) {
    (void)conn->Close();
    return base::Fail(err);
  }
  auto m = protocol::ReadMessage(*conn);
  if (!m) {
    (void)conn->Close();
    return base::Fail(m.error());
  }
  // Cleared before the connection is handed on; a deadline left in place would make the caller's
  // later reads and writes fail once it had passed.
  conn->SetReadDeadline({});
  conn->SetWriteDeadline({});
  if (auto* r = std::get_if<protocol::Response>(&*m)) {
    if (r->Code == 0) return conn;
    (void)conn->Close();
    return base::Fail(incorrectResponse(*r));
  }
  (void)conn->Close();
  return base::Fail(
      base::NewError("protocol error: expecting response got " + protocol::MessageString(*m)));
}

}  // namespace tw::relay::client
