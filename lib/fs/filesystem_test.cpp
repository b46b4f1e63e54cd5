/*
 * Tests the stack that NewFilesystem returns as a whole, along with the text forms of the types.
 * Where logging matters, a LogCapture is made before the filesystem, because the facilities
 * switched on at that moment fix the order of the layers. The tests then act on a temporary
 * directory and check returned errors, captured lines or both. The capture works on the
 * process-wide default logger, so two captures must not overlap.
 */
#include "fs/filesystem.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fs/faultfs.h"
#include "fs/mtimefs.h"
#include "fs/testing.h"
#include "logger/logger.h"

namespace tw::fs {
namespace {

using ::testing::HasSubstr;

// Reduces a Result of any value type to its error, empty on success, so that calls with different
// return types fit in one list.
template <typename R>
base::Error errOf(const R& r) {
  return r ? base::Error() : r.error();
}

// Captures the default logger's lines with the given facilities switched on,
// and switches them off again afterwards.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> facilities) : facilities_(std::move(facilities)) {
    const auto& root = logger::DefaultLogger();
    // The sink holds a pointer to this object, so the destructor has to take it out again before
    // lines_ and mu_ are gone.
    root.SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    });
    for (const auto& f : facilities_) root.SetDebug(f, true);
    root.SetFlags(0);
  }
  ~LogCapture() {
    const auto& root = logger::DefaultLogger();
    // Sets each facility to off rather than to its earlier state, so one that was on before the
    // capture ends up off.
    for (const auto& f : facilities_) root.SetDebug(f, false);
    root.SetOutput(nullptr);
    root.SetFlags(logger::kDefaultFlags);
  }
  // Returns a copy made under the lock, so lines logged later do not change what a test is
  // examining.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::vector<std::string> facilities_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(NewFilesystem, AnUnknownTypeGivesAFilesystemThatAlwaysFails) {
  LogCapture log({"fs"});
  auto fs = NewFilesystem(FilesystemType{1}, "/x");
  const std::string want = "filesystem with type unknown does not exist.";
  // The second "unknown" is the type's text form, which is the same for every value but 0.
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("Unknown filesystem unknown /x")));

  EXPECT_EQ(fs->Type(), FilesystemType{1});
  EXPECT_EQ(fs->URI(), "/x");
  EXPECT_FALSE(fs->SymlinksSupported());
  // A braced list is evaluated in order, so the index in a failure message identifies the call:
  // operation 0 is Chmod, operation 6 is Hide.
  const std::vector<base::Error> errs = {
      fs->Chmod("a", 0),
      fs->Chtimes("a", {}, {}),
      errOf(fs->Create("a")),
      fs->CreateSymlink("t", "a"),
      errOf(fs->DirNames("a")),
      fs->Glob("*").err,
      fs->Hide("a"),
      errOf(fs->Lstat("a")),
      fs->Mkdir("a", 0),
      fs->MkdirAll("a", 0),
      errOf(fs->Open("a")),
      errOf(fs->OpenFile("a", O_RDONLY, 0)),
      errOf(fs->ReadSymlink("a")),
      fs->Remove("a"),
      fs->RemoveAll("a"),
      fs->Rename("a", "b"),
      errOf(fs->Roots()),
      errOf(fs->Stat("a")),
      fs->Unhide("a"),
      errOf(fs->Usage("a")),
      errOf(fs->Watch("a", nullptr, {}, false)),
  };
  for (size_t i = 0; i < errs.size(); i++) EXPECT_EQ(errs[i].Text(), want) << "operation " << i;

  int calls = 0;
  // The base filesystem's own Walk never calls back, so this one call shows that the walk layer
  // wraps the failing base too. It gets the root with a null entry and the error, and returning
  // that error makes it the result of the walk.
  auto err = fs->Walk("/x", [&](const std::string& p, const FileInfoPtr& info, base::Error e) {
    calls++;
    EXPECT_EQ(p, "/x");
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(e.Text(), want);
    return e;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Text(), want);
}

TEST(NewFilesystem, WithFsDebugEveryOperationIsLoggedAndAWalkIsOneLine) {
  testutil::TempDir dir;
  dir.Write("a/b", "");
  LogCapture log({"fs"});
  auto fs = NewFilesystem(FilesystemTypeBasic, dir.path());
  ASSERT_FALSE(fs->Mkdir("d", 0755));
  EXPECT_TRUE(IsNotExist(errOf(fs->Lstat("missing"))));
  int visits = 0;
  // The comma expression counts the visit and then returns an empty error, which lets the walk go
  // on. The four visits are ".", "a", "a/b" and "d".
  ASSERT_FALSE(fs->Walk(".", [&](auto&&...) { return visits++, base::Error(); }));
  EXPECT_EQ(visits, 4);

  auto lines = log.Lines();
  const std::string prefix = "unknown basic " + dir.path() + "/ ";
  // The mode is logged in decimal: 0755 is 7*64 + 5*8 + 5 = 493.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr(prefix + "Mkdir d 493 <nil>")));
  EXPECT_THAT(lines,
              ::testing::Contains(HasSubstr(prefix + "Lstat missing <nil> lstat " + dir.path() +
                                            "/missing: no such file or directory")));
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find(" Walk ") != std::string::npos; }),
      1);
  // The walk has to list directories, but it does so beneath the log layer, so none of those calls
  // shows up.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find(" DirNames ") != std::string::npos; }),
      0);
}

TEST(NewFilesystem, WithWalkfsDebugTheLookupsOfAWalkAreLogged) {
  testutil::TempDir dir;
  dir.Write("a/b", "");
  // With both facilities on, the walkfs check in NewFilesystem wins and the log layer lies under
  // the walk layer, where it sees each listing and look-up.
  LogCapture log({"fs", "walkfs"});
  auto fs = NewFilesystem(FilesystemTypeBasic, dir.path());
  ASSERT_FALSE(fs->Walk(".", [](auto&&...) { return base::Error(); }));
  auto lines = log.Lines();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr(" DirNames a [b] <nil>")));
  // The file is empty, hence 0, and 420 is 0644 in decimal.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr(" Lstat a/b {b 0 420 ")));
}

TEST(NewFilesystem, WithoutDebugNothingIsLogged) {
  testutil::TempDir dir;
  // No facility is switched on, but output is still redirected, so a stray line would be caught.
  LogCapture log({});
  auto fs = NewFilesystem(FilesystemTypeBasic, dir.path());
  ASSERT_FALSE(fs->Mkdir("d", 0755));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(fs->URI(), dir.path() + "/");
}

// Whoever opens a name without following a symbolic link at its last
// element reaches open(2) with O_NOFOLLOW through every layer, and Stat of
// the open file describes what was opened, whatever the name leads to now.
TEST(NewFilesystem, OpenFileKeepsNoFollowThroughEveryLayerAndStatReadsTheOpenFile) {
  struct Row {
    std::vector<std::string> debug;
    bool overlays;  // MtimeFS and FaultFS on top
  };
  // The rows cover the three ways NewFilesystem can stack its layers; the last repeats the walkfs
  // order with two more layers on top.
  for (const auto& row : std::vector<Row>{
           {{}, false}, {{"fs"}, false}, {{"walkfs"}, false}, {{"fs", "walkfs"}, true}}) {
    SCOPED_TRACE(::testing::PrintToString(row.debug) + (row.overlays ? " +overlays" : ""));
    testutil::TempDir dir;
    dir.Write("outside", "secret");
    dir.Write("root/file", "12345");
    // The link lies inside the filesystem's root and its target outside, so following it would
    // leave the root.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "root/link").c_str()), 0);
    // Made anew for each row and destroyed at the end of it, so one row's facilities do not carry
    // over to the next.
    LogCapture log(row.debug);
    auto fs = NewFilesystem(FilesystemTypeBasic, dir / "root");
    if (row.overlays) {
      // Without hooks FaultFS only counts and forwards, so the flags must come through it
      // unchanged.
      fs = std::make_shared<testutil::FaultFS>(
          NewMtimeFS(std::move(fs), std::make_shared<MemoryDatabase>()));
    }

    auto link = fs->OpenFile("link", O_RDONLY | O_NOFOLLOW, 0);
    ASSERT_FALSE(link);
    // ELOOP is how open(2) refuses a symbolic link under O_NOFOLLOW. The plain open that follows
    // succeeds, so the flag alone caused the failure.
    EXPECT_EQ(link.error().Errno(), ELOOP);
    ASSERT_TRUE(fs->OpenFile("link", O_RDONLY, 0));  // followed without the flag

    auto file = fs->OpenFile("file", O_RDONLY | O_NOFOLLOW, 0);
    ASSERT_TRUE(file) << file.error().Text();
    // The name now leads to a directory while the removed file lives on through its open handle.
    // Stat on the handle must still give a regular file of 5 bytes, and Lstat by name a directory.
    ASSERT_FALSE(fs->Remove("file"));
    ASSERT_FALSE(fs->Mkdir("file", 0755));
    auto info = (*file)->Stat();
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_TRUE((*info)->IsRegular());
    EXPECT_EQ((*info)->Size(), 5);
    EXPECT_TRUE((*fs->Lstat("file"))->IsDir());
    EXPECT_FALSE((*file)->Close());
  }
}

TEST(FilesystemType, TextForms) {
  EXPECT_EQ(FilesystemTypeBasic.String(), "basic");
  EXPECT_EQ(FilesystemType{7}.String(), "unknown");
  EXPECT_EQ(FilesystemType{7}.MarshalText(), "unknown");
  // Starts from a value other than basic, so the last check can see that reading the text changed
  // it.
  FilesystemType t{5};
  EXPECT_FALSE(t.UnmarshalText("other"));
  EXPECT_EQ(t, FilesystemTypeBasic);
}

TEST(EventType, TextForms) {
  EXPECT_EQ(EventTypeString(EventType::NonRemove), "non-remove");
  EXPECT_EQ(EventTypeString(EventType::Remove), "remove");
  EXPECT_EQ(EventTypeString(EventType::Mixed), "mixed");
}

// The values 0 and 4 lie just outside the valid range of 1 to 3. EXPECT_DEATH runs each call in a
// child process and matches what it writes to standard error.
TEST(EventTypeDeathTest, AnUnknownValueIsABug) {
  EXPECT_DEATH(EventTypeString(static_cast<EventType>(0)), "bug: Unknown event type");
  EXPECT_DEATH(EventTypeString(static_cast<EventType>(4)), "bug: Unknown event type");
}

}  // namespace
}  // namespace tw::fs
