/*
 * Reduces the host text to one IP address, then walks the list in order until an entry contains
 * it.
 */
#include "net/allowednetwork.h"

#include "net/addr.h"
#include "net/ip.h"

namespace tw::net {

bool IsAllowedNetwork(std::string_view host, const std::vector<std::string>& allowed) {
  std::string name(host);
  // A failed split, as for a bare "::1", keeps the whole text as the name.
  if (auto hp = SplitHostPort(host)) name = hp->first;
  auto addr = ResolveIP(name);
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
