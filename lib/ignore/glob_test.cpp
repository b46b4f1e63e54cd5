#include "ignore/glob.h"

#include <gtest/gtest.h>

#include "ignore/ignore.h"
#include "ignore/pattern.h"

namespace tw::ignore {
namespace {

// Whether the glob, compiled alone, matches the path.
bool globMatches(std::string_view glob, std::string_view path) {
  auto p = compilePattern(std::string(glob), glob, glob, kResultIgnored);
  EXPECT_TRUE(p.has_value()) << glob << ": " << p.error().Text();
  if (!p) return false;
  std::vector<Pattern> ps;
  ps.push_back(std::move(*p));
  PatternList list(std::move(ps));
  uint8_t viaSet = list.Match(validPath(path));
  EXPECT_EQ(viaSet, list.MatchEach(validPath(path))) << glob << " on " << path;
  return viaSet != 0;
}

TEST(Glob, SyntaxMatchesWholePaths) {
  struct Row {
    std::string_view glob;
    std::string_view path;
    bool match;
  } rows[] = {
      // "*": any run without "/".
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"a*c", "abbc", true},
      {"a*c", "ac", true},
      {"a*c", "a/c", false},
      {"*.txt", "x.txt", true},
      {"*.txt", "d/x.txt", false},
      // "**": any run at all.
      {"**", "a/b/c", true},
      {"**/x", "a/b/x", true},
      {"**/x", "x", false},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a**z", "a/b/z", true},
      {"***", "a/b", true},
      // "?": one code point other than "/".
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"a?c",
       "a\xc3\xa9"
       "c",
       true},
      // Classes, ranges and negated classes.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[!a]", "/", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"[\\!]", "!", true},
      {"[*?]", "?", true},
      {"[*?]", "x", false},
      {"[\xc3\xa9-\xc3\xab]", "\xc3\xaa", true},
      // Alternatives, each a glob; nested.
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "c", false},
      {"x.{jpg,png}", "x.png", true},
      {"{a*,b?}", "azzz", true},
      {"{a*,b?}", "bcd", false},
      {"{a,{b,c}d}", "cd", true},
      {"{,x}y", "y", true},
      {"a,b", "a,b", true},
      {"a}", "a}", true},
      // Escapes: the next character stands for itself.
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"\\{a,b\\}", "{a,b}", true},
      {"\\\\", "\\", true},
      // Characters that mean something to regular expressions mean nothing here.
      {"a.b", "axb", false},
      {"a.b", "a.b", true},
      {"(x)|y+$^", "(x)|y+$^", true},
      {"a(?i)b", "a(xi)b", true},  // "?" is still the one-character wildcard
      {"a(?i)b", "a(i)b", false},
      // The whole path must match.
      {"abc", "abcd", false},
      {"abc", "xabc", false},
      {"b", "a/b", false},
      // File names may hold newlines.
      {"*", "a\nb", true},
      {"**", "a\n/b", true},
      {"a?b", "a\nb", true},
      // Invalid UTF-8 stands for U+FFFD on both sides.
      {"*", "a\xff", true},
      {"a?", "a\xff", true},
      {"a\xfe", "a\xff", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(globMatches(r.glob, r.path), r.match) << "glob " << r.glob << " path " << r.path;
  }
}

TEST(Glob, MalformedGlobsAreRefusedWithTheShownText) {
  struct Row {
    std::string_view glob;
    std::string_view why;
  } rows[] = {
      {"[abc", "unclosed character class"},
      {"[!", "unclosed character class"},
      {"[]", "empty character class"},
      {"[!]", "empty character class"},
      {"[z-a]", "invalid character range"},
      {"{a,b", "unclosed {"},
      {"{a,{b}", "unclosed {"},
      {"abc\\", "unexpected end of pattern after \\"},
      {"[a\\", "unexpected end of pattern after \\"},
  };
  for (const Row& r : rows) {
    auto p = compilePattern(std::string(r.glob), r.glob, "**/shown", kResultIgnored);
    ASSERT_FALSE(p.has_value()) << r.glob;
    EXPECT_EQ(p.error().Text(),
              "invalid pattern \"**/shown\" in ignore file (" + std::string(r.why) + ")")
        << r.glob;
  }
}

TEST(Glob, FirstMatchingPatternWinsAcrossFoldedAndPlainPatterns) {
  // Plain and case-folded patterns are compiled into separate sets, and
  // into one for paths that folding leaves as they are; the answer must
  // still be the first pattern in list order, also for paths that folding
  // changes through a letter outside ASCII only.
  auto make = [](std::string glob, uint8_t result) {
    auto p = compilePattern(glob, glob, glob, result);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  };
  constexpr std::string_view kEteLower = "\xc3\xa9t\xc3\xa9", kEteUpper = "\xc3\x89t\xc3\xa9";
  std::vector<Pattern> ps;
  ps.push_back(make("x*", kResultIgnored | kResultDeletable));
  ps.push_back(make("ab", kResultFoldCase));                                     // folded "!"
  ps.push_back(make("a*", kResultIgnored));                                      // plain
  ps.push_back(make("abc", kResultIgnored | kResultFoldCase));                   // folded
  ps.push_back(make(std::string(kEteLower), kResultIgnored | kResultFoldCase));  // folded
  PatternList list(std::move(ps));
  struct Row {
    std::string_view path;
    uint8_t want;
  } rows[] = {{"xa", 6},   {"AB", 8}, {"ab", 8}, {"aB", 8},       {"ABC", 10},    {"abc", 2},
              {"ABc", 10}, {"q", 0},  {"Xa", 0}, {kEteUpper, 10}, {kEteLower, 10}};
  for (const Row& r : rows) {
    EXPECT_EQ(list.Match(r.path), r.want) << r.path;
    EXPECT_EQ(list.MatchEach(r.path), r.want) << r.path;
  }
}

TEST(Glob, FoldCaseLowersUnicodeAndLeavesOtherBytes) {
  EXPECT_EQ(foldCase("ABC/dEf.TXT"), "abc/def.txt");
  EXPECT_EQ(foldCase("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(foldCase("\xce\xa3"), "\xcf\x83");                    // Σ
}

}  // namespace
}  // namespace tw::ignore
