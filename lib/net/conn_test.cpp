#include "net/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/pairs_test.h"

namespace tw::net {
namespace {

using namespace std::chrono_literals;

TEST(FdConn, BytesCrossAndEndWithEOF) {
  auto [a, b] = SocketPair();
  ASSERT_FALSE(a->Write(bytes("hello")));
  uint8_t buf[5];
  ASSERT_FALSE(base::ReadFull(*b, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  ASSERT_FALSE(a->Write(bytes("ab")));
  a->Close();
  uint8_t four[4];
  EXPECT_EQ(base::ReadFull(*b, four), base::ErrUnexpectedEOF);
  EXPECT_EQ(base::ReadFull(*b, four), base::ErrEOF);
}

TEST(FdConn, ReadDeadlineEndsTheWait) {
  auto [a, b] = SocketPair();
  a->SetReadDeadline(base::Time::Unix(0).Add(base::Seconds(1)));  // long past
  uint8_t buf[1];
  auto n = a->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), ErrDeadline);
  a->SetReadDeadline(base::Time());
  ASSERT_FALSE(b->Write(bytes("y")));
  EXPECT_TRUE(a->Read(buf).has_value());
}

// The behaviour every Conn shares, on each kind: a Unix socketpair, TCP over
// loopback, and TLS over TCP.
class AnyConn : public testing::TestWithParam<std::string> {
 protected:
  ConnPair Pair() {
    if (GetParam() == "socketpair") return SocketPair();
    if (GetParam() == "tcp") return TCPPair();
    return TLSPair();
  }
  static base::Time In(base::Duration d) { return base::RealClock().Now().Add(d); }
};

INSTANTIATE_TEST_SUITE_P(Kinds, AnyConn, testing::Values("socketpair", "tcp", "tls"),
                         [](const auto& info) { return info.param; });

// Fails the test instead of hanging it when a call that should end does not.
template <typename T>
T within(std::future<T>& f, std::chrono::seconds limit = 20s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still blocked after " << limit.count() << "s";
    std::abort();
  }
  return f.get();
}

TEST_P(AnyConn, BytesCrossBothWaysAtOnce) {
  auto [a, b] = Pair();
  std::vector<uint8_t> fromA(3 << 20), fromB(2 << 20);
  for (size_t i = 0; i < fromA.size(); i++) fromA[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < fromB.size(); i++) fromB[i] = static_cast<uint8_t>(i * 13 + 1);
  // Four threads: each end writes and reads at the same time.
  auto aWrites = std::async(std::launch::async, [&, c = a.get()] { return c->Write(fromA); });
  auto bWrites = std::async(std::launch::async, [&, c = b.get()] { return c->Write(fromB); });
  std::vector<uint8_t> gotA(fromB.size()), gotB(fromA.size());
  auto aReads =
      std::async(std::launch::async, [&, c = a.get()] { return base::ReadFull(*c, gotA); });
  auto bReads =
      std::async(std::launch::async, [&, c = b.get()] { return base::ReadFull(*c, gotB); });
  EXPECT_FALSE(within(aWrites));
  EXPECT_FALSE(within(bWrites));
  EXPECT_FALSE(within(aReads));
  EXPECT_FALSE(within(bReads));
  EXPECT_TRUE(gotA == fromB);
  EXPECT_TRUE(gotB == fromA);
}

TEST_P(AnyConn, CloseEndsTheStreamWithEOF) {
  auto [a, b] = Pair();
  ASSERT_FALSE(a->Write(bytes("bye")));
  a->Close();
  uint8_t buf[3];
  ASSERT_FALSE(base::ReadFull(*b, buf));
  uint8_t more[1];
  auto n = b->Read(more);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), base::ErrEOF);
}

TEST_P(AnyConn, ReadPastItsDeadlineFailsWithErrDeadline) {
  auto [a, b] = Pair();
  a->SetReadDeadline(In(base::Milliseconds(100)));
  uint8_t buf[1];
  auto n = a->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrDeadline)) << n.error().Text();
  // The stream is intact afterwards.
  a->SetReadDeadline(base::Time());
  ASSERT_FALSE(b->Write(bytes("z")));
  ASSERT_FALSE(base::ReadFull(*a, buf));
  EXPECT_EQ(buf[0], 'z');
}

TEST_P(AnyConn, ClearingTheDeadlineLetsALaterReadWait) {
  auto [a, b] = Pair();
  a->SetReadDeadline(base::Time::Unix(1));  // long past
  uint8_t buf[1];
  auto n = a->Read(buf);
  ASSERT_FALSE(n);
  ASSERT_TRUE(base::Is(n.error(), ErrDeadline)) << n.error().Text();
  a->SetReadDeadline(base::Time());
  auto read = std::async(std::launch::async, [&, c = a.get()] { return base::ReadFull(*c, buf); });
  // Give the read time to wait; with the old deadline it would fail at once.
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(b->Write(bytes("w")));
  EXPECT_FALSE(within(read));
  EXPECT_EQ(buf[0], 'w');
}

TEST_P(AnyConn, CloseFromAnotherThreadEndsABlockedRead) {
  auto [a, b] = Pair();
  auto read = std::async(std::launch::async, [c = a.get()] {
    uint8_t buf[1];
    return base::ReadFull(*c, buf);
  });
  EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout);
  a->Close();
  EXPECT_EQ(within(read, 5s), ErrClosed);
  EXPECT_EQ(a->Write(bytes("x")), ErrClosed);
}

TEST_P(AnyConn, CloseFromAnotherThreadEndsABlockedWrite) {
  auto [a, b] = Pair();
  // Far more than the socket buffers hold while nobody reads.
  std::vector<uint8_t> big(64 << 20);
  auto write = std::async(std::launch::async, [&, c = a.get()] { return c->Write(big); });
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
  a->Close();
  EXPECT_EQ(within(write, 5s), ErrClosed);
}

TEST_P(AnyConn, AWritePastItsDeadlineFailsWithErrDeadline) {
  auto [a, b] = Pair();
  a->SetWriteDeadline(In(base::Milliseconds(100)));
  // Far more than the socket buffers hold while nobody reads.
  std::vector<uint8_t> big(64 << 20);
  auto write = std::async(std::launch::async, [&, c = a.get()] { return c->Write(big); });
  const base::Error err = within(write, 5s);
  EXPECT_TRUE(base::Is(err, ErrDeadline)) << err.Text();
}

TEST_P(AnyConn, WriteToAPeerThatHungUpFailsWithoutSIGPIPE) {
  auto [a, b] = Pair();
  b.reset();  // closed and gone
  // The first writes may still be taken by the kernel; the reset comes back
  // and a later one fails. A SIGPIPE would have ended the test program.
  std::vector<uint8_t> chunk(64 << 10);
  base::Error err;
  for (int i = 0; i < 1000 && !err; i++) err = a->Write(chunk);
  ASSERT_TRUE(err);
  EXPECT_NE(err, ErrClosed);
  EXPECT_NE(err.Errno(), 0) << err.Text();
}

}  // namespace
}  // namespace tw::net
