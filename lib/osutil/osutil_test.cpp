/*
 * Runs the renames, copies, deletion checks and name checks on real temporary directories. The
 * trees are set up through TempDir and system calls, while the code under test works through a
 * wrapping filesystem, so the log of mode changes holds only what that code did. Another wrapper
 * can fold case and run a hook during a rename, which gives the rename cases their odd disks and
 * interfering writers. Results are mostly read back from the disk itself.
 */
#include "osutil/osutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "fs/casefoldfs.h"
#include "fs/forwarding.h"
#include "fs/testing.h"
#include "osutil/filenames.h"
#include "osutil/traversessymlink.h"

namespace tw::osutil {
namespace {

using fs::testutil::CaseFoldingFS;
using fs::testutil::TempDir;

// Records every mode change on the way to the disk.
class ChmodLog : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Error Chmod(std::string_view name, fs::FileMode mode) override {
    // Logged before the call is forwarded, so a failed change is recorded too. The mask leaves the
    // permission bits, which compare directly with octal modes.
    calls.emplace_back(std::string(name), mode & 07777);
    return next().Chmod(name, mode);
  }
  std::vector<std::pair<std::string, fs::FileMode>> calls;
};

// The names in dir with their contents.
std::map<std::string, std::string> contents(const TempDir& dir) {
  // Keyed by name and not recursive. Comparing the whole map catches stray names as well as lost
  // ones.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    out[e.path().filename()] = dir.Read(e.path().filename().string());
  }
  return out;
}

// Looks at a link itself, not at what it points to. The failure value lies outside 07777, so it
// equals no real mode.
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
  // The link's target really holds b, so a/b resolves; the walk must stop at the link all the
  // same.
  std::filesystem::create_directories(outside / "b");
  dir_.Write("f/b", "");
  std::filesystem::create_directories(dir_ / "d/e");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "a");
  struct Case {
    std::string path;
    base::Error cause;
    std::string text;
  };
  // The last element counts as well: "a" and "f/b" are refused by themselves. A missing element
  // ends the walk without an error, and an empty cause marks a row that must succeed.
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
  // x exists behind the link, so a lookup of link/x succeeds and only the check of its directory
  // makes it count as deleted.
  outside.Write("x", "");
  dir_.Write("f", "");
  dir_.Write("d/x", "");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "link");
  struct Case {
    std::string path;
    bool want;
  };
  // Only the directories above a path are checked for links and files, so "link" and "f"
  // themselves are not deleted.
  const Case cases[] = {
      {"missing", true}, {"d/missing", true}, {"link/x", true}, {"f/x", true},
      {"f", false},      {"d/x", false},      {"link", false},  {"d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeleted(*fs_, c.path), c.want) << c.path;
}

// IsDeleted builds a new checker for each call, so it serves as the answer without a remembered
// directory. In the unsorted order link/y leaves the verdict "gone" for link; the last e/x must
// take a new one for e and come out as present.
TEST_F(OsUtil, DeletedCheckerAnswersAsIsDeletedOverAPass) {
  TempDir outside;
  for (auto n : {"x", "y"}) outside.Write(n, "");
  for (auto n : {"f", "d/x", "d/y", "e/x"}) dir_.Write(n, "");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "link");
  std::vector<std::string> paths = {"d",      "d/missing", "d/x",       "d/y",  "e/x",
                                    "f",      "f/x",       "f/y",       "link", "link/x",
                                    "link/y", "missing",   "e/missing", "e/x"};
  // In name order, as a pass over the index asks, and in the order above,
  // which goes back to directories asked about before.
  for (bool sorted : {true, false}) {
    auto order = paths;
    if (sorted) std::sort(order.begin(), order.end());
    // One checker for each order, so no verdict carries over from the other.
    DeletedChecker check(*fs_);
    for (const auto& p : order) {
      EXPECT_EQ(check.IsDeleted(p), IsDeleted(*fs_, p)) << p << (sorted ? " sorted" : "");
    }
  }
  // A directory that turns into a link between two passes.
  DeletedChecker before(*fs_);
  EXPECT_FALSE(before.IsDeleted("e/x"));
  std::filesystem::remove_all(dir_ / "e");
  std::filesystem::create_directory_symlink(outside.path(), dir_ / "e");
  // A verdict lasts as long as its checker, so a new pass needs a new one. x still exists behind
  // the new link, so the answer rests on the directory check.
  DeletedChecker after(*fs_);
  EXPECT_TRUE(after.IsDeleted("e/x"));
}

TEST_F(OsUtil, RenameIntoAReadOnlyDirectoryRestoresItsMode) {
  dir_.Write("src", "data");
  std::filesystem::create_directory(dir_ / "ro");
  // Without the owner's write bit the rename has to open the directory first: 0555 becomes 0755
  // for its duration.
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
  // 0444 lacks the search bit too, and 0444 | 0300 = 0744: group and others gain nothing. The
  // second call puts the old mode back.
  EXPECT_EQ(fs_->calls, (Calls{{"ro", 0744}, {"ro", 0444}}));
  EXPECT_EQ(modeOf(dir_ / "ro"), 0444u);

  fs_->calls.clear();
  dir_.Write("src2", "data");
  ASSERT_FALSE(TryRename(*fs_, "src2", "dst2"));  // a writable directory is left alone
  EXPECT_TRUE(fs_->calls.empty());
}

TEST_F(OsUtil, AFailedRenameKeepsItsSource) {
  dir_.Write("src", "precious");
  // The target's directory does not exist, so no mode is changed and the error is the rename's
  // own.
  auto err = Rename(*fs_, "src", "missing/dst");
  EXPECT_TRUE(fs::IsNotExist(err)) << err.Text();
  EXPECT_EQ(dir_.Read("src"), "precious");
}

TEST_F(OsUtil, RenameMovesBetweenTwoNamesOfOneFileAndKeepsAFileRenamedOntoItself) {
  dir_.Write("a", "x");
  // The system's rename succeeds but does nothing when both names are hard links to one file, so
  // Rename has to remove "a" itself.
  ASSERT_EQ(::link((dir_ / "a").c_str(), (dir_ / "b").c_str()), 0);
  ASSERT_FALSE(Rename(*fs_, "a", "b"));
  EXPECT_FALSE(dir_.Exists("a"));
  EXPECT_EQ(dir_.Read("b"), "x");

  // Both paths come to the same entry once canonicalised, so the source is not taken for a second
  // name. Removing it would delete the file's only name.
  ASSERT_FALSE(Rename(*fs_, "b", "./b"));
  EXPECT_EQ(dir_.Read("b"), "x");
}

// On a disk that folds case every spelling finds the entry; only the one
// its directories list counts as written.
TEST(ListedAsWritten, EveryElementMustBeListedAsWritten) {
  TempDir dir;
  dir.Write("docs/report.txt", "data");
  auto fs = std::make_shared<CaseFoldingFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()));
  const std::pair<std::string, bool> cases[] = {
      {"docs/report.txt", true},  {"docs", true},  {"docs/Report.txt", false},
      {"Docs/report.txt", false}, {"DOCS", false}, {"docs/missing", false},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    // Makes sure that a false verdict comes from the spelling and not from a failed lookup;
    // docs/missing is the one row that is really absent.
    ASSERT_TRUE(fs->Lstat(path) || path == "docs/missing") << "the disk finds every spelling";
    EXPECT_EQ(ListedAsWritten(*fs, path), want);
  }
}

// The source goes after a rename only when it was a second name of the
// target's file and still is: never the file just renamed on a disk that
// folds case, never a file made at the source since.
TEST(Rename, RemovesTheSourceOnlyWhenItWasAndIsASecondNameOfTheTarget) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool foldCase;
    Files files;
    std::vector<std::pair<std::string, std::string>> links;  // existing, new
    std::string from, to;
    // Empty when nothing interferes with the rename.
    std::function<void(const TempDir&)> meanwhile;
    Files want;
  };
  // The old entry is removed first: where a still shares b's file, writing through it would change
  // b's contents too.
  const auto recreate = [](const TempDir& d) {
    std::filesystem::remove(d / "a");
    d.Write("a", "new");
  };
  // In the second case Report.txt finds the linked file only by folding, is not listed as written,
  // and so nothing is removed after the rename. In the last case a and b are linked at the start,
  // but by the time of the removal a is another file, so it stays.
  const Case cases[] = {
      {"case-only rename on a case-folding disk",
       true,
       {{"report.txt", "data"}},
       {},
       "report.txt",
       "Report.txt",
       {},
       {{"Report.txt", "data"}}},
      {"case-only rename of a linked file on a case-folding disk",
       true,
       {{"report.txt", "data"}},
       {{"report.txt", "other"}},
       "report.txt",
       "Report.txt",
       {},
       {{"Report.txt", "data"}, {"other", "data"}}},
      {"a file made at the source meanwhile",
       false,
       {{"a", "old"}, {"b", "bee"}},
       {},
       "a",
       "b",
       recreate,
       {{"a", "new"}, {"b", "old"}}},
      {"two names of one file, the source made anew meanwhile",
       false,
       {{"a", "x"}},
       {{"a", "b"}},
       "a",
       "b",
       recreate,
       {{"a", "new"}, {"b", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Files come before links, since a link needs an existing name.
    for (const auto& [name, data] : c.files) dir.Write(name, data);
    for (const auto& [existing, name] : c.links) {
      ASSERT_EQ(::link((dir / existing).c_str(), (dir / name).c_str()), 0);
    }
    auto fs =
        std::make_shared<CaseFoldingFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()));
    fs->foldCase = c.foldCase;
    // The test on c.meanwhile is needed because the lambda would otherwise wrap an empty function,
    // and calling one throws. The references stay valid, as c and dir outlive the rename.
    if (c.meanwhile) fs->meanwhile = [&] { c.meanwhile(dir); };
    ASSERT_FALSE(Rename(*fs, c.from, c.to));
    EXPECT_EQ(contents(dir), c.want);
  }
}

TEST_F(OsUtil, CopyCopiesContentIntoAReadOnlyDirectory) {
  // Longer than Copy's 64 KiB buffer: three full pieces make 196608 bytes and 3392 are left, so a
  // partly filled buffer is covered too.
  std::string big(200000, 'q');
  dir_.Write("src", big);
  dir_.Write("ro/dst", "old content that is longer");
  // Taken away only after ro/dst is written, as the set-up needs the directory writable.
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0555), 0);
  ASSERT_FALSE(Copy(*fs_, "src", "ro/dst"));
  EXPECT_EQ(dir_.Read("ro/dst"), big);
  EXPECT_EQ(dir_.Read("src"), big);
  EXPECT_EQ(modeOf(dir_ / "ro"), 0555u);

  // Copy opens the source before it creates the target, so a missing source leaves no empty dst
  // behind.
  EXPECT_TRUE(fs::IsNotExist(Copy(*fs_, "missing", "dst")));
  EXPECT_FALSE(dir_.Exists("dst"));
}

TEST_F(OsUtil, InWritableDirOpensTheDirectoryForTheOperationOnly) {
  dir_.Write("ro/f", "");
  ASSERT_EQ(::chmod((dir_ / "ro").c_str(), 0444), 0);
  uint32_t during = 0;
  auto err = InWritableDir(
      [&](std::string_view p) {
        // Read inside the operation, the only time the directory has its wider mode.
        during = modeOf(dir_ / "ro");
        return fs_->Remove(p);
      },
      *fs_, "ro/f");
  EXPECT_FALSE(err) << err.Text();
  // 0444 | 0300 = 0744, and the old mode is back once the operation has returned.
  EXPECT_EQ(during, 0744u);
  EXPECT_EQ(modeOf(dir_ / "ro"), 0444u);
  EXPECT_FALSE(dir_.Exists("ro/f"));
}

TEST_F(OsUtil, InWritableDirReportsAMissingOrNonDirectoryParent) {
  dir_.Write("f", "");
  bool ran = false;
  // The comma expression notes the call and returns an empty error, which means success.
  auto op = [&](std::string_view) { return ran = true, base::Error(); };
  EXPECT_EQ(InWritableDir(op, *fs_, "f/x").Text(), "Not a directory: f/x");
  EXPECT_TRUE(fs::IsNotExist(InWritableDir(op, *fs_, "missing/x")));
  // The operation must not run when its parent directory is refused.
  EXPECT_FALSE(ran);
  // A name without a slash has "." as its directory, so the operation runs although x itself does
  // not exist.
  EXPECT_FALSE(InWritableDir(op, *fs_, "x"));
  EXPECT_TRUE(ran);
}

TEST(NormalizedFilename, ComposesToNFC) {
  EXPECT_EQ(NormalizedFilename("e\u0301"), "\u00e9");
  EXPECT_EQ(NormalizedFilename("A\u030Angstro\u0308m"), "\u00C5ngstr\u00F6m");
  EXPECT_EQ(NormalizedFilename("plain/name.txt"), "plain/name.txt");
  // The byte 0xff never occurs in UTF-8, so the conversion fails and the name comes back as it
  // was.
  EXPECT_EQ(NormalizedFilename("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace tw::osutil
