/*
 * Checks both directions against known pairs, then the exact error positions and the leniency
 * towards surplus padding.
 */
#include "base/base32.h"

#include <gtest/gtest.h>

namespace tw::base {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The inputs run from 0 to 6 bytes, so each possible length of the last group occurs, as does a
// full group followed by a padded one.
TEST(Base32, RFC4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(bytes(c.plain)), c.encoded);
    auto back = Base32Decode(c.encoded);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << c.encoded << ": " << back.error().Text();
    EXPECT_EQ(*back, bytes(c.plain));
  }
}

TEST(Base32, DecodeErrorsNameThePosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"MZXW6YT9", "illegal base32 data at input byte 7"},
      {"mzxw6ytb", "illegal base32 data at input byte 0"},
      {"MZXW6", "illegal base32 data at input byte 0"},     // unpadded: the group start
      {"MZX=====", "illegal base32 data at input byte 3"},  // 3 data characters
      {"MY==A===", "illegal base32 data at input byte 4"},
  };
  // The whole message is compared, so a changed position fails as well as changed wording.
  for (const auto& c : cases) {
    auto got = Base32Decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

TEST(Base32, ExtraPaddingAfterTheLastGroupIsAccepted) {
  // "MZXQ" needs four "=" to fill its group; decoding ends there and leaves the other four unread.
  auto got = Base32Decode("MZXQ========");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes("fo"));
}

}  // namespace
}  // namespace tw::base
