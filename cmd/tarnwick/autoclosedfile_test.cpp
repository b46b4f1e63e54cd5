#include "autoclosedfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fs/testing.h"

namespace tw::tarnwick {
namespace {

using base::Seconds;

// The writer under test with the monitor's delays on a fake clock. Whether
// the file is open shows by removing it: an open file keeps taking writes
// under its old inode, a closed one is created anew by the next write.
class AutoclosedFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "tarnwick.log"; }
  std::unique_ptr<autoclosedFile> make() {
    return newAutoclosedFile(path(), Seconds(5), Seconds(60), clock_);
  }
  std::string content() const { return dir_.Read("tarnwick.log"); }
  // True when the writer still had the file open: the write after the
  // removal did not reach a new file.
  bool wasOpen(autoclosedFile& f) {
    std::filesystem::remove(path());
    EXPECT_FALSE(f.Write("probe\n"));
    return !dir_.Exists("tarnwick.log");
  }

  fs::testutil::TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(AutoclosedFileTest, ClosesFiveSecondsAfterTheLastWriteAndAppendsOnReopen) {
  auto f = make();
  ASSERT_FALSE(f->Write("a\n"));
  clock_.Advance(Seconds(4));
  ASSERT_FALSE(f->Write("b\n"));
  clock_.Advance(Seconds(4));
  EXPECT_EQ(content(), "a\nb\n");
  ASSERT_FALSE(f->Write("c\n"));  // still open: puts the close off again
  clock_.Advance(Seconds(5));
  // Closed now; the next write opens it again and appends.
  ASSERT_FALSE(f->Write("d\n"));
  EXPECT_EQ(content(), "a\nb\nc\nd\n");
  clock_.Advance(Seconds(5));
  EXPECT_FALSE(wasOpen(*f));
  EXPECT_EQ(content(), "probe\n");
}

TEST_F(AutoclosedFileTest, WritesAfterAMinuteNoLongerPutTheCloseOff) {
  auto f = make();
  ASSERT_FALSE(f->Write("x\n"));
  // A write every 4 seconds keeps it open; the one at 56 s puts the close
  // off to 61 s, the one at 60 s (a minute after the open) no longer does.
  for (int i = 0; i < 15; i++) {
    clock_.Advance(Seconds(4));
    ASSERT_FALSE(f->Write("x\n"));
  }
  EXPECT_TRUE(wasOpen(*f));
  clock_.Advance(Seconds(1));
  EXPECT_FALSE(wasOpen(*f));
}

TEST_F(AutoclosedFileTest, TheFirstOpenOfAWriterEmptiesTheFile) {
  dir_.Write("tarnwick.log", "from an earlier monitor\n");
  auto f = make();
  EXPECT_EQ(content(), "from an earlier monitor\n");  // nothing before the first write
  ASSERT_FALSE(f->Write("new\n"));
  EXPECT_EQ(content(), "new\n");
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  ASSERT_FALSE(f->Close());
  ASSERT_FALSE(f->Write("more\n"));
  EXPECT_EQ(content(), "new\nmore\n");

  // A file the writer creates gets mode 0644 (less the creation mask).
  std::filesystem::remove(path());
  mode_t mask = ::umask(0);
  auto g = make();
  ASSERT_FALSE(g->Write("x\n"));
  ::umask(mask);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AutoclosedFileTest, AFileThatCannotBeOpenedIsTriedAgainByTheNextWrite) {
  auto f = newAutoclosedFile(dir_ / "missing/tarnwick.log", Seconds(5), Seconds(60), clock_);
  auto err = f->Write("lost\n");
  EXPECT_EQ(err.Errno(), ENOENT) << err.Text();
  std::filesystem::create_directories(dir_ / "missing");
  ASSERT_FALSE(f->Write("kept\n"));
  EXPECT_EQ(dir_.Read("missing/tarnwick.log"), "kept\n");
}

TEST_F(AutoclosedFileTest, AnUnusedWriterClosesNothingAndCreatesNoFile) {
  auto f = make();
  clock_.Advance(Seconds(120));
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(dir_.Exists("tarnwick.log"));
}

}  // namespace
}  // namespace tw::tarnwick
