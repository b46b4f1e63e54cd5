/*
 * Runs the atomic writer and the temporary file creation against a real directory in which a
 * target holding "old" already exists. Writes pass through a writer, and the directory is then
 * read back directly, so the checks see what is on disk under the target's name and under
 * temporary names. Faults come from a forwarding filesystem that passes calls on until a test sets
 * one of its switches. A switch must be set before the call it should hit, and the full disk one
 * before the file is opened.
 */
#include "osutil/atomic.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "fs/forwarding.h"
#include "fs/testing.h"
#include "osutil/tempfile.h"

namespace tw::osutil {
namespace {

// The span borrows the characters, so the text must outlive the call that uses it; the string
// literals passed here do.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Names in the directory that start with the atomic writer's prefix.
std::vector<std::string> tempNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(TempPrefix)) out.push_back(n);
  }
  return out;
}

// A file whose writes fail as on a full disk.
class FullDiskFile : public fs::File {
 public:
  explicit FullDiskFile(std::unique_ptr<fs::File> f) : f_(std::move(f)) {}
  // Only Write fails. WriteAt, Sync and Close still reach the wrapped file, so an error seen later
  // stems from the failed Write.
  base::Error Write(std::span<const uint8_t>) override { return base::SysError("write", ENOSPC); }
  base::Result<size_t> Read(std::span<uint8_t> b) override { return f_->Read(b); }
  base::Error Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  base::Result<size_t> ReadAt(std::span<uint8_t> b, int64_t o) override { return f_->ReadAt(b, o); }
  base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  base::Result<fs::FileInfoPtr> Stat() override { return f_->Stat(); }
  base::Error Sync() override { return f_->Sync(); }
  base::Error Truncate(int64_t s) override { return f_->Truncate(s); }
  base::Error WriteAt(std::span<const uint8_t> b, int64_t o) override { return f_->WriteAt(b, o); }

 private:
  std::unique_ptr<fs::File> f_;
};

// A folder whose new files fill the disk or whose renames fail, on demand.
class FaultyFS : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Result<std::unique_ptr<fs::File>> OpenFile(std::string_view name, int flags,
                                                   fs::FileMode perm) override {
    // Counted before the collision check, so refused opens count too.
    openAttempts++;
    // Refused without touching the disk, with the error an exclusive create gives for a name
    // already taken.
    if (collisions > 0) {
      collisions--;
      return base::Fail(base::SysError("open " + std::string(name), EEXIST));
    }
    auto f = next().OpenFile(name, flags, perm);
    // The wrapper is chosen at open time: setting diskFull later does not affect a file already
    // open.
    if (!f || !diskFull) return f;
    return std::unique_ptr<fs::File>(std::make_unique<FullDiskFile>(std::move(*f)));
  }
  base::Error Rename(std::string_view from, std::string_view to) override {
    // Nothing is moved, so both names stay as they were.
    if (failRename) return base::SysError("rename", EXDEV);
    return next().Rename(from, to);
  }
  bool diskFull = false;
  bool failRename = false;
  int collisions = 0;
  int openAttempts = 0;
};

class Atomic : public ::testing::Test {
 protected:
  Atomic() { dir_.Write("target", "old"); }
  fs::testutil::TempDir dir_;
  // Rooted at dir_'s path, so it must stay declared after dir_: members are initialised in order
  // of declaration.
  std::shared_ptr<FaultyFS> fs_ =
      std::make_shared<FaultyFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir_.path()));
};

TEST_F(Atomic, CloseReplacesTheTargetAndLeavesNoTemporaryFile) {
  auto w = CreateAtomic(dir_ / "target");
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_FALSE((*w)->Write(bytes("ab")));
  ASSERT_FALSE((*w)->Write(bytes("c")));
  // Nothing written may show under the target's name before Close.
  EXPECT_EQ(dir_.Read("target"), "old");
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(dir_.Read("target"), "abc");
  EXPECT_THAT(tempNames(dir_.path()), ::testing::IsEmpty());
}

TEST_F(Atomic, WithoutCloseTheTargetIsUnchangedAndOneTemporaryFileExists) {
  {
    // The inner block destroys the writer without a Close, before the directory is looked at.
    auto w = CreateAtomic(dir_ / "target");
    ASSERT_TRUE(w.has_value());
    ASSERT_FALSE((*w)->Write(bytes("abc")));
  }
  EXPECT_EQ(dir_.Read("target"), "old");
  auto names = tempNames(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  std::string suffix = names[0].substr(TempPrefix.size());
  EXPECT_EQ(suffix.size(), 9u) << names[0];
  EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << names[0];
  struct stat st;
  ASSERT_EQ(::stat((dir_ / names[0]).c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Atomic, WritesAndClosesAfterASuccessfulCloseFail) {
  auto w = CreateAtomicFilesystem(fs_, "target");
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE((*w)->Close());
  // Closing without a write still replaces the target, here with empty contents.
  EXPECT_EQ(dir_.Read("target"), "");
  auto err = (*w)->Write(bytes("x"));
  EXPECT_EQ(err, ErrClosed);
  EXPECT_EQ(err.Text(), "write to closed writer");
  EXPECT_EQ((*w)->Close(), ErrClosed);
}

TEST_F(Atomic, AFailedWriteSticksAndLeavesTheTargetAlone) {
  fs_->diskFull = true;
  auto w = CreateAtomicFilesystem(fs_, "target");
  ASSERT_TRUE(w.has_value());
  auto err = (*w)->Write(bytes("abc"));
  EXPECT_EQ(err.Errno(), ENOSPC);
  // Later calls report the first failure, so a caller that checks only Close still learns of it.
  EXPECT_EQ((*w)->Write(bytes("more")), err);
  EXPECT_EQ((*w)->Close(), err);
  EXPECT_EQ(dir_.Read("target"), "old");
  // After a failed write the temporary file stays, unlike after a failed rename.
  EXPECT_EQ(tempNames(dir_.path()).size(), 1u);
}

TEST_F(Atomic, AFailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  fs_->failRename = true;
  auto w = CreateAtomicFilesystem(fs_, "target");
  ASSERT_TRUE(w.has_value());
  ASSERT_FALSE((*w)->Write(bytes("abc")));
  auto err = (*w)->Close();
  EXPECT_EQ(err.Errno(), EXDEV);
  // The second Close repeats the rename's error; ErrClosed is for a Close that follows a
  // successful one.
  EXPECT_EQ((*w)->Close(), err);
  EXPECT_EQ(dir_.Read("target"), "old");
  EXPECT_THAT(tempNames(dir_.path()), ::testing::IsEmpty());
}

TEST_F(Atomic, TheTemporaryFileLivesBesideTheTarget) {
  dir_.Write("sub/target", "old");
  auto w = CreateAtomicFilesystem(fs_, "sub/target");
  ASSERT_TRUE(w.has_value());
  // Beside the target means in sub, not in the root: a rename cannot cross file systems, and one
  // directory keeps both names together.
  EXPECT_EQ(tempNames(dir_ / "sub").size(), 1u);
  ASSERT_FALSE((*w)->Write(bytes("new")));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(dir_.Read("sub/target"), "new");
  EXPECT_THAT(tempNames(dir_ / "sub"), ::testing::IsEmpty());
}

TEST(TempFileNames, FollowTheGenerator) {
  uint32_t state = 1;
  // The suffix is the last nine digits of the new state, leading zero kept: 1015568748 gives
  // 015568748.
  EXPECT_EQ(nextSuffix(&state), "015568748");
  EXPECT_EQ(state, 1015568748u);
  // States chosen so that the next state is 2000000000, 1000000000 and 0.
  for (uint32_t s : {3438343141u, 4184048101u, 634785765u}) {
    // nextSuffix writes the new state back through the pointer; the copy keeps s for the failure
    // message.
    uint32_t st = s;
    EXPECT_EQ(nextSuffix(&st), "000000000") << s;
  }
}

TEST_F(Atomic, TempFileTriesNewNamesOnCollisions) {
  // 25 refused opens and the one that succeeds make the 26 attempts expected below.
  fs_->collisions = 25;
  auto f = TempFile(*fs_, ".", "p.");
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(fs_->openAttempts, 26);
  EXPECT_TRUE((*f)->Name().starts_with("p."));
}

TEST_F(Atomic, TempFileGivesUpAfterTenThousandCollisions) {
  // Far more collisions than attempts, so no open gets through and the limit alone ends the loop.
  fs_->collisions = 1 << 30;
  auto f = TempFile(*fs_, ".", "p.");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(fs::IsExist(f.error()));
  EXPECT_EQ(fs_->openAttempts, 10000);
}

TEST_F(Atomic, TempFileReturnsOtherErrorsAtOnce) {
  // Another name cannot cure a missing directory, so a single attempt is expected.
  auto f = TempFile(*fs_, "missing", "p.");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(fs::IsNotExist(f.error()));
  EXPECT_EQ(fs_->openAttempts, 1);
}

}  // namespace
}  // namespace tw::osutil
