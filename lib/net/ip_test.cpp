/*
 * Checks parsing, prefix matching and resolving, largely through tables of texts with their
 * expected answers. The network tests build their addresses with ParseIP, so a parsing failure
 * shows up in them as well.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::net {
namespace {

TEST(IP, ParsesBothFamiliesAndTellsLoopbackAndUnspecified) {
  struct Row {
    std::string text;
    std::string back;
    bool v4, loopback, unspecified, linkLocal6 = false;
  } rows[] = {
      {"192.0.2.1", "192.0.2.1", true, false, false},
      {"127.1.2.3", "127.1.2.3", true, true, false},
      {"0.0.0.0", "0.0.0.0", true, false, true},
      {"::1", "::1", false, true, false},
      {"::", "::", false, false, true},
      {"::ffff:10.0.0.1", "10.0.0.1", true, false, false},
      {"fe80::1%eth0", "fe80::1", false, false, false, true},
      {"febf::1", "febf::1", false, false, false, true},
      {"fec0::1", "fec0::1", false, false, false},
      {"169.254.1.1", "169.254.1.1", true, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto ip = ParseIP(r.text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), r.back);
    EXPECT_EQ(ip->v4, r.v4);
    EXPECT_EQ(ip->IsLoopback(), r.loopback);
    EXPECT_EQ(ip->IsUnspecified(), r.unspecified);
    EXPECT_EQ(ip->IsLinkLocalUnicast6(), r.linkLocal6);
    EXPECT_EQ(ip->Bytes().size(), r.v4 ? 4u : 16u);
    // Equality covers the v4 flag too, so the round trip must restore the family as well as the
    // bytes.
    EXPECT_EQ(IPFromBytes(ip->Bytes()), ip);
  }
  // Brackets and ports belong to the host:port form, which must be split before parsing.
  for (std::string bad : {"", "1.2.3", "1.2.3.4.5", "host", "[::1]", "1.2.3.4:5"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
  EXPECT_FALSE(IPFromBytes(std::vector<uint8_t>{1, 2, 3}));
}

// The /9 and /33 rows test a mask that ends inside a byte: 2001:db8:8000::1 differs from its
// network in just the 33rd bit.
TEST(IPNet, ContainsByPrefixWithinOneFamily) {
  struct Row {
    std::string net, ip;
    bool want;
  } rows[] = {
      {"203.0.113.0/24", "203.0.113.5", true},
      {"203.0.113.0/24", "203.0.114.5", false},
      {"203.0.113.7/32", "203.0.113.7", true},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.net + " " + r.ip);
    auto n = ParseCIDR(r.net);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Contains(*ParseIP(r.ip)), r.want);
  }
}

TEST(IPNet, MalformedNetworksAreRefusedByName) {
  for (std::string bad : {"bogus", "10.0.0.0", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/x",
                          "10.0.0.0/-1", "fe80::%eth0/64", "10.0.0.0/8 "}) {
    auto n = ParseCIDR(bad);
    ASSERT_FALSE(n) << bad;
    // The message must quote the input unchanged, including the trailing space of the last case.
    EXPECT_EQ(n.error().Text(), "invalid CIDR address: " + bad);
  }
}

TEST(IPNet, FromAnInterfaceMask) {
  std::vector<uint8_t> ip{192, 168, 7, 9}, mask{255, 255, 254, 0};
  auto n = IPNetFromMask(ip, mask);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Contains(*ParseIP("192.168.6.1")));
  EXPECT_FALSE(n->Contains(*ParseIP("192.168.8.1")));
  EXPECT_FALSE(IPNetFromMask(ip, std::vector<uint8_t>(16, 0xff)));
}

TEST(IP, NumericHostsResolveWithoutTheResolver) {
  EXPECT_EQ(ResolveIP("198.51.100.3")->String(), "198.51.100.3");
  // This name does go through the system's resolver; a loopback address of either family passes.
  EXPECT_EQ(ResolveIP("localhost")->IsLoopback(), true);
  EXPECT_FALSE(ResolveIP(""));
  EXPECT_FALSE(ResolveIP("bad..name"));
}

}  // namespace
}  // namespace tw::net
