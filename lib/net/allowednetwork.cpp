#include "net/allowednetwork.h"

#include "net/ip.h"

namespace tw::net {

namespace {

// The host part: "[h]:p" and "h:p" give h; anything else (a bare host, a
// bare IPv6 address) stays whole.
std::string_view hostPart(std::string_view s) {
  if (s.starts_with('[')) {
    size_t end = s.find(']');
    if (end != std::string_view::npos && end + 1 < s.size() && s[end + 1] == ':' &&
        s.find_first_of("[]", end + 1) == std::string_view::npos) {
      return s.substr(1, end - 1);
    }
    return s;
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    return s.substr(0, colon);
  }
  return s;
}

}  // namespace

bool IsAllowedNetwork(std::string_view host, const std::vector<std::string>& allowed) {
  auto addr = ResolveIP(hostPart(host));
  if (!addr) return false;
  for (std::string_view entry : allowed) {
    bool negated = entry.starts_with('!');
    if (negated) entry.remove_prefix(1);
    auto net = ParseCIDR(entry);
    if (!net) continue;
    if (net->Contains(*addr)) return !negated;
  }
  return false;
}

}  // namespace tw::net
