/*
 * Runs real relay listeners and dialers against a fake relay and checks registration, session
 * hand-over, retries and shutdown. ListenerFixture owns one listener, its configuration, a fake
 * clock and the connection queue; Serve runs the listener on a second thread, and Stop ends it and
 * collects the result. The listener's waits run on the fake clock, so a test first blocks until
 * the expected timers are pending and then advances it. Waits for other threads use real time with
 * a limit. The last test runs a whole Service and switches relays off and on through configuration
 * commits.
 */
#include <gtest/gtest.h>

#include <future>

#include "connections/relay_dial.h"
#include "connections/relay_listen.h"
#include "connections/service.h"
#include "connections/testing_test.h"
#include "modelview/fake_connmodel.h"
#include "relay/client/methods.h"
#include "relay/testing/fakerelay.h"

namespace tw::connections {
namespace {

using namespace testing;
using relay::testing::FakeRelay;

// Same name, different number: three separate device identities. The listener is ours and the
// usual dialer theirs; third stands for a device the relay does not know or a peer that stays
// silent.
const tlsutil::Certificate& ours() { return Cert("tarnwick", 20); }
const tlsutil::Certificate& theirs() { return Cert("tarnwick", 21); }
const tlsutil::Certificate& third() { return Cert("tarnwick", 22); }

// A relay that cannot start is reported through base::Bug, so callers use the pointer without a
// check of their own.
std::unique_ptr<FakeRelay> startRelay() {
  auto r = FakeRelay::Start({.cert = Cert("relay", 23)});
  if (!r) base::Bug("fake relay: " + r.error().Text());
  return std::move(*r);
}

// Dereferences the parse result unchecked, so pass only addresses known to parse.
util::URL url(const std::string& s) { return *util::ParseURL(s); }

// Waits (real time, at most 10 s) for pred.
template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return pred();
}

// A relay listener of ours on a listen address, served on a thread of its
// own, with the queue it hands connections to.
struct ListenerFixture {
  explicit ListenerFixture(const std::string& listen, relayListenerOptions opts = {}) {
    config::Configuration c = Document(IDOf(ours()), {listen});
    c.Options.RelaysEnabled = true;
    // Two minutes lies above kMinRelayRetry, so the configured value decides the wait and the log
    // says "retrying in 2m".
    c.Options.RelayReconnectIntervalM = 2;
    cfg = config::Wrap("/nonexistent/config", c);
    // A test that brings no clock gets the fixture's fake one, and the listener's waits then end
    // only when the test advances it.
    if (!opts.clock) opts.clock = &clock;
    listener = std::make_shared<relayListener>(url(listen), *cfg, DeviceContext(ours()), conns,
                                               factory, std::move(opts));
    // The callback captures this and runs while the listener serves, so the fixture must stay in
    // place until Stop has collected the serving thread.
    listener->OnAddressesChanged([this](genericListener& l) {
      EXPECT_EQ(&l, listener.get());
      changes++;
    });
  }
  ~ListenerFixture() { Stop(); }

  void Serve() {
    // The async policy forces a thread. A deferred run would start only inside get(), and Ended
    // would never see it ready. The background context never ends by itself, so only Stop or a
    // failure ends Serve.
    served = std::async(std::launch::async, [this] { return listener->Serve(base::Background()); });
  }
  // The listener is stopped first, because get() blocks until Serve returns. The future is not
  // valid when Serve was never called or the test already took its result; then there is nothing
  // to wait for.
  void Stop() {
    listener->Stop();
    if (served.valid()) served.get();
  }
  bool Ended(std::chrono::milliseconds limit = 10s) {
    // Needs a valid future: call it after Serve and before served.get(). A limit of 0ms just
    // polls.
    return served.wait_for(limit) == std::future_status::ready;
  }
  // The next connection the listener hands over.
  std::unique_ptr<internalConn> Next() {
    // The real clock is used on purpose: nobody advances the fake one while this thread blocks in
    // Recv. A time-out gives null, which the tests assert on.
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    auto c = conns->Recv(ctx);
    cancel();
    return c ? std::move(*c) : nullptr;
  }

  // Members are destroyed in reverse order, so the logs, the clock and the configuration outlive
  // the listener that uses them.
  LogCapture logs{{"connections", "relay"}};
  base::FakeClock clock;
  std::unique_ptr<config::Wrapper> cfg;
  relayListenerFactory factory;
  std::shared_ptr<ConnQueue> conns = std::make_shared<ConnQueue>(0);
  std::shared_ptr<relayListener> listener;
  std::future<base::Error> served;
  // Atomic because the listener's side counts while the test thread reads.
  std::atomic<int> changes{0};
};

// Three minutes differs from the fixture's two, so the redial check cannot pass with the
// listener's figure.
std::unique_ptr<config::Wrapper> dialerConfig(bool relays = true) {
  config::Configuration c = Document(IDOf(theirs()), {});
  c.Options.RelaysEnabled = relays;
  c.Options.RelayReconnectIntervalM = 3;
  return config::Wrap("/nonexistent/config", c);
}

TEST(RelayFactories, FollowRelaysEnabled) {
  config::Configuration c = config::New(IDOf(ours()));
  relayListenerFactory listeners;
  relayDialerFactory dialers;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the factory
  // accepts the configuration.
  EXPECT_FALSE(listeners.Valid(c));
  EXPECT_FALSE(dialers.Valid(c));
  c.Options.RelaysEnabled = false;
  EXPECT_EQ(listeners.Valid(c), errDisabled);
  EXPECT_EQ(dialers.Valid(c), errDisabled);
  EXPECT_EQ(errDisabled.Text(), "disabled by configuration");
  EXPECT_TRUE(dialers.AlwaysWAN());
  EXPECT_EQ(dialers.Priority(), 200);
  EXPECT_EQ(dialers.String(), "Relay Dialer");
  auto cfg = dialerConfig();
  EXPECT_EQ(dialers.New(*cfg, DeviceContext(theirs()))->RedialFrequency(), base::Minutes(3));
}

// Both sides of one session: our listener takes the invitation in the role
// the relay gives it, their dialer the other, and each hands over its side.
TEST(RelayTransport, TheInvitationDecidesTheTLSRoleOnBothSides) {
  auto relay = startRelay();
  ListenerFixture fx(relay->URL());
  fx.Serve();
  ASSERT_TRUE(relay->WaitJoined(IDOf(ours())));
  auto cfg = dialerConfig();
  relayDialer dialer(*cfg, DeviceContext(theirs()));
  // Both roles go through the same registration and the same dialer, so only the invitation
  // differs between the rounds.
  for (bool listenerServes : {true, false}) {
    SCOPED_TRACE(listenerServes ? "listener is the TLS server" : "listener is the TLS client");
    // Invite returns the dialer's half. With listenerServes true, its ServerSocket is false:
    // exactly one side acts as the TLS server.
    auto theirInv = relay->Invite(IDOf(ours()), IDOf(theirs()), listenerServes);
    ASSERT_TRUE(theirInv);
    ASSERT_EQ(theirInv->ServerSocket, !listenerServes);
    // Must be set before Dial, so that the relay answers the dialer with the half that matches the
    // invitation the listener already holds.
    relay->SetConnectAnswer(*theirInv);
    auto dialed = dialer.Dial(IDOf(ours()), url(relay->URL()));
    ASSERT_TRUE(dialed) << dialed.error().Text();
    auto accepted = fx.Next();
    ASSERT_NE(accepted, nullptr) << fx.logs.Dump();
    EXPECT_EQ((*dialed)->Type(), "relay-client");
    EXPECT_EQ(accepted->Type(), "relay-server");
    EXPECT_EQ((*dialed)->Priority(), 200);
    EXPECT_EQ(accepted->Priority(), 200);
    // Each side must see the other's certificate, which shows that the two ends belong to one
    // session.
    EXPECT_EQ(accepted->TLS().PeerCertificates().at(0), theirs().Leaf());
    EXPECT_EQ((*dialed)->TLS().PeerCertificates().at(0), ours().Leaf());
    // The session carries their bytes.
    const std::vector<uint8_t> hello{'h', 'i'};
    ASSERT_FALSE((*dialed)->TLS().Write(hello));
    std::vector<uint8_t> got(2);
    ASSERT_FALSE(base::ReadFull(accepted->TLS(), got));
    EXPECT_EQ(got, hello);
  }
  // Without a scripted answer the relay opens the session itself.
  relay->SetConnectAnswer(std::nullopt);
  auto dialed = dialer.Dial(IDOf(ours()), url(relay->URL()));
  ASSERT_TRUE(dialed) << dialed.error().Text();
  ASSERT_NE(fx.Next(), nullptr);
  // A device that is not registered there is refused by the relay.
  auto refused = dialer.Dial(IDOf(third()), url(relay->URL()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Incorrect response code 1: not connected");
}

TEST(RelayListener, ASilentPeerTimesOutWhileTheNextInvitationIsServed) {
  auto relay = startRelay();
  ListenerFixture fx(relay->URL(), {.handshakeTimeout = base::Seconds(2)});
  fx.Serve();
  ASSERT_TRUE(relay->WaitJoined(IDOf(ours())));
  // Joins the session, then says nothing.
  auto silentInv = relay->Invite(IDOf(ours()), IDOf(third()), true);
  ASSERT_TRUE(silentInv);
  // Joining without starting a handshake leaves the listener waiting on this session until its
  // time-out of two seconds.
  auto silent = relay::client::JoinSession(*silentInv);
  ASSERT_TRUE(silent) << silent.error().Text();
  // A second peer is served meanwhile.
  auto inv = relay->Invite(IDOf(ours()), IDOf(theirs()), true);
  ASSERT_TRUE(inv);
  auto joined = relay::client::JoinSession(*inv);
  ASSERT_TRUE(joined) << joined.error().Text();
  auto tls = net::TLSConn::Client(std::move(*joined), DeviceContext(theirs()));
  ASSERT_FALSE(tls->HandshakeWithin(base::Seconds(10)));
  auto accepted = fx.Next();
  ASSERT_NE(accepted, nullptr);
  // Checked before the wait below: no time-out may have been logged yet, or the second peer might
  // have been served only after the first one failed. The line below then expects that time-out
  // without any advance of the fake clock.
  EXPECT_EQ(fx.logs.Count({"TLS handshake"}), 0u) << "served before the silent one timed out";
  EXPECT_FALSE(fx.logs.WaitFor({"INFO: Listen (BEP/relay): TLS handshake:"}).empty());
}

TEST(RelayListener, APoolListenerReportsTheRelayOnceRegisteredAndEachNewRegistration) {
  auto relay = startRelay();
  // Holds the pool fetch open, so the test can look at the listener before it has a relay.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fetches{0};
  relayListenerOptions opts;
  // The same relay listed twice: a dropped registration leads to the second.
  opts.client.fetch = [&, released](const std::string& u, const base::Context&) {
    fetches++;
    EXPECT_EQ(u, "http://pool.invalid/endpoint?x=1");
    released.wait();
    return base::Result<std::string>(R"({"relays": [{"url": ")" + relay->URL() +
                                     R"("}, {"url": ")" + relay->URL() + R"("}]})");
  };
  // Equal zero latencies keep the choice of relay free of real measurements.
  opts.client.probe = [](const util::URL&) {
    return base::Result<base::Duration>(base::Seconds(0));
  };
  ListenerFixture fx("dynamic+http://pool.invalid/endpoint?x=1", opts);
  fx.Serve();
  ASSERT_TRUE(eventually([&] { return fetches == 1; }));
  EXPECT_TRUE(fx.listener->WANAddresses().empty());
  EXPECT_TRUE(fx.listener->LANAddresses().empty());
  release.set_value();
  ASSERT_TRUE(relay->WaitJoined(IDOf(ours())));
  ASSERT_TRUE(eventually([&] { return !fx.listener->WANAddresses().empty(); }));
  EXPECT_EQ(fx.listener->WANAddresses(), std::vector<util::URL>{url(relay->URL())});
  EXPECT_EQ(fx.listener->LANAddresses(), fx.listener->WANAddresses());
  EXPECT_EQ(fx.changes, 0) << "told only at the next look";
  // The listener's look and the client's silence timer.
  ASSERT_TRUE(fx.clock.BlockUntilPending(2));
  fx.clock.Advance(kRelayAddressLook);
  ASSERT_TRUE(eventually([&] { return fx.changes == 1; }));

  relay->Drop(IDOf(ours()));
  // The count comes first: WaitJoined alone could still see the registration that was just
  // dropped.
  ASSERT_TRUE(relay->WaitJoins(IDOf(ours()), 2));
  ASSERT_TRUE(relay->WaitJoined(IDOf(ours())));
  ASSERT_TRUE(fx.clock.BlockUntilPending(2));
  fx.clock.Advance(kRelayAddressLook);
  // Both list entries name the same relay, so the address is unchanged; the second notice comes
  // from the new registration itself.
  ASSERT_TRUE(eventually([&] { return fx.changes == 2; }));
  EXPECT_EQ(fetches, 1) << "the next relay comes from the same list";
}

TEST(RelayListener, ErrorPrefersTheListenersOwn) {
  auto relay =
      FakeRelay::Start({.cert = Cert("relay", 23), .joinAnswer = relay::protocol::RelayFull{}});
  ASSERT_TRUE(relay);
  std::atomic<int> made{0};
  relayListenerOptions opts;
  opts.newClient = [&](const util::URL& u, const tlsutil::Certificate& c, base::Duration t,
                       relay::client::ClientOptions o)
      -> base::Result<std::shared_ptr<relay::client::RelayClient>> {
    // The first client is real and meets a full relay; the second attempt fails before there is a
    // client, which is the listener's own error.
    if (made++ == 0) return relay::client::NewClient(u, c, nullptr, t, o);
    return base::Fail(base::NewError("no client today"));
  };
  ListenerFixture fx((*relay)->URL(), opts);
  fx.Serve();
  // The client's own failure shows while the listener has none and waits
  // to try again.
  ASSERT_FALSE(fx.logs.WaitFor({"Relay listener (", ") retrying in 2m"}).empty());
  EXPECT_EQ(fx.listener->Error().Text(), "relay full");
  ASSERT_TRUE(fx.clock.BlockUntilPending(1));
  fx.clock.Advance(base::Minutes(2));
  ASSERT_TRUE(fx.Ended());
  // get() empties the future, so the fixture's Stop does not collect it a second time.
  EXPECT_EQ(fx.served.get().Text(), "no client today");
  EXPECT_EQ(fx.listener->Error().Text(), "no client today");
  EXPECT_FALSE(fx.logs.WaitFor({"WARNING: Listen (BEP/relay): no client today"}).empty());
}

// A lost relay costs one reconnect interval, not the supervisor's back-off:
// the listener registers again through a fresh client, and a stop during
// the wait ends Serve at once.
TEST(RelayListener, ALostRelayIsJoinedAgainAfterTheReconnectInterval) {
  auto relay = startRelay();
  ListenerFixture fx(relay->URL());
  fx.Serve();
  ASSERT_TRUE(relay->WaitJoined(IDOf(ours())));
  const auto first = fx.listener->WANAddresses();
  ASSERT_EQ(first.size(), 1u);

  relay->Drop(IDOf(ours()));
  ASSERT_FALSE(fx.logs.WaitFor({"Relay listener (", ") retrying in 2m"}).empty());
  ASSERT_TRUE(fx.clock.BlockUntilPending(1));
  EXPECT_EQ(fx.clock.Pending(), 1u) << "only the wait is pending";
  EXPECT_TRUE(fx.listener->Error()) << "the client's loss shows meanwhile";
  // One second short of the two minutes: 1m59s must bring no new join, and the remaining second
  // must.
  fx.clock.Advance(base::Minutes(2) - base::Seconds(1));
  EXPECT_EQ(relay->Joins(IDOf(ours())), 1);
  EXPECT_FALSE(fx.Ended(0ms));
  fx.clock.Advance(base::Seconds(1));
  ASSERT_TRUE(relay->WaitJoins(IDOf(ours()), 2)) << fx.logs.Dump();
  ASSERT_TRUE(relay->WaitJoined(IDOf(ours())));
  // The error came from the old client, so it is gone once a fresh one has taken its place.
  EXPECT_FALSE(fx.listener->Error());
  EXPECT_EQ(fx.listener->WANAddresses(), first);

  relay->Drop(IDOf(ours()));
  // Counts up to two, because a plain wait for the text would be met by the message of the first
  // loss.
  ASSERT_TRUE(eventually([&] { return fx.logs.Count({"retrying in 2m"}) == 2; }));
  ASSERT_TRUE(fx.clock.BlockUntilPending(1));
  fx.listener->Stop();
  ASSERT_TRUE(fx.Ended());
  // A stop is no failure, so Serve returns an empty error; the unchanged join count below shows
  // that the pending retry was dropped.
  EXPECT_FALSE(fx.served.get());
  EXPECT_EQ(relay->Joins(IDOf(ours())), 2);
}

TEST(RelayListener, AStopWhileTheClientIsMadeStillEndsServe) {
  auto relay = startRelay();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  relayListenerOptions opts;
  opts.newClient = [&, released](const util::URL& u, const tlsutil::Certificate& c,
                                 base::Duration t, relay::client::ClientOptions o) {
    // A promise can be set only once, so this also relies on the listener making a single client.
    entered.set_value();
    released.wait();
    return relay::client::NewClient(u, c, nullptr, t, o);
  };
  ListenerFixture fx(relay->URL(), opts);
  fx.Serve();
  // From here Serve is inside newClient and has no client to stop yet, so the listener must
  // remember the Stop below until the client exists.
  entered.get_future().wait();
  fx.listener->Stop();
  release.set_value();
  EXPECT_TRUE(fx.Ended());
  EXPECT_EQ(relay->Joins(IDOf(ours())), 0);
}

TEST(RelayService, ACommitTurningRelaysOffStopsRelayListenersAndOnRestartsThem) {
  auto relay = startRelay();
  LogCapture logs{{"connections", "relay"}};
  config::Configuration c = Document(IDOf(ours()), {relay->URL()});
  c.Options.RelaysEnabled = true;
  auto cfg = config::Wrap("/nonexistent/config", c);
  modelview::testing::FakeConnModel model;
  auto svc = NewService(*cfg, IDOf(ours()), model, DeviceContext(ours()), "bep/1.0", "tarnwick",
                        {.natService = std::make_shared<FakeNAT>()});
  Running running(*svc);
  ASSERT_TRUE(relay->WaitJoined(IDOf(ours())));
  // The listener reports the relay as both LAN and WAN address, yet one entry is expected, since
  // AllAddresses removes duplicates.
  ASSERT_TRUE(eventually([&] { return svc->AllAddresses() == std::vector{relay->URL()}; }));

  auto set = [&](bool on) {
    auto next = cfg->RawCopy();
    next.Options.RelaysEnabled = on;
    auto r = cfg->Replace(next);
    ASSERT_FALSE(r.err) << r.err.Text();
    // Waits for the commit to be carried out, so the checks after set() see its effect.
    r.waiter.Wait();
  };
  set(false);
  // With false this waits for the device to be no longer registered.
  EXPECT_TRUE(relay->WaitJoined(IDOf(ours()), false));
  EXPECT_TRUE(svc->Status().empty());
  set(true);
  EXPECT_TRUE(relay->WaitJoins(IDOf(ours()), 2)) << logs.Dump();
}

}  // namespace
}  // namespace tw::connections
