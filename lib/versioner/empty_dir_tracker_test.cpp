/*
 * Checks the order in which emptied directories are listed, and that deletion carries on after a
 * failure.
 */
#include "versioner/empty_dir_tracker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "versioner/testing.h"

namespace tw::versioner {
namespace {

TEST(EmptyDirTracker, ListsDirectoriesWithoutFilesInnermostFirst) {
  emptyDirTracker t;
  for (auto d : {".", "a", "a/b", "a/b/c", "a-x", "d", "d/e"}) t.addDir(d);
  t.addFile("d/e/f.txt");
  t.addFile("top.txt");
  // Descending byte order puts "a-x" between "a/b" and "a", because "-" sorts before "/"; children
  // still precede their parents.
  EXPECT_EQ(t.emptyDirs(), (std::vector<std::string>{"a/b/c", "a/b", "a-x", "a"}));
}

TEST(EmptyDirTracker, DeletingGoesOnPastAFailure) {
  testutil::Folder f;
  for (auto d : {"a/b", "c", "full"}) std::filesystem::create_directories(f / d);
  f.Write("full/x", "x");  // not seen by the tracker: its removal fails
  emptyDirTracker t;
  for (auto d : {"a", "a/b", "c", "full"}) t.addDir(d);
  t.deleteEmptyDirs(*f.fs());
  // Gone because "a/b" was removed first.
  EXPECT_FALSE(f.Exists("a"));
  EXPECT_FALSE(f.Exists("c"));
  EXPECT_TRUE(f.Exists("full/x"));
}

}  // namespace
}  // namespace tw::versioner
