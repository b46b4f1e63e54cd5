/*
 * Completes URL ports, bounds the TLS handshake, names cipher suites and decides whether a peer
 * counts as local. Both LAN tests reduce their argument to an IP and share one check; one parses
 * literals, the other resolves names. The warning limiter and the in-flight set each guard their
 * state with a lock of their own.
 */
#include "connections/util.h"

#include <array>
#include <utility>

#include "base/format.h"
#include "connections/debug.h"
#include "net/addr.h"
#include "net/ip.h"

namespace tw::connections {

util::URL fixupPort(const util::URL& uri, int defaultPort) {
  util::URL out = uri;
  const std::string port = std::to_string(defaultPort);
  auto hp = net::SplitHostPort(uri.Host);
  if (!hp) {
    // The case is recognised by the error's text, so rewording that message in SplitHostPort would
    // stop ports from being filled in. Any other split error returns the URL as it came.
    if (hp.error().Text().find("missing port") == std::string::npos) return out;
    // "1.2.3.4" or "[fe80::1]": one pair of brackets at most.
    std::string_view host = uri.Host;
    // The brackets come off because JoinHostPort supplies them for an IPv6 host.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    out.Host = net::JoinHostPort(host, port);
  } else if (hp->second.empty()) {
    out.Host = net::JoinHostPort(hp->first, port);
  }
  return out;
}

base::Error tlsTimedHandshake(net::TLSConn& conn) {
  return conn.HandshakeWithin(kTLSHandshakeTimeout);
}

namespace {

std::optional<net::IP> ipOf(std::string_view addr) {
  if (auto hp = net::SplitHostPort(addr)) return net::ParseIP(hp->first);
  return net::ParseIP(addr);
}

// The configured networks are tried before the interfaces are listed, and a failure to list them
// counts as not local. An empty lans falls back to osutil::GetLans.
bool isLANIP(const net::IP& ip, const std::vector<std::string>& alwaysLocalNets,
             const LANsFn& lans) {
  if (ip.IsLoopback()) return true;
  for (const auto& entry : alwaysLocalNets) {
    auto net = net::ParseCIDR(entry);
    if (!net) {
      l().Debugln("Network", entry, "is malformed:", net.error());
      continue;
    }
    if (net->Contains(ip)) return true;
  }
  auto nets = lans ? lans() : osutil::GetLans();
  if (!nets) return false;
  for (const auto& n : *nets) {
    auto net = net::IPNetFromMask(n.ip, n.mask);
    if (net && net->Contains(ip)) return true;
  }
  return false;
}

}  // namespace

bool isLAN(std::string_view addr, const std::vector<std::string>& alwaysLocalNets,
           const LANsFn& lans) {
  auto ip = ipOf(addr);
  return ip && isLANIP(*ip, alwaysLocalNets, lans);
}

bool isLANHost(std::string_view host, const std::vector<std::string>& alwaysLocalNets,
               const LANsFn& lans) {
  std::optional<net::IP> ip;
  if (auto hp = net::SplitHostPort(host)) ip = net::ResolveIP(hp->first);
  // Handles a host without a port, and is also tried when the split worked but its host did not
  // resolve.
  if (!ip) ip = net::ResolveIP(host);
  return ip && isLANIP(*ip, alwaysLocalNets, lans);
}

std::string_view cipherSuiteName(uint16_t code) {
  static constexpr std::array<std::pair<uint16_t, std::string_view>, 22> kNames = {{
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
      {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
      {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
      {0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
      {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
      {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
      {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
      {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
      {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"},
      {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"},
  }};
  for (const auto& [c, name] : kNames) {
    if (c == code) return name;
  }
  return {};
}

void warningLimiters::warningFor(const protocol::DeviceID& id, const std::string& msg) {
  bool show = false;
  {
    sync::LockGuard g(mu_);
    base::Time now = clock_.Now();
    auto it = shown_.find(id);
    // Only a shown warning moves the timestamp, so suppressed ones do not prolong the silence: of
    // warnings at 0, 10 and 16 minutes, the first and third appear.
    if (it == shown_.end() || now.Sub(it->second) >= kWarningInterval) {
      shown_[id] = now;
      show = true;
    }
  }
  if (show) l().Warnln(msg);
}

void warningLimiters::forget(const protocol::DeviceID& id) {
  sync::LockGuard g(mu_);
  shown_.erase(id);
}

bool inFlightConns::add(net::Conn& c) {
  std::lock_guard lk(mu_);
  // Tested under the lock that closeAll holds, so a connection is either in the set when closeAll
  // walks it or refused here.
  if (closed_) {
    (void)c.Close();
    return false;
  }
  conns_.insert(&c);
  return true;
}

// Blocks while closeAll runs, so after it returns closeAll can no longer touch the connection and
// the owner may destroy it. Removing one that add refused does nothing.
void inFlightConns::remove(net::Conn& c) {
  std::lock_guard lk(mu_);
  conns_.erase(&c);
}

void inFlightConns::closeAll() {
  // Close never blocks, so it may run under the lock that keeps each
  // connection alive meanwhile.
  std::lock_guard lk(mu_);
  // Nothing resets this flag, and the entries stay in the set until their owners remove them.
  closed_ = true;
  for (net::Conn* c : conns_) (void)c->Close();
}

}  // namespace tw::connections
