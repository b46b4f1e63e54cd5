#include "nat/structs.h"

#include <gtest/gtest.h>

namespace tw::nat {
namespace {

Address addr(std::string_view ip, int port) {
  return Address{ip.empty() ? std::nullopt : net::ParseIP(ip), port};
}

TEST(Address, TextAndEquality) {
  EXPECT_EQ(addr("203.0.113.7", 40000).String(), "203.0.113.7:40000");
  EXPECT_EQ(addr("2001:db8::1", 1).String(), "[2001:db8::1]:1");
  EXPECT_EQ(addr("", 22330).String(), "0.0.0.0:22330");
  EXPECT_TRUE(addr("10.0.0.1", 1).Equal(addr("::ffff:10.0.0.1", 1)));
  EXPECT_TRUE(addr("", 1).Equal(addr("", 1)));
  EXPECT_FALSE(addr("", 1).Equal(addr("0.0.0.0", 1)));
  EXPECT_FALSE(addr("10.0.0.1", 1).Equal(addr("10.0.0.1", 2)));
}

TEST(Mapping, SubscribersHearEachChangeAndMayReadTheMapping) {
  Mapping m(std::string(kTCP), addr("", 22330));
  EXPECT_EQ(m.String(), "TCP 0.0.0.0:22330");
  std::vector<std::string> heard;
  m.OnChanged(
      [&](Mapping& mm, const std::vector<Address>& added, const std::vector<Address>& removed) {
        heard.push_back(std::to_string(added.size()) + "+" + std::to_string(removed.size()) + "-" +
                        std::to_string(mm.ExternalAddresses().size()));
      });
  EXPECT_TRUE(m.setAddress("gw1", addr("203.0.113.7", 40000)));
  EXPECT_FALSE(m.setAddress("gw1", addr("203.0.113.7", 40000)));  // the same: no change
  EXPECT_TRUE(m.setAddress("gw2", addr("", 40001)));
  m.notify({addr("203.0.113.7", 40000), addr("", 40001)}, {});
  EXPECT_EQ(m.removeAddress("gw2")->String(), "0.0.0.0:40001");
  EXPECT_FALSE(m.removeAddress("gw2"));
  m.clearAddresses();
  m.clearAddresses();  // nothing left: no call
  EXPECT_EQ(heard, (std::vector<std::string>{"2+0-2", "0+1-0"}));
  EXPECT_TRUE(m.ExternalAddresses().empty());
}

}  // namespace
}  // namespace tw::nat
