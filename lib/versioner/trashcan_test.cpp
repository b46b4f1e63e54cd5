/*
 * Runs the trashcan versioner on a real temporary folder while a fake clock supplies the archiving
 * times. Tests archive files through a fixture helper, advance the clock by hours or days, and
 * then check which copies and directories are left. The Serve test runs the service on its own
 * thread and follows it through a filesystem that signals the end of each walk.
 */
#include "versioner/trashcan.h"

#include <gtest/gtest.h>

#include <thread>

#include "versioner/testing.h"
#include "versioner/util.h"

namespace tw::versioner {
namespace {

const std::string kArchive(kVersionsDir);

class TrashcanTest : public ::testing::Test {
 protected:
  void writeAndArchive(Trashcan& v, const std::string& path, const std::string& content) {
    f_.Write(path, content);
    // An old time, so a copy that kept its source's modification time could not pass for one
    // stamped at archiving.
    f_.SetModTime(path, base::Time::Unix(1000000000));
    ASSERT_FALSE(v.Archive(path));
    EXPECT_FALSE(f_.Exists(path));
  }
  void advanceDays(int64_t days) { clock_.Advance(base::Hours(24) * days); }

  base::FakeClock clock_;
  testutil::Folder f_;
};

TEST_F(TrashcanTest, KeepsTheLastCopyUnderItsOwnPathStampedWithTheArchivingTime) {
  Trashcan v(f_.fs(), 0, clock_);
  writeAndArchive(v, "d/a.txt", "first");
  clock_.Advance(base::Hours(1));
  writeAndArchive(v, "d/a.txt", "second");
  EXPECT_EQ(f_.Files(kArchive), std::vector<std::string>{"d/a.txt"});
  EXPECT_EQ(f_.Read(kArchive + "/d/a.txt"), "second");
  EXPECT_EQ(f_.ModTime(kArchive + "/d/a.txt").UnixSec(), clock_.Now().UnixSec());
}

TEST_F(TrashcanTest, CleanoutRemovesExpiredCopiesAndTheDirectoriesTheyLeave) {
  // With a limit of 7 days, the first clean-out finds a at 2 + 6 = 8 days and b at 6, so only a
  // goes, along with old/x and old. Two days later b is 8 days old too, and the emptied store goes
  // with it.
  Trashcan v(f_.fs(), 7, clock_);
  writeAndArchive(v, "old/x/a.txt", "a");
  advanceDays(2);
  writeAndArchive(v, "young/b.txt", "b");
  advanceDays(6);  // a is 8 days old, b 6
  ASSERT_FALSE(v.CleanoutArchive());
  EXPECT_EQ(f_.Files(kArchive), std::vector<std::string>{"young/b.txt"});
  EXPECT_FALSE(f_.Exists(kArchive + "/old"));

  advanceDays(2);
  ASSERT_FALSE(v.CleanoutArchive());
  EXPECT_FALSE(f_.Exists(kArchive));  // made again by the next Archive
  EXPECT_TRUE(f_.Exists(".tarnwick"));
  writeAndArchive(v, "c.txt", "c");
  EXPECT_EQ(f_.Read(kArchive + "/c.txt"), "c");
}

TEST_F(TrashcanTest, NoCleanoutDaysKeepsEveryCopy) {
  for (int64_t days : {0, -1}) {
    Trashcan v(f_.fs(), days, clock_);
    writeAndArchive(v, "a.txt", "a");
    advanceDays(1000);
    // Called directly, so the check inside CleanoutArchive is tested and not just the one in
    // Serve.
    ASSERT_FALSE(v.CleanoutArchive());
    EXPECT_EQ(f_.Read(kArchive + "/a.txt"), "a");
  }
}

TEST_F(TrashcanTest, CleanoutDaysFallBackToZero) {
  // Trailing text as in "7d" makes the whole value unreadable instead of giving 7, while -2 is a
  // valid number and is kept.
  const std::pair<std::string, int64_t> cases[] = {
      {"7", 7}, {"", 0}, {"seven", 0}, {"7d", 0}, {"-2", -2}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(NewTrashcan("id", f_.fs(), {{"cleanoutDays", text}}, clock_)->cleanoutDays(), want)
        << text;
  }
  EXPECT_EQ(NewTrashcan("id", f_.fs(), {}, clock_)->cleanoutDays(), 0);
}

TEST_F(TrashcanTest, ServeCleansOutAMinuteAfterStartThenDaily) {
  auto walks = std::make_shared<testutil::WalkSignal>(f_.fs());
  auto v = std::make_shared<Trashcan>(walks, 7, clock_);
  writeAndArchive(*v, "a.txt", "a");
  advanceDays(8);
  writeAndArchive(*v, "b.txt", "b");  // young: keeps the store for the next run
  std::thread t([&] { (void)v->Serve({}); });

  // The service thread must have set its timer before the clock moves, or the minute would start
  // after the advance.
  ASSERT_TRUE(clock_.BlockUntilPending(1));
  clock_.Advance(base::Seconds(59));
  EXPECT_FALSE(walks->walks.TryRecv());
  EXPECT_TRUE(f_.Exists(kArchive + "/a.txt"));
  clock_.Advance(base::Seconds(1));
  ASSERT_TRUE(walks->Wait());
  // Safe to check at once: copies are removed during the walk, and the signal comes after it.
  EXPECT_FALSE(f_.Exists(kArchive + "/a.txt"));
  EXPECT_TRUE(f_.Exists(kArchive + "/b.txt"));

  // The timer is set again only after the clean-out returns, which is later than the walk's
  // signal, so the test waits for it before counting the next 24 h.
  ASSERT_TRUE(clock_.BlockUntilPending(1));
  clock_.Advance(base::Hours(24) - base::Seconds(1));
  EXPECT_FALSE(walks->walks.TryRecv());
  clock_.Advance(base::Seconds(1));
  EXPECT_TRUE(walks->Wait());

  v->Stop();
  t.join();
}

}  // namespace
}  // namespace tw::versioner
