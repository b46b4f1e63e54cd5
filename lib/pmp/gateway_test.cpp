/*
 * Runs ParseRouteTable over route tables written out as text and compares the gateway it picks, or
 * its failure, with the expected one; the host's own routes play no part.
 */
#include "pmp/gateway.h"

#include <gtest/gtest.h>

namespace tw::pmp {
namespace {

// ParseRouteTable drops the first line unread, so a table without this one would lose its first
// route.
constexpr char kHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The addresses are written as a little-endian host prints them: 0101A8C0 lies in memory as C0 A8
// 01 01, which is 192.168.1.1. In the row with several routes eth0 and eth1 tie at metric 100 and
// eth0 wins because it comes first, so FE01A8C0 gives 192.168.1.254.
TEST(RouteTable, DefaultGatewayOfTheLowestMetric) {
  struct Row {
    const char* name;
    std::string routes;
    const char* want;  // empty: no default gateway
  } rows[] = {
      {"default route present",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "192.168.1.1"},
      {"several default routes: the lowest metric",
       "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.254"},
      {"no default route",
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
       "eth0\t0000FEA9\t00000000\t0001\t0\t0\t1000\t0000FFFF\t0\t0\t0\n",
       ""},
      {"a default route without gateway (point-to-point)",
       "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"a default route that is down",
       "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", ""},
      {"damaged lines are skipped",
       "eth0\t00000000\tzz01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t00000000\n"
       "eth0\t00000000\t0201A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.2"},
      {"only the header", "", ""},
  };
  for (const auto& r : rows) {
    auto got = ParseRouteTable(kHeader + r.routes);
    if (*r.want == '\0') {
      ASSERT_FALSE(got) << r.name;
      EXPECT_TRUE(base::Is(got.error(), ErrNoDefaultGateway)) << r.name;
    } else {
      ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
      EXPECT_EQ(got->String(), r.want) << r.name;
    }
  }
}

}  // namespace
}  // namespace tw::pmp
