/*
 * Archives files with chosen modification times through Simple and compares the names left in the
 * versions directory with those that TagFilename and tagOf give. As the tags come from those times
 * and not from the clock, the expected names are exact.
 */
#include "versioner/simple.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "versioner/internal.h"
#include "versioner/testing.h"
#include "versioner/util.h"

namespace tw::versioner {
namespace {

base::Time day(int d) { return base::Time::Date(2024, 3, d, 12, 0, 0, 0, base::Zone::Local()); }

class SimpleTest : public ::testing::Test {
 protected:
  // Writes the file with the given content and modification time, then
  // archives it.
  base::Error writeAndArchive(Simple& v, const std::string& path, const std::string& content,
                              const base::Time& mtime) {
    // The content goes first, since writing it would replace the modification time set next.
    f_.Write(path, content);
    f_.SetModTime(path, mtime);
    return v.Archive(path);
  }
  std::vector<std::string> archived() const { return f_.Files(kVersionsDir); }

  testutil::Folder f_;
};

TEST_F(SimpleTest, KeepsTheNewestVersionsOfEachFile) {
  struct Case {
    int64_t keep;
    int archives;
    std::vector<int> wantDays;
  };
  // With keep 5 and 6 archives, day 1 is dropped when day 6 arrives; with 3 archives nothing is in
  // excess.
  const Case cases[] = {
      {5, 6, {2, 3, 4, 5, 6}},
      {5, 3, {1, 2, 3}},
      {1, 3, {3}},
      {0, 2, {}},  // removes the version it has just made
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    // A fresh folder for each case, so that versions from the case before are not counted.
    testutil::Folder f;
    Simple v(f.fs(), c.keep);
    for (int d = 1; d <= c.archives; d++) {
      f.Write("dir/report.pdf", "v" + std::to_string(d));
      f.SetModTime("dir/report.pdf", day(d));
      ASSERT_FALSE(v.Archive("dir/report.pdf"));
      EXPECT_FALSE(f.Exists("dir/report.pdf"));
    }
    std::vector<std::string> want;
    for (int d : c.wantDays) want.push_back("dir/" + TagFilename("report.pdf", tagOf(day(d))));
    EXPECT_EQ(f.Files(kVersionsDir), want);
    if (!c.wantDays.empty()) {
      int newest = c.wantDays.back();
      EXPECT_EQ(f.Read(std::string(kVersionsDir) + "/" + want.back()),
                "v" + std::to_string(newest));
    }
  }
}

TEST_F(SimpleTest, TagsWithTheFilesOwnTimeSoAnUnchangedFileReplacesItsVersion) {
  Simple v(f_.fs(), 5);
  ASSERT_FALSE(writeAndArchive(v, "a.txt", "first", day(1)));
  // Same name and same day give the same target, so the second move replaces "first" instead of
  // adding a version.
  ASSERT_FALSE(writeAndArchive(v, "a.txt", "second", day(1)));
  std::string version = TagFilename("a.txt", tagOf(day(1)));
  EXPECT_EQ(archived(), std::vector<std::string>{version});
  EXPECT_EQ(f_.Read(std::string(kVersionsDir) + "/" + version), "second");
}

TEST_F(SimpleTest, CleansOnlyTheVersionsOfTheSameName) {
  // Glob characters in a name must not make other files' versions match.
  Simple v(f_.fs(), 1);
  // Read as a pattern, "a*.txt" would cover this file as well, and keep 1 would then delete its
  // version. Only the day 2 version of "a*.txt" may go.
  ASSERT_FALSE(writeAndArchive(v, "ab.txt", "other", day(1)));
  ASSERT_FALSE(writeAndArchive(v, "a[b].txt", "other", day(1)));
  ASSERT_FALSE(writeAndArchive(v, "a*.txt", "old", day(2)));
  ASSERT_FALSE(writeAndArchive(v, "a*.txt", "new", day(3)));
  EXPECT_EQ(archived(), (std::vector<std::string>{TagFilename("a*.txt", tagOf(day(3))),
                                                  TagFilename("a[b].txt", tagOf(day(1))),
                                                  TagFilename("ab.txt", tagOf(day(1)))}));
}

TEST_F(SimpleTest, CountsVersionsOfTheOlderFormToo) {
  Simple v(f_.fs(), 1);
  // The older form puts the tag after the whole name, "a.txt~" and then the tag. Being from day 1,
  // it is the one to go when day 2 makes two versions against keep 1.
  std::string older = std::string(kVersionsDir) + "/a.txt~" + tagOf(day(1));
  f_.Write(older, "older form");
  ASSERT_FALSE(writeAndArchive(v, "a.txt", "new", day(2)));
  EXPECT_FALSE(f_.Exists(older));
  EXPECT_EQ(archived(), std::vector<std::string>{TagFilename("a.txt", tagOf(day(2)))});
}

}  // namespace
}  // namespace tw::versioner
