#include "dialer/public.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::dialer {
namespace {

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

}  // namespace
}  // namespace tw::dialer
