/*
 * Drives the connection handler over real TLS connections on loopback, against a fake model, and
 * checks its log lines, its calls to the model and what the peer sees. newSession makes both ends
 * with the handshake done; HandlerFixture holds a service it does not start and passes our end
 * straight to the handler through ServiceTestPeer. The handler takes the connection over, so a
 * Session keeps its text form separately. Where the peer has to speak, handler and peer run on two
 * threads, since each waits for the other. The last test bypasses the handler and builds a device
 * connection itself to watch its teardown.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "base/quote.h"
#include "connections/service.h"
#include "connections/testing_test.h"
#include "modelview/fake_connection.h"
#include "modelview/fake_connmodel.h"
#include "net/listener.h"
#include "protocol/hello.h"

namespace tw::connections {
namespace {

using namespace testing;
using modelview::testing::FakeConnection;
using modelview::testing::FakeConnModel;

// Two identities, because the handler derives the device ID from the certificate and turns away
// its own. Both carry the name given to the service as its default, so the certificate name check
// passes unless a device is configured with another name.
const tlsutil::Certificate& ours() { return Cert("tarnwick", 20); }
const tlsutil::Certificate& theirs() { return Cert("tarnwick", 21); }
protocol::DeviceID theirID() { return IDOf(theirs()); }

// One authenticated connection: the peer's end, and ours as a listener or
// dialer would hand it to the handler.
struct Session {
  std::unique_ptr<net::TLSConn> peer;
  std::unique_ptr<internalConn> conn;
  std::string name;  // the connection's text form
};

// Type and priority are labels put on the connection: underneath it is loopback TCP even for a
// relay type, so the priority rule can be tested without a relay. A failure in the setup is a bug
// in the test environment, not a result to report.
Session newSession(const net::TLSContext& peerCtx, connType type = connTypeTCPServer,
                   int priority = kTCPPriority) {
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l) base::Bug(l.error().Text());
  auto client = ConnectLoopback((*l)->Port());
  auto accepted = (*l)->Accept();
  if (!client || !accepted) base::Bug("no loopback connection");
  auto server = net::TLSConn::Server(std::move(*accepted), DeviceContext(ours()));
  // The two handshakes need each other's messages, so ours runs on a second thread while the
  // peer's runs here. The task uses server by reference; hs.get() must come before server is moved
  // into the session.
  auto hs =
      std::async(std::launch::async, [&] { return server->HandshakeWithin(base::Seconds(10)); });
  auto peer = net::TLSConn::Client(std::move(client), peerCtx);
  if (auto err = peer->HandshakeWithin(base::Seconds(10))) base::Bug(err.Text());
  if (auto err = hs.get()) base::Bug(err.Text());
  Session s;
  s.peer = std::move(peer);
  s.conn = std::make_unique<internalConn>(std::move(server), type, priority);
  // Taken now, since the handler leaves conn empty and the expected log lines are put together
  // afterwards.
  s.name = s.conn->String();
  return s;
}

struct HandlerFixture {
  explicit HandlerFixture(std::vector<config::DeviceConfiguration> devices = {},
                          base::Duration helloTimeout = kHelloTimeout) {
    cfg = config::Wrap("/nonexistent/config", Document(IDOf(ours()), {}, std::move(devices)));
    ServiceOptions opts;
    // The service's clock stands still until a test advances it, which puts the warning interval
    // under the test's control. The hello deadline is not affected: the handler takes that from
    // the real clock.
    opts.clock = &clock;
    opts.natService = std::make_shared<FakeNAT>();
    opts.helloTimeout = helloTimeout;
    // An empty list keeps the networks of the machine running the test out of the LAN decision.
    opts.lans = [] {
      return base::Result<std::vector<osutil::IPNet>>(std::vector<osutil::IPNet>{});
    };
    svc = NewService(*cfg, IDOf(ours()), model, DeviceContext(ours()), "bep/1.0", "tarnwick", opts);
  }
  // A connection's tasks may still be in the model when it has forgotten
  // the connection; the model goes only after them.
  ~HandlerFixture() {
    // Either container can hold the last handle on a connection, so both are emptied before the
    // wait; otherwise the wait would be for connections still held here.
    model.Locked([](auto& m) {
      m.added.clear();
      m.conns.clear();
      return 0;
    });
    waitForConnsGone();
  }

  // Runs the handler on the connection while the peer says its hello.
  std::pair<protocol::HelloResult, base::Error> handleWithHello(Session& s) {
    // The task owns the connection from here on and s.conn is null. The result is the peer's view
    // of the exchange: it has no error even when the handler refuses the connection later, because
    // admission, priority and name checks come after the hello.
    auto handled = std::async(std::launch::async, [&, c = std::move(s.conn)]() mutable {
      ServiceTestPeer::Handle(*svc, std::move(c));
    });
    auto result = protocol::ExchangeHello(*s.peer, *s.peer, peerHello);
    // Once the handler has returned, its log lines and model calls are complete and can be checked
    // without waiting.
    handled.get();
    return result;
  }
  // For peers that say nothing: the handler runs on the test's own thread and returns after
  // rejecting the connection.
  void handle(Session& s) { ServiceTestPeer::Handle(*svc, std::move(s.conn)); }

  // Members go in reverse order: the service before the model, configuration and clock it was
  // given, and the log capture last.
  LogCapture logs;
  base::FakeClock clock;
  std::unique_ptr<config::Wrapper> cfg;
  FakeConnModel model;
  std::shared_ptr<Service> svc;
  protocol::Hello peerHello{.DeviceName = "peer", .ClientName = "tarnwick", .ClientVersion = "v2"};
};

// The peer sees the connection end.
bool closedOnPeer(net::TLSConn& peer) {
  peer.SetReadDeadline(base::RealClock().Now().Add(base::Seconds(10)));
  uint8_t buf[64];
  for (;;) {
    auto n = peer.Read(buf);
    if (!n) return !base::Is(n.error(), net::ErrDeadline);
  }
}

TEST(Handler, APeerWithoutClientCertificateIsRejected) {
  HandlerFixture fx;
  Session s = newSession(ContextWith(nullptr, true));
  fx.handle(s);
  EXPECT_TRUE(fx.logs.Has("INFO: Got peer certificate list of length 0 != 1 from peer at " +
                          s.name + "; protocol error"))
      << fx.logs.Dump();
  // No call at all, not even GetHello: the certificate is checked before the hello is prepared.
  EXPECT_TRUE(fx.model.Locked([](auto& m) { return m.calls.empty(); }));
  EXPECT_TRUE(closedOnPeer(*s.peer));
}

TEST(Handler, APeerWithOurOwnCertificateIsRejectedAndTheModelHearsNothing) {
  HandlerFixture fx;
  Session s = newSession(DeviceContext(ours()));
  fx.handle(s);
  EXPECT_TRUE(fx.logs.Has("INFO: Connected to myself (" + IDOf(ours()).String() + ") at " + s.name +
                          " - should not happen"))
      << fx.logs.Dump();
  EXPECT_TRUE(fx.model.Locked([](auto& m) { return m.calls.empty(); }));
  EXPECT_TRUE(closedOnPeer(*s.peer));
}

TEST(Handler, APeerWithoutTheProtocolNameStillGetsThrough) {
  HandlerFixture fx;
  Session s = newSession(ContextWith(&theirs(), false));
  auto [hello, err] = fx.handleWithHello(s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(hello.DeviceName, "fake");  // the model's hello
  EXPECT_TRUE(fx.logs.Has("INFO: Peer at " + s.name + " did not negotiate bep/1.0"));
  EXPECT_EQ(fx.model.Count("AddConnection"), 1) << fx.logs.Dump();
}

TEST(Handler, ASilentPeerFailsTheHelloAfterTheDeadline) {
  HandlerFixture fx({}, base::Milliseconds(300));
  Session s = newSession(DeviceContext(theirs()));
  auto start = std::chrono::steady_clock::now();
  fx.handle(s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(fx.logs.Count({"INFO: Failed to exchange Hello messages with " + theirID().String() +
                           " at " + s.name + ": "}),
            1u)
      << fx.logs.Dump();
  // GetHello is called to build our side of the exchange; OnHello is not reached when the exchange
  // fails.
  EXPECT_EQ(fx.model.Locked([](auto& m) { return m.calls; }), std::vector<std::string>{"GetHello"});
}

// Sends a hello of the 0.13 protocol and lets the handler answer it.
void oldHello(HandlerFixture& fx) {
  Session s = newSession(DeviceContext(theirs()));
  auto handled = std::async(std::launch::async, [&, c = std::move(s.conn)]() mutable {
    ServiceTestPeer::Handle(*fx.svc, std::move(c));
  });
  protocol::Version13HelloMessage m{"old box", "tarnwick", "v0.13.9"};
  auto xdr = m.MarshalXDR();
  // Four bytes of magic, then the message length as four bytes, high byte first. Only the lowest
  // length byte is filled in, so the message must stay below 256 bytes.
  std::vector<uint8_t> frame = {0x9F, 0x79, 0xBC, 0x40, 0, 0, 0, static_cast<uint8_t>(xdr->size())};
  frame.insert(frame.end(), xdr->begin(), xdr->end());
  ASSERT_FALSE(s.peer->Write(frame));
  handled.get();
}

// The count goes 1, 1, 2, 3: the second attempt falls within the interval, the third comes after
// the clock has moved 15 minutes, and the fourth follows the device's removal with the clock
// unmoved.
TEST(Handler, AnOldProtocolIsWarnedAboutOncePerIntervalPerDevice) {
  HandlerFixture fx({Device(theirID())});
  const std::string warning = "WARNING: Connecting to " + base::Quote("old box") +
                              " (tarnwick v0.13.9, " + theirID().String() +
                              "): the remote device speaks an older version of the protocol "
                              "(v0.13) not compatible with this version";
  oldHello(fx);
  EXPECT_EQ(fx.logs.Count({warning}), 1u) << fx.logs.Dump();
  oldHello(fx);
  EXPECT_EQ(fx.logs.Count({warning}), 1u);
  fx.clock.Advance(base::Minutes(15));
  oldHello(fx);
  EXPECT_EQ(fx.logs.Count({warning}), 2u);
  // A device that leaves the configuration is forgotten: its next warning
  // comes at once.
  fx.cfg->RemoveDevice(theirID()).waiter.Wait();
  oldHello(fx);
  EXPECT_EQ(fx.logs.Count({warning}), 3u);
  EXPECT_EQ(fx.model.Count("OnHello"), 0);
}

TEST(Handler, TheModelsRefusalIsLogged) {
  HandlerFixture fx;
  fx.model.onHello = [](const protocol::DeviceID&, const std::string&,
                        const protocol::HelloResult&) {
    return base::NewError("device is paused");
  };
  Session s = newSession(DeviceContext(theirs()));
  const std::string remote = s.conn->RemoteAddr();
  auto [hello, err] = fx.handleWithHello(s);
  // The refusal comes after the hellos, so the peer's exchange still succeeds and it learns of the
  // refusal by the connection ending.
  ASSERT_FALSE(err);
  EXPECT_TRUE(fx.logs.Has("INFO: Connection from " + theirID().String() + " at " + remote +
                          " (tcp-server) rejected: device is paused"))
      << fx.logs.Dump();
  auto hellos = fx.model.Locked([](auto& m) { return m.hellos; });
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].remoteAddr, remote);
  EXPECT_EQ(hellos[0].hello, (protocol::HelloResult{"peer", "tarnwick", "v2"}));
  EXPECT_EQ(fx.model.Count("AddConnection"), 0);
  EXPECT_TRUE(closedOnPeer(*s.peer));
}

// A lower number is better. An existing 200 against a new 10 is replaced; 10 against 10 and 10
// against 200 keep the existing one. On a switch the handler leaves the old connection alone and
// just adds the new one.
TEST(Handler, ABetterConnectionReplacesAnEqualOrWorseOneIsRefused) {
  struct Row {
    std::string existingType;
    int existing;
    connType type;
    int priority;
    bool accepted;
  } rows[] = {
      {"tcp-client", 10, connTypeTCPServer, 10, false},
      {"tcp-client", 10, connTypeRelayClient, 200, false},
      {"relay-client", 200, connTypeTCPServer, 10, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.existingType + " " + std::to_string(r.priority));
    HandlerFixture fx;
    auto existing = std::make_shared<FakeConnection>(theirID(), r.existingType, r.existing);
    fx.model.Locked([&](auto& m) { return m.conns[theirID()] = existing; });
    Session s = newSession(DeviceContext(theirs()), r.type, r.priority);
    auto [hello, err] = fx.handleWithHello(s);
    ASSERT_FALSE(err);
    const std::string both =
        theirID().String() + " (existing: " + existing->String() + " new: " + s.name + ")";
    if (r.accepted) {
      EXPECT_TRUE(fx.logs.Has("DEBUG: Switching connections " + both)) << fx.logs.Dump();
      EXPECT_EQ(fx.model.Count("AddConnection"), 1);
    } else {
      EXPECT_TRUE(fx.logs.Has("INFO: Connected to already connected device " + both))
          << fx.logs.Dump();
      EXPECT_EQ(fx.model.Count("AddConnection"), 0);
      EXPECT_TRUE(closedOnPeer(*s.peer));
    }
  }
}

TEST(Handler, TheCertificateMustBeForTheConfiguredName) {
  auto dev = Device(theirID());
  // The peer's certificate is for "tarnwick", so any other configured name makes the check fail.
  // That check is the last one before AddConnection.
  dev.CertName = "other";
  HandlerFixture fx({dev});
  Session s = newSession(DeviceContext(theirs()));
  auto [hello, err] = fx.handleWithHello(s);
  ASSERT_FALSE(err);
  EXPECT_TRUE(fx.logs.Has("WARNING: Bad certificate from " + theirID().String() + " at " + s.name +
                          ": x509: certificate is valid for tarnwick, not other"))
      << fx.logs.Dump();
  EXPECT_EQ(fx.model.Count("AddConnection"), 0);
  EXPECT_TRUE(closedOnPeer(*s.peer));
}

// Reads the header of the next frame on the peer's side: true when the
// message came compressed.
bool nextFrameCompressed(net::TLSConn& peer) {
  uint8_t len[2];
  if (base::ReadFull(peer, len)) return false;
  size_t n = (size_t(len[0]) << 8) | len[1];
  std::vector<uint8_t> header(n);
  if (base::ReadFull(peer, header)) return false;
  // Header: field 2 (compression), a varint of 1 for LZ4.
  return header == std::vector<uint8_t>{0x10, 0x01};
}

TEST(Handler, TheDevicesCompressionAndDefaultNameApply) {
  struct Row {
    std::string name;
    std::optional<protocol::Compression> configured;  // none: not in the configuration
    bool compressed;
  } rows[] = {
      {"unconfigured", std::nullopt, true},
      {"never", protocol::CompressNever, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<config::DeviceConfiguration> devices;
    if (r.configured) {
      devices.push_back(Device(theirID()));
      devices.back().Compression = *r.configured;
    }
    HandlerFixture fx(devices);
    Session s = newSession(DeviceContext(theirs()));
    auto [hello, err] = fx.handleWithHello(s);
    ASSERT_FALSE(err);
    // This copy holds a handle of its own. Being declared after the fixture, it is released before
    // the fixture's destructor waits for the connections to go.
    auto added = fx.model.Locked([](auto& m) { return m.added; });
    ASSERT_EQ(added.size(), 1u) << fx.logs.Dump();
    auto& conn = added[0].first;
    // The handler hands the connection over without starting it, so the test does so in the
    // model's place.
    conn->Start();
    protocol::ClusterConfig cc;
    // Long runs of one letter make the message large and easy to compress, leaving the device's
    // setting to decide.
    cc.Folders.push_back(
        protocol::Folder{.ID = std::string(400, 'f'), .Label = std::string(400, 'l')});
    conn->ClusterConfig(cc);
    EXPECT_EQ(nextFrameCompressed(*s.peer), r.compressed);
    (void)conn->Close();
    // The model must have heard of the close before the fixture takes it down.
    ASSERT_TRUE(fx.model.WaitFor([](auto& m) { return !m.closedErrs.empty(); }));
  }
}

TEST(Handler, AnAcceptedConnectionReachesTheModel) {
  HandlerFixture fx({Device(theirID())});
  // TLS 1.2, so that the suite is one of the table's.
  net::TLSContext peerCtx = DeviceContext(theirs());
  SSL_CTX_set_max_proto_version(peerCtx.Native(), TLS1_2_VERSION);
  Session s = newSession(peerCtx);
  const std::string remote = s.conn->RemoteAddr();
  const std::string local = s.conn->LocalAddr();
  auto [hello, err] = fx.handleWithHello(s);
  ASSERT_FALSE(err);
  EXPECT_TRUE(fx.logs.Has("INFO: Established secure connection to " + theirID().String() + " at " +
                          s.name + " (TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305)"))
      << fx.logs.Dump();
  // The exact order matters: admission comes before the lookup of an existing connection, and
  // adding comes last.
  EXPECT_EQ(fx.model.Locked([](auto& m) { return m.calls; }),
            (std::vector<std::string>{"GetHello", "OnHello", "Connection", "AddConnection"}));
  auto added = fx.model.Locked([](auto& m) { return m.added; });
  ASSERT_EQ(added.size(), 1u);
  auto& [conn, peerHello] = added[0];
  EXPECT_EQ(peerHello, (protocol::HelloResult{"peer", "tarnwick", "v2"}));
  EXPECT_EQ(conn->ID(), theirID());
  EXPECT_EQ(conn->Type(), "tcp-server");
  EXPECT_EQ(conn->Priority(), 10);
  EXPECT_EQ(conn->Transport(), "tcp4");
  EXPECT_EQ(conn->RemoteAddr(), remote);
  EXPECT_EQ(conn->String(), local + "-" + remote + "/tcp-server");
  EXPECT_EQ(conn->Name(), conn->String());
  EXPECT_FALSE(conn->Closed());
}

// Neither end limits the version here, so TLS 1.3 is negotiated; its suites have no entry in the
// name table, which leaves the parentheses empty.
TEST(Handler, ATLS13SuiteIsLoggedWithAnEmptyName) {
  HandlerFixture fx;
  Session s = newSession(DeviceContext(theirs()));
  auto [hello, err] = fx.handleWithHello(s);
  ASSERT_FALSE(err);
  EXPECT_TRUE(fx.logs.Has("INFO: Established secure connection to " + theirID().String() + " at " +
                          s.name + " ()"))
      << fx.logs.Dump();
}

}  // namespace
}  // namespace tw::connections

namespace tw::connections {
namespace {

TEST(CompleteConn, TheModelMayDropTheLastHandleInItsClosed) {
  HandlerFixture fx;
  Session s = newSession(DeviceContext(theirs()));
  base::FakeClock clock;
  // Clock and limiter are locals, gone before the fixture's destructor runs its own wait; the wait
  // at the end of the test happens while they still exist.
  limiter lim(clock);
  std::weak_ptr<modelview::Connection> weak;
  {
    auto c = newCompleteConn(std::move(s.conn), theirID(), lim, false, fx.model,
                             protocol::CompressMetadata, clock);
    // Watches the connection without keeping it alive. The block ends the test's own handle, so
    // the one in the model's table is what remains.
    weak = c;
    // The model's only handle, which it drops when told of the close.
    fx.model.Locked([&](auto& m) { return m.conns[theirID()] = c; });
    c->Start();
  }
  (void)s.peer->Close();
  // The model heard of the close with the very connection it held.
  ASSERT_TRUE(fx.model.WaitFor([](auto& m) { return !m.closedErrs.empty(); }));
  EXPECT_TRUE(fx.model.Locked([](auto& m) { return m.conns.empty(); }));
  // Torn down on a task of its own: the closing task cannot wait for itself.
  waitForConnsGone();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tw::connections
