/*
 * Checks the relay framing against bytes written out by hand, in both directions. Messages are
 * encoded into a writer that keeps each write apart and decoded from a reader that counts what was
 * consumed, so the tests can also see that a message leaves in one piece and where a failed read
 * stops. The expected bytes come from helpers that do not use the encoder under test.
 */
#include "relay/protocol/protocol.h"

#include <gtest/gtest.h>

#include "protocol/testing.h"

namespace tw::relay::protocol {
namespace {

using tw::protocol::testing::BytesReader;
using tw::protocol::testing::CapturingWriter;
using Bytes = std::vector<uint8_t>;

// Joins the pieces of an expected wire image, so that each word or field can stand on its own in
// the tables.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }
// Builds the 12 header bytes by its own shifts, so a byte-order mistake in Marshaller cannot
// cancel itself out. The name hides the protocol's header record inside this namespace. The length
// is taken as given and need not match what follows, which the failure cases rely on.
Bytes header(int32_t type, int32_t len, uint32_t magic = kMagic) {
  Bytes out;
  for (uint32_t v : {magic, static_cast<uint32_t>(type), static_cast<uint32_t>(len)}) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  return out;
}

// Also asserts the single write, so each test that encodes through here checks it too.
Bytes written(const Message& m) {
  CapturingWriter w;
  auto err = WriteMessage(w, m);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(w.writes.size(), 1u) << "one message, one write";
  return w.All();
}

// Its payload is 88 bytes: 36 each for From and Key, 8 for Address, 4 each for Port and
// ServerSocket. The tables below repeat that number.
SessionInvitation invitation() {
  SessionInvitation s;
  s.From = filled(32, 0xAA);
  s.Key = filled(32, 0xBB);
  s.Address = {10, 0, 0, 1};
  s.Port = 443;
  s.ServerSocket = true;
  return s;
}

// The cases cover each padding situation that matters: "ok" takes two zero bytes, the 3-byte key
// one and the 32-byte ID none. The empty response still has 8 payload bytes, for its code and a
// zero length.
TEST(RelayProtocol, GoldenEncodingsReadBackAsTheSameMessage) {
  struct Case {
    const char* name;
    Message msg;
    Bytes wire;
  } cases[] = {
      {"ping", Ping{}, {0x9E, 0x79, 0xBC, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"connect request", ConnectRequest{.ID = filled(32, 7)},
       cat({header(5, 36), {0, 0, 0, 0x20}, filled(32, 7)})},
      {"empty response", Response{}, cat({header(4, 8), filled(8, 0)})},
      {"ok response", Response{.Code = 0, .Message = "ok"},
       cat({header(4, 12), {0, 0, 0, 0, 0, 0, 0, 2, 'o', 'k', 0, 0}})},
      {"join session, 3-byte key padded", JoinSessionRequest{.Key = {1, 2, 3}},
       cat({header(3, 8), {0, 0, 0, 3, 1, 2, 3, 0}})},
      {"invitation", invitation(),
       cat({header(6, 88),
            {0, 0, 0, 32},
            filled(32, 0xAA),
            {0, 0, 0, 32},
            filled(32, 0xBB),
            {0, 0, 0, 4, 10, 0, 0, 1},
            {0, 0, 0x01, 0xBB},
            {0, 0, 0, 1}})},
      {"relay full", RelayFull{}, header(7, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.msg), c.wire);
    BytesReader r(c.wire);
    auto got = ReadMessage(r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.msg);
  }
}

TEST(RelayProtocol, ReadsOnlyTheLowBytesOfFlagAndPortWords) {
  SessionInvitation want = invitation();
  // The flag word below is 0, 0, 1, 0. Its last byte is 0, so it reads as false although the word
  // as a whole is not zero.
  want.ServerSocket = false;
  // The port word is 0x000101BB; dropping its upper half leaves 0x01BB, which is 443.
  Bytes wire = cat({header(6, 88),
                    {0, 0, 0, 32},
                    filled(32, 0xAA),
                    {0, 0, 0, 32},
                    filled(32, 0xBB),
                    {0, 0, 0, 4, 10, 0, 0, 1},
                    {0, 1, 0x01, 0xBB},
                    {0, 0, 1, 0}});
  BytesReader r(wire);
  auto got = ReadMessage(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::get<SessionInvitation>(*got), want);
  EXPECT_EQ(want.AddressString(), "10.0.0.1:443");
}

// The consumed counts tell whether the stream can still be used. An unknown type takes 12 + 4 = 16
// bytes and leaves the next header untouched, and an over-long From still takes its whole payload,
// 12 + 40 = 52. A wrong magic or a bad length stops after the 12 header bytes.
TEST(RelayProtocol, ReadFailuresConsumeWhatTheyShould) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string err;
    size_t consumed;
  } cases[] = {
      {"wrong magic reads no payload", cat({header(0, 4, 0x9E79BC41), filled(4, 0)}),
       "magic mismatch", 12},
      {"unknown type consumes its payload", cat({header(9, 4), filled(4, 0), header(0, 0)}),
       "Unknown message type", 16},
      {"over-long From", cat({header(6, 40), {0, 0, 0, 33}, filled(36, 0)}),
       "bytes field exceeds size limit; 33 > 32", 52},
      {"response text of 2^31 bytes", cat({header(4, 8), {0, 0, 0, 0, 0x80, 0, 0, 0}}),
       "bytes field exceeds size limit; 2147483648 > 0", 20},
      {"negative length", cat({header(1, -1), filled(4, 0)}),
       "message length -1 out of range (0 to 1048576)", 12},
      {"length above the bound", cat({header(4, kMaxMessageLength + 1), filled(4, 0)}),
       "message length 1048577 out of range (0 to 1048576)", 12},
      {"short header", Bytes{0x9E, 0x79}, "unexpected EOF", 2},
      {"empty stream", Bytes{}, "EOF", 0},
      {"short payload", cat({header(5, 36), {0, 0, 0, 32}}), "unexpected EOF", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.wire);
    auto got = ReadMessage(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
    EXPECT_EQ(r.Consumed(), c.consumed);
  }
}

TEST(RelayProtocol, EmptyMessagesIgnoreTheirPayloadAndKeepTheStreamAligned) {
  // The pong announces 8 bytes although it has no fields. They must be skipped, or the reader
  // would take the 0xFF bytes for the next header.
  Bytes wire = cat({header(1, 8), filled(8, 0xFF), header(0, 0)});
  BytesReader r(wire);
  auto first = ReadMessage(r);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(std::holds_alternative<Pong>(*first));
  auto second = ReadMessage(r);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(std::holds_alternative<Ping>(*second));
}

TEST(RelayProtocol, EveryTruncationOfAnInvitationFails) {
  Bytes full = written(invitation());
  // Drops the 12 header bytes, so that each cut can get a header with its own length.
  Bytes payload(full.begin() + 12, full.end());
  // Runs from 0 to 87, every length short of the full 88, and so cuts inside each length word,
  // field and padding.
  for (size_t n = 0; n < payload.size(); n++) {
    // Through the header's length (a short payload) and through the
    // payload's own fields (a short record).
    Bytes cut =
        cat({header(6, static_cast<int32_t>(n)), Bytes(payload.begin(), payload.begin() + n)});
    BytesReader r(cut);
    auto got = ReadMessage(r);
    ASSERT_FALSE(got) << "payload cut at " << n;
    EXPECT_EQ(got.error(), base::ErrUnexpectedEOF) << "payload cut at " << n;
    // Here the header still promises 88 bytes while the stream holds n, so the read fails before
    // any field is decoded.
    BytesReader early(Bytes(full.begin(), full.begin() + 12 + n));
    ASSERT_FALSE(ReadMessage(early)) << "stream cut at " << n;
  }
}

TEST(RelayProtocol, OverLongFieldsAreRefusedBeforeAnythingIsWritten) {
  SessionInvitation longAddress = invitation();
  // One byte over the limit, in the last of the three limited fields: From and Key pass their
  // checks, and still nothing may be written.
  longAddress.Address = filled(33, 1);
  struct Case {
    const char* name;
    Message msg;
    std::string err;
  } cases[] = {
      {"key", JoinSessionRequest{.Key = filled(33, 1)}, "Key exceeds size limit; 33 > 32"},
      {"id", ConnectRequest{.ID = filled(40, 1)}, "ID exceeds size limit; 40 > 32"},
      {"address", longAddress, "Address exceeds size limit; 33 > 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingWriter w;
    auto err = WriteMessage(w, c.msg);
    EXPECT_EQ(err.Text(), c.err);
    // An empty list means that Write was not called at all, not even with the header.
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST(RelayProtocol, InvitationTextForms) {
  SessionInvitation s = invitation();
  s.Address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(s.AddressString(), "2001:db8::1:443");
  EXPECT_EQ(s.String().substr(s.String().find('@')), "@2001:db8::1:443");
  // The device ID takes 63 characters, the @ one and "2001:db8::1:443" fifteen.
  EXPECT_EQ(s.String().size(), 63 + 1 + 15u) << s.String();
  // Two bytes are no device ID, so the text falls back to hexadecimal.
  s.From = {1, 2};
  EXPECT_EQ(s.String(), "0102@2001:db8::1:443");
}

}  // namespace
}  // namespace tw::relay::protocol
