/*
 * Checks the path rules in two groups: cleaning and splitting as pure text, then suffix, working
 * directory and links against real directories made for each test.
 */
#include "notify/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "notify/testing_test.h"

namespace tw::notify {
namespace {

TEST(Util, CleanPathIsLexical) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"},
      {"./", "."},         {"/a/b/..", "/a"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Util, SplitAtTheLastSlash) {
  using parts = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split("/a/b/c"), (parts{"/a/b", "c"}));
  // The part before is "", not "/", so a caller joining the two again has to add the slash.
  EXPECT_EQ(split("/c"), (parts{"", "c"}));
  EXPECT_EQ(split("c"), (parts{"", "c"}));
  EXPECT_EQ(split("/a/"), (parts{"/a", ""}));
}

TEST(Util, CleanpathFindsTheRecursiveSuffix) {
  TestDir d;
  d.mkdir("dir");
  struct row {
    std::string in;
    std::string path;
    bool recursive;
  };
  // The expected paths come straight from d.at(), so these rows hold only if the test directory's
  // own path is free of links.
  const row rows[] = {
      {d.at("dir/..."), d.at("dir"), true},
      {d.at("dir..."), d.at("dir"), true},
      {d.at("dir"), d.at("dir"), false},
      {d.at("dir/"), d.at("dir"), false},
      {d.at("dir/./../dir/..."), d.at("dir"), true},
  };
  for (const auto& r : rows) {
    auto got = cleanpath(r.in);
    ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error().Text();
    EXPECT_EQ(got->path, r.path) << r.in;
    EXPECT_EQ(got->recursive, r.recursive) << r.in;
  }
}

TEST(Util, CleanpathMakesRelativePathsAbsolute) {
  TestDir d;
  d.mkdir("dir");
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  auto got = cleanpath("dir/...");
  // Restored before any check on the result, because a failing ASSERT leaves the function and the
  // working directory belongs to the whole process.
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, d.at("dir"));
  EXPECT_TRUE(got->recursive);
}

TEST(Util, CanonicalResolvesLinksAlongThePath) {
  TestDir d;
  d.mkdir("real");
  d.mkdir("real/sub");
  d.symlink(d.at("real"), "abs");   // absolute target
  d.symlink("real/sub", "rel");     // relative target
  d.symlink("../real", "real/up");  // relative target climbing out
  d.symlink("abs/sub", "chain");    // a link through a link
  const std::pair<std::string, std::string> rows[] = {
      {d.at("abs/sub"), d.at("real/sub")},     {d.at("rel"), d.at("real/sub")},
      {d.at("real/up/sub"), d.at("real/sub")}, {d.at("chain"), d.at("real/sub")},
      {d.at("real/sub/"), d.at("real/sub")},
  };
  for (const auto& [in, want] : rows) {
    auto got = canonical(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << in;
  }
  // The lookup fails at "none"; x is never examined.
  auto missing = canonical(d.at("real/none/x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST(Util, CanonicalGivesUpOnLoopsAndVeryDeepPaths) {
  TestDir d;
  // Each pass replaces the link by itself and starts over, so only the step limit ends it.
  d.symlink("self", "self");
  auto loop = canonical(d.at("self"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(base::Is(loop.error(), errDepth));
  EXPECT_TRUE(loop.error().Text().starts_with("canonical "));
  EXPECT_TRUE(
      loop.error().Text().ends_with(": exceeded allowed iteration count (circular symlink?)"));

  // 128 elements resolve; the 129th step is refused.
  std::string deep = d.path();
  // A clean absolute path has one slash for each element. Counting them lets the loop fill up to
  // exactly 128, however deep the test directory lies.
  int elements = static_cast<int>(std::count(deep.begin(), deep.end(), '/'));
  while (elements < 128) {
    deep += "/d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    elements++;
  }
  auto ok = canonical(deep);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, deep);
  // This last directory is not created: the limit is checked before lstat, so the error is
  // errDepth and not ENOENT.
  auto tooDeep = canonical(deep + "/d");
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_TRUE(base::Is(tooDeep.error(), errDepth));
  EXPECT_EQ(tooDeep.error().Text(), "canonical " + deep + "/d: " + errDepth.Text());
}

}  // namespace
}  // namespace tw::notify
