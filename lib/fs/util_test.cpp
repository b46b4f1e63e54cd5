/*
 * Checks the path rules against tables of inputs, then how BasicFilesystem applies them to its
 * root. In the tables an expected error marks a refusal; otherwise the resulting text is compared.
 * For rooted there is also a cross-check that works the answer out anew with cleanPath, so its
 * short and long ways are held to one result. Tests that depend on HOME set it through a guard
 * object that puts the old value back at the end of its scope, which keeps them independent of the
 * environment and of each other.
 */
#include "fs/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "fs/basicfs.h"
#include "fs/filesystem.h"
#include "fs/testing.h"

namespace tw::fs {
namespace {

using namespace std::string_literals;

// Sets or clears an environment variable for the test's duration.
class EnvVar {
 public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; string
  // literals do.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied at once, because the setenv below may overwrite or free what getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    // A variable that was unset before is unset again, which differs from leaving it empty.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

struct PathCase {
  std::string in;
  std::string want;          // when accepted
  // Doubles as the switch: a default Error tests false, which marks the case as one to be
  // accepted.
  base::Error wantErr = {};  // when refused
};

TEST(Canonicalize, AcceptsAndRefusesAsTheRulesSay) {
  // Inputs holding a NUL carry the s suffix; as plain literals they would end at the NUL and test
  // a different path.
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "."},
      {"/a/b/", "a/b"},
      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"/../a", "a"},
      {"a/./b/../../c/", "c"},
      {"..", "", ErrNotRelative},
      {"../a", "", ErrNotRelative},
      {"a/../../b", "", ErrNotRelative},
      {"//a", "", ErrNotRelative},
      {"a\0b"s, "", ErrInvalidFilename},
      {"a/\0/../../.."s, "", ErrInvalidFilename},
      {"\0"s, "", ErrInvalidFilename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto got = Canonicalize(c.in);
    if (c.wantErr) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.wantErr);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Rooted, JoinsUnderTheRootOrRefuses) {
  // The inputs that name the folder itself ("." and "" and "a/..") keep the root's trailing slash,
  // while anything below it has none.
  const PathCase cases[] = {
      {"x/y", "/data/f/x/y"},
      {".", "/data/f/"},
      {"", "/data/f/"},
      {"/x", "/data/f/x"},
      {"a//b/./c", "/data/f/a/b/c"},
      {"a/..", "/data/f/"},
      {"x/../../y", "", ErrNotRelative},
      {"..", "", ErrNotRelative},
      {"//x", "", ErrNotRelative},
      {"x\0/../../../etc"s, "", ErrInvalidFilename},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto got = rooted(c.in, "/data/f/");
    if (c.wantErr) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.wantErr);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Rooted, RefusesAnEmptyRootAndAcceptsARootWithoutSlash) {
  auto empty = rooted("x", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), ErrInvalidFilename);
  EXPECT_EQ(rooted("x", "/data/f").value(), "/data/f/x");
  // Under "/" the root already ends in its slash, and none is added twice.
  EXPECT_EQ(rooted(".", "/").value(), "/");
  EXPECT_EQ(rooted("x", "/").value(), "/x");
}

// Clean names under clean roots take a shorter way than the rest; both
// must give what cleaning the joined path gives.
TEST(Rooted, CleanAndUncleanNamesAndRootsJoinAlike) {
  // Roots such as "//", "/data//f/" and "." are refused, since a cleaned path no longer begins
  // with them. Names such as "..." and ".a/b.." are ordinary elements in spite of their dots.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b", "/data/f/"},   {"a/b", "/data/f"},      {"a/b", "data/f/"},
      {"a/b", "/"},          {"a/b", "//"},           {"a/b", "/data//f/"},
      {"a/b", "/data/./f/"}, {"a/b", "/data/f//"},    {"a/b", "/d/../f/"},
      {"a/b", "."},          {"a/b", "./"},           {".a/b..", "/data/f/"},
      {"a/b/", "/data/f/"},  {"a/../../b", "/data/"}, {"...", "/data/f/"},
  };
  for (const auto& [rel, root] : cases) {
    SCOPED_TRACE(std::string(rel) + " under " + std::string(root));
    std::string prefix(root);
    if (!prefix.ends_with('/')) prefix.push_back('/');
    auto got = rooted(rel, root);
    const std::string name = cleanPath(rel);
    const std::string joined = cleanPath(std::string(root) + "/" + name);
    // The joined path alone can hide an escape: ".." under "/" cleans to "/", which still begins
    // with the root. The name is therefore judged on its own as well.
    if (!joined.starts_with(prefix) || name == ".." || name.starts_with("../")) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, joined);
    }
  }
}

TEST(Unrooted, DropsTheRootAndOneSlash) {
  EXPECT_EQ(unrooted("/data/f/a/b", "/data/f/"), "a/b");
  // The root itself gives an empty string, not ".".
  EXPECT_EQ(unrooted("/data/f/", "/data/f/"), "");
  EXPECT_EQ(unrooted("/other/a", "/data/f/"), "other/a");
}

TEST(DirName, KeepsWhatPrecedesTheLastSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"a", "."}, {"", "."}, {"a/b", "a"}, {"a/b/c", "a/b"}, {"/a", "/"}, {"a/", "a"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(dirName(name), want) << name;
}

TEST(ExpandTilde, ReplacesOnlyALeadingHomeSign) {
  EnvVar home("HOME", "/home/u");
  EXPECT_EQ(ExpandTilde("~").value(), "/home/u");
  EXPECT_EQ(ExpandTilde("~/a/../b/").value(), "/home/u/b");
  // "~x" is another user's home to a shell, but here it is an ordinary name.
  EXPECT_EQ(ExpandTilde("~x/a").value(), "~x/a");
  EXPECT_EQ(ExpandTilde("a/~/b").value(), "a/~/b");
}

TEST(ExpandTilde, WithoutHomeFails) {
  // Unset and set but empty must fail alike.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvVar home("HOME", value);
    auto got = ExpandTilde("~/f");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), errNoHome);
    EXPECT_EQ(got.error().Text(),
              "no home directory found - set $HOME (or the platform equivalent)");
    // A path without the leading sign does not need HOME and succeeds even now.
    EXPECT_EQ(ExpandTilde("f").value(), "f");
  }
}

TEST(BasicFilesystem, RootIsCleanAbsoluteAndEndsInSlash) {
  struct Case {
    std::string root;
    std::optional<std::string> home;
    std::string want;
  };
  // Without a home the "~" stays as a literal directory name under the working directory, so the
  // constructor does not fail. An empty root becomes "/", not the working directory.
  const Case cases[] = {
      {"/data/f", "/home/u", "/data/f/"},
      {"/data/f/", "/home/u", "/data/f/"},
      {"/data//f/./g/..", "/home/u", "/data/f/"},
      {"~/f", "/home/u", "/home/u/f/"},
      {"~/f", std::nullopt, cwd() + "/~/f/"},
      {"f", "/home/u", cwd() + "/f/"},
      {"", "/home/u", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    // Has to be set before the filesystem is constructed, as the root is expanded then.
    EnvVar home("HOME", c.home);
    BasicFilesystem fs(c.root);
    EXPECT_EQ(fs.root(), c.want);
    EXPECT_EQ(fs.URI(), c.want);
  }
}

TEST(BasicFilesystem, ResolvesSymbolicLinksOfTheRootSeparately) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "mnt/d/f");
  std::filesystem::create_directory_symlink(dir / "mnt/d/f", dir / "f");
  // The expected path is resolved too, because the temporary directory may itself lie behind a
  // symbolic link. With a null buffer realpath allocates the result, so it is freed once copied.
  char* real = ::realpath((dir / "mnt/d/f").c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string want = std::string(real) + "/";
  std::free(real);

  BasicFilesystem fs(dir / "f");
  // The root keeps the link's own path, while the evaluated root names the target.
  EXPECT_EQ(fs.root(), dir / "f/");
  EXPECT_EQ(fs.rootSymlinkEvaluated(), want);
  EXPECT_EQ(fs.rootedSymlinkEvaluated("x").value(), want + "x");
}

TEST(GlobEscape, EscapesEveryMetacharacter) {
  // The closing "]" stays bare in the expected text, as its "[" is already escaped.
  EXPECT_EQ(GlobEscape(R"(a*b?c[d]e\f.txt)"), R"(a\*b\?c\[d]e\\f.txt)");
  EXPECT_EQ(GlobEscape("plain/name.txt"), "plain/name.txt");
}

}  // namespace
}  // namespace tw::fs
