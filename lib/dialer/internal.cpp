/*
 * Turns the proxy settings of the environment into a dialer and runs dials through it. getDialer
 * reads all_proxy and no_proxy and builds a chain over a direct dialer: a SOCKS5 dialer, and
 * around it a per-host dialer when some hosts are to bypass the proxy. newState makes that choice
 * once for the process, dialWith uses the stored chain, and dialTimeoutWith builds a new one for
 * each call so that the caller's time-out reaches every layer. Both hand proxied dials to
 * dialWithFallback, which may try again directly.
 */
#include "dialer/internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "dialer/debug.h"
#include "dialer/public.h"
#include "net/addr.h"
#include "util/url.h"

namespace tw::dialer {

std::string realEnv(std::string_view name) {
  // getenv needs a terminated string, which a view doesn't promise; the temporary copy lives until
  // the call returns.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

namespace {

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// An IPv4 or IPv6 address text as 16 bytes (IPv4 mapped into IPv6).
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

// Expects text with a slash in it, which Parse checks first.
std::optional<bypassList::network> parseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  auto ip = parseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) return std::nullopt;
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (prefix < 0 || prefix > (v4 ? 32 : 128)) return std::nullopt;
  return bypassList::network{*ip, v4 ? prefix + 96 : prefix};
}

bool contains(const bypassList::network& n, const std::array<uint8_t, 16>& ip) {
  int bits = n.prefixBits;
  for (size_t i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((n.ip[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

std::string withoutFinalDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bypassList bypassList::Parse(std::string_view noProxy) {
  bypassList list;
  while (true) {
    size_t comma = noProxy.find(',');
    std::string_view entry = trim(noProxy.substr(0, comma));
    if (entry.empty()) {
      // skipped
    } else if (entry.find('/') != std::string_view::npos) {
      // The slash test comes before the address test, as parseIP would refuse a network and the
      // entry would end up as a host name.
      if (auto n = parseCIDR(entry)) list.networks.push_back(*n);
    } else if (auto ip = parseIP(entry)) {
      list.ips.push_back(*ip);
    } else if (entry.starts_with("*.")) {
      // Only the star is cut. The dot that stays in front keeps "*.lan" from matching "mylan".
      list.zones.push_back(withoutFinalDot(entry.substr(1)));
    } else {
      list.hosts.push_back(withoutFinalDot(entry));
    }
    // Without a further comma, substr above has already taken the whole rest, so this was the last
    // entry.
    if (comma == std::string_view::npos) break;
    noProxy.remove_prefix(comma + 1);
  }
  return list;
}

bool bypassList::Matches(std::string_view host) const {
  if (auto ip = parseIP(host)) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const network& n) { return contains(n, *ip); }) ||
           std::find(ips.begin(), ips.end(), *ip) != ips.end();
  }
  for (const auto& zone : zones) {
    // ".lan" matches "nas.lan" and "lan" itself.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return true;
  }
  // Names are compared byte for byte and in full: an entry "lan" doesn't cover "nas.lan", and case
  // matters.
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

base::Result<std::unique_ptr<net::Conn>> perHostDialer::Dial(std::string_view network,
                                                             std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  // The host only picks the route; the chosen dialer gets the address unchanged.
  return (list_.Matches(hp->first) ? bypass_ : def_)->Dial(network, address);
}

base::Result<std::unique_ptr<net::Conn>> socksDialer::Dial(std::string_view network,
                                                           std::string_view address) {
  // Taken before the connect, so that time spent reaching the proxy is deducted from what the
  // exchange has left.
  base::Time deadline = base::RealClock().Now().Add(timeout_);
  auto conn = forward_->Dial("tcp", proxyAddress_);
  if (!conn) return base::Fail(conn.error());
  (*conn)->SetReadDeadline(deadline);
  (*conn)->SetWriteDeadline(deadline);
  if (auto err = socksConnect(**conn, network, address, auth_)) {
    (*conn)->Close();
    // The proxy connection is closed on failure because it may be stuck midway through the
    // exchange and can't carry the caller's data. On success the deadlines are reset, or they
    // would later cut off the caller's own reads and writes.
    return base::Fail(err);
  }
  (*conn)->SetReadDeadline(base::Time());
  (*conn)->SetWriteDeadline(base::Time());
  return conn;
}

std::shared_ptr<Dialer> getDialer(const Env& env, std::shared_ptr<Dialer> forward,
                                  base::Duration timeout) {
  std::string all = env("all_proxy");
  if (all.empty()) return forward;
  auto u = util::ParseURL(all);
  if (!u || (u->Scheme != "socks5" && u->Scheme != "socks")) return forward;

  std::optional<socksAuth> auth;
  // A user without a password logs in with an empty one.
  if (!u->User.empty()) auth = socksAuth{u->Username(), u->Password().value_or("")};
  std::string address = u->Host;
  auto hp = net::SplitHostPort(u->Host);
  // A host without a port lands here, such as "proxy", which becomes "proxy:1080". Brackets come
  // off an IPv6 host first, so JoinHostPort is given "::1" and not "[::1]".
  if (!hp) {
    std::string_view host = u->Host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    address = net::JoinHostPort(host, kDefaultSOCKSPort);
  } else if (hp->second.empty()) {
    address = net::JoinHostPort(hp->first, kDefaultSOCKSPort);
  }
  auto proxy = std::make_shared<socksDialer>(
      address, auth, forward, timeout.Nanoseconds() > 0 ? timeout : kNegotiationTimeout);

  std::string noProxy = env("no_proxy");
  if (noProxy.empty()) return proxy;
  return std::make_shared<perHostDialer>(proxy, forward, bypassList::Parse(noProxy));
}

base::Result<std::unique_ptr<net::Conn>> dialWithFallback(Dialer& proxy, Dialer& fallback,
                                                          bool noFallback, std::string_view network,
                                                          std::string_view address) {
  auto conn = proxy.Dial(network, address);
  if (conn) {
    l().Debugf("Dialing {} address {} via proxy - success, {} -> {}", network, address,
               (*conn)->LocalAddr(), (*conn)->RemoteAddr());
    (void)SetTCPOptions(**conn);
    // Wrapped only after the log line, which still shows the real peer. Hosts on the bypass list
    // are wrapped too, since the choice of route is hidden inside the proxy dialer.
    return std::unique_ptr<net::Conn>(
        std::make_unique<dialerConn>(std::move(*conn), std::string(address)));
  }
  l().Debugf("Dialing {} address {} via proxy - error {}", network, address, conn.error());
  // Here the caller gets the proxy's error. Once the fallback has run, its result is returned
  // instead and the proxy's error is only logged.
  if (noFallback) return conn;

  auto direct = fallback.Dial(network, address);
  if (direct) {
    l().Debugf("Dialing {} address {} via fallback - success, {} -> {}", network, address,
               (*direct)->LocalAddr(), (*direct)->RemoteAddr());
    (void)SetTCPOptions(**direct);
  } else {
    l().Debugf("Dialing {} address {} via fallback - error {}", network, address, direct.error());
  }
  return direct;
}

std::unique_ptr<proxyState> newState(const Env& env, base::Clock& clock) {
  auto s = std::make_unique<proxyState>();
  s->noFallback = !env("ALL_PROXY_NO_FALLBACK").empty();
  auto direct = std::make_shared<directDialer>();
  s->proxyDialer = getDialer(env, direct, {});
  // getDialer returns the very pointer it was given when no proxy applies, so comparing pointers
  // is enough.
  s->usingProxy = s->proxyDialer != direct;
  if (s->usingProxy) {
    // The timer is kept in the state, and the callback copies the flag instead of holding on to
    // the state.
    s->startupLog = clock.AfterFunc(kStartupLogDelay, [noFallback = s->noFallback] {
      l().Infoln("Proxy settings detected");
      if (noFallback) l().Infoln("Proxy fallback disabled");
    });
  } else {
    s->startupLog = clock.AfterFunc(
        kStartupLogDelay, [] { l().Debugln("Dialer logging disabled, as no proxy was detected"); });
  }
  return s;
}

const proxyState& state() {
  // The static is initialised once even when several threads dial first; later changes to the
  // environment don't reach it.
  static const std::unique_ptr<proxyState> s = newState(realEnv, base::RealClock());
  return *s;
}

base::Result<std::unique_ptr<net::Conn>> dialWith(const proxyState& s, std::string_view network,
                                                  std::string_view address) {
  if (!s.usingProxy) return dialDirect(network, address, {});
  directDialer direct;
  return dialWithFallback(*s.proxyDialer, direct, s.noFallback, network, address);
}

base::Result<std::unique_ptr<net::Conn>> dialTimeoutWith(const proxyState& s, const Env& env,
                                                         std::string_view network,
                                                         std::string_view address,
                                                         base::Duration timeout) {
  // A process that started without a proxy stays direct, whatever the environment says now.
  if (!s.usingProxy) return dialDirect(network, address, timeout);
  // The environment is read again: it may name another proxy by now.
  auto direct = std::make_shared<directDialer>(timeout);
  auto d = getDialer(env, direct, timeout);
  if (d == direct) return dialDirect(network, address, timeout);
  // The fallback setting still comes from the state, not from the new reading. The direct attempt
  // gets the full time-out again, apart from what the proxy used up.
  return dialWithFallback(*d, *direct, s.noFallback, network, address);
}

base::Error setTrafficClass(int fd, int cls) {
  // Both options are tried even if the first fails, and errno is saved at once because the second
  // call could overwrite it.
  int v4 = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &cls, sizeof cls) == 0 ? 0 : errno;
  int v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &cls, sizeof cls) == 0 ? 0 : errno;
  if (v4 != 0) return base::SysError("set IP_TOS", v4);
  if (v6 != 0) return base::SysError("set IPV6_TCLASS", v6);
  return {};
}

}  // namespace tw::dialer
