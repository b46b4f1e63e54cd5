/*
 * Exercises an overlay that remembers the modification time a caller asked for when the disk
 * beneath cannot keep it. The fixture tests set times on files in a temporary directory, through
 * the overlay or straight on the disk, then compare what the overlay, the disk and the in-memory
 * store show. The rule behind them is that a record pairs the disk's time with the asked one and
 * applies while the disk still shows the first. The two tests at the end check the stored byte
 * form alone, without files.
 */
#include "fs/mtimefs.h"

#include <gtest/gtest.h>

#include "fs/filesystem.h"
#include "fs/testing.h"

namespace tw::fs {
namespace {

std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be negative from 0x80 up and would then index
  // before the digit table.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A disk that keeps only even seconds: a time is rounded up to the next even
// second and loses its fraction.
class EvenSecondsFS : public ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override {
    int64_t sec = mtime.UnixSec();
    // 1700000001.5 is odd and gains 1, giving 1700000002; 1700000002.5 is even but has a fraction,
    // so it gains 2, giving 1700000004. An even second without a fraction stays as it is.
    if (mtime.Nanosecond() != 0 || sec % 2 != 0) sec += sec % 2 == 0 ? 2 : 1;
    return next().Chtimes(name, atime, base::Time::Unix(sec, 0));
  }
};

// 12:00:01.5 and 12:00:02 local time on some day.
const base::Time kAsked = base::Time::Unix(1700000001, 500000000);
// What EvenSecondsFS makes of kAsked. Tests that use the exact disk set this time directly to get
// the same state.
const base::Time kKept = base::Time::Unix(1700000002, 0);

class Mtime : public ::testing::Test {
 protected:
  Mtime() { dir_.Write("f", "x"); }

  // Overlays made here share db_, so a test can plant a record or read one back behind the
  // overlay's back.
  std::shared_ptr<MtimeFS> overlay(std::shared_ptr<Filesystem> fs,
                                   const std::vector<MtimeFSOption>& opts = {}) {
    return NewMtimeFS(std::move(fs), db_, opts);
  }

  // Must stay declared before disk_, whose initializer reads this directory's path.
  testutil::TempDir dir_;
  std::shared_ptr<Filesystem> disk_ = NewFilesystem(FilesystemTypeBasic, dir_.path());
  std::shared_ptr<MemoryDatabase> db_ = std::make_shared<MemoryDatabase>();
};

TEST_F(Mtime, ADiskThatKeepsTheExactTimeLeavesNoRecord) {
  auto fs = overlay(disk_);
  // A record left from before must go once the disk holds the asked time itself, or the store
  // would not end up empty.
  db_->PutBytes("f", "stale record");
  ASSERT_FALSE(fs->Chtimes("f", kAsked, kAsked));
  EXPECT_TRUE(db_->Contents().empty());
  EXPECT_TRUE(fs->Lstat("f").value()->ModTime().Equal(kAsked));
}

// Counts the writes that reach the store.
class countingDatabase final : public Database {
 public:
  explicit countingDatabase(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  std::optional<std::string> Bytes(std::string_view key) override { return db_->Bytes(key); }
  void PutBytes(std::string_view key, std::string_view value) override {
    writes++;
    db_->PutBytes(key, value);
  }
  void Delete(std::string_view key) override {
    writes++;
    db_->Delete(key);
  }
  // Deletions count as well as puts, so a needless Delete of an absent key shows up too.
  int writes = 0;

 private:
  std::shared_ptr<Database> db_;
};

// Differs from the stale-record test in that nothing is stored beforehand: the overlay has to
// notice that there is nothing to delete.
TEST_F(Mtime, AnExactTimeWithoutARecordWritesNothingToTheStore) {
  auto counting = std::make_shared<countingDatabase>(db_);
  auto fs = NewMtimeFS(disk_, counting);
  ASSERT_FALSE(fs->Chtimes("f", kAsked, kAsked));
  EXPECT_EQ(counting->writes, 0);
  EXPECT_TRUE(db_->Contents().empty());
}

TEST_F(Mtime, LstatReportsTheAskedTimeWhileTheDiskShowsTheKeptOne) {
  auto fs = overlay(std::make_shared<EvenSecondsFS>(disk_));
  ASSERT_FALSE(fs->Chtimes("f", kAsked, kAsked));

  auto stored = decodeMtime(db_->Bytes("f").value());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->real.Equal(kKept));
  EXPECT_TRUE(stored->virtual_.Equal(kAsked));

  auto info = fs->Lstat("f").value();
  EXPECT_TRUE(info->ModTime().Equal(kAsked)) << info->ModTime().String();
  EXPECT_EQ(info->Name(), "f");
  EXPECT_EQ(info->Size(), 1);
  // Stat and Walk pass the disk's time through; the asked time appears in Lstat.
  EXPECT_TRUE(fs->Stat("f").value()->ModTime().Equal(kKept));
  ASSERT_FALSE(fs->Walk(".", [&](const std::string& p, const FileInfoPtr& fi, base::Error) {
    if (p == "f") {
      EXPECT_TRUE(fi->ModTime().Equal(kKept));
    }
    return base::Error();
  }));
  // Overlay entries are not the disk's own.
  EXPECT_FALSE(disk_->SameFile(*info, *disk_->Lstat("f").value()));

  // Another program writes the file: the disk's time shows, the record stays.
  base::Time later = base::Time::Unix(1700000300, 0);
  // Goes to disk_ directly, so the overlay does not see the change. The record's real half is
  // still kKept, which no longer equals the disk's time, and the asked time stops applying.
  ASSERT_FALSE(disk_->Chtimes("f", later, later));
  EXPECT_TRUE(fs->Lstat("f").value()->ModTime().Equal(later));
  EXPECT_TRUE(db_->Bytes("f").has_value());
}

TEST_F(Mtime, ChtimesOfAMissingFileReturnsTheLookupErrorAndStoresNothing) {
  auto fs = overlay(disk_);
  auto err = fs->Chtimes("missing", kAsked, kAsked);
  EXPECT_TRUE(IsNotExist(err));
  // The text shows which step failed: the error comes from looking the file up, not from setting
  // its time.
  EXPECT_NE(err.Text().find("lstat "), std::string::npos) << err.Text();
  EXPECT_TRUE(db_->Contents().empty());
}

TEST_F(Mtime, RecordsThatDoNotDecodeAreIgnored) {
  // The disk shows the very time the records name as real, so a record that did decode would
  // change the answer to kAsked.
  ASSERT_FALSE(disk_->Chtimes("f", kKept, kKept));
  auto fs = overlay(disk_);
  std::string good = encodeMtime({kKept, kAsked});
  // Two times of 15 bytes each, so index 15 below is the version byte of the second one.
  ASSERT_EQ(good.size(), 30u);
  std::string wrongVersion = good;
  wrongVersion[15] = 2;
  // One byte too many, a wrong version, one byte too few, and nothing at all.
  for (const std::string& value : {good + "x", wrongVersion, good.substr(0, 29), std::string()}) {
    SCOPED_TRACE(hex(value));
    db_->PutBytes("f", value);
    EXPECT_TRUE(fs->Lstat("f").value()->ModTime().Equal(kKept));
  }
  // The control: with the intact value the same setup yields the asked time, so the rejections
  // above were due to the bytes.
  db_->PutBytes("f", good);
  EXPECT_TRUE(fs->Lstat("f").value()->ModTime().Equal(kAsked));
}

TEST_F(Mtime, ARecordMatchesOnlyWhileItsZoneOffsetIsTheLocalOne) {
  ASSERT_FALSE(disk_->Chtimes("f", kKept, kKept));
  auto fs = overlay(disk_);
  // The same instant, recorded while the local offset was an hour further.
  int other = kKept.Offset() + 3600;
  // The real half is the same instant as the disk's time and differs in offset alone, so comparing
  // instants would wrongly accept this record.
  db_->PutBytes("f", encodeMtime({kKept.In(base::Zone::Fixed(other)), kAsked}));
  EXPECT_TRUE(fs->Lstat("f").value()->ModTime().Equal(kKept));
}

TEST_F(Mtime, KeysFollowTheCaseOption) {
  dir_.Write("A.txt", "");
  dir_.Write("a.txt", "");
  auto even = std::make_shared<EvenSecondsFS>(disk_);
  auto sensitive = overlay(even);
  ASSERT_FALSE(sensitive->Chtimes("A.txt", kAsked, kAsked));
  ASSERT_FALSE(sensitive->Chtimes("a.txt", kAsked, kAsked));
  EXPECT_EQ(db_->Contents().size(), 2u);

  // A fresh store, so that the two records made by the case-sensitive overlay do not count here.
  auto db2 = std::make_shared<MemoryDatabase>();
  auto insensitive = NewMtimeFS(even, db2, {WithCaseInsensitivity()});
  ASSERT_FALSE(insensitive->Chtimes("A.txt", kAsked, kAsked));
  auto contents = db2->Contents();
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents.begin()->first, "a.txt");
  // The record was made for "A.txt", yet it answers for "a.txt": both names fold to one key, and
  // the disk time of "a.txt" is still kKept from the case-sensitive step.
  EXPECT_TRUE(insensitive->Lstat("a.txt").value()->ModTime().Equal(kAsked));
}

TEST_F(Mtime, ARecordLeftByADeletedFileAppliesToANewFileWithTheSameDiskTime) {
  auto fs = overlay(std::make_shared<EvenSecondsFS>(disk_));
  ASSERT_FALSE(fs->Chtimes("f", kAsked, kAsked));
  // Removing the file through the overlay leaves its record in the store.
  ASSERT_FALSE(fs->Remove("f"));
  dir_.Write("f", "new");
  // Gives the new file the disk time that the old record names. The match rests on key and time,
  // not on the file's identity or content.
  ASSERT_FALSE(disk_->Chtimes("f", kKept, kKept));
  EXPECT_TRUE(fs->Lstat("f").value()->ModTime().Equal(kAsked));
}

TEST(MtimeValue, GoldenBytesForUTCAndAnHourEast) {
  // 2001-02-03 04:05:06.000000007 UTC, and 04:05:06.5 UTC shown at +01:00.
  base::Time real = base::Time::Unix(981173106, 7).UTC();
  base::Time virt = base::Time::Unix(981173106, 500000000).In(base::Zone::Fixed(3600));
  std::string value = encodeMtime({real, virt});
  // Each half is a version byte, eight bytes of seconds counted from the start of year 1, four of
  // nanoseconds and two of offset in minutes, all big-endian. The seconds are 981173106 +
  // 62135596800 = 63116769906, hex eb20d7a72. UTC is written as offset -1 (ffff), one hour east as
  // 60 (003c).
  EXPECT_EQ(hex(value),
            "01"
            "0000000eb20d7a72"
            "00000007"
            "ffff"
            "01"
            "0000000eb20d7a72"
            "1dcd6500"
            "003c");
  auto back = decodeMtime(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->real, real);
  // The bytes hold an offset but no zone name, so the decoded time is checked by its instant and
  // its offset.
  EXPECT_TRUE(back->virtual_.Equal(virt));
  EXPECT_EQ(back->virtual_.Offset(), 3600);
}

TEST(MtimeValue, ATimeWhoseOffsetCannotBeWrittenLeavesAValueThatDoesNotDecode) {
  base::Time t = base::Time::Unix(981173106, 0);
  // 30 seconds is no whole minute, -60 seconds is the -1 minute that already stands for UTC, and
  // 40000 minutes exceeds the 32767 a signed 16-bit field can hold.
  for (int offset : {30, -60, 40000 * 60}) {
    SCOPED_TRACE(offset);
    std::string value = encodeMtime({t.UTC(), t.In(base::Zone::Fixed(offset))});
    EXPECT_FALSE(decodeMtime(value).has_value()) << hex(value);
  }
  // Minus two minutes is the nearest negative offset that does not collide with the UTC mark.
  EXPECT_TRUE(decodeMtime(encodeMtime({t.UTC(), t.In(base::Zone::Fixed(-120))})).has_value());
}

}  // namespace
}  // namespace tw::fs
