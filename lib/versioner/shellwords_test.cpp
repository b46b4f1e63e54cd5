/*
 * Checks SplitShellWords against tables of lines: the first pairs each line with the exact words
 * it must give, the second with the error it must fail with.
 */
#include "versioner/shellwords.h"

#include <gtest/gtest.h>

namespace tw::versioner {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, FollowsShellQuotingWithoutExpanding) {
  struct Case {
    std::string line;
    Words want;
  };
  // The C++ escapes hide the real input: "a\\\nb" is a, backslash, newline, b. Words such as
  // "$(rm" show that shell syntax is cut at blanks like other text.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"cmd", {"cmd"}},
      {"  cmd   a\tb\nc  ", {"cmd", "a", "b", "c"}},
      {"cmd 'a b' \"c d\"", {"cmd", "a b", "c d"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"'' \"\"", {"", ""}},
      {"a\\ b", {"a b"}},
      {"\\'x\\\"", {"'x\""}},
      {"'a\\b'", {"a\\b"}},  // no escapes in single quotes
      {"\"a\\\"b\\\\c\\$d\\`e\"", {"a\"b\\c$d`e"}},
      {"\"a\\nb\"", {"a\\nb"}},  // other backslashes stay in double quotes
      {"a\\\nb", {"ab"}},        // joined lines
      {"\"a\\\nb\"", {"ab"}},
      {"$(rm -rf /) `id` $HOME ~ *.txt #c",
       {"$(rm", "-rf", "/)", "`id`", "$HOME", "~", "*.txt", "#c"}},
      {"\"$(id)\"", {"$(id)"}},
      {"a;b|c&&d", {"a;b|c&&d"}},
      {"%FILE_PATH% x%FILE_PATH%", {"%FILE_PATH%", "x%FILE_PATH%"}},
  };
  for (const auto& c : cases) {
    auto got = SplitShellWords(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(SplitShellWords, RefusesUnterminatedQuotesAndEscapes) {
  struct Case {
    std::string line;
    base::Error want;
  };
  // In cmd "a\" the last quote is escaped, so the string is still open. A final backslash counts
  // as an open quote inside double quotes and as an unfinished escape outside them.
  const Case cases[] = {
      {"cmd 'a", ErrUnterminatedSingleQuote},      {"cmd \"a", ErrUnterminatedDoubleQuote},
      {"cmd \"a\\\"", ErrUnterminatedDoubleQuote}, {"cmd \"a\\", ErrUnterminatedDoubleQuote},
      {"cmd a\\", ErrUnterminatedEscape},
  };
  for (const auto& c : cases) {
    auto got = SplitShellWords(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error(), c.want) << c.line << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace tw::versioner
