/*
 * Runs the TCP listener and dialer over real loopback sockets and checks what they hand over, log
 * and release. ListenerFixture serves a listener on its own thread and takes its connections from
 * the queue; DialFixture plays the server for a dialer under test. Listen URLs mostly carry port
 * 0, so a test first gets the real port through the captured log, then connects. Log lines also
 * serve as progress marks: a test waits for one before it relies on the state behind it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <future>

#include "connections/tcp_dial.h"
#include "connections/tcp_listen.h"
#include "connections/testing_test.h"
#include "net/listener.h"

namespace tw::connections {
namespace {

using namespace testing;

const tlsutil::Certificate& ours() { return Cert("tarnwick", 10); }
const tlsutil::Certificate& theirs() { return Cert("tarnwick", 11); }

// A listener on a listen address, served on a thread of its own, with the
// queue it hands connections to.
struct ListenerFixture {
  explicit ListenerFixture(std::string listen, int trafficClass = 0,
                           base::Duration handshake = kTLSHandshakeTimeout) {
    config::Configuration c = Document(IDOf(ours()), {listen});
    c.Options.TrafficClass = trafficClass;
    cfg = config::Wrap("/nonexistent/config", c);
    auto uri = util::ParseURL(listen);
    if (!uri) base::Bug(uri.error().Text());
    listener = std::make_shared<tcpListener>(fixupPort(*uri, config::DefaultTCPPort), *cfg,
                                             DeviceContext(ours()), conns, factory, nat, handshake);
    // Registered before Serve starts, since the notifier's list has no lock. The counter is atomic
    // because changes may be reported on another thread than the test's.
    listener->OnAddressesChanged([this](genericListener&) { changes++; });
  }
  ~ListenerFixture() { Stop(); }

  void Serve() {
    // Serve blocks until the listener is stopped, so it needs a thread of its own.
    served = std::async(std::launch::async, [this] { return listener->Serve(base::Background()); });
  }
  void Stop() {
    listener->Stop();
    // get() leaves the future invalid, so the destructor's Stop after an explicit one skips it, as
    // it does when a test called the listener's Serve directly.
    if (served.valid()) served.get();
  }
  // The next connection the listener hands over.
  std::unique_ptr<internalConn> Next() {
    auto [ctx, cancel] =
        base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    // The queue holds nothing itself: the handshake task waits in Send until this Recv takes the
    // connection. After 10 seconds without one, the result is null and the test fails instead of
    // hanging.
    auto c = conns->Recv(ctx);
    cancel();
    return c ? std::move(*c) : nullptr;
  }

  LogCapture logs;
  // The listener borrows cfg and factory, so both are declared before it: members are destroyed in
  // reverse order.
  std::unique_ptr<config::Wrapper> cfg;
  tcpListenerFactory factory;
  std::shared_ptr<ConnQueue> conns = std::make_shared<ConnQueue>(0);
  std::shared_ptr<FakeNAT> nat = std::make_shared<FakeNAT>();
  std::shared_ptr<tcpListener> listener;
  std::future<base::Error> served;
  std::atomic<int> changes{0};
};

// A TLS client of the peer's over loopback; the handshake's error.
std::pair<std::unique_ptr<net::TLSConn>, base::Error> dialTLS(int port) {
  auto tcp = ConnectLoopback(port);
  if (!tcp) return {nullptr, base::NewError("connect failed")};
  auto tls = net::TLSConn::Client(std::move(tcp), DeviceContext(theirs()));
  // Success here covers the client's side only; tests call Next to see that the listener finished
  // its side and handed the connection over.
  base::Error err = tls->HandshakeWithin(base::Seconds(10));
  return {std::move(tls), err};
}

int tos(internalConn& c) {
  // The option belongs to the socket beneath TLS. A failed getsockopt leaves v at -1, which no
  // expected class matches.
  auto& fd = dynamic_cast<net::FdConn&>(c.TLS().Underlying());
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd.Fd(), IPPROTO_IP, IP_TOS, &v, &len);
  return v;
}

TEST(TCPListener, AcceptsHandsOverAndStopsPromptlyReleasingThePort) {
  ListenerFixture fx("tcp4://127.0.0.1:0");
  fx.Serve();
  // With port 0 the kernel picks the port, and the configured URL never shows it.
  int port = StartedPort(fx.logs);
  ASSERT_NE(port, 0) << fx.logs.Dump();
  EXPECT_TRUE(fx.logs.Has("INFO: TCP listener (127.0.0.1:" + std::to_string(port) + ") starting"));
  auto mapping = fx.nat->WaitMapping();
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->String(), "TCP 127.0.0.1:0");  // as configured, not as bound

  auto [client, err] = dialTLS(port);
  ASSERT_FALSE(err) << err.Text();
  auto accepted = fx.Next();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Type(), "tcp-server");
  EXPECT_EQ(accepted->Priority(), 10);
  EXPECT_EQ(accepted->Transport(), "tcp4");
  // Seen from the listener, local is the bound port and remote is the client's own local address.
  EXPECT_EQ(accepted->String(),
            "127.0.0.1:" + std::to_string(port) + "-" + client->LocalAddr() + "/tcp-server");
  EXPECT_TRUE(fx.logs.Has("DEBUG: Listen (BEP/tcp): connect from " + client->LocalAddr()));

  auto start = std::chrono::steady_clock::now();
  fx.Stop();
  // fx.Stop also waits for Serve to return, so this times the whole shutdown: at most one full
  // accept wait of a second, plus some slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(
      fx.logs.Has("INFO: TCP listener (127.0.0.1:" + std::to_string(port) + ") shutting down"));
  EXPECT_EQ(fx.nat->Removed(), 1);
  EXPECT_TRUE(net::Listen("tcp4", "127.0.0.1:" + std::to_string(port)));
  // An ordinary stop is no failure to listen, so Error stays empty.
  EXPECT_FALSE(fx.listener->Error());
}

TEST(TCPListener, StopWithoutClientsEndsTheAcceptLoopWithinASecond) {
  // Without the socket being closed by Stop, the one-second accept deadline
  // alone ends the loop.
  ListenerFixture fx("tcp4://127.0.0.1:0");
  fx.Serve();
  ASSERT_NE(StartedPort(fx.logs), 0);
  auto start = std::chrono::steady_clock::now();
  fx.listener->Stop();
  // Taken directly rather than through fx.Stop; the future is invalid afterwards, so the fixture's
  // destructor does not wait on it again.
  fx.served.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(TCPListener, MappedAddressesBecomeWANAddressesAndAreAnnounced) {
  ListenerFixture fx("tcp4://127.0.0.1:0/p?x=1");
  EXPECT_EQ(fx.listener->WANAddresses(), fx.listener->LANAddresses());  // no mapping yet
  fx.Serve();
  auto mapping = fx.nat->WaitMapping();
  ASSERT_TRUE(mapping);
  // The listener lists the mapping's addresses once it has subscribed.
  auto subscribed = [&] { return fx.listener->WANAddresses().size() > 1; };
  // Serve registers its callback before it stores the mapping, so once the mapped address shows in
  // WANAddresses the change cannot be missed.
  fx.nat->Grant(*mapping, "203.0.113.7", 40000, subscribed);
  EXPECT_EQ(fx.changes, 1);

  std::vector<std::string> wan;
  for (const auto& u : fx.listener->WANAddresses()) wan.push_back(u.String());
  EXPECT_EQ(wan,
            (std::vector<std::string>{"tcp4://127.0.0.1:0/p?x=1", "tcp4://203.0.113.7:40000/p?x=1",
                                      "tcp4://0.0.0.0:40000/p?x=1"}));
  ASSERT_EQ(fx.listener->LANAddresses().size(), 1u);
  EXPECT_EQ(fx.listener->LANAddresses()[0].String(), "tcp4://127.0.0.1:0/p?x=1");
  EXPECT_EQ(fx.listener->NATType(), "unknown");

  // An address without IP gives one entry.
  mapping->removeAddress("fake-gateway");
  fx.nat->Grant(*mapping, "", 40001, subscribed);
  wan.clear();
  for (const auto& u : fx.listener->WANAddresses()) wan.push_back(u.String());
  EXPECT_EQ(wan,
            (std::vector<std::string>{"tcp4://127.0.0.1:0/p?x=1", "tcp4://0.0.0.0:40001/p?x=1"}));

  // Stopping removes the mapping, whose subscribers hear of it once more.
  fx.Stop();
  // The first grant counted one and stopping counts one, so dropping the old address and granting
  // the second made one change together.
  EXPECT_EQ(fx.changes, 3);
  // Serve lets go of the mapping as it ends, which leaves the listen URL alone.
  EXPECT_EQ(fx.listener->WANAddresses().size(), 1u);
}

TEST(TCPListener, AnUnresolvableHostIsReportedAndStillListed) {
  ListenerFixture fx("tcp://bad..name:1234");
  // Called on the test's own thread: resolving the host fails before there is a socket or a
  // mapping, so Serve returns at once.
  base::Error err = fx.listener->Serve(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(fx.listener->Error().Text(), err.Text());
  EXPECT_TRUE(fx.logs.Has("INFO: Listen (BEP/tcp): lookup bad..name")) << fx.logs.Dump();
  EXPECT_EQ(fx.nat->Removed(), 0);
  EXPECT_EQ(fx.nat->Made(), 0);  // never asked for one
  ASSERT_EQ(fx.listener->LANAddresses().size(), 1u);
  EXPECT_EQ(fx.listener->LANAddresses()[0].String(), "tcp://bad..name:1234");
}

TEST(TCPListener, ASilentClientIsDroppedAfterItsHandshakeLimitWhileOthersGetThrough) {
  EXPECT_EQ(kTLSHandshakeTimeout, base::Seconds(10));
  // A limit of 1.5 seconds keeps the test short, yet leaves room for a second client to finish
  // well before the silent one is dropped.
  ListenerFixture fx("tcp4://127.0.0.1:0", 0, base::Milliseconds(1500));
  fx.Serve();
  int port = StartedPort(fx.logs);
  ASSERT_NE(port, 0);
  auto silent = ConnectLoopback(port);
  ASSERT_TRUE(silent);
  // Waiting for this line makes sure the silent client was accepted first and its handshake is
  // already pending.
  ASSERT_FALSE(fx.logs.WaitFor({"connect from " + silent->LocalAddr()}).empty());
  // While the first one says nothing, a second client gets through.
  auto start = std::chrono::steady_clock::now();
  auto [client, err] = dialTLS(port);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(fx.Next());
  // Handshakes run one after another would hold the second client back for up to 1500 ms; staying
  // under 1000 ms shows they run side by side.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_FALSE(fx.logs.Has("TLS handshake:"));
  EXPECT_FALSE(fx.logs.WaitFor({"INFO: Listen (BEP/tcp): TLS handshake: "}).empty());
  uint8_t buf[1];
  EXPECT_FALSE(silent->Read(buf));  // closed by the listener
}

TEST(TCPListener, HandshakesInFlightAreCappedAndTheAcceptLoopWaitsForAFreeSlot) {
  ListenerFixture fx("tcp4://127.0.0.1:0");
  fx.Serve();
  int port = StartedPort(fx.logs);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<net::FdConn>> silent;
  for (size_t i = 0; i < kMaxHandshakesInFlight; i++) {
    silent.push_back(ConnectLoopback(port));
    // The line shows that the loop accepted this client, which therefore holds a slot. After 16 of
    // them the loop waits for a free slot; the default limit of 10 seconds keeps the silent
    // handshakes pending meanwhile.
    ASSERT_FALSE(fx.logs.WaitFor({"connect from " + silent.back()->LocalAddr()}).empty());
  }
  // Accepted by the kernel, but the loop waits before taking it.
  auto waiting = ConnectLoopback(port);
  // Connecting succeeds because the kernel completes it from the listen backlog, without the
  // accept loop.
  ASSERT_TRUE(waiting);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fx.logs.Has("connect from " + waiting->LocalAddr()));
  // A handshake that ends frees a slot.
  silent.front().reset();
  // Closing the client's socket fails its handshake; the task then gives the slot back, and the
  // loop goes on to accept the waiting client.
  EXPECT_FALSE(fx.logs.WaitFor({"connect from " + waiting->LocalAddr()}).empty());
}

TEST(TCPListener, TrafficClassIsSetOnlyWhenNotZero) {
  for (int cls : {0, 0x20}) {
    SCOPED_TRACE(cls);
    ListenerFixture fx("tcp4://127.0.0.1:0", cls);
    fx.Serve();
    int port = StartedPort(fx.logs);
    ASSERT_NE(port, 0);
    auto [client, err] = dialTLS(port);
    ASSERT_FALSE(err);
    auto accepted = fx.Next();
    ASSERT_TRUE(accepted);
    if (cls == 0) {
      // At 0 the listener makes no call at all, so not even the IPv6 complaint appears.
      EXPECT_FALSE(fx.logs.Has("setting traffic class"));
    } else {
      // The IPv4 class is in force although the call reports an error, so the logged failure does
      // not mean that nothing was set.
      EXPECT_EQ(tos(*accepted), cls);
      // The IPv6 class cannot be set on an IPv4 socket.
      EXPECT_TRUE(fx.logs.Has("DEBUG: Listen (BEP/tcp): setting traffic class: "));
    }
  }
}

TEST(TCPListener, AFamilySchemeListensOnThatFamilyOnly) {
  {
    ListenerFixture fx("tcp4://[::1]:0");
    // A numeric address of the wrong family is refused while resolving, before any socket is
    // opened, so this direct call does not block.
    EXPECT_TRUE(fx.listener->Serve(base::Background()));
    EXPECT_TRUE(fx.logs.Has("INFO: Listen (BEP/tcp): address ::1: no suitable address found"))
        << fx.logs.Dump();
  }
  {
    ListenerFixture fx("tcp6://127.0.0.1:0");
    EXPECT_TRUE(fx.listener->Serve(base::Background()));
  }
  {
    ListenerFixture fx("tcp6://[::1]:0");
    fx.Serve();
    // Without an IPv6 loopback the listen fails and the start line never comes; that skips the
    // test rather than failing it.
    if (fx.logs.WaitFor({"TCP listener ([::1]:"}, 2s).empty()) {
      GTEST_SKIP() << "no IPv6 loopback here: " << fx.logs.Dump();
    }
    int port = StartedPort(fx.logs);
    EXPECT_FALSE(ConnectLoopback(port));  // not over IPv4
  }
}

// The dialing side, against a TLS server of the peer's.
struct DialFixture {
  DialFixture(int trafficClass = 0) {
    config::Configuration c = Document(IDOf(ours()), {});
    c.Options.TrafficClass = trafficClass;
    c.Options.ReconnectIntervalS = 42;
    cfg = config::Wrap("/nonexistent/config", c);
    dialer = factory.New(*cfg, DeviceContext(ours()));
  }
  // Accepts one connection and completes the server side of its handshake.
  std::future<std::unique_ptr<net::TLSConn>> serveOne(net::TCPListener& l) {
    // Runs beside the test because Dial returns only after its handshake, which needs this side to
    // answer. The task borrows the listener, which must outlive the future.
    return std::async(std::launch::async, [&l] {
      auto c = l.Accept();
      if (!c) return std::unique_ptr<net::TLSConn>();
      auto tls = net::TLSConn::Server(std::move(*c), DeviceContext(theirs()));
      (void)tls->HandshakeWithin(base::Seconds(10));
      // The handshake's result is dropped here; a failure shows on the dialing side.
      return tls;
    });
  }

  LogCapture logs;
  std::unique_ptr<config::Wrapper> cfg;
  tcpDialerFactory factory;
  std::unique_ptr<genericDialer> dialer;
};

TEST(TCPDialer, DialsCompletesTheHandshakeAndAppliesEvenAZeroTrafficClass) {
  DialFixture fx;
  EXPECT_EQ(fx.factory.Priority(), 10);
  EXPECT_FALSE(fx.factory.AlwaysWAN());
  EXPECT_EQ(fx.factory.String(), "TCP Dialer");
  EXPECT_EQ(fx.dialer->RedialFrequency(), base::Seconds(42));
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto server = fx.serveOne(**l);
  auto uri = util::ParseURL("tcp://127.0.0.1:" + std::to_string((*l)->Port()));
  // The dialer ignores the device ID, so an empty one will do; the test checks the peer's
  // certificate itself.
  auto c = fx.dialer->Dial(protocol::DeviceID(), *uri);
  ASSERT_TRUE(c) << c.error().Text();
  auto peer = server.get();
  EXPECT_EQ((*c)->Type(), "tcp-client");
  EXPECT_EQ((*c)->Priority(), 10);
  EXPECT_EQ((*c)->Transport(), "tcp4");
  EXPECT_EQ((*c)->TLS().PeerCertificates().at(0), theirs().Leaf());
  // A fresh socket normally reads 0 as well, so the log line checked next is the real evidence
  // that the class was set.
  EXPECT_EQ(tos(**c), 0);
  // Set although 0: the IPv6 half of it fails on an IPv4 socket and says so.
  EXPECT_TRUE(fx.logs.Has("DEBUG: Dial (BEP/tcp): setting traffic class: ")) << fx.logs.Dump();
}

TEST(TCPDialer, AClosedPortGivesTheConnectErrorWithoutTLS) {
  DialFixture fx;
  auto uri = util::ParseURL("tcp://127.0.0.1:" + std::to_string(FreePort()));
  auto c = fx.dialer->Dial(protocol::DeviceID(), *uri);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("connection refused"), std::string::npos) << c.error().Text();
}

TEST(TCPDialer, AFamilySchemeDialsThatFamilyOnly) {
  DialFixture fx;
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto uri = util::ParseURL("tcp6://127.0.0.1:" + std::to_string((*l)->Port()));
  EXPECT_FALSE(fx.dialer->Dial(protocol::DeviceID(), *uri));
  auto l6 = net::Listen("tcp6", "[::1]:0");
  if (!l6) GTEST_SKIP() << "no IPv6 loopback here";
  auto server = fx.serveOne(**l6);
  auto v4 = util::ParseURL("tcp4://[::1]:" + std::to_string((*l6)->Port()));
  // This dial never reaches the listener, so the single accept of serveOne is still there for the
  // tcp6 dial below.
  EXPECT_FALSE(fx.dialer->Dial(protocol::DeviceID(), *v4));
  auto v6 = util::ParseURL("tcp6://[::1]:" + std::to_string((*l6)->Port()));
  auto c = fx.dialer->Dial(protocol::DeviceID(), *v6);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Transport(), "tcp6");
}

}  // namespace
}  // namespace tw::connections
