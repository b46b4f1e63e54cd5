/*
 * Turns a listen URL into the client for its scheme and holds the steps that relay connections
 * share. The TLS settings come first, then performHandshakeAndValidation runs the handshake and
 * compares the relay's certificate with the id that queryValue reads from the URL. Invitations
 * that name no usable address get the connection's remote IP. The functions keep no state between
 * calls; what they need comes in as arguments.
 */
#include "relay/client/client.h"

#include <fmt/core.h>

#include "net/addr.h"
#include "net/ip.h"
#include "protocol/deviceid.h"
#include "relay/client/dynamic.h"
#include "relay/client/static.h"

namespace tw::relay::client {

const base::Error ErrProtocolNegotiation = base::NewError("protocol negotiation error");
const base::Error ErrRelayFull = base::NewError("relay full");

base::Result<std::shared_ptr<RelayClient>> NewClient(const util::URL& uri,
                                                     const tlsutil::Certificate& certs,
                                                     std::shared_ptr<InvitationQueue> invitations,
                                                     base::Duration connectTimeout,
                                                     ClientOptions opts) {
  // The static branch alone uses this reference; a pool client takes opts whole and passes it to
  // NewClient again for each relay it tries.
  base::Clock& clock = opts.clock ? *opts.clock : base::RealClock();
  if (uri.Scheme == "relay") {
    auto ctx = NewRelayContext(certs);
    if (!ctx) return base::Fail(ctx.error());
    return std::make_shared<staticClient>(uri, *ctx, std::move(invitations), connectTimeout, clock);
  }
  if (uri.Scheme == "dynamic+http" || uri.Scheme == "dynamic+https") {
    return newDynamicClient(uri, certs, std::move(invitations), connectTimeout, std::move(opts));
  }
  return base::Fail(base::NewError("Unsupported scheme: " + uri.String()));
}

tlsutil::ContextSettings RelaySettings(const tlsutil::Certificate& certs) {
  return {
      .certificate = certs,
      .protocols = {std::string(kRelayProtocol)},
      // The relay is known by the device-ID pin of its URL, if at all.
      .peerCertificates = false,
      .tls12Ciphers =
          {
              "ECDHE-RSA-AES128-GCM-SHA256",    // 0xC02F
              "ECDHE-ECDSA-AES128-GCM-SHA256",  // 0xC02B
              "ECDHE-RSA-AES128-SHA",           // 0xC013
              "ECDHE-ECDSA-AES128-SHA",         // 0xC009
              "ECDHE-RSA-AES256-SHA",           // 0xC014
              "ECDHE-ECDSA-AES256-SHA",         // 0xC00A
          },
      .resumption = false,
  };
}

base::Result<net::TLSContext> NewRelayContext(const tlsutil::Certificate& certs) {
  return tlsutil::BuildContext(RelaySettings(certs));
}

base::Error performHandshakeAndValidation(net::TLSConn& conn, const util::URL& uri) {
  if (auto err = conn.Handshake()) return err;
  // Has to follow the handshake, which is where the two ends agree on a protocol.
  if (conn.NegotiatedProtocol() != kRelayProtocol) return ErrProtocolNegotiation;
  const std::string id = queryValue(uri.RawQuery, "id");
  // An absent id and an empty one such as "?id=" read the same: the URL pins no device, and the
  // agreed protocol is enough.
  if (id.empty()) return {};
  auto want = tw::protocol::DeviceIDFromString(id);
  if (!want) {
    return base::NewError("relay address contains invalid verification id: " + want.error().Text());
  }
  auto certs = conn.PeerCertificates();
  // Exactly one certificate keeps front() valid and leaves no doubt which one the id is compared
  // with.
  if (certs.size() != 1) {
    return base::NewError(fmt::format("unexpected certificate count: {}", certs.size()));
  }
  auto got = tw::protocol::NewDeviceID(certs.front());
  if (got != *want) {
    return base::NewError(
        fmt::format("relay id does not match. Expected {} got {}", want->String(), got.String()));
  }
  return {};
}

std::vector<uint8_t> remoteIPBytes(const net::Conn& conn) {
  const std::string addr = conn.RemoteAddr();
  std::string host = addr;
  // When the split fails, the whole address is tried as the host.
  if (auto hp = net::SplitHostPort(addr)) host = hp->first;
  auto ip = net::ParseIP(host);
  if (!ip) return {};
  auto b = ip->Bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

void fillInvitationAddress(protocol::SessionInvitation& inv, const net::Conn& conn) {
  if (!inv.Address.empty()) {
    auto ip = net::IPFromBytes(inv.Address);
    if (!ip || !ip->IsUnspecified()) return;
  }
  inv.Address = remoteIPBytes(conn);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank, "%XX" a byte; a malformed escape stays
// as written.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      // The bound asks for two characters after the "%": "%41" gives 4 * 16 + 1 = 65, an "A",
      // while a trailing "%4" is copied as it stands.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // The rest is cut off before the key is tested, so that continue moves on to the next pair.
    // Splitting also comes before unescaping: in "a=1&id=x%26y" the key "id" yields "x&y", as the
    // escaped "&" does not end the pair.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    if (unescapeQuery(k) != key) continue;
    return eq == std::string_view::npos ? std::string() : unescapeQuery(pair.substr(eq + 1));
  }
  return {};
}

}  // namespace tw::relay::client
