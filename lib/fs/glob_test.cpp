/*
 * Checks the glob matcher on its own and then BasicFilesystem::Glob on real directories. One table
 * drives matchElement through literals, stars, classes, escapes and malformed patterns. The
 * fixture tests each get their own temporary directory, create the entries they need, and compare
 * the matches, their order and the error.
 */
#include <gtest/gtest.h>

#include "fs/basicfs.h"
#include "fs/testing.h"

namespace tw::fs {
namespace {

using Names = std::vector<std::string>;

TEST(MatchElement, FollowsThePatternSyntax) {
  struct Case {
    std::string pattern, name;
    bool match, bad;
  };
  // match is false in every row where bad is true, since matchElement gives up with false on a
  // syntax error. Rows such as a[ against x and a/b[ against x show that the error is found even
  // after the name has already failed.
  const Case cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*b*c*d*e*", "axbxcxdxe", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abe", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"[a-ζ]*", "α", true, false},
      {"*[a-ζ]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"a*b[", "ab", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    bool bad = false;
    EXPECT_EQ(matchElement(c.pattern, c.name, &bad), c.match);
    EXPECT_EQ(bad, c.bad);
  }
}

class Glob : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  // dir_ has to be declared first: members are initialised in declaration order, and fs_ takes its
  // path from it.
  BasicFilesystem fs_{dir_.path()};
};

TEST_F(Glob, MatchesAreSortedPerDirectoryAndFolderRelative) {
  for (auto n : {"b.txt", "a.txt", "c.doc", "d2/y.txt", "d1/x.txt", "d1/sub/z.txt", "e/x.txt"}) {
    dir_.Write(n, "");
  }
  struct Case {
    std::string pattern;
    Names want;
  };
  // A missing name or directory gives an empty list without an error, the same as a pattern that
  // matches nothing.
  const Case cases[] = {
      {"*.txt", {"a.txt", "b.txt"}},
      {"/*.txt", {"a.txt", "b.txt"}},
      {"?.*", {"a.txt", "b.txt", "c.doc"}},
      {"[ab].txt", {"a.txt", "b.txt"}},
      {"d*/*.txt", {"d1/x.txt", "d2/y.txt"}},
      {"*/x.txt", {"d1/x.txt", "e/x.txt"}},
      {"d1/*/z.txt", {"d1/sub/z.txt"}},
      {"c.doc", {"c.doc"}},
      {"d1/sub", {"d1/sub"}},
      {"missing", {}},
      {"*.none", {}},
      {"nodir/*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = fs_.Glob(c.pattern);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.matches, c.want);
  }
}

TEST_F(Glob, AMalformedPatternFailsOnlyOnceANameIsCompared) {
  auto empty = fs_.Glob("[");
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.matches.empty());

  dir_.Write("x", "");
  auto r = fs_.Glob("[");
  EXPECT_EQ(r.err, ErrBadPattern);
  EXPECT_EQ(r.err.Text(), "syntax error in pattern");
  EXPECT_TRUE(r.matches.empty());
}

TEST_F(Glob, APatternErrorInALowerElementIsReported) {
  dir_.Write("a/x", "");
  dir_.Write("b/y", "");
  // Both a and b pass the first element; [x then meets the name x inside a, and that comparison
  // ends the search with the error.
  auto r = fs_.Glob("*/[x");
  EXPECT_EQ(r.err, ErrBadPattern);
  EXPECT_TRUE(r.matches.empty());
  // Directories without entries compare no name, so no error.
  ASSERT_FALSE(fs_.MkdirAll("e/f", 0755));
  auto s = fs_.Glob("e/*/[x");
  EXPECT_FALSE(s.err);
  EXPECT_TRUE(s.matches.empty());
}

TEST_F(Glob, TheRootIsTakenLiterally) {
  dir_.Write("f[1]*/a.txt", "");
  dir_.Write("f[1]*/b.doc", "");
  dir_.Write("f1x/a.txt", "");
  // Read as a pattern, f[1]* would match the folder f1x and not the folder that bears this very
  // name.
  BasicFilesystem fs(dir_ / "f[1]*");
  auto r = fs.Glob("*.txt");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.matches, Names{"a.txt"});
}

TEST_F(Glob, RefusesAPatternOutsideTheRoot) {
  // Glob passes on the error from rooted before it lists a directory.
  auto r = fs_.Glob("../*");
  EXPECT_EQ(r.err, ErrNotRelative);
  EXPECT_TRUE(r.matches.empty());
}

}  // namespace
}  // namespace tw::fs
