#include "nat/service.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw::nat {
namespace {

struct Fixture {
  Fixture() : cfg(config::Wrap("/nonexistent/config", config::Configuration{})) {}
  std::unique_ptr<config::Wrapper> cfg;
};

TEST(Service, MappingsStartWithoutAddressesAndRemovalClearsThemOnce) {
  Fixture fx;
  auto svc = NewService(protocol::DeviceID(), *fx.cfg);
  auto m = svc->NewMapping(std::string(kTCP), std::nullopt, 22330);
  EXPECT_EQ(m->String(), "TCP 0.0.0.0:22330");
  EXPECT_TRUE(m->ExternalAddresses().empty());

  int removedHeard = 0;
  m->OnChanged([&](Mapping&, const std::vector<Address>&, const std::vector<Address>& removed) {
    removedHeard += static_cast<int>(removed.size());
  });
  m->setAddress("gw", Address{net::ParseIP("203.0.113.7"), 40000});
  svc->RemoveMapping(m);
  EXPECT_EQ(removedHeard, 1);
  EXPECT_TRUE(m->ExternalAddresses().empty());
  // Not held any more: ignored.
  m->setAddress("gw", Address{net::ParseIP("203.0.113.7"), 40000});
  svc->RemoveMapping(m);
  EXPECT_EQ(removedHeard, 1);
}

TEST(Service, StoppingClearsTheMappingsItKeeps) {
  Fixture fx;
  auto svc = NewService(protocol::DeviceID(), *fx.cfg);
  auto m = svc->NewMapping(std::string(kTCP), net::ParseIP("127.0.0.1"), 1234);
  m->setAddress("gw", Address{net::ParseIP("203.0.113.7"), 40000});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serving([&, c = ctx] { EXPECT_FALSE(svc->Serve(c)); });
  cancel();
  serving.join();
  EXPECT_TRUE(m->ExternalAddresses().empty());
}

}  // namespace
}  // namespace tw::nat
