/*
 * Compares Quote with exact expected texts, and tries ValidUTF8 on well-formed, truncated,
 * surrogate and overlong input.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace tw::base {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    // A std::string, because one row holds a NUL byte and is built with its explicit length of 5.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xae", "\"\\u202e\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Quote, ValidUTF8) {
  // The last three bytes are a real U+FFFD, which must not be mistaken for the decoder's error
  // result.
  EXPECT_TRUE(ValidUTF8("abc\xc3\xa9\xef\xbf\xbd"));
  EXPECT_FALSE(ValidUTF8("a\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
}

}  // namespace
}  // namespace tw::base
