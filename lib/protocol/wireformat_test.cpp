/*
 * Checks the wire helpers from the bottom up: varints, skipping of whole fields, then the writer
 * and reader built on them. Expected bytes are spelled out by hand, so an error made alike in
 * encoding and decoding still shows. The skip tests cover each wire type, truncation at different
 * points and deep nesting. The reader test runs the same loop of Next(), typed reader and Skip()
 * that a record's decoder needs.
 */
#include "protocol/wireformat.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/io.h"

namespace tw::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hexOf(std::span<const uint8_t> b) {
  std::string s;
  // Each byte is followed by a space, the last one too, so expected strings must end in one.
  for (uint8_t c : b) s += fmt::format("{:02X} ", c);
  return s;
}

TEST(Varint, SizesAndBytesMatchTheWireForm) {
  struct Case {
    uint64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {std::numeric_limits<uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      // int32 -1 sign-extended takes all ten bytes.
      {varintOf(int32_t{-1}), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sovBep(c.v), c.want.size()) << c.v;
    Bytes buf(12, 0xEE);
    // Starting at offset 1 tells a returned offset from a returned count: the one-byte value 127
    // must give 2, not 1.
    size_t end = encodeVarintBep(buf.data(), 1, c.v);
    EXPECT_EQ(end, 1 + c.want.size()) << c.v;
    EXPECT_EQ(Bytes(buf.begin() + 1, buf.begin() + static_cast<ptrdiff_t>(end)), c.want) << c.v;
    size_t pos = 0;
    auto back = readVarint(c.want, &pos);
    ASSERT_TRUE(back.has_value()) << c.v;
    EXPECT_EQ(*back, c.v);
    EXPECT_EQ(pos, c.want.size());
  }
}

TEST(Varint, RunningPastTheEndOrPastTenBytesFails) {
  size_t pos = 0;
  // Both bytes have the high bit set and so promise another, which is not there.
  Bytes cut = {0x80, 0x80};
  EXPECT_EQ(readVarint(cut, &pos).error(), base::ErrUnexpectedEOF);
  pos = 0;
  // Ten bytes with the high bit set are already too many: the reader stops after shift 63 and does
  // not look at the eleventh.
  Bytes eleven(11, 0x80);
  eleven.push_back(0x01);
  EXPECT_EQ(readVarint(eleven, &pos).error(), ErrIntOverflowBep);
}

// In these keys the low three bits are the wire type and the rest the field number: 0x12 is field
// 2 with type 2, while 0x0B and 0x0C open and close a group of field 1.
TEST(SkipBep, GivesTheWholeFieldLength) {
  struct Case {
    const char* what;
    Bytes field;
  } cases[] = {
      {"varint", {0x08, 0x96, 0x01}},
      {"fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"bytes", {0x12, 0x03, 'a', 'b', 'c'}},
      {"empty bytes", {0x12, 0x00}},
      {"fixed32", {0x0D, 1, 2, 3, 4}},
      {"empty group", {0x0B, 0x0C}},
      {"nested groups", {0x0B, 0x08, 0x01, 0x13, 0x12, 0x01, 'x', 0x14, 0x0C}},
  };
  for (const auto& c : cases) {
    Bytes in = c.field;
    in.insert(in.end(), {0x08, 0x01});  // a following field is not part of it
    auto n = skipBep(in);
    ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().Text();
    EXPECT_EQ(*n, c.field.size()) << c.what;
  }
}

// The two long lengths sit on either side of kMaxFieldLength. A fifth byte of 0x08 adds 8 << 28 =
// 2^31 and is refused as a length; FF FF FF FF 07 is 2^31 - 1, passes that limit and fails on the
// missing input instead.
TEST(SkipBep, RefusesBadAndTruncatedFields) {
  struct Case {
    const char* what;
    Bytes field;
    std::string want;
  } cases[] = {
      {"wire type 6", {0x0E}, "proto: illegal wireType 6"},
      {"wire type 7", {0x0F}, "proto: illegal wireType 7"},
      {"wire type 7 inside a group", {0x0B, 0x0F}, "proto: illegal wireType 7"},
      {"truncated varint", {0x08, 0x80}, "unexpected EOF"},
      {"truncated fixed64", {0x09, 1, 2, 3}, "unexpected EOF"},
      {"truncated fixed32", {0x0D, 1, 2}, "unexpected EOF"},
      {"truncated bytes", {0x12, 0x05, 'a'}, "unexpected EOF"},
      {"unclosed group", {0x0B, 0x08, 0x01}, "unexpected EOF"},
      {"length of 2^31", {0x12, 0x80, 0x80, 0x80, 0x80, 0x08}, ErrInvalidLengthBep.Text()},
      {"length just below 2^31", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a'}, "unexpected EOF"},
      {"eleven-byte varint",
       {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1},
       ErrIntOverflowBep.Text()},
      {"lone end group", {0x0C}, "proto: unexpected end of group"},
  };
  for (const auto& c : cases) {
    auto n = skipBep(c.field);
    ASSERT_FALSE(n.has_value()) << c.what;
    EXPECT_EQ(n.error().Text(), c.want) << c.what;
  }
}

TEST(SkipBep, DeeplyNestedGroupsDoNotExhaustTheStack) {
  constexpr size_t kDepth = 1 << 20;
  // Over a million one-byte start keys, then as many end keys. A skipper that called itself for
  // each group would need a stack frame per level.
  Bytes in(kDepth, 0x0B);
  in.insert(in.end(), kDepth, 0x0C);
  auto n = skipBep(in);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, in.size());
  // Without the last end key the depth stays at 1, so the loop asks for another key and meets the
  // end of the input.
  in.pop_back();
  EXPECT_EQ(skipBep(in).error(), base::ErrUnexpectedEOF);
}

// The buffer is sized exactly, 3 + 5 + 3 = 11 bytes. Field 100 needs a two-byte key, since 100 <<
// 3 = 800 is A0 06.
TEST(FieldWriter, WritesKeysAndValuesTheSizersPredict) {
  Bytes buf(sizeVarintField(1, 150) + sizeBytesField(2, 3) + sizeVarintField(100, 1));
  FieldWriter w(buf.data());
  w.Varint(1, 150);
  w.String(2, "abc");
  w.Varint(100, 1);
  EXPECT_EQ(w.Pos(), buf.data() + buf.size());
  EXPECT_EQ(hexOf(buf), "08 96 01 12 03 61 62 63 A0 06 01 ");
}

TEST(FieldReader, ReadsKnownFieldsAndSkipsTheRest) {
  // field 1 varint 150, field 9 fixed32 (unknown), field 2 "abc"
  Bytes in = {0x08, 0x96, 0x01, 0x4D, 1, 2, 3, 4, 0x12, 0x03, 'a', 'b', 'c'};
  FieldReader r(in, "Thing");
  uint64_t n = 0;
  std::string s;
  for (;;) {
    auto more = r.Next();
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    if (!*more) break;
    base::Error err;
    switch (r.Field()) {
      case 1:
        err = r.Uint64("Number", &n);
        break;
      case 2:
        err = r.String("Text", &s);
        break;
      default:
        // The unknown key 0x4D is 9 << 3 | 5. Skip() goes back to it at offset 3 and moves on five
        // bytes, to the key of field 2 at offset 8.
        err = r.Skip();
    }
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(n, 150u);
  EXPECT_EQ(s, "abc");
}

TEST(FieldReader, PackedElementsMayNotReachPastTheirRun) {
  // A packed run of 2 bytes whose second varint continues into the next field.
  Bytes in = {0x22, 0x02, 0x01, 0x80, 0x01};
  FieldReader r(in, "Thing");
  ASSERT_TRUE(r.Next().value());
  std::vector<int32_t> got;
  // The run is 01 80. Its first element is 1; the second wants a byte beyond the run. Read against
  // the whole input it would wrongly come out as 128, from 80 01.
  EXPECT_EQ(r.AppendInt32s("List", &got), base::ErrUnexpectedEOF);
}

}  // namespace
}  // namespace tw::protocol
