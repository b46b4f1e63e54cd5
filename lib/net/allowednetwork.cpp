#include "net/allowednetwork.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "net/addr.h"

namespace tw::net {

namespace {

// An IP address as 16 bytes; IPv4 as its IPv4-mapped IPv6 form, so a v4
// address and a v4 network compare alike whichever way they were written.
struct ip {
  std::array<uint8_t, 16> b{};
  bool v4 = false;
};

ip fromV4(const in_addr& a) {
  ip out;
  out.v4 = true;
  out.b[10] = out.b[11] = 0xff;
  std::memcpy(out.b.data() + 12, &a, 4);
  return out;
}

ip fromV6(const in6_addr& a) {
  ip out;
  std::memcpy(out.b.data(), &a, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out.v4 = std::memcmp(out.b.data(), kMapped, 12) == 0;
  return out;
}

// Numeric IPv4 or IPv6 text (an IPv6 zone is ignored).
std::optional<ip> parseIP(std::string_view s) {
  if (size_t pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  std::string text(s);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return fromV4(a4);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return fromV6(a6);
  return std::nullopt;
}

// The host's address: numeric forms at once, names through the resolver
// (IPv4 preferred, as a dial would).
std::optional<ip> resolve(std::string_view host) {
  if (auto a = parseIP(host)) return a;
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  std::optional<ip> v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      return fromV4(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    }
    if (ai->ai_family == AF_INET6 && !v6) {
      v6 = fromV6(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
  }
  return v6;
}

struct network {
  ip base;
  int bits = 0;  // prefix length over the 16-byte form
};

// "a.b.c.d/n" (n <= 32) or "v6/n" (n <= 128).
std::optional<network> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  if (addr.find('%') != std::string_view::npos) return std::nullopt;
  auto a = parseIP(addr);
  if (!a) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || n < 0) {
    return std::nullopt;
  }
  // A v4 text takes a v4 length; written in v6 form it takes a v6 length.
  bool v4Text = addr.find(':') == std::string_view::npos;
  if (n > (v4Text ? 32 : 128)) return std::nullopt;
  return network{*a, v4Text ? n + 96 : n};
}

bool contains(const network& net, const ip& a) {
  // IPv4 networks hold only IPv4 addresses and IPv6 networks only IPv6 ones.
  if (net.base.v4 != a.v4) return false;
  int bits = net.bits;
  for (size_t i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((net.base.b[i] & mask) != (a.b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool IsAllowedNetwork(std::string_view host, const std::vector<std::string>& allowed) {
  std::string name(host);
  if (auto hp = SplitHostPort(host)) name = hp->first;
  auto addr = resolve(name);
  if (!addr) return false;
  for (std::string_view entry : allowed) {
    bool negated = entry.starts_with('!');
    if (negated) entry.remove_prefix(1);
    auto net = parseCIDR(entry);
    if (!net) continue;
    if (contains(*net, *addr)) return !negated;
  }
  return false;
}

}  // namespace tw::net
