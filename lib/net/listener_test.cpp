/*
 * Runs the listener against real loopback sockets, each test binding port 0 so that parallel runs
 * don't collide. Together they cover the reported address, the error texts, a Close during a
 * blocked Accept, and setting and clearing a deadline.
 */
#include "net/listener.h"

#include <gtest/gtest.h>

#include <future>

#include "net/pairs_test.h"

namespace tw::net {
namespace {

using namespace std::chrono_literals;

TEST(Listen, AcceptsOnTheBoundAddress) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_GT((*l)->Port(), 0);
  EXPECT_EQ((*l)->Addr(), "127.0.0.1:" + std::to_string((*l)->Port()));
  // The kernel completes the connection into the listen backlog, so connecting before Accept works
  // on a single thread.
  FdConn client(connectLoopback((*l)->Port()));
  auto server = (*l)->Accept();
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ((*server)->RemoteAddr(), client.LocalAddr());
  EXPECT_EQ((*server)->LocalAddr(), (*l)->Addr());
  // Write returns an error object, so false means success.
  ASSERT_FALSE(client.Write(bytes("hi")));
  uint8_t buf[2];
  ASSERT_FALSE(base::ReadFull(**server, buf));
}

TEST(Listen, EmptyHostListensOnEveryInterface) {
  auto l = Listen("tcp", ":0");
  ASSERT_TRUE(l) << l.error().Text();
  FdConn client(connectLoopback((*l)->Port()));
  EXPECT_TRUE((*l)->Accept());
}

TEST(Listen, FailuresNameTheListenAndTheCause) {
  // Stays open for the whole test, keeping its port busy for the first case.
  auto taken = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string busy = "127.0.0.1:" + std::to_string((*taken)->Port());
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp4", busy, "listen tcp4 " + busy + ": bind: address already in use"},
      {"udp", "127.0.0.1:0", "listen udp 127.0.0.1:0: unknown network udp"},
      {"tcp", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto l = Listen(c.network, c.address);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.want);
  }
}

TEST(TCPListener, CloseFromAnotherThreadEndsABlockedAcceptAndFreesThePort) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  auto accept = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // A timeout here shows that Accept is still waiting when Close is called.
  EXPECT_EQ(accept.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE((*l)->Close());
  ASSERT_EQ(accept.wait_for(5s), std::future_status::ready);
  auto got = accept.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrClosed);
  EXPECT_EQ((*l)->Accept().error(), ErrClosed);
  // The first listener object still exists, so binding its address again shows that Close, not the
  // destructor, freed the port.
  auto again = Listen("tcp4", addr);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(TCPListener, DeadlineEndsAnAcceptUntilCleared) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  (*l)->SetDeadline(base::RealClock().Now().Add(base::Milliseconds(50)));
  // No client has connected yet, so only the deadline can end this call.
  auto got = (*l)->Accept();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrDeadline);
  (*l)->SetDeadline(base::Time());
  FdConn client(connectLoopback((*l)->Port()));
  EXPECT_TRUE((*l)->Accept());
}

}  // namespace
}  // namespace tw::net
