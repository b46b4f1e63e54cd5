// The choice of HTTP proxy for one request, from HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY (upper case first, then lower case). Internal to
// lib/httpclient and its tests; pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/client.h"

namespace tw::httpclient {

// The proxy URL for a request to host (no brackets) and port over scheme
// ("http" or "https"), or "" for a direct request: none configured, the
// host is loopback ("localhost" or a loopback address), or NO_PROXY lists
// it. A proxy named without scheme is reached over http. A proxy value
// that is no URL fails with "invalid proxy address <value>: <why>".
base::Result<std::string> proxyFor(const Env& env, std::string_view scheme, std::string_view host,
                                   std::string_view port);

// NO_PROXY: comma-separated entries, "*" for every host; an IP address or
// network in CIDR form; a host name, which also covers its subdomains; a
// name with a leading "." or "*." for the subdomains only; any entry may
// carry ":port" to match that port alone. Names compare ignoring case.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace tw::httpclient
