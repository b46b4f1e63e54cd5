/*
 * Exercises the SOCKS handshake, and the dialing built on it, against a FakeSOCKS proxy. The first
 * test calls socksConnect on a connection it dialed itself; the ThroughProxy tests go in through
 * dialTimeoutWith or getDialer, with the environment handed over as a function. Success is judged
 * mostly from the targets the proxy recorded and from an echo over the finished connection.
 */
#include "dialer/socks5.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "dialer/fakesocks_test.h"
#include "dialer/internal.h"

namespace tw::dialer {
namespace {

using Mode = FakeSOCKS::Mode;

// Only a view: the text must outlive the span, as a literal does.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The map moves into the closure, so the returned Env owns its variables. An unset name and an
// empty value look the same to the caller.
Env envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Bytes written come back: the connection reached the proxy's "target".
void expectEcho(net::Conn& c) {
  // An error converts to true, hence ASSERT_FALSE for a write that should work. A failing ASSERT
  // leaves this helper only, not the calling test.
  ASSERT_FALSE(c.Write(bytes("ping")));
  uint8_t buf[4];
  // Reply bytes left unread by the handshake would turn up here in place of "ping".
  ASSERT_FALSE(base::ReadFull(c, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
}

TEST(SocksConnect, AsksTheProxyForTheTargetAndReportsItsAnswer) {
  using Login = std::optional<std::pair<std::string, std::string>>;
  struct Row {
    std::string name;
    Mode mode;
    Login proxyWants;
    std::optional<socksAuth> offered;
    std::string target;
    std::string wantErr;  // after "socks connect tcp <proxy>-><target>: "
  } rows[] = {
      {"no login", Mode::kEcho, {}, {}, "203.0.113.9:22330", ""},
      {"login", Mode::kEcho, Login({"alice", "s3cret"}), socksAuth{"alice", "s3cret"},
       "[2001:db8::1]:22330", ""},
      {"name resolved by the proxy",
       Mode::kEcho,
       {},
       socksAuth{"alice", "s3cret"},
       "nas.example:22330",
       ""},
      {"wrong password", Mode::kEcho, Login({"alice", "s3cret"}), socksAuth{"alice", "nope"},
       "203.0.113.9:22330", "username/password authentication failed"},
      {"login wanted, none offered",
       Mode::kEcho,
       Login({"alice", "s3cret"}),
       {},
       "203.0.113.9:22330",
       "no acceptable authentication methods"},
      {"target refused", Mode::kRefuse, {}, {}, "203.0.113.9:22330", "connection refused"},
      {"bad port", Mode::kEcho, {}, {}, "203.0.113.9:http", "port number out of range"},
  };
  // Each row gets its own proxy, so recorded targets do not mix. Credentials offered to a proxy
  // that wants none must do no harm, and the bad port fails before any byte is sent yet carries
  // the same error prefix.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeSOCKS proxy(r.mode, r.proxyWants);
    auto conn = dialDirect("tcp", proxy.Address(), base::Seconds(10));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto err = socksConnect(**conn, "tcp", r.target, r.offered);
    if (r.wantErr.empty()) {
      ASSERT_FALSE(err) << err.Text();
      // The name row must arrive as "nas.example:22330", which shows that it was not resolved on
      // this side.
      EXPECT_EQ(proxy.Targets(), std::vector<std::string>{r.target});
      expectEcho(**conn);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(),
                "socks connect tcp " + proxy.Address() + "->" + r.target + ": " + r.wantErr);
    }
  }
}

// Dials through a proxy state whose environment names the fake proxy.
class ThroughProxy : public testing::Test {
 protected:
  // With noFallback set, a proxy failure is the result of the dial; without it, the dial goes on
  // to try the target directly.
  proxyState State(bool noFallback) {
    proxyState s;
    s.usingProxy = true;
    s.noFallback = noFallback;
    return s;
  }
};

TEST_F(ThroughProxy, ADialReachesTheTargetThroughTheProxyAndNamesItAsRemote) {
  FakeSOCKS proxy(Mode::kEcho, std::pair<std::string, std::string>{"alice", "s:cret"});
  // The password holds a colon, the separator between user and password in a URL, so it is written
  // as %3A and has to reach the proxy decoded.
  auto env = envOf({{"all_proxy", "socks5://alice:s%3Acret@" + proxy.Address()}});
  auto conn = dialTimeoutWith(State(true), env, "tcp", "203.0.113.9:22330", base::Seconds(10));
  ASSERT_TRUE(conn) << conn.error().Text();
  // The socket's peer is the fake proxy, yet the connection must report the target.
  EXPECT_EQ((*conn)->RemoteAddr(), "203.0.113.9:22330");
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"203.0.113.9:22330"});
  expectEcho(**conn);
}

// The direct road is a recording stand-in here, so that nothing but the
// fake proxy is ever dialed.
class recordingDirect final : public Dialer {
 public:
  explicit recordingDirect(std::string proxy) : proxy_(std::move(proxy)) {}
  base::Result<std::unique_ptr<net::Conn>> Dial(std::string_view network,
                                                std::string_view address) override {
    // Dials to the proxy are not recorded, so Direct() lists just the targets that bypassed it.
    if (address == proxy_) return dialDirect(network, address, base::Seconds(10));
    std::lock_guard lk(mu_);
    direct_.emplace_back(address);
    return base::Fail(base::NewError("not dialed in tests"));
  }
  std::vector<std::string> Direct() {
    std::lock_guard lk(mu_);
    return direct_;
  }

 private:
  const std::string proxy_;
  std::mutex mu_;
  std::vector<std::string> direct_;
};

TEST_F(ThroughProxy, HostsListedInNoProxyGoDirect) {
  FakeSOCKS proxy(Mode::kEcho);
  auto direct = std::make_shared<recordingDirect>(proxy.Address());
  auto d = getDialer(
      envOf({{"all_proxy", "socks5://" + proxy.Address()}, {"no_proxy", "192.168.0.0/16, *.lan"}}),
      direct, base::Seconds(10));
  for (std::string target : {"nas.lan:22330", "192.168.1.5:22330"}) {
    EXPECT_FALSE(d->Dial("tcp", target));
  }
  EXPECT_TRUE(d->Dial("tcp", "203.0.113.9:22330"));
  EXPECT_EQ(direct->Direct(), (std::vector<std::string>{"nas.lan:22330", "192.168.1.5:22330"}));
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"203.0.113.9:22330"});
}

TEST_F(ThroughProxy, AFailingProxyFallsBackToADirectDialUnlessForbidden) {
  auto target = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(target);
  int closedPort;
  {
    // Binding a port and letting the listener go out of scope yields a port number on which
    // nothing should be listening.
    auto gone = net::Listen("tcp4", "127.0.0.1:0");
    closedPort = (*gone)->Port();
  }
  FakeSOCKS refusing(Mode::kRefuse);
  struct Row {
    std::string name, proxy, proxyErr;
  } rows[] = {
      {"proxy not listening", "127.0.0.1:" + std::to_string(closedPort), "connection refused"},
      {"proxy refuses the target", refusing.Address(), "connection refused"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto env = envOf({{"all_proxy", "socks5://" + r.proxy}});
    auto conn = dialTimeoutWith(State(false), env, "tcp", (*target)->Addr(), base::Seconds(10));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(dynamic_cast<dialerConn*>(conn->get()), nullptr);  // the direct one
    // The kernel completes the connect from the listen backlog, so accepting afterwards on the
    // same thread is enough.
    auto accepted = (*target)->Accept();
    ASSERT_TRUE(accepted);
    // The listener sees this connection's own local address as its peer, so no proxy stands in
    // between.
    EXPECT_EQ((*accepted)->RemoteAddr(), (*conn)->LocalAddr());

    // The target is still listening, so this failure can come only from the proxy.
    auto refused = dialTimeoutWith(State(true), env, "tcp", (*target)->Addr(), base::Seconds(10));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().ends_with(r.proxyErr)) << refused.error().Text();
  }
}

TEST_F(ThroughProxy, ASilentProxyCannotHoldDialTimeoutPastItsTimeOut) {
  FakeSOCKS silent(Mode::kSilent);
  auto env = envOf({{"all_proxy", "socks5://" + silent.Address()}});
  auto start = std::chrono::steady_clock::now();
  auto conn =
      dialTimeoutWith(State(true), env, "tcp", "203.0.113.9:22330", base::Milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), net::ErrDeadline)) << conn.error().Text();
  // The bound is far above the 200 ms asked for, so that a loaded machine does not fail the test.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The proxy was reached, so the time ran out during the handshake and not while connecting.
  EXPECT_EQ(silent.Connections(), 1);
}

}  // namespace
}  // namespace tw::dialer
