/*
 * Runs the fault-injecting filesystem over a real temporary directory. Each test sets up failures
 * with Fail or Inject, makes calls through fs, and checks the returned errors, the call counts or
 * the disk, which dir reads without passing through the fake. An error converts to true when it
 * holds a failure, while a Result converts to true on success.
 */
#include "fs/faultfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "fs/testing.h"

namespace tw::fs::testutil {
namespace {

const base::Error kInjected = base::NewError("injected");

class FaultFSTest : public ::testing::Test {
 protected:
  FaultFSTest() {
    dir.Write("a", "aaaa");
    dir.Write("b", "bbbb");
  }
  // Must stay declared before fs, whose initializer already needs dir.path().
  TempDir dir;
  std::shared_ptr<FaultFS> fs =
      std::make_shared<FaultFS>(NewFilesystem(FilesystemTypeBasic, dir.path()));
};

TEST_F(FaultFSTest, AFailureHitsOnlyItsOperationAndPathForItsCount) {
  // The count of 2 is spent only by matching calls: the look-ups of "b" and Stat leave it alone.
  fs->Fail(FaultOp::Lstat, "a", kInjected, 2);
  auto first = fs->Lstat("a");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kInjected);
  EXPECT_TRUE(fs->Lstat("b"));  // another path
  EXPECT_TRUE(fs->Stat("a"));   // another operation
  EXPECT_FALSE(fs->Lstat("a"));
  EXPECT_TRUE(fs->Lstat("a"));  // the count is used up
  // Failed calls count too: two injected failures and one that went through, plus the one for "b"
  // in the total below.
  EXPECT_EQ(fs->Calls(FaultOp::Lstat, "a"), 3);
  EXPECT_EQ(fs->Calls(FaultOp::Lstat), 4);
}

TEST_F(FaultFSTest, AnEmptyPathMatchesEveryPathAndTheNewestHookWins) {
  fs->Fail(FaultOp::Remove, "", kInjected);
  EXPECT_EQ(fs->Remove("b"), kInjected);
  const base::Error other = base::NewError("other");
  fs->Fail(FaultOp::Remove, "b", other);
  EXPECT_EQ(fs->Remove("b"), other);
  // The hook for "b" does not match here, so the older one for every path still applies.
  EXPECT_EQ(fs->Remove("a"), kInjected);
  fs->Clear();
  EXPECT_FALSE(fs->Remove("a"));
  EXPECT_FALSE(dir.Exists("a"));
}

TEST_F(FaultFSTest, AHookMayChangeTheDiskBeforeTheCallGoesThrough) {
  fs->Inject(FaultOp::Open, "a", [&](FaultOp op, std::string_view path) {
    EXPECT_EQ(op, FaultOp::Open);
    EXPECT_EQ(path, "a");
    dir.Write("a", "swapped");
    return base::Error();
  });
  auto f = fs->Open("a");
  ASSERT_TRUE(f) << f.error().Text();
  // Seven bytes, the length of "swapped"; the fixture's content has only four.
  std::vector<uint8_t> buf(7);
  ASSERT_TRUE((*f)->ReadAt(buf, 0));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "swapped");
}

TEST_F(FaultFSTest, FilesOpenedThroughItFailByTheNameTheyWereOpenedWith) {
  fs->Fail(FaultOp::FileWriteAt, "a", kInjected);
  fs->Fail(FaultOp::FileSync, "", kInjected, 1);
  auto a = fs->OpenFile("a", O_RDWR, 0);
  auto b = fs->OpenFile("b", O_RDWR, 0);
  ASSERT_TRUE(a && b);
  const uint8_t x[] = {'x'};
  EXPECT_EQ((*a)->WriteAt(x, 0), kInjected);
  EXPECT_FALSE((*b)->WriteAt(x, 0));
  EXPECT_EQ((*b)->Sync(), kInjected);
  // The single Sync failure was used up by b, so a passes.
  EXPECT_FALSE((*a)->Sync());
  EXPECT_EQ(dir.Read("a"), "aaaa");
  EXPECT_EQ(dir.Read("b"), "xbbb");
  // Hooks added after a file was opened still reach it, because the file shares the fake's state.
  fs->Fail(FaultOp::FileClose, "a", kInjected);
  EXPECT_EQ((*a)->Close(), kInjected);
  EXPECT_FALSE((*b)->Close());
  EXPECT_EQ(fs->Calls(FaultOp::FileWriteAt), 2);
}

TEST_F(FaultFSTest, RenameMatchesTheOldName) {
  fs->Fail(FaultOp::Rename, "a", kInjected);
  EXPECT_EQ(fs->Rename("a", "c"), kInjected);
  // The hook on "a" is still active, but here "a" is the new name, so the call passes and replaces
  // the file.
  EXPECT_FALSE(fs->Rename("b", "a"));
  EXPECT_EQ(dir.Read("a"), "bbbb");
}

}  // namespace
}  // namespace tw::fs::testutil
