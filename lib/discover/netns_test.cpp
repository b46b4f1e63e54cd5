// Two local finders in two network namespaces joined by a veth pair hear
// each other over real IPv4 broadcast and IPv6 multicast.
#include "netns/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "discover/local.h"

namespace tw::discover {
namespace {

using namespace std::chrono_literals;

protocol::DeviceID dev(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return protocol::DeviceID(a);
}

class fixedLister final : public AddressLister {
 public:
  explicit fixedLister(std::vector<std::string> addrs) : addrs_(std::move(addrs)) {}
  std::vector<std::string> AllAddresses() const override { return addrs_; }
  std::vector<std::string> ExternalAddresses() const override { return {}; }

 private:
  const std::vector<std::string> addrs_;
};

// One finder per side, made and served inside that side's namespace.
struct Side {
  std::shared_ptr<FinderService> finder;
  base::Context ctx;
  std::function<void()> cancel;
  std::thread serve;

  void start(const netns::VethPair& pair, int side, const std::string& addr,
             std::vector<std::string> listens, base::Clock& clock) {
    pair.Run(side, [&] {
      auto f = NewLocal(dev(side + 1), addr, std::make_shared<fixedLister>(std::move(listens)),
                        {.clock = &clock});
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      finder = *f;
      auto [c, cancelFn] = base::WithCancel(base::Context());
      ctx = c;
      cancel = cancelFn;
      // Started from inside, so the beacon's sockets are opened there.
      serve = std::thread([this] { (void)finder->Serve(ctx); });
    });
  }
  ~Side() {
    if (!serve.joinable()) return;
    cancel();
    finder->Stop();
    serve.join();
  }
};

// What each finder knows of the other, once both know something. A first
// announcement is lost when the other side's reader does not run yet; the
// period's announcements (the fake clock's) then make up for it.
std::pair<std::vector<std::string>, std::vector<std::string>> heard(base::FakeClock& clock, Side& a,
                                                                    Side& b) {
  for (int i = 0; i < 100; i++) {
    for (int j = 0; j < 50; j++) {
      auto ofA = b.finder->Lookup(dev(1));
      auto ofB = a.finder->Lookup(dev(2));
      if (ofA && ofB && !ofA->empty() && !ofB->empty()) return {*ofA, *ofB};
      std::this_thread::sleep_for(10ms);
    }
    clock.Advance(kBroadcastInterval);
  }
  return {};
}

TEST(LocalDiscoveryInNamespaces, TwoFindersHearEachOther) {
  auto pair = netns::VethPair::Make();
  if (!pair) GTEST_SKIP() << "cannot make network namespaces: " << pair.error().Text();
  struct Row {
    const char* name;
    std::string addr;
    std::string listen;
    std::string want0, want1;  // what each side learns of the other, as a prefix
  } rows[] = {
      {"IPv4 broadcast", ":22027", "tcp://0.0.0.0:22000", "tcp://" + (*pair)->IPv4(0) + ":22000",
       "tcp://" + (*pair)->IPv4(1) + ":22000"},
      {"IPv6 multicast", "[ff12::8384]:22027", "tcp://[::]:22000",
       "tcp://[fe80::", "tcp://[fe80::"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::FakeClock clock;
    Side a, b;
    a.start(**pair, 0, row.addr, {row.listen}, clock);
    b.start(**pair, 1, row.addr, {row.listen}, clock);
    auto [ofA, ofB] = heard(clock, a, b);
    ASSERT_EQ(ofA.size(), 1u);
    ASSERT_EQ(ofB.size(), 1u);
    EXPECT_THAT(ofA[0], ::testing::StartsWith(row.want0));
    EXPECT_THAT(ofB[0], ::testing::StartsWith(row.want1));
    // A send round that heard() set off may still be between a failing and
    // a good interface, which records the failure for a moment.
    for (int i = 0; i < 500 && (a.finder->Error() || b.finder->Error()); i++) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(a.finder->Error()) << a.finder->Error().Text();
    EXPECT_FALSE(b.finder->Error()) << b.finder->Error().Text();
  }
}

}  // namespace
}  // namespace tw::discover
