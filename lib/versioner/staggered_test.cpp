/*
 * Exercises the staggered versioner on a real temporary folder with a fake clock, so a version's
 * age is exact and no test waits for hours to pass. The fixture names a version by its age in
 * seconds; most tests plant such files in the store, run the versioner, and compare what is left
 * on disk with the names they expect. Those names depend on the clock's current time, so planting
 * and comparing must happen without advancing the clock in between.
 */
#include "versioner/staggered.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "versioner/internal.h"
#include "versioner/testing.h"
#include "versioner/util.h"

namespace tw::versioner {
namespace {

constexpr int64_t kYear = 365 * 86400;

// The folder listing is sorted by name while the tests write their expectations in order of age,
// so expected lists go through here before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class StaggeredTest : public ::testing::Test {
 protected:
  std::string versionsRoot() const { return f_ / kVersionsDir; }
  std::shared_ptr<fs::Filesystem> versionsFs() const {
    return fs::NewFilesystem(fs::FilesystemTypeBasic, versionsRoot());
  }
  // The versioner shares the fixture's clock, so its ages and those given to version() count from
  // the same moment. A non-null vfs replaces the store's filesystem, which lets a test watch the
  // walks.
  std::shared_ptr<Staggered> make(int64_t maxAgeS, int64_t cleanIntervalS = 3600,
                                  std::shared_ptr<fs::Filesystem> vfs = nullptr) {
    return std::make_shared<Staggered>(f_.fs(), vfs ? vfs : versionsFs(), maxAgeS, cleanIntervalS,
                                       clock_);
  }
  // The name of the version of `path` made ageS seconds ago, in the store.
  std::string version(std::string_view path, int64_t ageS) {
    // The clock is read at each call: age 0 gives the name that an Archive made now would use.
    return TagFilename(path, tagOf(clock_.Now().Add(-base::Seconds(ageS))));
  }
  void writeVersion(const std::string& name) {
    f_.Write(std::string(kVersionsDir) + "/" + name, "old");
  }
  std::vector<std::string> stored() const { return f_.Files(kVersionsDir); }

  base::FakeClock clock_;
  testutil::Folder f_;
};

TEST_F(StaggeredTest, CleaningThinsVersionsByAge) {
  struct Case {
    std::string name;
    int64_t maxAgeS;
    std::vector<int64_t> ages;  // oldest first
    std::vector<int64_t> kept;
  };
  // The gap counts from the last version kept, not the last one seen: 20 goes because it is 20 s
  // from 40, and 10 stays because it is 30 s from 40. An interval's end belongs to the next
  // interval: at 3600 s the step is an hour and 5000 - 3600 = 1400 s is too close, while at 3599 s
  // a gap of 1401 s easily exceeds 30 s. At 592000 s the weekly step applies, so 408000 s from the
  // kept 1000000 falls short of 604800.
  const Case cases[] = {
      {"one per 30 s in the first hour", kYear, {100, 70, 40, 20, 10}, {100, 70, 40, 10}},
      {"3600 s old is in the second interval", kYear, {5000, 3600}, {5000}},
      {"3599 s old is in the first interval", kYear, {5000, 3599}, {5000, 3599}},
      {"over the maximum age", kYear, {kYear + 1, kYear, 100}, {kYear, 100}},
      {"no maximum age keeps old versions", 0, {400 * 86400, 10}, {400 * 86400, 10}},
      {"one per week beyond 592000 s", 0, {2000000, 1500000, 1000000, 592000}, {2000000, 1000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store; files left by the case before would show up in the
    // listing.
    std::filesystem::remove_all(versionsRoot());
    for (auto age : c.ages) writeVersion(version("d/f.txt", age));
    make(c.maxAgeS)->Clean();
    std::vector<std::string> want;
    for (auto age : c.kept) want.push_back(version("d/f.txt", age));
    EXPECT_EQ(stored(), sorted(want));
  }
}

TEST_F(StaggeredTest, VersionsWithoutAReadableTimeAreNeverRemoved) {
  writeVersion(version("f.txt", 100));
  writeVersion("f~garbage.txt");
  writeVersion("f~20261399-999999.txt");
  // Only 10 s from the version aged 100 s, so this one is thinned out. The two odd names, one
  // without a date and one with month 13, must survive without upsetting that decision.
  writeVersion(version("f.txt", 90));
  make(kYear)->Clean();
  EXPECT_EQ(stored(), sorted({version("f.txt", 100), "f~20261399-999999.txt", "f~garbage.txt"}));
}

TEST_F(StaggeredTest, UntaggedFilesBelowATagLikeDirectoryAreNotVersions) {
  // The trashcan versioner shares the store, and a user may put anything
  // there: only a file's own name carries a tag.
  const std::string dir = version("a.d", kYear + 10);  // "a~<tag>.d"
  writeVersion(dir + "/notes");
  writeVersion(dir + "/" + version("f.txt", kYear + 10));
  make(kYear)->Clean();
  EXPECT_EQ(stored(), std::vector<std::string>{dir + "/notes"});
}

TEST_F(StaggeredTest, ArchiveMovesTheFileWithTheCurrentTimeAndExpiresItsVersions) {
  writeVersion(version("d/a.txt", 100));
  writeVersion(version("d/a.txt", 90));  // too close to the one before
  // Just 5 s from the 100 s version of a.txt, yet it stays: Archive expires the versions of the
  // file it was given and no others.
  writeVersion(version("d/other.txt", 95));
  f_.Write("d/a.txt", "content");
  ASSERT_FALSE(make(kYear)->Archive("d/a.txt"));
  EXPECT_FALSE(f_.Exists("d/a.txt"));
  EXPECT_EQ(f_.Read(std::string(kVersionsDir) + "/" + version("d/a.txt", 0)), "content");
  EXPECT_EQ(stored(),
            sorted({version("d/a.txt", 0), version("d/a.txt", 100), version("d/other.txt", 95)}));
}

TEST_F(StaggeredTest, DirectoriesEmptiedByExpiryGoInTheNextPass) {
  writeVersion(version("d/e/f.txt", kYear + 10));
  auto v = make(kYear);
  v->Clean();
  EXPECT_TRUE(stored().empty());
  // The pass that expires the last file leaves its directories behind; the second pass finds them
  // empty and removes d/e and d together.
  EXPECT_TRUE(f_.Exists(std::string(kVersionsDir) + "/d/e"));
  v->Clean();
  EXPECT_FALSE(f_.Exists(std::string(kVersionsDir) + "/d"));
  EXPECT_TRUE(f_.Exists(kVersionsDir));  // the store's root stays
}

TEST_F(StaggeredTest, ParametersFallBackToTheirDefaults) {
  struct Case {
    Params params;
    int64_t maxAgeS, cleanIntervalS;
  };
  // A maximum age of 0 or -5 is kept as given, since it means no limit, but such a cleaning
  // interval becomes 3600. Text that is not a whole number falls back to the default, and so does
  // 2147483648, one above the largest 32-bit signed value.
  const Case cases[] = {
      {{}, kYear, 3600},
      {{{"maxAge", "86400"}, {"cleanInterval", "60"}}, 86400, 60},
      {{{"maxAge", "0"}, {"cleanInterval", "0"}}, 0, 3600},
      {{{"maxAge", "-5"}, {"cleanInterval", "-5"}}, -5, 3600},
      {{{"maxAge", "a year"}, {"cleanInterval", "1.5"}}, kYear, 3600},
      {{{"maxAge", "2147483648"}, {"cleanInterval", "2147483648"}}, kYear, 3600},
  };
  for (const auto& c : cases) {
    auto v = NewStaggered("id", f_.fs(), c.params, clock_);
    EXPECT_EQ(v->intervals()[3], (Interval{604800, c.maxAgeS}));
    EXPECT_EQ(v->intervals()[2], (Interval{86400, 592000}));
    EXPECT_EQ(v->cleanIntervalS(), c.cleanIntervalS);
  }
}

TEST_F(StaggeredTest, VersionsPathChoosesTheStore) {
  fs::testutil::TempDir elsewhere;
  struct Case {
    std::string versionsPath;
    std::string wantDir;
  };
  const Case cases[] = {
      {"", f_ / ".tarnwick/Archive"},
      {"backup/versions", f_ / "backup/versions"},
      {elsewhere.path(), elsewhere.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versionsPath);
    // Written again for each case, because the Archive of the case before moved it away.
    f_.Write("d/a.txt", "x");
    auto v = NewStaggered("id", f_.fs(), {{"versionsPath", c.versionsPath}}, clock_);
    ASSERT_FALSE(v->Archive("d/a.txt"));
    EXPECT_TRUE(std::filesystem::exists(c.wantDir + "/" + version("d/a.txt", 0)));
  }
}

TEST_F(StaggeredTest, ServeCleansAtOnceThenEveryInterval) {
  struct Case {
    int64_t cleanIntervalS, wantS;
  };
  for (auto c : {Case{60, 60}, Case{0, 3600}, Case{-1, 3600}}) {
    SCOPED_TRACE(c.cleanIntervalS);
    std::filesystem::create_directories(versionsRoot());
    auto walks = std::make_shared<testutil::WalkSignal>(versionsFs());
    auto v = make(kYear, c.cleanIntervalS, walks);
    std::thread t([&] { (void)v->Serve({}); });
    ASSERT_TRUE(walks->Wait());
    // The timer must be registered before the fake clock moves; an earlier advance would not count
    // towards its interval.
    ASSERT_TRUE(clock_.BlockUntilPending(1));
    clock_.Advance(base::Seconds(c.wantS - 1));
    EXPECT_FALSE(walks->walks.TryRecv());
    clock_.Advance(base::Seconds(1));
    EXPECT_TRUE(walks->Wait());
    v->Stop();
    t.join();
  }
}

}  // namespace
}  // namespace tw::versioner
