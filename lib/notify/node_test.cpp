/*
 * Tests how nodes are added, walked and looked up, both on trees built by hand and on directories
 * made on disk. The callbacks record the nodes they are given or steer the walk by what they
 * return, and the tests then compare the names seen, the tree left behind or the error.
 */
#include "notify/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "notify/testing_test.h"
#include "notify/util.h"

namespace tw::notify {
namespace {

// Collects the names through an unfiltered Walk. A set is used because the unordered child map
// leaves the order of the visits open.
std::set<std::string> names(node& nd) {
  std::set<std::string> out;
  EXPECT_FALSE(nd.Walk(
      [&](node& n) -> base::Error {
        out.insert(n.Name);
        return {};
      },
      nullptr));
  return out;
}

TEST(Node, AddMakesTheMissingAncestors) {
  node root;
  node& c = root.Add("/a/b/c");
  EXPECT_EQ(c.Name, "/a/b/c");
  EXPECT_EQ(root.Child.at("a")->Name, "/a");
  EXPECT_EQ(root.Child.at("a")->Child.at("b")->Name, "/a/b");
  // Adding the same path again must find the existing node, not replace it.
  EXPECT_EQ(&root.Add("/a/b/c"), &c);
  // Below a named node, and its own name: the child under "".
  node& a = *root.Child.at("a");
  EXPECT_EQ(a.Add("/a/x").Name, "/a/x");
  node& self = a.Add("/a");
  EXPECT_EQ(self.Name, "/a");
  EXPECT_EQ(a.Child.at("").get(), &self);
}

TEST(Node, AddDirMakesNodesForDirectoriesOnly) {
  TestDir d;
  d.write("file");
  d.mkdir("dir");
  d.mkdir("dir/sub");
  d.mkdir("elsewhere");
  d.symlink(d.at("elsewhere"), "link");
  node root;
  node& top = root.Add(d.path());
  // Three things must leave no node: the plain file, the filtered directory and the link, even
  // though it points to a directory.
  ASSERT_FALSE(top.AddDir([](node&) { return base::Error(); },
                          [&](std::string_view p) { return p == d.at("elsewhere"); }));
  EXPECT_EQ(names(top), (std::set<std::string>{d.path(), d.at("dir"), d.at("dir/sub")}));
}

TEST(Node, AddDirStopsWhereTheCallbackSays) {
  TestDir d;
  d.mkdir("skip");
  d.mkdir("skip/below");
  d.mkdir("fail");
  node root;
  node& top = root.Add(d.path());
  base::Error boom = base::NewError("boom");
  base::Error err = top.AddDir(
      [&](node& n) -> base::Error {
        if (n.Name == d.at("skip")) return errSkip;
        if (n.Name == d.at("fail")) return boom;
        return {};
      },
      nullptr);
  EXPECT_EQ(err.Text(), "error while traversing " + d.at("fail") + ": boom");
  EXPECT_TRUE(base::Is(err, boom));
  // Both children get their nodes when the top directory is listed, before either is visited, so
  // this lookup works whichever of them comes first.
  EXPECT_FALSE(top.Child.at("skip")->Child.contains("below"));
}

TEST(Node, AddDirReportsAMissingDirectory) {
  TestDir d;
  node root;
  base::Error err = root.Add(d.at("gone")).AddDir([](node&) { return base::Error(); }, nullptr);
  // The node exists although the directory does not; listing it is what fails, and the system's
  // error number comes through unchanged.
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_THAT(err.Text(), testing::HasSubstr(d.at("gone")));
}

TEST(Node, WalkSkipsTheEmptyElementAndFilteredChildren) {
  node root;
  root.Add("/a/b");
  root.Add("/a/c/d");
  root.Child.at("a")->Add("/a");
  node& a = *root.Child.at("a");
  EXPECT_EQ(names(a), (std::set<std::string>{"/a", "/a/b", "/a/c", "/a/c/d"}));
  std::set<std::string> seen;
  // Leaving out /a/c also hides /a/c/d, since the walk never steps into a filtered child.
  ASSERT_FALSE(a.Walk(
      [&](node& n) -> base::Error {
        seen.insert(n.Name);
        return {};
      },
      [](std::string_view p) { return p == "/a/c"; }));
  EXPECT_EQ(seen, (std::set<std::string>{"/a", "/a/b"}));
}

TEST(Node, WalkPathVisitsEachNodeDownToThePath) {
  node root;
  root.Add("/a/b/c");
  std::vector<std::pair<std::string, bool>> seen;
  auto record = [&](node& n, bool isbase) -> base::Error {
    seen.emplace_back(n.Name, isbase);
    return {};
  };
  ASSERT_FALSE(root.WalkPath("/a/b/c", record));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"", false}, {"/a", false}, {"/a/b", false}, {"/a/b/c", true}}));

  seen.clear();
  ASSERT_FALSE(root.WalkPath("/a/b/c", [&](node& n, bool isbase) -> base::Error {
    record(n, isbase);
    // errSkip at /a ends the walk after the root and /a, hence two visits, and the call still
    // succeeds.
    return n.Name == "/a" ? errSkip : base::Error();
  }));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Node, WalkPathNamesTheFirstMissingPrefix) {
  node root;
  root.Add("/a/b");
  auto nothing = [](node&, bool) { return base::Error(); };
  struct row {
    const char* path;
    const char* text;
  };
  // A gap in the middle is named up to the missing element, a missing last element by the whole
  // path. "relative" fails before the first step, because it does not begin with a slash.
  const row rows[] = {
      {"/a/x/y/z", "Node /a/x: no such file or directory"},
      {"/a/b/z", "Node /a/b/z: no such file or directory"},
      {"relative", "Node relative: no such file or directory"},
  };
  for (const auto& r : rows) {
    base::Error err = root.WalkPath(r.path, nothing);
    EXPECT_EQ(err.Text(), r.text) << r.path;
    EXPECT_EQ(err.Errno(), ENOENT) << r.path;
  }
}

}  // namespace
}  // namespace tw::notify
