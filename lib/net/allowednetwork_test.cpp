#include "net/allowednetwork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::net {
namespace {

TEST(IsAllowedNetwork, FirstContainingEntryDecides) {
  struct Case {
    std::string host;
    std::vector<std::string> allowed;
    bool want;
  };
  const std::vector<std::string> lan = {"!192.168.1.0/24", "192.168.0.0/16"};
  const Case cases[] = {
      {"192.168.1.5", lan, false},
      {"192.168.2.5", lan, true},
      {"192.168.2.5:22000", lan, true},  // only the host counts
      {"10.0.0.1:22000", lan, false},    // no entry holds it
      {"192.168.1.5", {"192.168.0.0/16", "!192.168.1.0/24"}, true},
      {"192.168.2.5", {"bogus", "192.168.300.0/24", "192.168.0.0/33", "192.168.0.0/16"}, true},
      {"192.168.2.5", {"bogus", "192.168.0.0", "/16", "192.168.0.0/x"}, false},  // only malformed
      {"192.168.2.5", {}, false},
      {"127.0.0.1:22000", {"127.0.0.0/8"}, true},
      {"localhost:22000", {"127.0.0.0/8"}, true},  // names are resolved
      {"[::1]:22000", {"::1/128"}, true},
      {"::1", {"::1/128"}, true},  // a bare IPv6 address is a host without port
      {"[fe80::1%eth0]:22000", {"fe80::/10"}, true},
      {"[2001:db8::5]:1", {"!2001:db8::/64", "::/0"}, false},
      {"[2001:db8:1::5]:1", {"!2001:db8::/64", "::/0"}, true},
      // The families stay apart, also for an IPv4-mapped address.
      {"10.0.0.1", {"::/0"}, false},
      {"[::ffff:10.0.0.1]:1", {"10.0.0.0/8"}, true},
      {"[2001:db8::1]:1", {"0.0.0.0/0"}, false},
      // Unresolvable hosts (rejected before any query leaves the machine).
      {"", {"0.0.0.0/0", "::/0"}, false},
      {":22000", {"0.0.0.0/0", "::/0"}, false},
      {"bad..name:22000", {"0.0.0.0/0", "::/0"}, false},
      {"[::1]", {"::/0"}, false},  // brackets without a port are no host
  };
  for (const auto& c : cases) {
    std::string list;
    for (const auto& a : c.allowed) list += a + " ";
    EXPECT_EQ(IsAllowedNetwork(c.host, c.allowed), c.want) << c.host << " in [" << list << "]";
  }
}

}  // namespace
}  // namespace tw::net
