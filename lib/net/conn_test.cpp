#include "net/conn.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw::net {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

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

TEST(FdConn, CloseWakesABlockedReaderInAnotherThread) {
  auto [a, b] = SocketPair();
  base::Error got;
  std::thread reader([&, conn = a.get()] {
    uint8_t buf[1];
    got = base::ReadFull(*conn, buf);
  });
  a->Close();
  reader.join();
  EXPECT_EQ(got, ErrClosed);
  EXPECT_EQ(a->Write(bytes("x")), ErrClosed);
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

TEST(FdConn, LargeWritesCompleteAgainstAConcurrentReader) {
  auto [a, b] = SocketPair();
  std::vector<uint8_t> big(8 << 20);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got(big.size());
  std::thread reader([&, conn = b.get()] { EXPECT_FALSE(base::ReadFull(*conn, got)); });
  EXPECT_FALSE(a->Write(big));
  reader.join();
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace tw::net
