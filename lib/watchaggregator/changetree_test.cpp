/*
 * The tests feed a changeTree through Record at fixed seconds after t0, so no real clock is
 * involved. What it holds is read back through PopOld, which also empties it: a second read shows
 * just what was recorded in between. They cover merging into tracked changes, the collapse at both
 * limits and the ageing rules.
 */
#include "watchaggregator/changetree.h"

#include <gtest/gtest.h>

#include "watchaggregator/aggregator.h"

namespace tw::watchaggregator {
namespace {

using fs::EventType;

const base::Time t0 = base::Time::Date(2026, 1, 1, 0, 0, 0, 0, base::Zone::UTC());
base::Time at(int seconds) { return t0.Add(base::Seconds(seconds)); }

// googletest builds a new fixture for each test, so every tree starts out empty.
class ChangeTree : public testing::Test {
 protected:
  // Everything tracked, as PopOld hands it out once all of it is old.
  std::map<std::string, aggregatedEvent> all() {
    // The time is far beyond the 1 s timeout for anything recorded here, so removals and mixed
    // changes come out too, not just quiet additions.
    return tree.PopOld(at(100000), base::Seconds(1), base::Seconds(1));
  }

  changeTree tree{[](const std::string&) {}};
};

void expectChange(const std::map<std::string, aggregatedEvent>& got, const std::string& path,
                  base::Time first, base::Time last, EventType type) {
  // ASSERT_NE leaves only this helper when the path is missing. That keeps end() from being
  // dereferenced, while the calling test goes on.
  auto it = got.find(path);
  ASSERT_NE(it, got.end()) << path;
  EXPECT_TRUE(it->second.firstModTime.Equal(first)) << path;
  EXPECT_TRUE(it->second.lastModTime.Equal(last)) << path;
  EXPECT_EQ(it->second.evType, type) << path;
}

TEST_F(ChangeTree, AChangeOfAParentTakesInTheChangesBelowIt) {
  EXPECT_TRUE(tree.Record("a/b", EventType::Remove, at(0)));
  EXPECT_TRUE(tree.Record("a/c/d", EventType::NonRemove, at(1)));
  // The node "a" holds changes from 0 s and 1 s, one of them a removal. Collapsing keeps the
  // earliest time, 0, and the or of the types, Mixed.
  EXPECT_TRUE(tree.Record("a", EventType::NonRemove, at(2)));
  auto got = all();
  EXPECT_EQ(got.size(), 1u);
  expectChange(got, "a", at(0), at(2), EventType::Mixed);
}

TEST_F(ChangeTree, AChangeBelowATrackedParentMovesTheParentOn) {
  EXPECT_TRUE(tree.Record("a", EventType::NonRemove, at(0)));
  // False, because "a" itself is tracked: the change below it only moves the last time and adds
  // its type.
  EXPECT_FALSE(tree.Record("a/b", EventType::Remove, at(5)));
  EXPECT_FALSE(tree.Record("a", EventType::NonRemove, at(7)));
  auto got = all();
  EXPECT_EQ(got.size(), 1u);
  expectChange(got, "a", at(0), at(7), EventType::Mixed);
}

TEST_F(ChangeTree, TheChildBeyondTheLimitOfADirectoryCollapsesIntoIt) {
  for (size_t i = 0; i < maxFilesPerDir; i++) {
    ASSERT_TRUE(tree.Record("d/f" + std::to_string(i), EventType::NonRemove, at(1)));
  }
  EXPECT_EQ(tree.EventCount(), maxFilesPerDir);
  // A new child, file or directory, does not fit any more.
  EXPECT_TRUE(tree.Record("d/e/deep", EventType::Remove, at(2)));
  EXPECT_EQ(tree.EventCount(), 1u);
  // "d" is now a single change, so its former child merges into it and sets the last time to 3.
  EXPECT_FALSE(tree.Record("d/f0", EventType::NonRemove, at(3)));
  auto got = all();
  EXPECT_EQ(got.size(), 1u);
  expectChange(got, "d", at(1), at(3), EventType::Mixed);
}

TEST_F(ChangeTree, AFullDirectoryStillTakesChangesOfItsChildren) {
  for (size_t i = 0; i < maxFilesPerDir; i++) {
    ASSERT_TRUE(tree.Record("d/f" + std::to_string(i), EventType::NonRemove, at(1)));
  }
  // A name already tracked is looked up before the limit is tested, so the full directory does not
  // collapse.
  EXPECT_FALSE(tree.Record("d/f7", EventType::Remove, at(2)));
  EXPECT_EQ(tree.EventCount(), maxFilesPerDir);
  expectChange(all(), "d/f7", at(1), at(2), EventType::Mixed);
}

TEST_F(ChangeTree, TheChangeBeyondTheLimitOfTheFolderMakesItOneWholeFolderChange) {
  for (size_t i = 0; i < maxFiles; i++) {
    // Spread over directories, so that no directory reaches its own limit.
    std::string name = "d" + std::to_string(i % 8) + "/f" + std::to_string(i);
    // The times cycle through 1, 2 and 3 s, so the expected first time of 1 has to be found among
    // all the directories.
    ASSERT_TRUE(tree.Record(name, EventType::NonRemove, at(static_cast<int>(i % 3) + 1)));
  }
  EXPECT_EQ(tree.EventCount(), maxFiles);
  EXPECT_FALSE(tree.WholeFolderPending());
  EXPECT_TRUE(tree.Record("another", EventType::Remove, at(9)));
  EXPECT_TRUE(tree.WholeFolderPending());
  auto got = all();
  EXPECT_EQ(got.size(), 1u);
  expectChange(got, ".", at(1), at(9), EventType::Mixed);
}

// The root is exempt from maxFilesPerDir; otherwise this loop would collapse the folder before
// reaching maxFiles.
TEST_F(ChangeTree, TheRootTakesAsManyChildrenAsTheFolderTakesChanges) {
  for (size_t i = 0; i < maxFiles; i++) {
    ASSERT_TRUE(tree.Record("f" + std::to_string(i), EventType::NonRemove, at(1)));
  }
  EXPECT_FALSE(tree.WholeFolderPending());
  // The count stands at maxFiles, so the next change replaces the tree, whatever its name.
  EXPECT_TRUE(tree.Record("f512", EventType::NonRemove, at(2)));
  EXPECT_TRUE(tree.WholeFolderPending());
  EXPECT_EQ(tree.EventCount(), 1u);
}

TEST_F(ChangeTree, AChangeOfTheRootReplacesEverything) {
  EXPECT_TRUE(tree.Record(".", EventType::NonRemove, at(4)));
  expectChange(all(), ".", at(4), at(4), EventType::NonRemove);

  EXPECT_TRUE(tree.Record("a/b", EventType::Remove, at(1)));
  EXPECT_TRUE(tree.Record(".", EventType::NonRemove, at(4)));
  // Recording "." again still returns true, as the entry is rebuilt each time, but it carries over
  // the first time and type: 1 s and Mixed.
  EXPECT_TRUE(tree.Record(".", EventType::NonRemove, at(6)));
  auto got = all();
  EXPECT_EQ(got.size(), 1u);
  expectChange(got, ".", at(1), at(6), EventType::Mixed);
}

TEST_F(ChangeTree, OnlyOldChangesAreTakenOutAndEmptyDirectoriesGo) {
  const base::Duration delay = base::Seconds(10);
  const base::Duration timeout = base::Seconds(60);
  struct row {
    const char* path;
    EventType type;
    int first;
    int last;
    bool old;  // at 100 s
  };
  const row rows[] = {
      {"quiet", EventType::NonRemove, 50, 94, true},           // quiet 6 s > 5 s
      {"a/b/halfdelay", EventType::NonRemove, 50, 95, false},  // quiet exactly 5 s
      {"a/b/busy", EventType::NonRemove, 41, 99, false},       // first 59 s back
      {"a/c/remove", EventType::Remove, 40, 40, false},        // first exactly 60 s back
      {"a/c/removeold", EventType::Remove, 39, 39, true},
      {"e/mixed", EventType::Mixed, 30, 99, true},
      {"e/f/g/busyold", EventType::NonRemove, 39, 99, true},
  };
  for (const row& r : rows) {
    ASSERT_TRUE(tree.Record(r.path, r.type, at(r.first)));
    // The second call must merge into the first; it moves the last time and leaves the first where
    // it was.
    if (r.last != r.first) {
      ASSERT_FALSE(tree.Record(r.path, r.type, at(r.last)));
    }
  }
  auto got = tree.PopOld(at(100), delay, timeout);
  for (const row& r : rows) EXPECT_EQ(got.contains(r.path), r.old) << r.path;
  EXPECT_EQ(got.size(), 4u);
  // What stays is still tracked; "e" went with its last change.
  EXPECT_EQ(tree.EventCount(), 3u);
  // At 1000 s all three are past the 60 s timeout. Empty counts directories as well, so it also
  // shows that "a" and the nodes below it are gone.
  got = tree.PopOld(at(1000), delay, timeout);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(tree.Empty());
}

TEST(EventDir, SummariesOfAnEmptyDirectoryAreBugs) {
  // A death test runs its statement in a child process, so the abort does not end the test run,
  // and matches the text against its error output.
  EXPECT_DEATH(eventDir{}.firstModTime(), "bug: firstModTime must not be used on empty eventDir");
  EXPECT_DEATH(eventDir{}.eventType(), "bug: eventType must not be used on empty eventDir");
}

}  // namespace
}  // namespace tw::watchaggregator
