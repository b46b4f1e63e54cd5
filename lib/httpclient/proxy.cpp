/*
 * Picks the proxy URL for one request from environment variables, or an empty string for a direct
 * connection. proxyFor reads the proxy variable of the scheme, lets loopback hosts and NO_PROXY
 * matches go direct, and only then parses the value, so a malformed proxy is no error for an
 * exempt host. noProxyMatches splits the list and hands its entries to entryMatches, which tries
 * CIDR, then address, then name. Nothing is kept between calls.
 */
#include "httpclient/proxy.h"

#include <algorithm>
#include <cctype>

#include "net/addr.h"
#include "net/ip.h"
#include "util/url.h"

namespace tw::httpclient {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A variable set to the empty string counts as unset, so the lower-case name still gets its turn.
std::string firstOf(const Env& env, std::string_view upper, std::string_view lowerName) {
  std::string v = env(upper);
  return v.empty() ? env(lowerName) : v;
}

// One NO_PROXY entry against the host (lower case).
bool entryMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry.find('/') != std::string_view::npos) {
    auto ip = net::ParseIP(host);
    auto cidr = net::ParseCIDR(entry);
    return ip && cidr && cidr->Contains(*ip);
  }
  std::string entryPort;
  if (auto hp = net::SplitHostPort(entry); hp && !hp->second.empty()) {
    // Cuts the port and its colon, then the brackets: "[2001:db8::1]:443" is 17 characters, 17 - 3
    // - 1 leaves "[2001:db8::1]", and ParseIP gets the bare address.
    entry = entry.substr(0, entry.size() - hp->second.size() - 1);
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    entryPort = hp->second;
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto eip = net::ParseIP(entry)) {
    auto ip = net::ParseIP(host);
    return ip && *ip == *eip;
  }
  std::string name = lower(entry);
  // Keeps the dot, so "*.example.com" becomes ".example.com" and the suffix test below covers
  // subdomains but not example.com itself.
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.ends_with('.')) name.pop_back();
  if (name.starts_with('.')) return host.ends_with(name);
  return host == name || host.ends_with("." + name);
}

}  // namespace

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string h = lower(host);
  if (h.ends_with('.')) h.pop_back();
  while (true) {
    size_t comma = noProxy.find(',');
    std::string_view entry = trim(noProxy.substr(0, comma));
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, h, port)) return true;
    if (comma == std::string_view::npos) return false;
    noProxy.remove_prefix(comma + 1);
  }
}

base::Result<std::string> proxyFor(const Env& env, std::string_view scheme, std::string_view host,
                                   std::string_view port) {
  std::string proxy = scheme == "https" ? firstOf(env, "HTTPS_PROXY", "https_proxy")
                                        : firstOf(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::string();
  if (lower(host) == "localhost") return std::string();
  if (auto ip = net::ParseIP(host); ip && ip->IsLoopback()) return std::string();
  if (noProxyMatches(firstOf(env, "NO_PROXY", "no_proxy"), host, port)) return std::string();

  auto u = util::ParseURL(proxy);
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    // "proxy.lan:3128" reads as a URL of scheme "proxy.lan"; it means http.
    auto plain = util::ParseURL("http://" + proxy);
    if (plain && !plain->Host.empty()) return plain->String();
  }
  if (!u) return base::Fail(base::Wrap(u.error(), "invalid proxy address " + proxy));
  if (u->Host.empty())
    return base::Fail(base::NewError("invalid proxy address " + proxy + ": no host"));
  return u->String();
}

}  // namespace tw::httpclient
