/*
 * Runs the dial loop on a thread of its own against a fake clock, a fake model and fake dialers,
 * and judges it by the dials recorded, the connections handed over and the log lines. A test sets
 * dial outcomes and model connections first, then calls Start, waits with Passed until the loop
 * sleeps, and moves the clock where it needs another pass. The loop sleeps only at the end of a
 * pass, so after Passed the decisions of that pass are settled. The worker threads and the test
 * share the Dials record, which is why its mutex guards both sides.
 */
#include <gtest/gtest.h>

#include <future>

#include "connections/service.h"
#include "connections/testing_test.h"
#include "modelview/fake_connection.h"
#include "modelview/fake_connmodel.h"

namespace tw::connections {
namespace {

using namespace testing;
using modelview::testing::FakeConnection;
using modelview::testing::FakeConnModel;

const tlsutil::Certificate& ours() { return Cert("tarnwick", 40); }
protocol::DeviceID me() { return IDOf(ours()); }

// Gives each n below 65536 its own ID. Two bytes carry n because the largest test makes 600
// devices: 599 becomes 2 and 0x57, while with a single byte device(256) would equal device(0).
protocol::DeviceID device(int n) {
  std::array<uint8_t, 32> b{};
  b[0] = 0xd1;
  b[1] = static_cast<uint8_t>(n >> 8);
  b[2] = static_cast<uint8_t>(n);
  return protocol::DeviceID(b);
}

// What the fake dialers were asked, and how each dial ends (a failure
// unless the test says otherwise).
struct Dials {
  using Outcome = std::function<base::Result<std::unique_ptr<internalConn>>()>;

  base::Result<std::unique_ptr<internalConn>> dial(const util::URL& uri) {
    Outcome outcome;
    {
      std::lock_guard lk(mu);
      made.push_back({uri.String(), clock->Now()});
      if (auto it = outcomes.find(uri.String()); it != outcomes.end()) outcome = it->second;
    }
    // Runs after the lock is released: an outcome made by Succeeds locks mu itself, and a thread
    // that locks a std::mutex twice can deadlock. The copy taken under the lock is what gets
    // called.
    if (outcome) return outcome();
    return base::Fail(base::NewError("connection refused"));
  }
  // Lists dials in the order they were recorded, with an address repeated for each time it was
  // dialed. Dials of one priority group run in parallel, so their order among themselves is not
  // fixed.
  std::vector<std::string> Addresses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [a, t] : made) out.push_back(a);
    return out;
  }
  // When each dial of the address came, in seconds from start.
  std::vector<int64_t> Times(const std::string& addr, const base::Time& start) {
    std::lock_guard lk(mu);
    std::vector<int64_t> out;
    for (const auto& [a, t] : made) {
      if (a == addr) out.push_back(t.Sub(start).WholeSeconds());
    }
    return out;
  }
  // A connection over a socket pair whose other end the test keeps.
  Outcome Succeeds(std::vector<std::unique_ptr<net::FdConn>>& peers,
                   std::vector<internalConn*>& conns) {
    // Keeps pointers to both vectors, so they must outlive the last dial. The connection is of the
    // TCP type even for a relay address, which does not affect the choice: dialParallel ranks the
    // targets, not the connections they return.
    return [this, p = &peers, c = &conns] {
      auto [a, b] = net::SocketPair();
      // One lock covers both appends, so peers[i] stays the other end of conns[i] even when two
      // dials succeed at the same moment.
      std::lock_guard lk(mu);
      p->push_back(std::move(b));
      auto conn = std::make_unique<internalConn>(
          net::TLSConn::Client(std::move(a), DeviceContext(ours())), connTypeTCPClient, 10);
      // For comparing addresses only: the loop owns the connection and may already have destroyed
      // it if it lost.
      c->push_back(conn.get());
      return base::Result<std::unique_ptr<internalConn>>(std::move(conn));
    };
  }

  base::Clock* clock = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, base::Time>> made;
  // Keyed by the text of the parsed URL. Tests fill it without taking the lock, so that has to
  // happen before Start.
  std::map<std::string, Outcome> outcomes;
};

class fakeDialer final : public genericDialer {
 public:
  fakeDialer(Dials& dials, base::Duration redial) : dials_(dials), redial_(redial) {}
  base::Result<std::unique_ptr<internalConn>> Dial(const protocol::DeviceID&,
                                                   const util::URL& uri) override {
    return dials_.dial(uri);
  }
  base::Duration RedialFrequency() const override { return redial_; }

 private:
  Dials& dials_;
  const base::Duration redial_;
};

// TCP: priority 10 and the configured reconnection interval; relay:
// priority 200, always WAN, and its own interval.
class fakeDialerFactory final : public dialerFactory {
 public:
  fakeDialerFactory(Dials& dials, bool relay) : dials_(dials), relay_(relay) {}
  bool AlwaysWAN() const override { return relay_; }
  // Reads the options on each call. The loop adds the dialer's interval to the time of the pass,
  // so with the fixture's 120 a TCP address dialed at 31 s is next due at 151 s.
  std::unique_ptr<genericDialer> New(config::Wrapper& cfg, const net::TLSContext&) const override {
    auto o = cfg.Options();
    return std::make_unique<fakeDialer>(dials_, relay_ ? base::Minutes(o.RelayReconnectIntervalM)
                                                       : base::Seconds(o.ReconnectIntervalS));
  }
  int Priority() const override { return relay_ ? 200 : 10; }
  std::string String() const override { return relay_ ? "Relay Dialer" : "TCP Dialer"; }
  // The empty error marks both factories as usable, so the loop's best priority is 10 and a device
  // already connected at 10 is skipped.
  base::Error Valid(const config::Configuration&) const override { return {}; }

 private:
  Dials& dials_;
  const bool relay_;
};

// The dial loop of a service on its own, with fake dialers, the fake clock,
// no local networks besides loopback, and the test taking the handed-over
// connections.
template <typename Model = FakeConnModel>
struct DialFixture {
  explicit DialFixture(std::vector<config::DeviceConfiguration> devices,
                       std::shared_ptr<discover::Finder> discoverer = nullptr) {
    dials.clock = &clock;
    auto c = Document(me(), {}, std::move(devices));
    // Twice the loop's longest sleep of 60 s, so that after the ramp-up a TCP address has to sit
    // out at least one pass before it is due.
    c.Options.ReconnectIntervalS = 120;
    cfg = config::Wrap("/nonexistent/config", c);
    ServiceOptions opts;
    opts.clock = &clock;
    opts.natService = std::make_shared<FakeNAT>();
    opts.dialers = &table;
    opts.discoverer = std::move(discoverer);
    // With no local networks reported, the 198.51.100.x addresses keep priority 10 instead of the
    // 9 a LAN address gets.
    opts.lans = [] {
      return base::Result<std::vector<osutil::IPNet>>(std::vector<osutil::IPNet>{});
    };
    svc = NewService(*cfg, me(), model, DeviceContext(ours()), "bep/1.0", "tarnwick", opts);
    start = clock.Now();
  }
  // The loop has to be joined here, while the clock, dialers and model it uses still exist;
  // members are destroyed after this body.
  ~DialFixture() { Stop(); }

  // Not to be called again before Stop: assigning to a std::thread that is still joinable
  // terminates the program.
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, c = ctx] { ServiceTestPeer::Connect(*svc, c); });
  }
  // Cancels before joining, because the loop may be asleep on a clock that nobody moves any more,
  // and then only its context can end the sleep. The two checks allow a call without Start and a
  // second call.
  void Stop() {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }
  // Waits until the loop sleeps after its current pass.
  void Passed() { ASSERT_TRUE(clock.BlockUntilPending(1)); }
  // Lets the fake time run, a second at a time, until `seconds` after start.
  void RunUntil(int64_t seconds) {
    // Small steps, each taken only once the loop sleeps, let every pass run at its own second. A
    // single jump from 0 to 3 would merge the passes due at 1 and 3 into one.
    while (clock.Now().Sub(start) < base::Seconds(seconds)) {
      Passed();
      clock.Advance(base::Seconds(1));
    }
    Passed();
  }
  // The timeout runs on the real clock, since the fake one stands still while the test waits here.
  // Returns null when no connection arrives in time.
  std::unique_ptr<internalConn> Handed() {
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    auto c = ServiceTestPeer::Conns(*svc).Recv(ctx);
    cancel();
    return c ? std::move(*c) : nullptr;
  }

  LogCapture logs;
  base::FakeClock clock;
  base::Time start;
  // Declared before table, whose factories keep a reference to it.
  Dials dials;
  DialerFactories table{{"tcp", std::make_shared<fakeDialerFactory>(dials, false)},
                        {"relay", std::make_shared<fakeDialerFactory>(dials, true)}};
  std::unique_ptr<config::Wrapper> cfg;
  Model model;
  std::shared_ptr<Service> svc;

 private:
  std::function<void()> cancel_;
  std::thread loop_;
};

TEST(DialLoop, WithoutDevicesThePassesSleepThroughTheRampUpThenAMinute) {
  DialFixture<> fx({});  // the own device alone
  fx.Start();
  // The ramp-up doubles from 1 s for as long as it is below the computed sleep, which is 60 s when
  // no address was seen. After 32 it reaches 64, so the 60 s apply from then on.
  const int64_t sleeps[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int64_t s : sleeps) {
    SCOPED_TRACE(s);
    fx.Passed();
    fx.clock.Advance(base::Seconds(s) - base::Duration(1));
    EXPECT_EQ(fx.clock.Pending(), 1u);  // still asleep
    fx.clock.Advance(base::Duration(1));
  }
  fx.Passed();
  // One pass at the start and one after each of the eight sleeps.
  EXPECT_EQ(fx.logs.Count({"DEBUG: Reconnect loop"}), 9u);
  for (std::string line :
       {"initial rampup; sleep 1s and update to 2s", "initial rampup; sleep 32s and update to 1m4s",
        "sleep until next dial 1m0s"}) {
    EXPECT_TRUE(fx.logs.Has(line)) << line << "\n" << fx.logs.Dump();
  }
  EXPECT_TRUE(fx.dials.Addresses().empty());
}

TEST(DialLoop, SkipsWhatCannotImproveAndDialsTheRest) {
  auto own = Device(me(), {"tcp://198.51.100.9:1"});
  auto paused = Device(device(1), {"tcp://198.51.100.10:1"});
  paused.Paused = true;
  auto atTCP = Device(device(2), {"tcp://198.51.100.11:1"});
  // The relay connection has priority 200: TCP at 10 improves on it, while another relay address
  // at 200 only equals it and is not dialed.
  auto atRelay = Device(device(3), {"tcp://198.51.100.12:1", "relay://198.51.100.13:1"});
  // The fixture has no discoverer here, so "dynamic" turns into no address at all.
  auto dynamicOnly = Device(device(4), {"dynamic"});
  auto fenced = Device(device(5), {"tcp://198.51.100.14:1", "tcp://h/%zz", "foo://x"});
  fenced.AllowedNetworks = std::vector<std::string>{"192.168.0.0/16"};
  DialFixture<> fx({own, paused, atTCP, atRelay, dynamicOnly, fenced});
  fx.model.Locked([&](auto& m) {
    m.conns[device(2)] = std::make_shared<FakeConnection>(device(2), "tcp-client", 10);
    m.conns[device(3)] = std::make_shared<FakeConnection>(device(3), "relay-client", 200);
    return 0;
  });
  fx.Start();
  fx.Passed();
  EXPECT_EQ(fx.dials.Addresses(), std::vector<std::string>{"tcp://198.51.100.12:1"});
  EXPECT_FALSE(fx.logs.Has("Reconnect loop for " + me().String()));
  EXPECT_FALSE(fx.logs.Has("Reconnect loop for " + device(1).String()));
  // Connected at the best priority: its addresses are not even looked at.
  EXPECT_FALSE(fx.logs.Has("Reconnect loop for " + device(2).String()));
  EXPECT_TRUE(fx.logs.Has("DEBUG: Reconnect loop for " + device(3).String() +
                          " [relay://198.51.100.13:1 tcp://198.51.100.12:1]"));
  EXPECT_TRUE(
      fx.logs.Has("DEBUG: Not dialing using Relay Dialer as priority is less than "
                  "current connection (200 >= 200)"));
  EXPECT_TRUE(fx.logs.Has("DEBUG: Reconnect loop for " + device(4).String() + " []"));
  EXPECT_TRUE(fx.logs.Has("DEBUG: Network for tcp://198.51.100.14:1 is disallowed"));
  EXPECT_TRUE(fx.logs.Has("INFO: Parsing dialer address tcp://h/%zz: "));
  EXPECT_TRUE(fx.logs.Has("DEBUG: Network for foo://x is disallowed"));
  EXPECT_EQ(fx.model.Count("Connection"), 4) << "the own and the paused device are not asked";
}

// Knows one device's addresses.
class fakeDiscoverer final : public discover::Finder {
 public:
  std::optional<discover::CacheMap> Cache() const override { return std::nullopt; }
  base::Error Error() const override { return {}; }
  discover::LookupResult Lookup(const protocol::DeviceID& id) override {
    std::lock_guard lk(mu);
    asked.push_back(id);
    if (id == device(1))
      return std::vector<std::string>{"tcp://198.51.100.21:1", "tcp://198.51.100.20:1"};
    // The loop treats a failed lookup like an empty one, so this device ends up with an empty
    // address list.
    if (id == device(3)) return base::Fail(base::NewError("lookup failed"));
    return std::vector<std::string>{};
  }
  std::string String() const override { return "fake"; }
  std::mutex mu;
  std::vector<protocol::DeviceID> asked;
};

TEST(DialLoop, DynamicIsReplacedByWhatDiscoveryKnows) {
  auto d = std::make_shared<fakeDiscoverer>();
  // The first address is both configured and discovered, yet must be dialed once only.
  DialFixture<> fx(
      {Device(device(1), {"tcp://198.51.100.20:1", "dynamic"}), Device(device(2), {"dynamic"}),
       Device(device(3), {"dynamic"}), Device(device(4), {"tcp://198.51.100.30:1"})},
      d);
  fx.Start();
  fx.Passed();
  auto dialed = fx.dials.Addresses();
  // The two addresses of the first device race at equal priority and the devices are worked on in
  // parallel, so the order of dials varies.
  std::sort(dialed.begin(), dialed.end());
  EXPECT_EQ(dialed, (std::vector<std::string>{"tcp://198.51.100.20:1", "tcp://198.51.100.21:1",
                                              "tcp://198.51.100.30:1"}));
  EXPECT_TRUE(fx.logs.Has("DEBUG: Reconnect loop for " + device(1).String() +
                          " [tcp://198.51.100.20:1 tcp://198.51.100.21:1]"));
  EXPECT_TRUE(fx.logs.Has("DEBUG: Reconnect loop for " + device(2).String() + " []"));
  EXPECT_TRUE(fx.logs.Has("DEBUG: Reconnect loop for " + device(3).String() + " []"));
  std::lock_guard lk(d->mu);
  EXPECT_EQ(d->asked.size(), 3u) << "only devices with \"dynamic\" are looked up";
}

TEST(DialLoop, BetterGroupsAreDialedFirstAndWorseOnesOnlyAfterTheyFailed) {
  // These rank 9, 10 and 200. The loopback address counts as LAN and gets 10 - 1, but the relay
  // keeps 200 although it is on loopback too, because its factory is always WAN.
  const std::string lan = "tcp://127.0.0.1:1", wan = "tcp://198.51.100.1:1",
                    relay = "relay://127.0.0.2:1";
  struct Row {
    std::string name;
    std::string succeeds;  // the address that connects; none when empty
    std::vector<std::string> dialed;
  } rows[] = {
      {"all fail", "", {lan, wan, relay}},
      {"LAN connects", lan, {lan}},
      {"WAN connects", wan, {lan, wan}},
      {"relay connects", relay, {lan, wan, relay}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::unique_ptr<net::FdConn>> peers;
    std::vector<internalConn*> made;
    // Configured worst first, so the expected order can come only from the priorities.
    DialFixture<> fx({Device(device(1), {relay, wan, lan})});
    if (!r.succeeds.empty()) fx.dials.outcomes[r.succeeds] = fx.dials.Succeeds(peers, made);
    fx.Start();
    if (!r.succeeds.empty()) {
      auto handed = fx.Handed();
      ASSERT_TRUE(handed);
      EXPECT_EQ(handed.get(), made.at(0));
    }
    fx.Passed();
    EXPECT_EQ(fx.dials.Addresses(), r.dialed);
    EXPECT_TRUE(fx.logs.Has("DEBUG: dialing " + device(1).String() + " " + lan + " prio 9"));
  }
}

TEST(DialLoop, OfTwoWinnersOfAGroupOneIsHandedOverAndTheOtherClosed) {
  const std::string a = "tcp://198.51.100.1:1", b = "tcp://198.51.100.2:1";
  // Declared first: the loser's dial may end after the pass.
  std::vector<std::unique_ptr<net::FdConn>> peers;
  std::vector<internalConn*> made;
  // Neither address is local, so both have priority 10 and form one group whose dials race.
  DialFixture<> fx({Device(device(1), {a, b})});
  fx.dials.outcomes[a] = fx.dials.Succeeds(peers, made);
  fx.dials.outcomes[b] = fx.dials.Succeeds(peers, made);
  fx.Start();
  auto handed = fx.Handed();
  ASSERT_TRUE(handed);
  // Written once both dials have ended.
  EXPECT_FALSE(fx.logs
                   .WaitFor({"DEBUG: discarding 1 connections while connecting to " +
                             device(1).String() + " 10"})
                   .empty())
      << fx.logs.Dump();
  std::lock_guard lk(fx.dials.mu);
  ASSERT_EQ(made.size(), 2u);
  // The other one's peer sees it closed; the handed-over one stays open.
  size_t other = made[0] == handed.get() ? 1 : 0;
  uint8_t buf[1];
  // The loop logs the discard before it closes the connection, so this read may have to wait for
  // the close.
  EXPECT_FALSE(peers[other]->Read(buf));
  // An open but silent connection would block the read for good. The deadline ends it, and
  // ErrDeadline, unlike an end of stream, shows that the other end is still open.
  peers[1 - other]->SetReadDeadline(base::RealClock().Now().Add(base::Milliseconds(50)));
  auto open = peers[1 - other]->Read(buf);
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), net::ErrDeadline));
}

TEST(DialLoop, AfterTheRampUpAddressesWaitForTheirDialerOrAMinute) {
  const std::string addr = "tcp://198.51.100.1:1";
  DialFixture<> fx({Device(device(1), {addr, "foo://x"})});
  fx.Start();
  // The ramp-up puts passes at 0, 1, 3, 7, 15, 31 and 63 s. At 63 s the ramp-up value is 64, no
  // longer below the 60 s sleep, so from that pass on due times count.
  fx.RunUntil(151);
  // Every pass of the ramp-up dials; then the 120 s of reconnectionIntervalS.
  EXPECT_EQ(fx.dials.Times(addr, fx.start), (std::vector<int64_t>{0, 1, 3, 7, 15, 31, 151}));
  // The failed check comes back after a minute: at 91 and at 151.
  EXPECT_EQ(fx.logs.Count({"INFO: Dialer for foo://x: unknown address scheme \"foo\""}), 8u);
  // Skipped in the passes at 63 and 91 s, as the dial at 31 s made it due at 151.
  EXPECT_EQ(fx.logs.Count(
                {"DEBUG: Not dialing " + device(1).String() + " via " + addr + " as sleep is "}),
            2u)
      << fx.logs.Dump();
  EXPECT_TRUE(fx.logs.Has("sleep until next dial 28s"));
}

// A model whose Connection holds every caller until released, counting
// how many wait at once.
class blockingModel final : public modelview::Model {
 public:
  // The one condition variable serves both directions: it tells the test that another caller is
  // inside, and it lets the callers go once open is set. The null result means the device is not
  // connected.
  std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID&) override {
    std::unique_lock lk(mu);
    inside++;
    calls++;
    maxInside = std::max(maxInside, inside);
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    inside--;
    return nullptr;
  }
  void AddConnection(std::shared_ptr<modelview::Connection>,
                     const protocol::HelloResult&) override {}
  void AddSharedFolderDevice(const std::string&, const protocol::DeviceID&) override {}
  void CloseDevice(const protocol::DeviceID&) override {}
  protocol::Hello GetHello(const protocol::DeviceID&) override { return {}; }
  base::Error OnHello(const protocol::DeviceID&, const std::string&,
                      const protocol::HelloResult&) override {
    return {};
  }
  void Closed(protocol::Connection&, const base::Error&) override {}
  void ClusterConfig(const protocol::DeviceID&, protocol::ClusterConfig) override {}
  void DownloadProgress(const protocol::DeviceID&, const std::string&,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {}
  void Index(const protocol::DeviceID&, const std::string&,
             std::vector<protocol::FileInfo>) override {}
  void IndexUpdate(const protocol::DeviceID&, const std::string&,
                   std::vector<protocol::FileInfo>) override {}
  base::Error Request(const protocol::DeviceID&, const std::string&, const std::string&, int64_t,
                      std::span<const uint8_t>, uint32_t, bool, std::span<uint8_t>) override {
    return {};
  }

  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, maxInside = 0, calls = 0;
  bool open = false;
};

TEST(DialLoop, AtMostItsLimitOfDevicesAreWorkedOnAtOnce) {
  std::vector<config::DeviceConfiguration> devices;
  for (int i = 0; i < 600; i++) devices.push_back(Device(device(i)));
  DialFixture<blockingModel> fx(devices);
  fx.Start();
  {
    std::unique_lock lk(fx.model.mu);
    // The 512 workers each hold one device inside Connection, leaving 88 of the 600 in the queue.
    // The pause below gives a surplus caller time to show up in maxInside.
    ASSERT_TRUE(fx.model.cv.wait_for(lk, 60s, [&] { return fx.model.inside == 512; }));
  }
  // The others wait for a worker.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(fx.model.mu);
    EXPECT_EQ(fx.model.maxInside, static_cast<int>(kMaxDialWorkers));
    fx.model.open = true;
  }
  fx.model.cv.notify_all();
  fx.Passed();
  std::lock_guard lk(fx.model.mu);
  // Each device was asked about once: the clock never moved, so there was no second pass.
  EXPECT_EQ(fx.model.calls, 600);
  EXPECT_EQ(fx.model.maxInside, 512);
}

}  // namespace
}  // namespace tw::connections
