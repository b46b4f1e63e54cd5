/*
 * Runs the local finder against a fake beacon, clock, resolver and address list, so no real
 * network is needed and the finder's time moves only by Advance. A test feeds a packet, which
 * returns once the finder has come back for the next one, and then reads the outcome from Lookup,
 * Cache, the event subscription or the packets the beacon was given to send. Sending runs apart
 * from receiving, so some tests sleep briefly in real time before they move the clock or force an
 * announcement, and show that nothing was sent by a short wait.
 */
#include "discover/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "discover/local.pb.h"
#include "logger/logger.h"

namespace tw::discover {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Puts n into the last four bytes, highest first, so different numbers give different IDs. The
// fixed first byte keeps dev(0) from being the all-zero ID.
protocol::DeviceID dev(uint32_t n) {
  std::array<uint8_t, 32> a{};
  a[0] = 0xD0;
  a[28] = static_cast<uint8_t>(n >> 24);
  a[29] = static_cast<uint8_t>(n >> 16);
  a[30] = static_cast<uint8_t>(n >> 8);
  a[31] = static_cast<uint8_t>(n);
  return protocol::DeviceID(a);
}
// Must not be used for a peer: the finder drops announcements that carry its own ID.
const protocol::DeviceID kMyID = dev(0xFFFFFF);

// Collects the default logger's lines, with the "discover" debug lines on.
class LogCapture {
 public:
  // The callback holds this, so the object must outlive whatever logs through it. Tests declare it
  // before the Fixture, which is then destroyed first.
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      // Lines can come from the finder's tasks while the test is counting.
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    logger::DefaultLogger().SetDebug("discover", true);
  }
  ~LogCapture() {
    logger::DefaultLogger().SetDebug("discover", false);
    // Detaches the callback before lines_ and mu_ are destroyed.
    logger::DefaultLogger().SetOutput(nullptr);
  }
  int Count(std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Adds one for each line that contains the text, however often it occurs in that line.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Packets the test feeds in, packets the finder sends. Each Recv call
// counts, so the test knows when the previous packet was handled.
class fakeBeacon final : public beacon::Interface {
 public:
  base::Error Error() const override { return err; }
  base::Result<beacon::recv> Recv(const base::Context& ctx) override {
    {
      // The lock ends with this block, before the wait in in_.Recv. Held any longer, it would keep
      // Feed from reading the count while the finder waits for a packet.
      std::lock_guard lk(mu_);
      recvCalls_++;
    }
    cv_.notify_all();
    return in_.Recv(ctx);
  }
  base::Error Send(std::vector<uint8_t> data, const base::Context& ctx) override {
    return sent.Send(std::move(data), ctx);
  }
  base::Error Serve(const base::Context& ctx) override {
    // Stays until the context is cancelled, as a beacon at work would, and then ends without an
    // error.
    ctx.Wait();
    return {};
  }
  std::string String() const override { return "fakeBeacon"; }

  // Feeds one packet and waits until the finder handled it: the n-th
  // packet is handled once the finder asks for the (n+1)-th.
  void Feed(std::vector<uint8_t> data, std::string src) {
    // The finder's first Recv call comes before any packet, so after the first Feed, n is 1 and
    // the wait is for call 2. A failed ASSERT leaves only Feed; the test itself goes on.
    const int n = ++fed_;
    ASSERT_FALSE(in_.Send(beacon::recv{std::move(data), std::move(src)}));
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return recvCalls_ > n; }));
  }
  // The next packet sent within the time.
  std::optional<std::vector<uint8_t>> Sent(std::chrono::milliseconds within = 10s) {
    // Uses the real clock: the fake one stands still while the test waits here, so the timeout
    // would not come.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context(), base::Milliseconds(within.count()), base::RealClock());
    auto r = sent.Recv(ctx);
    cancel();
    if (!r) return std::nullopt;
    return *r;
  }

  base::Error err;
  base::Chan<std::vector<uint8_t>> sent{64};

 private:
  base::Chan<beacon::recv> in_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  int recvCalls_ = 0;  // guarded by mu_
  int fed_ = 0;        // touched by the test's thread
};

class fakeLister final : public AddressLister {
 public:
  std::vector<std::string> AllAddresses() const override {
    // The finder may ask from its own task, so a test that changes the list while a finder runs
    // must hold mu.
    std::lock_guard lk(mu);
    return all;
  }
  std::vector<std::string> ExternalAddresses() const override { return {}; }
  mutable std::mutex mu;
  std::vector<std::string> all;
};

// Builds a packet as it travels: four bytes of magic, highest first, then the encoded announcement
// appended behind them.
std::vector<uint8_t> packet(const Announce& a, uint32_t magic = kMagic) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(magic >> 24), static_cast<uint8_t>(magic >> 16),
                              static_cast<uint8_t>(magic >> 8), static_cast<uint8_t>(magic)};
  a.MarshalAppend(out);
  return out;
}

// Wires one finder to the fakes. The options hold pointers to members and callbacks that capture
// this, so a Fixture must stay where it was made.
struct Fixture {
  explicit Fixture(std::vector<std::string> addrs = {"tcp://0.0.0.0:22000"}) {
    // Set without the lock, since no finder exists yet to read it.
    lister->all = std::move(addrs);
    LocalOptions opts{.clock = &clock,
                      .bus = &bus,
                      .resolve =
                          [this](const std::string& host, base::Duration timeout) {
                            resolveTimeouts.push_back(timeout);
                            // Each lookup uses up fake time, so a test can watch the remaining
                            // budget shrink. With the default cost the clock does not move.
                            clock.Advance(resolveCost);
                            auto it = names.find(host);
                            return it == names.end() ? std::nullopt
                                                     : std::optional<net::IP>(it->second);
                          },
                      .newBroadcast =
                          [this](int port) {
                            // Records the port that NewLocal read from the address; ":22027" gives
                            // 22027.
                            beaconPort = port;
                            return beacon;
                          }};
    auto f = NewLocal(kMyID, ":22027", lister, opts);
    EXPECT_TRUE(f.has_value());
    finder = *f;
    // Subscribed before the first packet is fed, so no discovery is missed.
    sub = bus.Subscribe(events::kDeviceDiscovered);
  }
  // Runs while all members still exist, so the bus is there to take the subscription back.
  ~Fixture() { bus.Unsubscribe(sub); }

  void announce(const protocol::DeviceID& id, std::vector<std::string> addrs,
                std::string src = "192.168.1.20:22027", int64_t instance = 1) {
    // Returns after the finder has handled the packet, so a lookup right behind it sees the
    // result.
    beacon->Feed(packet(Announce{id, std::move(addrs), instance}), std::move(src));
  }
  std::vector<std::string> lookup(const protocol::DeviceID& id) {
    auto r = finder->Lookup(id);
    // An unknown device gives an empty list, not an error; only an error fails here.
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<std::string>{});
  }
  // The DeviceDiscovered events posted so far.
  std::vector<nlohmann::json> discovered() {
    // Takes the events off the channel, so each call returns just those posted since the call
    // before.
    std::vector<nlohmann::json> out;
    while (auto e = sub->C().TryRecv()) out.push_back(*e->Data);
    return out;
  }

  base::FakeClock clock;
  events::Logger bus;
  std::shared_ptr<fakeLister> lister = std::make_shared<fakeLister>();
  std::shared_ptr<fakeBeacon> beacon = std::make_shared<fakeBeacon>();
  std::map<std::string, net::IP> names;
  base::Duration resolveCost;
  // Tests read it after announce, whose wait under the beacon's mutex puts the task's writes
  // first.
  std::vector<base::Duration> resolveTimeouts;  // touched by the receiving task
  int beaconPort = 0;
  std::shared_ptr<events::Subscription> sub;
  std::shared_ptr<FinderService> finder;  // last: destroyed first
};

TEST(NewLocal, AddressChoosesTheKind) {
  Fixture fx;
  EXPECT_EQ(fx.finder->String(), "IPv4 local");
  EXPECT_EQ(fx.beaconPort, 22027);

  std::string group;
  // An IPv6 group selects multicast, and the factory gets the whole address where the broadcast
  // one got only the port.
  auto v6 = NewLocal(kMyID, "[ff12::8384]:22027", fx.lister,
                     {.newMulticast = [&](const std::string& addr) {
                       group = addr;
                       return std::make_shared<fakeBeacon>();
                     }});
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ((*v6)->String(), "IPv6 local");
  EXPECT_EQ(group, "[ff12::8384]:22027");

  // The first has no colon to split host from port, the second a port that is not a number.
  for (const char* bad : {"22027", ":x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewLocal(kMyID, bad, fx.lister).has_value());
  }
}

TEST(LocalFinder, AnnouncesItsAddressesAtStartAndEveryHalfMinute) {
  Fixture fx({"tcp://0.0.0.0:22000", "relay://192.0.2.1:22067"});
  auto first = fx.beacon->Sent();
  ASSERT_TRUE(first);
  // The magic, then the announcement.
  ASSERT_GE(first->size(), 4u);
  EXPECT_THAT(std::vector<uint8_t>(first->begin(), first->begin() + 4),
              ElementsAre(0x3E, 0xA7, 0xD9, 0x0B));
  Announce a;
  // The first four bytes are the magic, which Unmarshal does not know about.
  ASSERT_FALSE(a.Unmarshal(std::span(*first).subspan(4)));
  EXPECT_EQ(a.ID, kMyID);
  EXPECT_THAT(a.Addresses, ElementsAre("tcp://0.0.0.0:22000", "relay://192.0.2.1:22067"));
  EXPECT_GE(a.InstanceID, 0);

  fx.clock.Advance(base::Seconds(30));
  auto second = fx.beacon->Sent();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first) << "the same instance ID every time";

  // A forced announcement in between does not shift the period.
  fx.clock.Advance(base::Seconds(15));
  std::this_thread::sleep_for(20ms);  // let the sender reach its wait
  fx.announce(dev(1), {"tcp://192.168.1.20:22000"});
  EXPECT_TRUE(fx.beacon->Sent()) << "answered at once";
  // The clock now goes from 45 to 60 s. Had the forced announcement at 45 s restarted the period,
  // the next would be due at 75 s and this wait would time out.
  fx.clock.Advance(base::Seconds(15));
  EXPECT_TRUE(fx.beacon->Sent()) << "the period's announcement";
}

TEST(LocalFinder, WithoutAddressesSendsNothingButStillListens) {
  Fixture fx(std::vector<std::string>{});
  fx.clock.Advance(base::Seconds(30));
  fx.announce(dev(1), {"tcp://192.168.1.20:22000"});
  EXPECT_THAT(fx.lookup(dev(1)), ElementsAre("tcp://192.168.1.20:22000"));
  // A full period has passed and a new device was heard. Either would have caused an announcement
  // if there were addresses to send.
  EXPECT_FALSE(fx.beacon->Sent(50ms));
}

TEST(LocalFinder, AnnouncedAddressesAsTheyAreDialed) {
  Fixture fx;
  // The only name the resolver knows; others give nullopt.
  fx.names["host.example"] = *net::ParseIP("192.0.2.44");
  struct Row {
    std::string src;
    std::vector<std::string> addrs;
    std::vector<std::string> want;
  } rows[] = {
      {"192.168.1.20:22027", {"tcp://0.0.0.0:22330"}, {"tcp://192.168.1.20:22330"}},
      {"192.168.1.20:22027", {"tcp://:22330"}, {"tcp://192.168.1.20:22330"}},
      {"[2001:db8::1]:22027", {"tcp://[::]:22330"}, {"tcp://[2001:db8::1]:22330"}},
      {"[fe80::1%veth0]:22027", {"tcp://[::]:22330"}, {"tcp://[fe80::1%25veth0]:22330"}},
      {"[2001:db8::1%veth0]:22027", {"tcp://[::]:22330"}, {"tcp://[2001:db8::1]:22330"}},
      {"[2001:db8::1]:22027", {"tcp4://0.0.0.0:22330"}, {}},
      {"192.168.1.20:22027", {"tcp6://[::]:22330"}, {}},
      {"192.168.1.20:22027", {"relay://192.0.2.7:22067/?id=X"}, {"relay://192.0.2.7:22067/?id=X"}},
      {"192.168.1.20:22027", {"tcp://192.0.2.9"}, {}},
      {"192.168.1.20:22027", {"tcp://host.example:22000"}, {"tcp://host.example:22000"}},
      {"192.168.1.20:22027", {"tcp://unknown.example:22000", "%zz"}, {}},
  };
  // A new device for each row, so no row can pass on an entry stored by another.
  uint32_t n = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.addrs[0] + " from " + row.src);
    fx.announce(dev(++n), row.addrs, row.src);
    EXPECT_EQ(fx.lookup(dev(n)), row.want);
    auto c = *fx.finder->Cache();
    // Checked first because c[...] on a missing key would insert an empty entry, and rows that
    // want no addresses would pass wrongly.
    ASSERT_TRUE(c.contains(dev(n))) << "stored even without an address";
    EXPECT_EQ(c[dev(n)].Addresses, row.want);
  }
}

TEST(LocalFinder, ReportsANewDeviceOnceAndAnswersIt) {
  Fixture fx;
  // Takes the announcement made at start, so that the next one found is the answer to the device.
  ASSERT_TRUE(fx.beacon->Sent());
  std::this_thread::sleep_for(20ms);  // let the sender reach its wait
  auto announce = [&](int64_t instance) {
    fx.announce(dev(1), {"tcp://0.0.0.0:22000"}, "192.168.1.20:22027", instance);
  };
  auto expectNew = [&](const char* why) {
    SCOPED_TRACE(why);
    auto evs = fx.discovered();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["device"], dev(1).String());
    // The event carries the address as it is dialed, with the source host already filled in.
    EXPECT_EQ(evs[0]["addrs"], nlohmann::json({"tcp://192.168.1.20:22000"}));
    EXPECT_TRUE(fx.beacon->Sent()) << "answered with an own announcement";
    // Gives the sender time to return to its wait before the test moves the clock again.
    std::this_thread::sleep_for(20ms);
  };
  auto expectKnown = [&](const char* why) {
    SCOPED_TRACE(why);
    EXPECT_THAT(fx.discovered(), IsEmpty());
    // Only 50 ms of real time, as the full 10 s would be spent on every check that expects
    // nothing.
    EXPECT_FALSE(fx.beacon->Sent(50ms));
  };

  announce(1);
  expectNew("first heard");
  // Each announcement heard restarts the silence, even one that reports nothing. This one comes at
  // 29 s, so the 90 s that follow end at 119 s.
  fx.clock.Advance(base::Seconds(29));
  announce(1);
  expectKnown("heard again");
  // The period's own announcements meanwhile are not what this is about.
  // A step of one period holds exactly one, taken before the next step, so
  // none is still on its way when the test looks for an answer.
  auto periods = [&](int n, base::Duration extra) {
    for (int i = 1; i <= n; i++) {
      // The extra time goes into the last step only, so three steps with 1 ms extra make 90.001 s.
      fx.clock.Advance(kBroadcastInterval + (i == n ? extra : base::Duration()));
      ASSERT_TRUE(fx.beacon->Sent()) << "the period's announcement";
    }
  };
  periods(3, base::Duration());  // 90 s
  announce(1);
  // Exactly 90 s still counts as known; the limit must be passed, as the next round does by 1 ms.
  expectKnown("90 s of silence");
  periods(3, base::Milliseconds(1));
  announce(1);
  expectNew("more than 90 s of silence");
  // No time has passed since the last announcement, so the changed instance ID alone makes the
  // device new.
  announce(2);
  expectNew("a new instance");
}

TEST(LocalFinder, LookupForgetsAfter90Seconds) {
  Fixture fx;
  fx.announce(dev(1), {"tcp://0.0.0.0:22000"});
  fx.clock.Advance(base::Seconds(89));
  EXPECT_THAT(fx.lookup(dev(1)), ElementsAre("tcp://192.168.1.20:22000"));
  // Now 91 s after the announcement, past the limit that 89 s had not reached.
  fx.clock.Advance(base::Seconds(2));
  EXPECT_THAT(fx.lookup(dev(1)), IsEmpty());
  EXPECT_TRUE(fx.finder->Cache()->contains(dev(1))) << "the cache keeps it";
}

TEST(LocalFinder, DropsBadPacketsWithTheirLines) {
  LogCapture logs;
  Fixture fx;
  std::vector<uint8_t> old = {0x7D, 0x79, 0xBC, 0x40, 1, 2};
  // The right magic, then 0x08: the key of field 1 as a varint, which Announce refuses for an ID.
  std::vector<uint8_t> garbage = {0x3E, 0xA7, 0xD9, 0x0B, 0x08};
  // Three bytes cannot hold the magic, so this is dropped before any comparison.
  fx.beacon->Feed({1, 2, 3}, "192.0.2.1:1");
  fx.beacon->Feed({0xDE, 0xAD, 0xBE, 0xEF, 0}, "192.0.2.1:1");
  fx.beacon->Feed(garbage, "192.0.2.1:1");
  fx.beacon->Feed(old, "192.0.2.1:1");
  fx.beacon->Feed(old, "192.0.2.1:1");
  // The same host on another port counts as a source of its own and gets its own warning, while
  // the repeat from port 1 gets none.
  fx.beacon->Feed(old, "192.0.2.1:2");
  // Well formed in every way; only the ID makes the finder drop it.
  fx.announce(kMyID, {"tcp://0.0.0.0:22000"});
  EXPECT_EQ(logs.Count("discover: short packet from 192.0.2.1:1"), 1);
  EXPECT_EQ(logs.Count("discover: Incorrect magic deadbeef from 192.0.2.1:1"), 1);
  EXPECT_EQ(logs.Count("discover: Failed to unmarshal local announcement from 192.0.2.1:1:"), 1);
  EXPECT_EQ(logs.Count("00000000  3e a7 d9 0b 08"), 1) << "with a hex dump";
  EXPECT_EQ(logs.Count("Incompatible (v0.13) local discovery packet from 192.0.2.1:1 - "
                       "upgrade that device to connect"),
            1);
  EXPECT_EQ(logs.Count("Incompatible (v0.13) local discovery packet from 192.0.2.1:2"), 1);
  EXPECT_THAT(*fx.finder->Cache(), IsEmpty()) << "the own ID goes no further";
  EXPECT_THAT(fx.discovered(), IsEmpty());
}

TEST(LocalFinder, ErrorIsTheBeacons) {
  Fixture fx;
  EXPECT_FALSE(fx.finder->Error());
  // Set after the finder was made, so the finder must ask the beacon at each call and not keep an
  // earlier answer.
  fx.beacon->err = base::NewError("bind: address already in use");
  EXPECT_EQ(fx.finder->Error(), fx.beacon->err);
}

// The bounds that keep a network full of announcers from growing memory
// or stalling the receiving task, each at its edge.
TEST(LocalFinder, CacheHoldsAtMostTheLimitReplacingTheOldest) {
  Fixture fx;
  for (uint32_t i = 0; i < kMaxLocalDevices; i++) {
    fx.announce(dev(i), {"tcp://192.0.2.1:1"});
    // Gives each entry its own time, so which one is the oldest is never a tie.
    fx.clock.Advance(base::Milliseconds(1));
  }
  EXPECT_EQ(fx.finder->Cache()->size(), kMaxLocalDevices);
  // Also makes dev(0) the newest entry, which leaves dev(1) as the oldest when the next device
  // needs room.
  fx.announce(dev(0), {"tcp://192.0.2.1:2"});  // known: replaces its own entry
  EXPECT_EQ(fx.finder->Cache()->size(), kMaxLocalDevices);
  fx.announce(dev(kMaxLocalDevices), {"tcp://192.0.2.1:1"});
  auto c = *fx.finder->Cache();
  EXPECT_EQ(c.size(), kMaxLocalDevices);
  EXPECT_FALSE(c.contains(dev(1))) << "stored longest ago";
  EXPECT_TRUE(c.contains(dev(0)));
  EXPECT_TRUE(c.contains(dev(kMaxLocalDevices)));
}

TEST(LocalFinder, WarnedSourcesAreBounded) {
  LogCapture logs;
  Fixture fx;
  const std::vector<uint8_t> old = {0x7D, 0x79, 0xBC, 0x40};
  auto src = [](size_t i) {
    // The remainder keeps the last part of the address within 0 to 249, and the port makes each
    // source unique.
    return "192.0.2." + std::to_string(i % 250) + ":" + std::to_string(1000 + i);
  };
  // The text after the source ends the port. Without it, port 1000 of source 0 would also match
  // port 10000 of source 9000, which has the same host.
  auto warnings = [&](size_t i) { return logs.Count("packet from " + src(i) + " - upgrade"); };
  // Feeds one source more than the limit, which pushes out source 0.
  for (size_t i = 0; i <= kMaxWarnedSources; i++) fx.beacon->Feed(old, src(i));
  // A repeat from the newest source must add no warning; otherwise the count below would be 2.
  fx.beacon->Feed(old, src(kMaxWarnedSources));
  EXPECT_EQ(warnings(kMaxWarnedSources), 1) << "still remembered";
  fx.beacon->Feed(old, src(0));
  EXPECT_EQ(warnings(0), 2) << "the oldest was forgotten";
}

TEST(LocalFinder, OnlyTheFirstAddressesOfAnAnnouncementCount) {
  Fixture fx;
  std::vector<std::string> addrs, want;
  // Eight addresses beyond the limit. The rising ports show that the first ones are kept, in their
  // order.
  for (size_t i = 0; i < kMaxAnnouncedAddresses + 8; i++) {
    addrs.push_back("tcp://192.0.2.1:" + std::to_string(10000 + i));
    if (i < kMaxAnnouncedAddresses) want.push_back(addrs.back());
  }
  fx.announce(dev(1), addrs);
  EXPECT_THAT(fx.lookup(dev(1)), ElementsAreArray(want));
}

TEST(LocalFinder, NameLookupsShareOneBudget) {
  Fixture fx;
  // Two lookups of one second each use up the budget.
  fx.resolveCost = base::Seconds(1);
  for (const char* h : {"a.example", "b.example", "c.example"})
    fx.names[h] = *net::ParseIP("192.0.2.5");
  fx.announce(dev(1),
              {"tcp://a.example:1", "tcp://192.0.2.6:1", "tcp://b.example:2", "tcp://c.example:3"});
  // The third name is dropped although it would resolve. The address given as a number needs no
  // lookup and costs nothing.
  EXPECT_THAT(fx.lookup(dev(1)),
              ElementsAre("tcp://a.example:1", "tcp://192.0.2.6:1", "tcp://b.example:2"));
  // Two entries only: c.example was not even asked for. Each lookup gets what the ones before it
  // left of the budget.
  EXPECT_THAT(fx.resolveTimeouts, ElementsAre(kLookupBudget, kLookupBudget - base::Seconds(1)));
}

}  // namespace
}  // namespace tw::discover
