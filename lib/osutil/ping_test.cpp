/*
 * Exercises the dial and URL paths against real loopback sockets. Listener supplies a port that
 * takes connects without an accept call, and a Listener already destroyed supplies one that
 * refuses them. The last test checks that GetLans finds the loopback network.
 */
#include "osutil/ping.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "osutil/lan.h"

namespace tw::osutil {
namespace {

// A listening socket on 127.0.0.1; connections complete in the kernel.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(TCPPing, MeasuresASuccessfulConnect) {
  Listener l;
  auto [d, err] = TCPPing("127.0.0.1:" + std::to_string(l.port()));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GT(d.Nanoseconds(), 0);
}

TEST(TCPPing, ReportsTheDialErrorWithTheTimeSpent) {
  int port;
  {
    // Leaving this scope closes the socket, so the dial below meets a port nobody listens on.
    Listener gone;
    port = gone.port();
  }
  auto [d, err] = TCPPing("127.0.0.1:" + std::to_string(port));
  EXPECT_NE(err.Text().find("connection refused"), std::string::npos) << err.Text();
  EXPECT_GT(d.Nanoseconds(), 0);
}

TEST(GetLatencyForURL, DialsTheHostAndPortAsWritten) {
  Listener l;
  std::string port = std::to_string(l.port());
  for (std::string url : {"relay://127.0.0.1:" + port + "/?id=abc", "tcp://127.0.0.1:" + port}) {
    auto [d, err] = GetLatencyForURL(url);
    EXPECT_FALSE(err) << url << ": " << err.Text();
  }
  // Without a port the bare host reaches the dialer, whose own complaint is expected here.
  auto [d, err] = GetLatencyForURL("relay://127.0.0.1/?id=abc");
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("missing port in address"));
}

TEST(GetLatencyForURL, AnUnparsableURLCostsNoTime) {
  // The bracket is never closed, so parsing fails before the clock is read and the duration is
  // exactly 0.
  auto [d, err] = GetLatencyForURL("relay://[::1/");
  EXPECT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("parse \"relay://[::1/\": "));
  EXPECT_EQ(d.Nanoseconds(), 0);
}

TEST(GetLans, ListsTheLoopbackNetwork) {
  auto nets = GetLans();
  ASSERT_TRUE(nets.has_value()) << nets.error().Text();
  std::vector<std::string> texts;
  for (const auto& n : *nets) texts.push_back(n.String());
  // Contains, not equality: the machine's other networks vary.
  EXPECT_THAT(texts, ::testing::Contains("127.0.0.1/8"));
}

}  // namespace
}  // namespace tw::osutil
