/*
 * Checks the Announce encoding and decoding in three ways: against bytes written out by hand,
 * against a class the protobuf library generated, and with damaged or cut input. The helpers build
 * raw fields, and encode compares ProtoSize with the real length each time a test uses it. seqID
 * and idField count up from the same byte 1, so a decoded idField(32) equals seqID().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/io.h"
#include "discover/local.pb.h"
#include "localoracle.pb.h"  // the oracle, generated from testdata/localoracle.proto

namespace tw::discover {
namespace {

using Bytes = std::vector<uint8_t>;

protocol::DeviceID seqID() {
  std::array<uint8_t, 32> a{};
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(i + 1);
  return protocol::DeviceID(a);
}

Bytes encode(const Announce& a) {
  Bytes out;
  a.MarshalAppend(out);
  EXPECT_EQ(out.size(), a.ProtoSize());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length is written as one byte, which is a valid varint only for n below 128.
Bytes idField(size_t n) {
  Bytes b = {0x0A, static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(i + 1));
  return b;
}

TEST(Announce, EncodesTheGoldenBytes) {
  Announce a{.ID = seqID(), .Addresses = {"tcp://a:1", ""}, .InstanceID = 300};
  // 300 is 2 * 128 + 44, so its varint is 44 with the continuation bit, 0xAC, and then 0x02. The
  // empty address must survive as a field of length 0.
  Bytes want = cat({idField(32),
                    {0x12, 9, 't', 'c', 'p', ':', '/', '/', 'a', ':', '1'},
                    {0x12, 0},
                    {0x18, 0xAC, 0x02}});
  EXPECT_EQ(encode(a), want);

  // Instance ID 0 is left out; a negative one takes ten bytes.
  a = Announce{.ID = seqID()};
  EXPECT_EQ(encode(a), idField(32));
  // -1 is 64 one bits: nine bytes carry 7 bits each, 63 in all, and the tenth carries the last
  // one.
  a.InstanceID = -1;
  EXPECT_EQ(encode(a),
            cat({idField(32), {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}));
}

TEST(Announce, AgreesWithTheProtobufLibraryBothWays) {
  // A fixed seed gives the same 200 messages on every run, so a failure can be repeated.
  std::mt19937_64 rng(43);
  for (int i = 0; i < 200; i++) {
    Announce a;
    std::array<uint8_t, 32> id{};
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    a.ID = protocol::DeviceID(id);
    const int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; k++)
      a.Addresses.push_back("tcp://192.0.2." + std::to_string(rng() % 256) + ":22330");
    // The edges include 0, which is left out of the encoding, and negative values, which take the
    // longest varint.
    const int64_t edges[] = {0, 1, -1, INT64_MAX, INT64_MIN, static_cast<int64_t>(rng())};
    a.InstanceID = edges[rng() % 6];

    const Bytes ours = encode(a);
    ::discover::Announce oracle;
    ASSERT_TRUE(oracle.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    EXPECT_EQ(oracle.id(), std::string(id.begin(), id.end()));
    ASSERT_EQ(oracle.addresses_size(), n);
    for (int k = 0; k < n; k++) EXPECT_EQ(oracle.addresses(k), a.Addresses[k]);
    EXPECT_EQ(oracle.instance_id(), a.InstanceID);

    std::string theirs;
    ASSERT_TRUE(oracle.SerializeToString(&theirs));
    // Equal bytes, not just equal values: both sides must write the fields in number order and
    // leave out a zero instance ID.
    EXPECT_EQ(Bytes(theirs.begin(), theirs.end()), ours);
    Announce back;
    ASSERT_FALSE(back.Unmarshal(Bytes(theirs.begin(), theirs.end())));
    EXPECT_EQ(back, a);
  }
}

TEST(Announce, DecodesFieldsInAnyOrderAndSkipsUnknownOnes) {
  Bytes other = idField(32);
  // Differs from the later ID in its last byte alone, so the test notices if the first one is
  // kept.
  other.back() = 0xEE;
  // A key is the field number times 8 plus the wire type. 0x3B is 7 * 8 + 3, the start of group 7,
  // and 0x3C is 7 * 8 + 4, its end.
  const Bytes data = cat({
      {0x18, 0x05},                    // instance_id 5
      {0x12, 1, 'x'},                  // addresses "x"
      {0x20, 0x96, 0x01},              // field 4, varint
      {0x29, 1, 2, 3, 4, 5, 6, 7, 8},  // field 5, fixed64
      {0x32, 2, 9, 9},                 // field 6, bytes
      {0x3B, 0x08, 0x01, 0x3C},        // field 7, a group holding a varint
      {0x45, 1, 2, 3, 4},              // field 8, fixed32
      other,                           // an id, replaced below
      idField(32),
      {0x12, 1, 'y'},
      {0x18, 0x07},  // instance_id replaced
  });
  Announce a;
  ASSERT_FALSE(a.Unmarshal(data));
  EXPECT_EQ(a.ID, seqID());
  EXPECT_THAT(a.Addresses, testing::ElementsAre("x", "y"));
  EXPECT_EQ(a.InstanceID, 7);
}

TEST(Announce, IDLengths) {
  Announce a;
  base::Error err = a.Unmarshal(idField(31));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), testing::HasSubstr("not enough data"));

  // Decoding into the value left by the failed call also shows that Unmarshal starts afresh.
  ASSERT_FALSE(a.Unmarshal(idField(40)));
  EXPECT_EQ(a.ID, seqID()) << "the first 32 bytes";
}

TEST(Announce, DecodingErrors) {
  // The first two rows differ by one byte. Ten continuation bytes run past 64 bits and overflow;
  // nine and a final 0x01 still fit, and give a length of -1. The negative field's key is
  // 0x7FFFFFFF8, which shifted right by 3 is 0xFFFFFFFF, or -1 as an int32.
  struct Row {
    const char* name;
    Bytes data;
    std::string text;
  } rows[] = {
      {"varint over 64 bits",
       {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "proto: integer overflow"},
      {"negative length",
       {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "proto: negative length found during unmarshaling"},
      {"ends inside a key", {0x80}, "unexpected EOF"},
      {"ends inside a varint", {0x18, 0x80}, "unexpected EOF"},
      {"ends inside a value", {0x12, 5, 'a'}, "unexpected EOF"},
      {"end group as a key", {0x0C}, "proto: Announce: wiretype end group for non-group"},
      {"field 0", {0x02, 0}, "proto: Announce: illegal tag 0 (wire type 2)"},
      {"negative field",
       {0xF8, 0xFF, 0xFF, 0xFF, 0x7F},
       "proto: Announce: illegal tag -1 (wire type 34359738360)"},
      {"id as varint", {0x08, 1}, "proto: wrong wireType = 0 for field ID"},
      {"addresses as fixed32", {0x15, 1, 2, 3, 4}, "proto: wrong wireType = 5 for field Addresses"},
      {"instance as bytes", {0x1A, 0}, "proto: wrong wireType = 2 for field InstanceID"},
      {"skipped wire type 6", {0x26}, "proto: illegal wireType 6"},
      {"skipped wire type 7", {0x27}, "proto: illegal wireType 7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Announce a;
    base::Error err = a.Unmarshal(row.data);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), row.text);
  }
  Announce a;
  // The rows compare texts; these two compare the error values themselves and depend on rows 0 and
  // 1 staying first.
  EXPECT_TRUE(base::Is(a.Unmarshal(rows[0].data), ErrIntOverflowLocal));
  EXPECT_TRUE(base::Is(a.Unmarshal(rows[1].data), ErrInvalidLengthLocal));
}

// Every cut of a valid announcement fails, or decodes to a prefix of its
// fields.
TEST(Announce, TruncationsFailOrYieldAPrefix) {
  const Announce full{.ID = seqID(), .Addresses = {"tcp://a:1", "relay://b:2"}, .InstanceID = -5};
  const Bytes data = encode(full);
  for (size_t n = 0; n < data.size(); n++) {
    SCOPED_TRACE(n);
    Announce a;
    // A cut inside a field must fail. Cuts between fields decode: here at 0, 34, 45 and 58 bytes,
    // after nothing, the ID, the first address and the second.
    if (a.Unmarshal(std::span(data).first(n))) continue;
    EXPECT_TRUE(a.ID == full.ID || a.ID == protocol::DeviceID());
    ASSERT_LE(a.Addresses.size(), full.Addresses.size());
    for (size_t i = 0; i < a.Addresses.size(); i++) EXPECT_EQ(a.Addresses[i], full.Addresses[i]);
    // The instance ID is written last, so each cut loses at least a part of it.
    EXPECT_EQ(a.InstanceID, 0);
  }
}

}  // namespace
}  // namespace tw::discover
