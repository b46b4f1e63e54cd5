/*
 * Checks the greeting exchange, once over a real socket pair with two threads and otherwise on
 * byte arrays. be32, concat and v13 build peer input by hand, so the reader is also tested on
 * bytes that writeHello never produces, such as v0.13 greetings. The table in ReadOutcomes covers
 * the accepted and refused forms, and the remaining tests pin the written bytes, the identity of
 * the version errors, and what must not happen after a failure.
 */
#include "protocol/hello.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/conn.h"
#include "protocol/testing.h"

namespace tw::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::BytesReader;
using testing::CapturingWriter;

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A v0.13 hello with the given XDR body.
Bytes v13(const Bytes& body) {
  // The length is taken from the body, so v13 frames are consistent; a case that needs a wrong or
  // oversized length has to build it directly.
  return concat({be32(Version13HelloMagic), be32(static_cast<uint32_t>(body.size())), body});
}

TEST(Hello, BothSidesLearnThePeersTexts) {
  auto [a, b] = net::SocketPair();
  const Hello ha{"alpha", "tarnwick", "v1.0.0"};
  const Hello hb{"beta", "tarnwick", "v1.0.1"};
  std::pair<HelloResult, base::Error> gotB;
  // The thread borrows a raw pointer while b keeps ownership, which works because the join comes
  // before b goes out of scope.
  std::thread t([&, conn = b.get()] { gotB = ExchangeHello(*conn, *conn, hb); });
  auto gotA = ExchangeHello(*a, *a, ha);
  // Must precede the assertions: gotB is written by the thread, and a failed ASSERT would return
  // with the thread still joinable, which ends the program.
  t.join();
  ASSERT_FALSE(gotA.second) << gotA.second.Text();
  ASSERT_FALSE(gotB.second) << gotB.second.Text();
  EXPECT_EQ(gotA.first, (HelloResult{"beta", "tarnwick", "v1.0.1"}));
  EXPECT_EQ(gotB.first, (HelloResult{"alpha", "tarnwick", "v1.0.0"}));
}

TEST(Hello, WrittenInOneWriteOfSixPlusTheEncodedSize) {
  const Hello h{"dev", "tarnwick", "v1"};
  CapturingWriter w;
  ASSERT_FALSE(writeHello(w, h));
  ASSERT_EQ(w.writes.size(), 1u);
  const Bytes& out = w.writes[0];
  ASSERT_EQ(out.size(), 6 + h.ProtoSize());
  // The cast to one byte holds because the encoded greeting is short, so the high length byte is
  // zero.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6),
            (Bytes{0x2E, 0xA7, 0xD9, 0x0B, 0x00, static_cast<uint8_t>(h.ProtoSize())}));
  EXPECT_EQ(Bytes(out.begin() + 6, out.end()), h.Marshal().value());
}

TEST(Hello, ReadOutcomes) {
  const Hello good{"dev", "client", "v2"};
  Bytes goodBody = good.Marshal().value();
  Version13HelloMessage old{"old-dev", "syncer", "v0.13.5"};
  Bytes oldBody = old.MarshalXDR().value();
  // The longest v0.13 body: three strings of 64 bytes and padding to 1024.
  Version13HelloMessage longest{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
  Bytes body1024 = longest.MarshalXDR().value();
  // The strings take 3 * (4 + 64) = 204 bytes and zeros fill the rest. The case shows that bytes
  // after the third string are accepted up to the limit.
  body1024.resize(1024, 0);
  // A device name of 65 bytes.
  Bytes tooLongName = concat({be32(65), Bytes(68, 'x'), be32(0), be32(0)});

  // The wanted error is compared as text, empty for success. The cut current greeting announces 5
  // bytes and supplies 1; the cut v0.13 one has a complete first string but no length for the
  // second.
  struct Case {
    const char* what;
    Bytes in;
    HelloResult want;
    std::string wantErr;
    size_t wantConsumed;  // 0: not checked
  } cases[] = {
      {"current",
       concat({{0x2E, 0xA7, 0xD9, 0x0B, 0x00, static_cast<uint8_t>(goodBody.size())}, goodBody}),
       {"dev", "client", "v2"},
       "",
       0},
      {"current, empty", {0x2E, 0xA7, 0xD9, 0x0B, 0x00, 0x00}, {}, "", 0},
      {"current, too big", {0x2E, 0xA7, 0xD9, 0x0B, 0x80, 0x00}, {}, "hello message too big", 0},
      {"current, cut", {0x2E, 0xA7, 0xD9, 0x0B, 0x00, 0x05, 0x0A}, {}, "unexpected EOF", 0},
      {"current, bad record",
       {0x2E, 0xA7, 0xD9, 0x0B, 0x00, 0x02, 0x08, 0x01},
       {},
       "proto: wrong wireType = 0 for field DeviceName",
       0},
      {"v0.13", v13(oldBody), {"old-dev", "syncer", "v0.13.5"}, ErrTooOldVersion13.Text(), 0},
      {"v0.13 of 1024 bytes",
       v13(body1024),
       {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')},
       ErrTooOldVersion13.Text(),
       0},
      {"v0.13 of 1025 bytes",
       concat({be32(Version13HelloMagic), be32(1025), Bytes(1025, 0)}),
       {},
       "hello message too big",
       0},
      {"v0.13 with a 65-byte name",
       v13(tooLongName),
       {},
       "xdr: DeviceName: string of 65 bytes exceeds the maximum of 64",
       0},
      {"v0.13 cut short", v13(concat({be32(3), {'a', 'b', 'c', 0}})), {}, "unexpected EOF", 0},
      {"v0.12", concat({be32(0x00010001), Bytes(20, 0)}), {}, ErrTooOldVersion12.Text(), 4},
      {"v0.12 too", be32(0x00010000), {}, ErrTooOldVersion12.Text(), 4},
      {"current magic with its last bit flipped",
       concat({be32(0x2EA7D90A), {0, 0}}),
       {},
       ErrUnknownMagic.Text(),
       4},
      {"a TLS record", {0x16, 0x03, 0x01, 0x02, 0x00, 0x01}, {}, ErrUnknownMagic.Text(), 4},
      {"nothing", {}, {}, "EOF", 0},
  };
  for (const auto& c : cases) {
    BytesReader r(c.in);
    auto [got, err] = readHello(r);
    EXPECT_EQ(err.Text(), c.wantErr) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
    // The rows that set 4 prove that reading stops right after the magic when it is an old v0.12
    // or an unknown one.
    if (c.wantConsumed) {
      EXPECT_EQ(r.Consumed(), c.wantConsumed) << c.what;
    }
  }
}

TEST(Hello, VersionErrorsAreTheFixedValues) {
  BytesReader r12(be32(0x00010000));
  EXPECT_EQ(readHello(r12).second, ErrTooOldVersion12);
  // Three empty strings encode to twelve zero bytes, the smallest body that parses.
  BytesReader r13(v13(Version13HelloMessage{}.MarshalXDR().value()));
  EXPECT_EQ(readHello(r13).second, ErrTooOldVersion13);
  BytesReader rx(be32(1));
  EXPECT_EQ(readHello(rx).second, ErrUnknownMagic);
}

TEST(Hello, FailedWriteReadsNothing) {
  CapturingWriter w;
  w.fail = base::ErrShortWrite;
  // A complete, valid greeting with an empty record. Had the exchange gone on to read, it would
  // have succeeded and consumed six bytes, so a count of zero proves that it stopped.
  BytesReader r({0x2E, 0xA7, 0xD9, 0x0B, 0x00, 0x00});
  auto [got, err] = ExchangeHello(r, w, Hello{"dev"});
  EXPECT_EQ(err, base::ErrShortWrite);
  EXPECT_EQ(r.Consumed(), 0u);
}

TEST(Hello, OwnHelloTooBigIsRefusedBeforeWriting) {
  CapturingWriter w;
  // A name of 40000 bytes pushes the record past 32767. The check precedes the write, so the peer
  // never sees part of a greeting.
  auto err = writeHello(w, Hello{std::string(40000, 'n')});
  EXPECT_EQ(err.Text(), "hello message too big");
  EXPECT_TRUE(w.writes.empty());
}

TEST(Hello, Version13XDRForm) {
  Version13HelloMessage m{"ab", "", "12345"};
  // Three length words, then "ab" padded to 4, nothing for the empty string, and "12345" padded to
  // 8.
  EXPECT_EQ(m.XDRSize(), 12u + 4 + 0 + 8);
  Bytes x = m.MarshalXDR().value();
  EXPECT_EQ(
      x, concat({be32(2), {'a', 'b', 0, 0}, be32(0), be32(5), {'1', '2', '3', '4', '5', 0, 0, 0}}));
  Version13HelloMessage back;
  ASSERT_FALSE(back.UnmarshalXDR(x));
  EXPECT_EQ(back.DeviceName, "ab");
  EXPECT_EQ(back.ClientVersion, "12345");
  // The long string is the second field, so the error must name the field that failed and not
  // simply the first one.
  Version13HelloMessage tooLong{"", std::string(65, 'c'), ""};
  EXPECT_EQ(tooLong.MarshalXDR().error().Text(),
            "xdr: ClientName: string of 65 bytes exceeds the maximum of 64");
}

}  // namespace
}  // namespace tw::protocol
