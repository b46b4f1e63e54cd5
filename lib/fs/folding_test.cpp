#include "fs/folding.h"

#include <gtest/gtest.h>

namespace tw::fs {
namespace {

TEST(UnicodeLowercase, MapsThroughTheUpperCaseForm) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"ÄB", "äb"},
      {"\u212A", "k"},       // Kelvin sign
      {"\u017F", "s"},       // long s
      {"\u03C2", "\u03C3"},  // final sigma
      {"ΑΒΓ", "αβγ"},
      {"a\xffz", "a\uFFFDz"},        // invalid byte
      {"\xe2\x82", "\uFFFD\uFFFD"},  // truncated sequence
      {"ß", "ß"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnicodeLowercase(c.in), c.want);
  }
}

}  // namespace
}  // namespace tw::fs
