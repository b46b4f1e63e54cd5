/*
 * Runs browseFiles and dirNames against a temporary tree on disk, and the browse endpoint through
 * a started GUI harness. The fixture points HOME at that tree, so "~" in a typed path and the
 * absolute path of the tree must lead to the same answers. The names share the letter M on
 * purpose: directories, a file and two links compete for the same prefix.
 */
#include "gui_browse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "fs/testing.h"
#include "gui_testing.h"

namespace tw::tarnwick {
namespace {

using Paths = std::vector<std::string>;

// A home directory of directories, a file and links, as HOME.
class BrowseTest : public ::testing::Test {
 protected:
  BrowseTest() {
    const char* old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    for (const char* d : {"Music/.keep", "Mail/.keep", "Other/.keep", "Mail/inbox/.keep"}) {
      home_.Write(d, "");
    }
    home_.Write("Memo", "a file");
    std::filesystem::create_directory_symlink(home_ / "Other", home_ / "Mlink");
    // Mlink leads to a directory and is listed; Mdead leads nowhere and Memo is a file, so
    // completing "M" must leave both out.
    std::filesystem::create_symlink(home_ / "gone", home_ / "Mdead");
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  ~BrowseTest() override { ::setenv("HOME", oldHome_.c_str(), 1); }
  std::string home(std::string_view rel) const { return home_ / rel; }

  fs::testutil::TempDir home_;
  std::string oldHome_;
};

TEST_F(BrowseTest, CompletesTypedPathsWithDirectoriesOnly) {
  // A trailing slash asks for the children, its absence for the name itself: "~/Mail/" gives the
  // inbox, home("Mail") gives "Mail/". The lone "[" is an unfinished glob pattern and still gives
  // an empty list, not nullopt.
  struct {
    std::string current;
    Paths want;
  } cases[] = {
      {"~/M", {home("Mail/"), home("Mlink/"), home("Music/")}},
      {home("M"), {home("Mail/"), home("Mlink/"), home("Music/")}},
      {"~/Ma", {home("Mail/")}},
      {"~/Mail/", {home("Mail/inbox/")}},
      {home("Mail"), {home("Mail/")}},
      {home("Mail//./"), {home("Mail/inbox/")}},
      {home("Memo"), {}},
      {home("nothing"), {}},
      {home("missing/dir/"), {}},
      {home("["), {}},
      {"", {"/"}},
  };
  for (const auto& c : cases) {
    auto got = browseFiles(c.current);
    ASSERT_TRUE(got) << c.current;
    EXPECT_EQ(*got, c.want) << c.current;
  }
}

TEST_F(BrowseTest, TextWithoutSlashIsSearchedInTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(home_.path().c_str()), 0);
  auto got = browseFiles("Mu");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Paths{"Music/"});
}

TEST_F(BrowseTest, EndpointWithoutCurrentListsTheRoot) {
  testutil::GUIHarness h;
  h.Start();
  auto res = h.WithKey("GET", "/rest/system/browse");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json::parse(R"(["/"])"));
  // The escapes decode to "~/Ma", and the extra filesystem parameter does not change the answer.
  auto list = h.WithKey("GET", "/rest/system/browse?current=%7E%2FMa&filesystem=other");
  EXPECT_EQ(nlohmann::json::parse(list.body), nlohmann::json(Paths{home("Mail/")}));
}

TEST(DirNames, SortedDirectoriesOnly) {
  fs::testutil::TempDir d;
  d.Write("b/.keep", "");
  d.Write("a/.keep", "");
  d.Write("c", "file");
  auto names = dirNames(d.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (Paths{"a", "b"}));
  EXPECT_FALSE(dirNames(d / "missing"));
  // A plain file cannot be listed and gives nullopt, like a missing path.
  EXPECT_FALSE(dirNames(d / "c"));
}

}  // namespace
}  // namespace tw::tarnwick
