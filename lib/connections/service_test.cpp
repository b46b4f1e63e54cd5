/*
 * Runs the connection service against recording listener factories, a fake or real port-mapping
 * service and captured logs, and checks which listeners each configuration change makes, keeps or
 * stops. Changes reach the service either through the configuration wrapper, as in production, or
 * by calling its commit directly. Tests that only look at the table of listeners never serve the
 * service. Those that need open ports, failures or mappings start it with a Running object first
 * and wait on log lines, events or the fake before checking anything. The last test looks only at
 * the process-wide scheme tables.
 */
#include "connections/service.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "connections/deprecated.h"
#include "connections/tcp_listen.h"
#include "connections/testing_test.h"
#include "connections/util.h"
#include "modelview/fake_connmodel.h"
#include "nat/testing_test.h"

namespace tw::connections {
namespace {

using namespace testing;
using modelview::testing::FakeConnModel;

const tlsutil::Certificate& ours() { return Cert("tarnwick", 30); }

// The TCP listener factory, recording what it makes; its Valid answers
// what the test says.
class recordingFactory final : public listenerFactory {
 public:
  // Calls the hook before taking the lock, so a test can block inside onNew while other threads
  // still read Made or Last. The listener made is a TCP one whatever the scheme, which lets the
  // relay factory of the fixture work without a relay.
  std::shared_ptr<genericListener> New(const util::URL& uri, config::Wrapper& cfg,
                                       const net::TLSContext& tls, std::shared_ptr<ConnQueue> conns,
                                       std::shared_ptr<nat::Service> natService) const override {
    if (onNew) onNew(uri);
    auto l = std::make_shared<tcpListener>(fixupPort(uri, config::DefaultTCPPort), cfg, tls,
                                           std::move(conns), *this, std::move(natService));
    std::lock_guard lk(mu);
    made.push_back(l);
    return l;
  }
  // Without a valid function every configuration is accepted.
  base::Error Valid(const config::Configuration& cfg) const override {
    return valid ? valid(cfg) : base::Error();
  }
  size_t Made() const {
    std::lock_guard lk(mu);
    return made.size();
  }
  // Null both when nothing was made and when the newest listener has already been destroyed, since
  // only weak pointers are kept.
  std::shared_ptr<genericListener> Last() const {
    std::lock_guard lk(mu);
    return made.empty() ? nullptr : made.back().lock();
  }

  std::function<base::Error(const config::Configuration&)> valid;
  std::function<void(const util::URL&)> onNew;
  mutable std::mutex mu;
  // Weak, so that recording a listener does not keep it alive after the service has dropped it.
  mutable std::vector<std::weak_ptr<genericListener>> made;
};

// Everything one service needs, built in place. The order of the members matters: the service
// keeps references to the clock, the bus, the configuration, the model and the scheme table, so it
// is declared last and destroyed first. The log capture comes first and so outlives them all.
struct ServiceFixture {
  // With providers, the connection service gets the real port-mapping
  // service (on the real clock) asking them; else the fake.
  explicit ServiceFixture(std::vector<std::string> listen, bool nat = false,
                          std::vector<nat::DiscoverFunc> natProviders = {}) {
    auto c = Document(IDOf(ours()), std::move(listen));
    c.Options.NATEnabled = nat;
    cfg = config::Wrap("/nonexistent/config", c, bus);
    auto deprecated = std::make_shared<const deprecatedListenerFactory>();
    // One factory serves the three TCP schemes, so its count covers them together. The pool
    // schemes are left out on purpose: the pool address within "default" then takes the
    // unknown-scheme path instead of making a listener.
    listeners = {{"tcp", tcp},     {"tcp4", tcp},       {"tcp6", tcp},
                 {"relay", relay}, {"kcp", deprecated}, {"kcp4", deprecated}};
    // The same kind of answer for relays as a disabled option gives, read from the configuration
    // being committed, so a test can switch relays by changing one option.
    relay->valid = [](const config::Configuration& c) {
      return c.Options.RelaysEnabled ? base::Error() : errDisabled;
    };
    ServiceOptions opts;
    opts.clock = &clock;
    opts.bus = &bus;
    opts.listeners = &listeners;
    opts.natService = fakeNAT;
    if (!natProviders.empty()) {
      opts.natService = nat::NewService(IDOf(ours()), *cfg, {.providers = std::move(natProviders)});
    }
    svc = NewService(*cfg, IDOf(ours()), model, DeviceContext(ours()), "bep/1.0", "tarnwick", opts);
  }

  // Goes through the wrapper and waits for its committers, so the service has applied the change
  // by the time this returns.
  void Listen(std::vector<std::string> listen) {
    auto c = cfg->RawCopy();
    c.Options.ListenAddresses = std::move(listen);
    auto r = cfg->Replace(c);
    ASSERT_FALSE(r.err) << r.err.Text();
    r.waiter.Wait();
  }
  // The same change handed to the service directly, as the wrapper would
  // after cleaning (which would drop "kcp" addresses).
  void Commit(std::vector<std::string> listen) {
    // The wrapper's own configuration is left as it was, so "from" is the same in each such call,
    // whatever earlier calls handed over.
    auto from = cfg->RawCopy();
    auto to = from;
    to.Options.ListenAddresses = std::move(listen);
    svc->CommitConfiguration(from, to);
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const auto& [k, v] : svc->Status()) out.push_back(k);
    return out;
  }

  LogCapture logs;
  base::FakeClock clock;
  events::Logger bus;
  std::unique_ptr<config::Wrapper> cfg;
  FakeConnModel model;
  std::shared_ptr<FakeNAT> fakeNAT = std::make_shared<FakeNAT>();
  std::shared_ptr<recordingFactory> tcp = std::make_shared<recordingFactory>();
  std::shared_ptr<recordingFactory> relay = std::make_shared<recordingFactory>();
  ListenerFactories listeners;
  std::shared_ptr<Service> svc;
};

TEST(Service, CommitsFollowTheListenAddresses) {
  // The rows run in order against one service, so each starts from the listeners the row before
  // left. The made count is a running total of TCP listeners: it stays at 1 in the second row
  // because the listener is reused, and at 2 from the third row on because removals and rejected
  // addresses make nothing.
  struct Row {
    std::vector<std::string> listen;
    std::vector<std::string> keys;
    size_t made;          // listeners made so far
    std::string logLine;  // a line the commit writes
  } rows[] = {
      {{"default"},
       {"tcp://0.0.0.0:22330"},
       1,
       "INFO: Listener for dynamic+https://relays.tarnwick.net/endpoint: unknown address scheme "
       "\"dynamic+https\""},
      // A member of "default" written out adds no second listener.
      {{"default", "tcp://0.0.0.0:22330"}, {"tcp://0.0.0.0:22330"}, 1, ""},
      {{"tcp://0.0.0.0:22330", "tcp4://127.0.0.1:0"},
       {"tcp4://127.0.0.1:0", "tcp://0.0.0.0:22330"},
       2,
       "DEBUG: Starting listener tcp4://127.0.0.1:0"},
      {{"tcp4://127.0.0.1:0"},
       {"tcp4://127.0.0.1:0"},
       2,
       "DEBUG: Stopping listener tcp://0.0.0.0:22330"},
      {{"kcp://0.0.0.0:22330"}, {}, 2, "DEBUG: Listener for kcp://0.0.0.0:22330 is deprecated"},
      {{"foo://x"}, {}, 2, "INFO: Listener for foo://x: unknown address scheme \"foo\""},
      {{"relay://r:1"}, {}, 2, "DEBUG: Listener for relay://r:1 is disabled"},
      {{"tcp://h/%zz"}, {}, 2, "INFO: Parsing listener address tcp://h/%zz: "},
      {{""}, {}, 2, ""},
      {{}, {}, 2, ""},
  };
  ServiceFixture fx({});
  std::shared_ptr<genericListener> first;
  for (const auto& r : rows) {
    std::string list;
    for (const auto& a : r.listen) list += "[" + a + "]";
    SCOPED_TRACE(list);
    // Cleared for each row, so that a line written by an earlier commit cannot satisfy this one.
    fx.logs.Clear();
    fx.Commit(r.listen);
    EXPECT_EQ(fx.Keys(), r.keys);
    EXPECT_EQ(fx.tcp->Made(), r.made);
    if (!r.logLine.empty()) {
      EXPECT_TRUE(fx.logs.Has(r.logLine)) << fx.logs.Dump();
    }
    if (!first) first = fx.tcp->Last();
    // The listener of the default address lives as long as the address.
    if (!r.keys.empty() && r.keys.back() == "tcp://0.0.0.0:22330") {
      EXPECT_EQ(fx.tcp->made.front().lock(), first);
    }
  }
  EXPECT_TRUE(fx.svc->Status().empty());
  EXPECT_TRUE(fx.svc->AllAddresses().empty());
  EXPECT_TRUE(fx.svc->ExternalAddresses().empty());
  EXPECT_EQ(fx.svc->NATType(), "unknown");
}

TEST(Service, ARunningListenerIsKeptAcrossCommitsAndStoppedWhenRemoved) {
  ServiceFixture fx({"tcp4://127.0.0.1:0"});
  // The listener asks for port 0, so the real port is known only from the log line written once it
  // listens.
  Running running(*fx.svc);
  int port = StartedPort(fx.logs);
  ASSERT_NE(port, 0);
  // Other changes leave it running.
  auto c = fx.cfg->RawCopy();
  c.Options.MaxSendKbps = 100;
  fx.cfg->Replace(c).waiter.Wait();
  fx.Listen({"tcp4://127.0.0.1:0", "kcp://0.0.0.0:1"});
  // The logs are not cleared in this test, so a single start line over the whole run means neither
  // change restarted the listener.
  EXPECT_EQ(fx.logs.Count({"TCP listener (", ") starting"}), 1u);
  EXPECT_FALSE(fx.logs.Has("shutting down"));
  EXPECT_TRUE(ConnectLoopback(port));

  // The port is closed by the time the commit has finished, so the checks below need no waiting.
  fx.Listen({});
  EXPECT_TRUE(fx.logs.Has("DEBUG: Stopping listener tcp4://127.0.0.1:0"));
  EXPECT_TRUE(
      fx.logs.Has("INFO: TCP listener (127.0.0.1:" + std::to_string(port) + ") shutting down"));
  EXPECT_FALSE(ConnectLoopback(port));
}

TEST(Service, TurningRelaysOffStopsTheirListenersAndOnMakesThemAgain) {
  ServiceFixture fx({});
  auto c = fx.cfg->RawCopy();
  c.Options.RelaysEnabled = true;
  c.Options.ListenAddresses = {"relay://127.0.0.1:0"};
  fx.cfg->Replace(c).waiter.Wait();
  EXPECT_EQ(fx.Keys(), std::vector<std::string>{"relay://127.0.0.1:0"});
  // The listen address stays configured; only the factory's answer changes. The listener must go
  // because its factory became invalid, not because its address was removed.
  c.Options.RelaysEnabled = false;
  fx.cfg->Replace(c).waiter.Wait();
  EXPECT_TRUE(fx.Keys().empty());
  EXPECT_TRUE(fx.logs.Has("DEBUG: Stopping listener relay://127.0.0.1:0")) << fx.logs.Dump();
  c.Options.RelaysEnabled = true;
  fx.cfg->Replace(c).waiter.Wait();
  EXPECT_EQ(fx.Keys(), std::vector<std::string>{"relay://127.0.0.1:0"});
  // A stopped listener is not revived: switching back on makes a second one.
  EXPECT_EQ(fx.relay->Made(), 2u);
}

TEST(Service, StatusShowsAnErrorOnlyForAFailedListener) {
  // The empty label between the two dots makes the lookup fail, so one listener fails while the
  // other works.
  ServiceFixture fx({"tcp4://127.0.0.1:0", "tcp://bad..name:1"});
  Running running(*fx.svc);
  ASSERT_NE(StartedPort(fx.logs), 0);
  ASSERT_FALSE(fx.logs.WaitFor({"INFO: Listen (BEP/tcp): lookup bad..name"}).empty());
  // Each new attempt clears the error until it fails again.
  auto status = fx.svc->Status();
  // The log line may be seen when a new attempt has already cleared the error, so the status is
  // polled, up to 1000 times a millisecond apart, until a copy with the error is caught.
  for (int i = 0; i < 1000 && !status.at("tcp://bad..name:1").error; i++) {
    std::this_thread::sleep_for(1ms);
    status = fx.svc->Status();
  }
  ASSERT_EQ(status.size(), 2u);
  const auto& bad = status.at("tcp://bad..name:1");
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error->find("lookup bad..name"), std::string::npos);
  // A failed listener still reports its configured address, on both the LAN and the WAN side.
  EXPECT_EQ(bad.lanAddresses, std::vector<std::string>{"tcp://bad..name:1"});
  EXPECT_EQ(bad.wanAddresses, std::vector<std::string>{"tcp://bad..name:1"});
  const auto& good = status.at("tcp4://127.0.0.1:0");
  EXPECT_FALSE(good.error);
  EXPECT_EQ(good.lanAddresses, std::vector<std::string>{"tcp4://127.0.0.1:0"});
}

TEST(Service, ChangedAddressesArePostedAsURLObjectsAndListed) {
  ServiceFixture fx({"tcp4://127.0.0.1:0"});
  // Subscribed before the service runs, so the event cannot be missed.
  auto sub = fx.bus.Subscribe(events::kListenAddressesChanged);
  Running running(*fx.svc);
  auto mapping = fx.fakeNAT->WaitMapping();
  ASSERT_TRUE(mapping);
  // The predicate holds once the mapping's addresses show up beside the listener's own, which
  // alone makes one.
  fx.fakeNAT->Grant(*mapping, "203.0.113.7", 40000,
                    [&] { return fx.svc->ExternalAddresses().size() > 1; });
  auto ev = sub->Poll(base::Seconds(10));
  ASSERT_TRUE(ev) << ev.error().Text();
  const nlohmann::json& data = *ev->Data;
  nlohmann::json address = {
      {"Scheme", "tcp4"},      {"Opaque", ""},   {"User", nullptr},
      {"Host", "127.0.0.1:0"}, {"Path", ""},     {"RawPath", ""},
      {"ForceQuery", false},   {"RawQuery", ""}, {"Fragment", ""},
  };
  EXPECT_EQ(data["address"], address);
  EXPECT_EQ(data["lan"], nlohmann::json::array({address}));
  ASSERT_EQ(data["wan"].size(), 3u);
  EXPECT_EQ(data["wan"][0], address);
  EXPECT_EQ(data["wan"][1]["Host"], "203.0.113.7:40000");
  EXPECT_EQ(data["wan"][2]["Host"], "0.0.0.0:40000");
  std::vector<std::string> keys;
  for (const auto& [k, v] : data["wan"][1].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ForceQuery", "Fragment", "Host", "Opaque", "Path",
                                            "RawPath", "RawQuery", "Scheme", "User"}));

  EXPECT_EQ(fx.svc->ExternalAddresses(),
            (std::vector<std::string>{"tcp4://0.0.0.0:40000", "tcp4://127.0.0.1:0",
                                      "tcp4://203.0.113.7:40000"}));
  // The LAN address is also among the WAN ones, and duplicates are dropped, so both lists come out
  // equal.
  EXPECT_EQ(fx.svc->AllAddresses(), fx.svc->ExternalAddresses());
  fx.bus.Unsubscribe(sub);
}

TEST(Service, NATFollowsItsOptionAndTheSameValueChangesNothing) {
  ServiceFixture fx({}, true);
  EXPECT_TRUE(fx.logs.Has("DEBUG: Starting NAT service"));
  Running running(*fx.svc);
  ASSERT_TRUE(fx.fakeNAT->WaitServing(1));
  // Clears the logs first, so each check sees only the lines of its own change. "NAT service"
  // matches both the starting and the stopping line.
  auto setNAT = [&](bool on) {
    fx.logs.Clear();
    auto c = fx.cfg->RawCopy();
    c.Options.NATEnabled = on;
    c.Options.MaxRecvKbps++;  // something changes either way
    fx.cfg->Replace(c).waiter.Wait();
  };
  setNAT(true);
  EXPECT_FALSE(fx.logs.Has("NAT service"));
  EXPECT_EQ(fx.fakeNAT->Serves(), 1);
  setNAT(false);
  EXPECT_TRUE(fx.logs.Has("DEBUG: Stopping NAT service"));
  EXPECT_TRUE(fx.fakeNAT->WaitServing(0));
  setNAT(false);
  EXPECT_FALSE(fx.logs.Has("NAT service"));
  setNAT(true);
  EXPECT_TRUE(fx.logs.Has("DEBUG: Starting NAT service"));
  EXPECT_TRUE(fx.fakeNAT->WaitServing(1));
  // One run from the start and one after switching back on; the repeated values added none.
  EXPECT_EQ(fx.fakeNAT->Serves(), 2);
}

// The real port-mapping service under the connection service: a device
// that reports an external address (never dialed) gives the listener WAN
// addresses, announced as changed, until NAT is switched off.
TEST(Service, WithNATOnAListenerGetsTheExternalAddressesOfItsMapping) {
  auto device = std::make_shared<nat::testing::FakeDevice>("gw", "203.0.113.7");
  // A concrete port rather than 0, so that the listener's address and the internal port of the
  // mapping request are known beforehand.
  const int port = FreePort();
  const std::string key = "tcp4://127.0.0.1:" + std::to_string(port);
  ServiceFixture fx({key}, true, {[device](base::Duration, base::Duration) {
                      return std::vector<std::shared_ptr<nat::Device>>{device};
                    }});
  auto sub = fx.bus.Subscribe(events::kListenAddressesChanged);
  // Skips events whose WAN list has another length, looking at no more than ten. When none fits it
  // returns a null value of size 0, which fails the caller's size check.
  auto waitWAN = [&](size_t n) {
    for (int i = 0; i < 10; i++) {
      auto ev = sub->Poll(base::Seconds(10));
      if (!ev) break;
      if ((*ev->Data)["wan"].size() == n) return (*ev->Data)["wan"];
    }
    return nlohmann::json();
  };
  Running running(*fx.svc);

  auto wan = waitWAN(3);  // the pass comes a second after the listener's mapping
  ASSERT_EQ(wan.size(), 3u);
  ASSERT_EQ(device->Requests().size(), 1u);
  EXPECT_EQ(device->Requests()[0].internalPort, port);
  // The external port is not chosen by the test, so it is read from the request the device
  // recorded.
  const std::string mapped = std::to_string(device->Requests()[0].externalPort);
  EXPECT_EQ(wan[1]["Host"], "203.0.113.7:" + mapped);
  EXPECT_EQ(wan[2]["Host"], "0.0.0.0:" + mapped);
  EXPECT_EQ(
      fx.svc->ExternalAddresses(),
      (std::vector<std::string>{"tcp4://0.0.0.0:" + mapped, key, "tcp4://203.0.113.7:" + mapped}));

  auto c = fx.cfg->RawCopy();
  c.Options.NATEnabled = false;
  fx.cfg->Replace(c).waiter.Wait();
  EXPECT_EQ(waitWAN(1).size(), 1u);
  EXPECT_EQ(fx.svc->ExternalAddresses(), std::vector<std::string>{key});
  fx.bus.Unsubscribe(sub);
}

TEST(Service, TwoCommitsAtOnceTakeTurns) {
  ServiceFixture fx({});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  bool release = false;
  // Blocks the first commit in the middle of making its listener. Waiting on the condition
  // variable releases mu, so a second commit that got in here could record its "enter" at once;
  // only the service's own lock keeps it out.
  fx.tcp->onNew = [&](const util::URL& u) {
    std::unique_lock lk(mu);
    order.push_back("enter " + u.Host);
    cv.notify_all();
    if (u.Host == "127.0.0.1:1") cv.wait(lk, [&] { return release; });
    order.push_back("leave " + u.Host);
  };
  auto doc = [&](std::string addr) {
    auto c = fx.cfg->RawCopy();
    c.Options.ListenAddresses = {addr};
    return c;
  };
  auto from = fx.cfg->RawCopy();
  auto first = std::async(std::launch::async,
                          [&] { fx.svc->CommitConfiguration(from, doc("tcp://127.0.0.1:1")); });
  {
    // The second commit starts only after the first is inside the factory, which fixes who goes
    // first.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !order.empty(); });
  }
  auto second = std::async(std::launch::async,
                           [&] { fx.svc->CommitConfiguration(from, doc("tcp://127.0.0.1:2")); });
  // The second waits for the first to finish.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.get();
  second.get();
  EXPECT_EQ(order, (std::vector<std::string>{"enter 127.0.0.1:1", "leave 127.0.0.1:1",
                                             "enter 127.0.0.1:2", "leave 127.0.0.1:2"}));
  // Both commits were given the same "from", without listen addresses, yet the first one's
  // listener is gone: what to stop follows from the listeners held, not from the old
  // configuration.
  EXPECT_EQ(fx.Keys(), std::vector<std::string>{"tcp://127.0.0.1:2"});
}

TEST(Service, TheDefaultTablesHoldTCPRelaysAndTheDeprecatedSchemes) {
  config::Configuration c;
  for (std::string scheme : {"tcp", "tcp4", "tcp6"}) {
    ASSERT_TRUE(DefaultListenerFactories().contains(scheme));
    EXPECT_FALSE(DefaultListenerFactories().at(scheme)->Valid(c));
    EXPECT_EQ(DefaultDialerFactories().at(scheme)->Priority(), 10);
  }
  for (std::string scheme : {"kcp", "kcp4", "kcp6"}) {
    EXPECT_TRUE(base::Is(DefaultListenerFactories().at(scheme)->Valid(c), errDeprecated));
    EXPECT_TRUE(base::Is(DefaultDialerFactories().at(scheme)->Valid(c), errDeprecated));
  }
  // One relay listener factory for relays and pools; relays alone are dialed.
  const auto& relay = DefaultListenerFactories().at("relay");
  // Compares pointers: the three schemes share one factory object.
  EXPECT_EQ(DefaultListenerFactories().at("dynamic+http"), relay);
  EXPECT_EQ(DefaultListenerFactories().at("dynamic+https"), relay);
  EXPECT_EQ(DefaultDialerFactories().at("relay")->Priority(), 200);
  EXPECT_FALSE(DefaultDialerFactories().contains("dynamic+https"));
  // Three TCP, three deprecated and three relay schemes make 9; dialing lacks the two pool
  // schemes, which leaves 7.
  EXPECT_EQ(DefaultListenerFactories().size(), 9u);
  EXPECT_EQ(DefaultDialerFactories().size(), 7u);
}

}  // namespace
}  // namespace tw::connections
