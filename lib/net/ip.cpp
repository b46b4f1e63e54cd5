/*
 * Brings text, raw bytes and resolver results into one 16-byte form and matches it against network
 * prefixes. Parsing and resolving end in fromV4 or fromV6, which set the v4 flag together with the
 * bytes. Prefix lengths count over all 16 bytes, so an IPv4 length is stored with 96 added for the
 * twelve mapped bytes in front.
 */
#include "net/ip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <memory>

namespace tw::net {

namespace {

constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IP fromV4(const void* four) {
  IP out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), kMapped, 12);
  std::memcpy(out.bytes.data() + 12, four, 4);
  return out;
}

IP fromV6(const void* sixteen) {
  IP out;
  std::memcpy(out.bytes.data(), sixteen, 16);
  out.v4 = std::memcmp(out.bytes.data(), kMapped, 12) == 0;
  return out;
}

}  // namespace

bool IP::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

bool IP::IsLinkLocalUnicast6() const {
  // Ten bits are fixed, so just the top two bits of the second byte count: 0xbf & 0xc0 is 0x80 and
  // matches, 0xc0 & 0xc0 is 0xc0 and does not.
  return !v4 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IP::IsUnspecified() const {
  if (v4) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return bytes == std::array<uint8_t, 16>{};
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::span<const uint8_t> IP::Bytes() const {
  return v4 ? std::span<const uint8_t>(bytes).subspan(12) : std::span<const uint8_t>(bytes);
}

std::optional<IP> ParseIP(std::string_view s) {
  if (size_t pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(s);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return fromV4(&a4);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) return fromV6(&a6);
  return std::nullopt;
}

std::optional<IP> IPFromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return fromV4(b.data());
  if (b.size() == 16) return fromV6(b.data());
  return std::nullopt;
}

std::optional<IP> ResolveIP(std::string_view host) {
  if (auto a = ParseIP(host)) return a;
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  std::optional<IP> v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      // The first IPv4 address wins at once, even after IPv6 ones; the list is freed on return.
      return fromV4(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    }
    if (ai->ai_family == AF_INET6 && !v6) {
      v6 = fromV6(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
  }
  return v6;
}

bool IPNet::Contains(const IP& a) const {
  // Needed for "::/0": with 0 bits the loop compares nothing and would accept IPv4 addresses too.
  if (ip.v4 != a.v4) return false;
  int left = bits;
  for (size_t i = 0; i < 16 && left > 0; i++, left -= 8) {
    uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((ip.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

base::Result<IPNet> ParseCIDR(std::string_view s) {
  auto bad = [&] { return base::Fail(base::NewError("invalid CIDR address: " + std::string(s))); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  // ParseIP would silently drop a zone, so it is refused before that call.
  if (addr.find('%') != std::string_view::npos) return bad();
  auto a = ParseIP(addr);
  if (!a) return bad();
  int n = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  // from_chars stops at the first non-digit, so the end check is what refuses "8 " or "8x".
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || n < 0) return bad();
  // A v4 text takes a v4 length; written in v6 form it takes a v6 length.
  bool v4Text = addr.find(':') == std::string_view::npos;
  if (n > (v4Text ? 32 : 128)) return bad();
  return IPNet{*a, v4Text ? n + 96 : n};
}

std::optional<IPNet> IPNetFromMask(std::span<const uint8_t> ip, std::span<const uint8_t> mask) {
  auto a = IPFromBytes(ip);
  if (!a || mask.size() != ip.size()) return std::nullopt;
  int ones = 0;
  for (uint8_t b : mask) ones += std::popcount(b);
  return IPNet{*a, ip.size() == 4 ? ones + 96 : ones};
}

}  // namespace tw::net
