#include "dialer/public.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "dialer/internal.h"
#include "net/addr.h"
#include "net/listener.h"
#include "net/tls.h"

namespace tw::dialer {
namespace {

// The process-wide proxy choice is made at the first dial: these tests dial
// directly whatever the environment of the test run says.
[[maybe_unused]] const bool directDials = [] {
  ::unsetenv("all_proxy");
  ::unsetenv("no_proxy");
  return true;
}();

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
class Listener {
 public:
  explicit Listener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    if (::listen(fd_, backlog) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  int port_;
};

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DialTimeout, ConnectsAndCarriesBytes) {
  Listener l;
  auto conn = DialTimeout("tcp", l.Address(), base::Seconds(5));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_FALSE((*conn)->Write(bytes("ping")));
  char buf[4];
  ASSERT_EQ(::read(peer, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ((*conn)->RemoteAddr(), l.Address());
  EXPECT_FALSE((*conn)->Close());
  ::close(peer);
}

TEST(DialTimeout, FailuresNameTheDialAndTheCause) {
  int port = 0;
  {
    Listener gone;  // its port is free again once it is closed
    port = std::stoi(gone.Address().substr(10));
  }
  struct Case {
    std::string network, address, want;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:" + std::to_string(port),
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"tcp", "::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
      {"tcp", "[::1:80", "dial tcp [::1:80: address [::1:80: missing ']' in address"},
      {"tcp", "[::1]", "dial tcp [::1]: address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = DialTimeout(c.network, c.address, base::Seconds(5));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().Text(), c.want);
  }
}

TEST(DialTimeout, GivesUpWhenTheTimeOutPasses) {
  // A listener whose queue is full drops further connection requests, so
  // the dial neither succeeds nor fails until the time-out.
  Listener l(0);
  std::vector<std::unique_ptr<net::Conn>> held;
  for (int i = 0; i < 8; i++) {
    auto c = DialTimeout("tcp", l.Address(), base::Milliseconds(100));
    if (!c) {
      EXPECT_TRUE(base::Is(c.error(), net::ErrDeadline)) << c.error().Text();
      EXPECT_NE(c.error().Text().find("i/o timeout"), std::string::npos);
      return;
    }
    held.push_back(std::move(*c));
  }
  GTEST_SKIP() << "the kernel accepted every connection request";
}

// A TCP connection over loopback of the given family; the accepted end.
std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> tcpPair(std::string host) {
  auto l = net::Listen("tcp", net::JoinHostPort(host, "0"));
  if (!l) return {};
  auto c = DialTimeout("tcp", (*l)->Addr(), base::Seconds(10));
  auto s = (*l)->Accept();
  if (!c || !s) return {};
  return {std::move(*c), std::move(*s)};
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(SetTCPOptions, SetsLingerNoDelayAndKeepAlive) {
  auto [c, s] = tcpPair("127.0.0.1");
  ASSERT_TRUE(c);
  // Also through a proxied connection, which is unwrapped.
  dialerConn proxied(std::move(c), "203.0.113.9:22330");
  for (net::Conn* conn : {static_cast<net::Conn*>(&proxied), s.get()}) {
    ASSERT_FALSE(SetTCPOptions(*conn));
    net::Conn* inner = conn == &proxied ? &proxied.Inner() : conn;
    int fd = dynamic_cast<net::FdConn*>(inner)->Fd();
    linger lg{};
    socklen_t len = sizeof lg;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 0);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 60);
  }
}

TEST(SetTCPOptions, OtherConnectionsAreNamedByType) {
  auto [c, s] = tcpPair("127.0.0.1");
  ASSERT_TRUE(c);
  net::TLSContext ctx(SSL_CTX_new(TLS_client_method()));
  auto tls = net::TLSConn::Client(std::move(c), ctx);
  auto [a, b] = net::SocketPair();
  struct Row {
    net::Conn* conn;
    std::string want;
  } rows[] = {
      {tls.get(), "unknown connection type tw::net::TLSConn"},
      {a.get(), "unknown connection type tw::net::FdConn"},  // a Unix socket
  };
  for (const auto& r : rows) {
    EXPECT_EQ(SetTCPOptions(*r.conn).Text(), r.want);
    EXPECT_EQ(SetTrafficClass(*r.conn, 0x20).Text(), r.want);
  }
}

TEST(ReleaseSocket, HandsOverAnOpenSocketAlsoFromAProxiedConnection) {
  EXPECT_FALSE(UsingProxy());
  for (bool proxiedConn : {false, true}) {
    Listener l;
    auto conn = DialTimeout("tcp", l.Address(), base::Seconds(5));
    ASSERT_TRUE(conn) << conn.error().Text();
    std::unique_ptr<net::Conn> c = std::move(*conn);
    if (proxiedConn) c = std::make_unique<dialerConn>(std::move(c), "203.0.113.9:22330");
    auto fd = ReleaseSocket(std::move(c));
    ASSERT_TRUE(fd) << fd.error().Text();
    // The connection is gone and the socket still carries bytes.
    int peer = l.Accept();
    ASSERT_EQ(::write(*fd, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(::read(peer, buf, 2), 2);
    ::close(*fd);
    ::close(peer);
  }
  auto [a, b] = net::SocketPair();
  auto refused = ReleaseSocket(std::move(a));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unknown connection type tw::net::FdConn");
}

TEST(SetTrafficClass, SetsBothFieldsWhereTheSocketHasThem) {
  {
    auto [c, s] = tcpPair("127.0.0.1");
    ASSERT_TRUE(c);
    // An IPv4 socket takes the type of service and has no traffic class.
    auto err = SetTrafficClass(*c, 0x20);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("set IPV6_TCLASS: ")) << err.Text();
    EXPECT_EQ(intOption(dynamic_cast<net::FdConn&>(*c).Fd(), IPPROTO_IP, IP_TOS), 0x20);
  }
  auto [c, s] = tcpPair("::1");
  if (!c) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_FALSE(SetTrafficClass(*c, 0x20));
  int fd = dynamic_cast<net::FdConn&>(*c).Fd();
  EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_TCLASS), 0x20);
  EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_TOS), 0x20);
}

}  // namespace
}  // namespace tw::dialer
