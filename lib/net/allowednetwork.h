// IsAllowedNetwork: whether an address may be used for a device whose
// configuration limits it to some networks. The model asks it about the
// address a connection came from, the dial loop about addresses it would
// dial. Any thread; may look up a host name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::net {

// `host` is "host:port", "[v6]:port" or a bare host; only the host counts.
// It is resolved to an IP address (unresolvable: false). The entries are
// CIDR networks, optionally prefixed by "!"; the first one that contains
// the address decides (true, or false for a "!" entry); malformed entries
// are skipped; when none contains it, false.
bool IsAllowedNetwork(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace tw::net
