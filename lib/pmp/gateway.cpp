#include "pmp/gateway.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tw::pmp {

const base::Error ErrNoDefaultGateway = base::NewError("no default gateway in the route table");

namespace {

// Route flags of the table (linux/route.h).
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

std::optional<uint32_t> hex32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The table: a header line, then one route per line of whitespace-separated
// fields: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window
// IRTT. Addresses and flags are hexadecimal; an address is the 32-bit value
// of its network-order bytes as the host reads them, so copying the value
// back into memory gives the bytes.
base::Result<net::IP> ParseRouteTable(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the header
  std::optional<net::IP> best;
  long bestMetric = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() < 8) continue;
    auto dest = hex32(f[1]), gw = hex32(f[2]), flags = hex32(f[3]), mask = hex32(f[7]);
    long metric = 0;
    auto [end, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric);
    if (!dest || !gw || !flags || !mask || ec != std::errc()) continue;
    if (*dest != 0 || *mask != 0 || (*flags & kRouteUp) == 0 || (*flags & kRouteGateway) == 0) {
      continue;
    }
    uint8_t bytes[4];
    std::memcpy(bytes, &*gw, sizeof bytes);
    if (best && metric >= bestMetric) continue;
    best = net::IPFromBytes(bytes);
    bestMetric = metric;
  }
  if (!best) return base::Fail(ErrNoDefaultGateway);
  return *best;
}

base::Result<net::IP> DefaultGateway() {
  std::ifstream f("/proc/net/route");
  if (!f) return base::Fail(base::SysError("open /proc/net/route", errno));
  std::ostringstream text;
  text << f.rdbuf();
  return ParseRouteTable(text.str());
}

}  // namespace tw::pmp
