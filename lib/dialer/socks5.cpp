/*
 * Carries out the client half of a SOCKS5 CONNECT over a connection that is already open. The
 * target is encoded before anything is written, so a malformed address costs no traffic.
 * Authentication, the request and the reply then follow in strict order, each reading exactly the
 * bytes the proxy owes at that point. The exactness matters because whatever comes after the reply
 * belongs to the target and has to stay unread in the connection. The first failure ends the
 * exchange.
 */
#include "dialer/socks5.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "net/addr.h"

namespace tw::dialer {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0x00;
constexpr uint8_t kAuthPassword = 0x02;
constexpr uint8_t kAuthNoAcceptable = 0xFF;
constexpr uint8_t kPasswordVersion = 1;  // RFC 1929's sub-negotiation
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

// Success (0) does not get here: readReply asks only for nonzero codes.
std::string replyText(uint8_t code) {
  switch (code) {
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
  }
  return "unknown code: " + std::to_string(code);
}

// The address part of a request: ATYP, address, port.
base::Result<std::vector<uint8_t>> encodeTarget(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the end check rejects "22x", while an empty port
  // or "http" already sets ec. The range check keeps the value within the two bytes written below.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return base::Fail(base::NewError("port number out of range"));
  }
  std::vector<uint8_t> out;
  uint8_t ip[16];
  // Literals are tried before names, so the proxy resolves only what is no IP address. inet_pton
  // leaves the 4 or 16 bytes in network order, ready to send.
  if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    out.push_back(kAddrIPv4);
    out.insert(out.end(), ip, ip + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    out.push_back(kAddrIPv6);
    out.insert(out.end(), ip, ip + 16);
  } else {
    // The length travels in one byte, so a longer name could not be expressed.
    if (host.size() > 255) return base::Fail(base::NewError("FQDN too long"));
    out.push_back(kAddrDomain);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // High byte first: 22330 is 0x573A and goes out as 0x57, 0x3A.
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port & 0xFF));
  return out;
}

// Method selection, then RFC 1929 when the proxy asks for a password.
base::Error authenticate(net::Conn& conn, const std::optional<socksAuth>& auth) {
  // The second byte counts the methods after it. No-login stays on offer even with credentials at
  // hand, so a proxy that needs none can still choose it.
  std::vector<uint8_t> hello = {kVersion, 1, kAuthNone};
  if (auth) hello = {kVersion, 2, kAuthNone, kAuthPassword};
  if (auto err = conn.Write(hello)) return err;
  uint8_t choice[2];
  if (auto err = base::ReadFull(conn, choice)) return err;
  if (choice[0] != kVersion) {
    return base::NewError("unexpected protocol version " + std::to_string(choice[0]));
  }
  if (choice[1] == kAuthNone) return {};
  if (choice[1] == kAuthNoAcceptable) return base::NewError("no acceptable authentication methods");
  if (choice[1] != kAuthPassword || !auth) {
    return base::NewError("unsupported authentication method " + std::to_string(choice[1]));
  }
  // Both lengths are cast to one byte below; a longer value would wrap and put the proxy out of
  // step. An empty password is accepted, an empty user name is not.
  if (auth->user.empty() || auth->user.size() > 255 || auth->password.size() > 255) {
    return base::NewError("invalid username/password");
  }
  // VER ULEN UNAME PLEN PASSWD
  std::vector<uint8_t> req = {kPasswordVersion, static_cast<uint8_t>(auth->user.size())};
  req.insert(req.end(), auth->user.begin(), auth->user.end());
  req.push_back(static_cast<uint8_t>(auth->password.size()));
  req.insert(req.end(), auth->password.begin(), auth->password.end());
  if (auto err = conn.Write(req)) return err;
  uint8_t status[2];
  if (auto err = base::ReadFull(conn, status)) return err;
  if (status[1] != 0) return base::NewError("username/password authentication failed");
  return {};
}

// The reply: VER REP RSV ATYP BND.ADDR BND.PORT; the bound address is read
// and dropped.
base::Error readReply(net::Conn& conn) {
  uint8_t head[4];
  if (auto err = base::ReadFull(conn, head)) return err;
  if (head[0] != kVersion) {
    return base::NewError("unexpected protocol version " + std::to_string(head[0]));
  }
  // Returns with the address part still unread, so the connection is of no further use after a
  // refusal.
  if (head[1] != 0) return base::NewError(replyText(head[1]));
  size_t len = 0;
  switch (head[3]) {
    case kAddrIPv4:
      len = 4;
      break;
    case kAddrIPv6:
      len = 16;
      break;
    case kAddrDomain: {
      uint8_t n[1];
      if (auto err = base::ReadFull(conn, n)) return err;
      len = n[0];
      break;
    }
    default:
      return base::NewError("unknown address type " + std::to_string(head[3]));
  }
  // Room for the longest domain plus the port. An IPv4 reply reads 4 + 2 = 6 bytes here; any left
  // behind would be taken for the target's data.
  uint8_t rest[255 + 2];
  return base::ReadFull(conn, std::span<uint8_t>(rest, len + 2));
}

}  // namespace

base::Error socksConnect(net::Conn& conn, std::string_view network, std::string_view address,
                         const std::optional<socksAuth>& auth) {
  // Collects the early returns, so that the context is added to an error in one place.
  auto run = [&]() -> base::Error {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return base::NewError("network not implemented");
    }
    auto target = encodeTarget(address);
    if (!target) return target.error();
    if (auto err = authenticate(conn, auth)) return err;
    std::vector<uint8_t> req = {kVersion, kCmdConnect, 0};
    req.insert(req.end(), target->begin(), target->end());
    if (auto err = conn.Write(req)) return err;
    return readReply(conn);
  };
  if (auto err = run()) {
    return base::Wrap(err, "socks connect " + std::string(network) + " " + conn.RemoteAddr() +
                               "->" + std::string(address));
  }
  return {};
}

}  // namespace tw::dialer
