#include "osutil/osutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fs/forwarding.h"
#include "fs/testing.h"
#include "osutil/filenames.h"
#include "osutil/traversessymlink.h"

namespace tw::osutil {
namespace {

using fs::testutil::TempDir;

// Records every mode change on the way to the disk.
class ChmodLog : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Error Chmod(std::string_view name, fs::FileMode mode) override {
    calls.emplace_back(std::string(name), mode & 07777);
    return next().Chmod(name, mode);
  }
  std::vector<std::pair<std::string, fs::FileMode>> calls;
};

uint32_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFF;
}

class OsUtil : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<ChmodLog> fs_ =
      std::make_shared<ChmodLog>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir_.path()));
};

TEST_F(OsUtil, TraversesSymlinkStopsAtTheFirstLinkOrFile) {
  TempDir outside;
  std::filesystem::create_directories(outside / "b");
  dir_.Write("f/b", "");
  std::filesystem::create_directories(dir_ / "d/e");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "a");
  struct Case {
    std::string path;
    base::Error cause;
    std::string text;
  };
  const Case cases[] = {
      {"a/b/c", ErrTraversesSymlink, "traverses symlink: a"},
      {"a", ErrTraversesSymlink, "traverses symlink: a"},
      {"f/b/c", ErrNotADirectory, "not a directory: f/b"},
      {"f/b", ErrNotADirectory, "not a directory: f/b"},
      {"f/missing/c", {}, ""},
      {"d/e/missing", {}, ""},
      {"d/e", {}, ""},
      {".", {}, ""},
      {"", {}, ""},
      {"../x", fs::ErrNotRelative, "not a relative path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = TraversesSymlink(*fs_, c.path);
    EXPECT_EQ(err.Text(), c.text);
    if (c.cause) {
      EXPECT_TRUE(base::Is(err, c.cause));
    }
  }
}

TEST_F(OsUtil, IsDeletedForMissingPathsAndPathsBelowLinksOrFiles) {
  TempDir outside;
  outside.Write("x", "");
  dir_.Write("f", "");
  dir_.Write("d/x", "");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "link");
  struct Case {
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"missing", true}, {"d/missing", true}, {"link/x", true}, {"f/x", true},
      {"f", false},      {"d/x", false},      {"link", false},  {"d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeleted(*fs_, c.path), c.want) << c.path;
}

TEST_F(OsUtil, RenameIntoAReadOnlyDirectoryRestoresItsMode) {
  dir_.Write("src", "data");
  std::filesystem::create_directory(dir_ / "ro");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
  ASSERT_FALSE(Rename(*fs_, "src", "ro/dst"));
  EXPECT_EQ(dir_.Read("ro/dst"), "data");
  EXPECT_FALSE(dir_.Exists("src"));
  EXPECT_EQ(modeOf(dir_ / "ro"), 0555u);
}

TEST_F(OsUtil, PreparingATargetAddsOnlyTheOwnersWriteAndSearchBits) {
  dir_.Write("src", "data");
  std::filesystem::create_directory(dir_ / "ro");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0444), 0);
  ASSERT_FALSE(TryRename(*fs_, "src", "ro/dst"));
  using Calls = std::vector<std::pair<std::string, fs::FileMode>>;
  EXPECT_EQ(fs_->calls, (Calls{{"ro", 0744}, {"ro", 0444}}));
  EXPECT_EQ(modeOf(dir_ / "ro"), 0444u);

  fs_->calls.clear();
  dir_.Write("src2", "data");
  ASSERT_FALSE(TryRename(*fs_, "src2", "dst2"));  // a writable directory is left alone
  EXPECT_TRUE(fs_->calls.empty());
}

TEST_F(OsUtil, AFailedRenameKeepsItsSource) {
  dir_.Write("src", "precious");
  auto err = Rename(*fs_, "src", "missing/dst");
  EXPECT_TRUE(fs::IsNotExist(err)) << err.Text();
  EXPECT_EQ(dir_.Read("src"), "precious");
}

TEST_F(OsUtil, RenameMovesBetweenTwoNamesOfOneFileAndKeepsAFileRenamedOntoItself) {
  dir_.Write("a", "x");
  ASSERT_EQ(::link((dir_ / "a").c_str(), (dir_ / "b").c_str()), 0);
  ASSERT_FALSE(Rename(*fs_, "a", "b"));
  EXPECT_FALSE(dir_.Exists("a"));
  EXPECT_EQ(dir_.Read("b"), "x");

  ASSERT_FALSE(Rename(*fs_, "b", "./b"));
  EXPECT_EQ(dir_.Read("b"), "x");
}

TEST_F(OsUtil, CopyCopiesContentIntoAReadOnlyDirectory) {
  std::string big(200000, 'q');
  dir_.Write("src", big);
  dir_.Write("ro/dst", "old content that is longer");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
  ASSERT_FALSE(Copy(*fs_, "src", "ro/dst"));
  EXPECT_EQ(dir_.Read("ro/dst"), big);
  EXPECT_EQ(dir_.Read("src"), big);
  EXPECT_EQ(modeOf(dir_ / "ro"), 0555u);

  EXPECT_TRUE(fs::IsNotExist(Copy(*fs_, "missing", "dst")));
  EXPECT_FALSE(dir_.Exists("dst"));
}

TEST_F(OsUtil, InWritableDirOpensTheDirectoryForTheOperationOnly) {
  dir_.Write("ro/f", "");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0444), 0);
  uint32_t during = 0;
  auto err = InWritableDir(
      [&](std::string_view p) {
        during = modeOf(dir_ / "ro");
        return fs_->Remove(p);
      },
      *fs_, "ro/f");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(during, 0744u);
  EXPECT_EQ(modeOf(dir_ / "ro"), 0444u);
  EXPECT_FALSE(dir_.Exists("ro/f"));
}

TEST_F(OsUtil, InWritableDirReportsAMissingOrNonDirectoryParent) {
  dir_.Write("f", "");
  bool ran = false;
  auto op = [&](std::string_view) { return ran = true, base::Error(); };
  EXPECT_EQ(InWritableDir(op, *fs_, "f/x").Text(), "Not a directory: f/x");
  EXPECT_TRUE(fs::IsNotExist(InWritableDir(op, *fs_, "missing/x")));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(InWritableDir(op, *fs_, "x"));
  EXPECT_TRUE(ran);
}

TEST(NormalizedFilename, ComposesToNFC) {
  EXPECT_EQ(NormalizedFilename("e\u0301"), "\u00e9");
  EXPECT_EQ(NormalizedFilename("A\u030Angstro\u0308m"), "\u00C5ngstr\u00F6m");
  EXPECT_EQ(NormalizedFilename("plain/name.txt"), "plain/name.txt");
  EXPECT_EQ(NormalizedFilename("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace tw::osutil
