/*
 * Checks the conflict decision on a table of version vectors, and the conflict copy on real files
 * in a temporary directory. The fixture pins the time zone, the clock and the modifier, so the
 * name of a fresh copy can be computed beforehand and compared exactly. Tests put files on disk
 * through dir, while moves and listings go through faults, which wraps the same directory and can
 * be told to fail a chosen operation. Old copies are dated 2020 and the clock stands in 2026, so a
 * fresh copy is the newest.
 */
#include "model/conflict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "fs/faultfs.h"
#include "fs/testing.h"
#include "model/model_testing.h"

namespace tw::model {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;
using testing::LogCapture;

// Not a "does not exist" error, so the move must hand it back instead of taking the file as
// already gone.
const base::Error kInjected = base::NewError("injected");

// Sets TZ for the test and restores it after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library may keep the zone it parsed earlier, so a changed TZ takes effect reliably
    // only after this call.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one mean different zones to the C library, so the flag is kept
    // apart from the text.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Counters are appended in the order given, neither sorted nor merged; the rows below list them by
// ascending ID.
protocol::Vector vec(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  protocol::Vector v;
  for (auto [id, value] : counters) v.Counters.push_back({protocol::ShortID{id}, value});
  return v;
}

TEST(InConflict, Table) {
  constexpr uint64_t kOwn = 1;
  constexpr uint64_t kOther = 2;
  constexpr uint64_t kThird = 3;
  struct Row {
    const char* what;
    protocol::Vector current;
    protocol::Vector replacement;
    bool want;
  };
  // The first two rows are decided by concurrency. In the next three the replacement includes
  // everything current has, so only the own counter, such as 2 against 1, makes the conflict. In
  // the last four the own counter does not grow.
  const Row rows[] = {
      {"concurrent", vec({{kOwn, 2}}), vec({{kOther, 1}}), true},
      {"concurrent, own counter equal", vec({{kOwn, 1}, {kOther, 1}}),
       vec({{kOwn, 1}, {kThird, 1}}), true},
      {"higher own counter, otherwise newer", vec({{kOwn, 1}, {kOther, 1}}),
       vec({{kOwn, 2}, {kOther, 2}}), true},
      {"higher own counter only", vec({{kOwn, 1}}), vec({{kOwn, 2}}), true},
      {"own counter beyond 63 bits", vec({{kOwn, 1ull << 63}}), vec({{kOwn, (1ull << 63) + 1}}),
       true},
      {"strictly newer, same own counter", vec({{kOwn, 1}, {kOther, 1}}),
       vec({{kOwn, 1}, {kOther, 2}}), false},
      {"strictly newer, no own counter", vec({{kOther, 1}}), vec({{kOther, 2}}), false},
      {"equal", vec({{kOwn, 1}}), vec({{kOwn, 1}}), false},
      {"older", vec({{kOther, 2}}), vec({{kOther, 1}}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(inConflict(row.current, row.replacement, protocol::ShortID{kOwn}), row.want);
  }
}

class ConflictTest : public ::testing::Test {
 protected:
  // The copies of name (its stem and extension) now on disk, sorted.
  std::vector<std::string> Copies(const std::string& pattern) {
    // Sorted so that expectations do not depend on the order Glob returns. The listing goes
    // through faults, so it fails too while a Glob fault applies.
    auto found = faults->Glob(pattern);
    EXPECT_FALSE(found.err);
    std::sort(found.matches.begin(), found.matches.end());
    return found.matches;
  }
  base::Error Move(const std::string& name, int maxConflicts) {
    return moveForConflict(*faults, name, modifier, maxConflicts, clock.Now(), "runner/f1");
  }
  // An older copy of the stem/ext made on the given day.
  void OldCopy(const std::string& stem, const std::string& ext, int day) {
    dir.Write(fmt::format("{}.sync-conflict-202001{:02d}-000000-AAAAAAA{}", stem, day, ext), "old");
  }

  // Declared first, so the zone is set before the other members are built and restored after they
  // are gone.
  ZoneGuard zone{"XST-5"};  // five hours east of UTC
  // 22:30 UTC is 03:30 of the next day in that zone.
  base::FakeClock clock{base::Time::Date(2026, 3, 4, 22, 30, 15, 0, base::Zone::UTC())};
  // Has to come out as seven base32 characters, or the cleanup would not count the fresh copy as
  // one of the file's own.
  const std::string modifier = protocol::ShortID{0x1234567890ABCDEFull}.String();
  fs::testutil::TempDir dir;
  std::shared_ptr<FaultFS> faults =
      std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()));
};

TEST_F(ConflictTest, NamesInLocalTime) {
  ASSERT_EQ(modifier.size(), 7u);
  const std::string stamp = "20260305-033015-" + modifier;
  struct Row {
    std::string name;
    std::string want;
  };
  // Only the last dot of the last element starts the extension. ".profile" is therefore all
  // extension with an empty stem, and the dot in "dir.d" does not count.
  const Row rows[] = {
      {"notes.txt", "notes.sync-conflict-" + stamp + ".txt"},
      {"Makefile", "Makefile.sync-conflict-" + stamp},
      {".profile", ".sync-conflict-" + stamp + ".profile"},
      {"archive.tar.gz", "archive.tar.sync-conflict-" + stamp + ".gz"},
      {"dir.d/Makefile", "dir.d/Makefile.sync-conflict-" + stamp},
      {"dir/.profile", "dir/.sync-conflict-" + stamp + ".profile"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(conflictName(row.name, clock.Now(), modifier), row.want);
    dir.Write(row.name, "mine");
    // A negative limit keeps every copy, so no cleanup interferes with the rows.
    ASSERT_FALSE(Move(row.name, -1));
    EXPECT_FALSE(dir.Exists(row.name));
    EXPECT_EQ(dir.Read(row.want), "mine");
  }
  // The zero short ID has an empty text.
  EXPECT_EQ(conflictName("a.txt", clock.Now(), protocol::ShortID{}.String()),
            "a.sync-conflict-20260305-033015-.txt");
}

TEST_F(ConflictTest, ConflictCopyIsRemovedNotCopiedAgain) {
  const std::string name = "x.sync-conflict-20200101-000000-AAAAAAA.txt";
  // The name is tested before the limit, so even -1 and 5 remove the file.
  for (int maxConflicts : {-1, 0, 5}) {
    SCOPED_TRACE(maxConflicts);
    LogCapture log;
    dir.Write("d/" + name, "copy");
    ASSERT_FALSE(Move("d/" + name, maxConflicts));
    EXPECT_TRUE(Copies("d/*").empty());
    EXPECT_EQ(log.Count({"Conflict for d/" + name +
                         " which is already a conflict copy; not copying again."}),
              1u);
  }
}

TEST_F(ConflictTest, MaxConflictsDecidesWhatStays) {
  struct Row {
    int maxConflicts;
    std::vector<std::string> want;  // copies left besides nothing at the name
  };
  const std::string fresh = conflictName("x.txt", clock.Now(), modifier);
  // With 0 the file is deleted and no cleanup runs, so the old copies stay. With 2 there are four
  // copies after the move; the fresh one and that of day 3 are the newest, and days 1 and 2 go.
  const Row rows[] = {
      {0,
       {"x.sync-conflict-20200101-000000-AAAAAAA.txt",
        "x.sync-conflict-20200102-000000-AAAAAAA.txt",
        "x.sync-conflict-20200103-000000-AAAAAAA.txt"}},
      {-1,
       {"x.sync-conflict-20200101-000000-AAAAAAA.txt",
        "x.sync-conflict-20200102-000000-AAAAAAA.txt",
        "x.sync-conflict-20200103-000000-AAAAAAA.txt", fresh}},
      {2, {"x.sync-conflict-20200103-000000-AAAAAAA.txt", fresh}},
      {10,
       {"x.sync-conflict-20200101-000000-AAAAAAA.txt",
        "x.sync-conflict-20200102-000000-AAAAAAA.txt",
        "x.sync-conflict-20200103-000000-AAAAAAA.txt", fresh}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.maxConflicts);
    // Clears what the previous row left, since its copies would count against this row's limit.
    for (const auto& c : Copies("x.*")) std::filesystem::remove(dir / c);
    for (int day : {1, 2, 3}) OldCopy("x", ".txt", day);
    dir.Write("x.txt", "mine");
    ASSERT_FALSE(Move("x.txt", row.maxConflicts));
    EXPECT_FALSE(dir.Exists("x.txt"));
    EXPECT_EQ(Copies("x.*"), row.want);
  }
}

// Unescaped, "[1]" in the glob would be a character class matching "a1" and not the literal name,
// so the old copy of "a[1].txt" would survive.
TEST_F(ConflictTest, CleanupCountsOnlyTheFilesOwnCopies) {
  for (int day : {1, 2, 3}) OldCopy("a1", ".txt", day);
  OldCopy("a[1]", ".txt", 1);
  dir.Write("a[1].txt", "mine");
  ASSERT_FALSE(Move("a[1].txt", 1));
  EXPECT_EQ(Copies("a\\[1].*"),
            (std::vector<std::string>{conflictName("a[1].txt", clock.Now(), modifier)}));
  EXPECT_EQ(Copies("a1.*").size(), 3u) << "copies of a1.txt are not a[1].txt's";
}

TEST_F(ConflictTest, CleanupOfANameWithoutExtensionKeepsTheCopiesOfOtherNames) {
  // Beside notes: files the glob for its copies also matches.
  struct Row {
    std::string middle;  // after "notes"
    bool kept;
  };
  // With the fresh copy, notes has four of its own and a limit of 2, so the two oldest go. Several
  // foreign names carry later dates than 20200103; if counted, they would push out the copy that
  // must stay.
  const Row rows[] = {
      {".sync-conflict-20200101-000000-AAAAAAA", false},     // its own, oldest
      {".sync-conflict-20200102-000000-", false},            // its own, zero short ID
      {".sync-conflict-20200103-000000-BBBBBBB", true},      // its own, newest
      {".sync-conflict-20200101-000000-AAAAAAA.txt", true},  // notes.txt's
      {".sync-conflict-20200109-000000-CCCCCCC.tar.gz", true},
      {".sync-conflict-2020010x-000000-AAAAAAA", true},   // not a date
      {".sync-conflict-20200104-00000-AAAAAAAA", true},   // short time
      {".sync-conflict-20200105-000000-AAAAAAAA", true},  // not a short ID
      {".sync-conflict-20200106-000000-aaaaaaa", true},
      {".sync-conflict-20200107-000000-AAAAAA1", true},
      {".sync-conflict-20200108-000000AAAAAAAA", true},
  };
  for (const auto& row : rows) dir.Write("notes" + row.middle, "old");
  dir.Write("notes", "mine");
  ASSERT_FALSE(Move("notes", 2));
  EXPECT_TRUE(dir.Exists(conflictName("notes", clock.Now(), modifier)));
  for (const auto& row : rows) {
    EXPECT_EQ(dir.Exists("notes" + row.middle), row.kept) << "notes" << row.middle;
  }
}

TEST_F(ConflictTest, AFileAlreadyGoneIsSuccess) {
  // The two names take different paths: the plain one is renamed or, at 0, removed, and the
  // conflict copy is removed at each limit.
  for (const std::string name : {"gone.txt", "gone.sync-conflict-20200101-000000-AAAAAAA.txt"}) {
    for (int maxConflicts : {-1, 0, 2}) {
      SCOPED_TRACE(name + " " + std::to_string(maxConflicts));
      EXPECT_FALSE(Move(name, maxConflicts));
    }
  }
  EXPECT_TRUE(Copies("*").empty());
}

TEST_F(ConflictTest, FailuresOfTheMoveAreReturnedAndTheCleanupRunsAllTheSame) {
  for (int day : {1, 2, 3}) OldCopy("x", ".txt", day);
  dir.Write("x.txt", "mine");
  faults->Fail(FaultOp::Rename, "x.txt", kInjected);
  // No fresh copy appears, so the cleanup sees just the three old ones and keeps day 3.
  EXPECT_EQ(Move("x.txt", 1), kInjected);
  EXPECT_TRUE(dir.Exists("x.txt"));
  EXPECT_EQ(Copies("x.sync*"),
            (std::vector<std::string>{"x.sync-conflict-20200103-000000-AAAAAAA.txt"}));

  faults->Fail(FaultOp::Remove, "y.txt", kInjected);
  dir.Write("y.txt", "mine");
  // A limit of 0 deletes instead of renaming, so here the Remove fault is what comes back.
  EXPECT_EQ(Move("y.txt", 0), kInjected);
  EXPECT_TRUE(dir.Exists("y.txt"));
}

TEST_F(ConflictTest, FailedCleanupOnlyLogs) {
  LogCapture log;
  for (int day : {1, 2}) OldCopy("x", ".txt", day);
  faults->Fail(FaultOp::Remove, "", kInjected);
  dir.Write("x.txt", "mine");
  EXPECT_FALSE(Move("x.txt", 1));
  // Three copies against a limit of 1 leave two to remove. The loop goes on after the first
  // failure, hence two lines.
  EXPECT_EQ(log.Count({"runner/f1 removing extra conflict injected"}), 2u);

  faults->Fail(FaultOp::Glob, "", kInjected);
  dir.Write("x.txt", "mine again");
  // A second later the copy gets a new name; at the same time it would replace the one just made.
  clock.Advance(base::Seconds(1));
  EXPECT_FALSE(Move("x.txt", 1));
  EXPECT_EQ(log.Count({"runner/f1 globbing for conflicts injected"}), 1u);
  EXPECT_FALSE(dir.Exists("x.txt"));
}

}  // namespace
}  // namespace tw::model
