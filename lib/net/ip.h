// IP addresses and networks: parsing the text forms, resolving a host to an
// address, and testing whether a network holds an address. Used wherever a
// configured network list meets a peer's address (allowed networks, local
// networks). Pure functions and plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::net {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped
// IPv6 form, so both ways of writing one compare alike.
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  bool IsLoopback() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // fe80::/10, reachable only through a named interface.
  bool IsLinkLocalUnicast6() const;
  // "192.0.2.1", "2001:db8::1".
  std::string String() const;
  // The 4 bytes of an IPv4 address, else the 16.
  std::span<const uint8_t> Bytes() const;
  bool operator==(const IP&) const = default;
};

// A numeric IPv4 or IPv6 text; an IPv6 zone ("%eth0") is ignored.
std::optional<IP> ParseIP(std::string_view s);
// 4 or 16 bytes; anything else is no address.
std::optional<IP> IPFromBytes(std::span<const uint8_t> b);

// A host's address: a numeric text at once, a name through the system's
// resolver (its first IPv4 address, else its first IPv6 one). None when it
// does not resolve. May block on the resolver.
std::optional<IP> ResolveIP(std::string_view host);

// An address block: the addresses whose first `bits` bits (counted over the
// 16-byte form) equal those of `ip`.
struct IPNet {
  IP ip;
  int bits = 0;

  // IPv4 networks hold only IPv4 addresses and IPv6 networks only IPv6 ones.
  bool Contains(const IP& a) const;
};

// "a.b.c.d/n" (n at most 32) or "v6/n" (n at most 128). Fails with
// "invalid CIDR address: <s>".
base::Result<IPNet> ParseCIDR(std::string_view s);
// An interface address with its mask, both of 4 or both of 16 bytes (the
// form the interface listing gives); none for other lengths.
std::optional<IPNet> IPNetFromMask(std::span<const uint8_t> ip, std::span<const uint8_t> mask);

}  // namespace tw::net
