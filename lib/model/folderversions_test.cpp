// Archived versions on temporary folders with the real versioners: what the
// listing shows and passes over, what a restore puts back and refuses, and
// that a restore never writes outside the folder nor costs the current
// file when it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "fs/faultfs.h"
#include "fs/tempname.h"
#include "model/model_testing.h"
#include "versioner/util.h"

namespace tw::model {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;
using testing::FakeRunner;
using testing::ModelFixture;

// Archived versions are written straight into a folder's store under names built with the
// versioner's own tagging; the model then lists or restores them, and the tests compare its answer
// with what is on disk. A fixed time zone holds during each test, since tags are written and read
// back as local time. Folder runners are fakes that record the scans asked of them. The tests of a
// failed copy and of sync order put a fault-injecting filesystem into the folder configuration,
// which has to happen before the folder is started.
const base::Error kDiskFull = base::NewError("no space left on device");

// Sets TZ for the test's life, so "local time" is a fixed zone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // had_ tells a variable that was unset from one set to an empty text, which the string alone
    // could not.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone at once, before a time is built or formatted.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An empty TZ is not the same as none, so a variable that was absent is removed again
      // instead of being set to the empty old_.
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would put the old zone back twice, the first time while the other guard still counts on
  // its own.
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

// The zone is read at the call, so this gives the fixture's zone only while its guard lives. Times
// are whole seconds because a tag holds nothing finer, and a fraction would be lost on the way
// through the file name.
base::Time local(int y, int mo, int d, int h, int mi, int s) {
  return base::Time::Date(y, mo, d, h, mi, s, 0, base::Zone::Local());
}

class VersionsTest : public ModelFixture {
 protected:
  // A folder with simple versioning (or none) and the watcher off, so a
  // restore asks for a scan.
  config::FolderConfiguration Versioned(const std::string& id, bool versioning = true) {
    auto f = Folder(id);
    f.FSWatcherEnabled = false;
    if (versioning) {
      f.Versioning.Type = "simple";
      // No name in these tests gathers more than two versions, so a limit of ten leaves the
      // archived ones in place when a restore archives the current file.
      f.Versioning.Params = std::map<std::string, std::string>{{"keep", "10"}};
    }
    return f;
  }
  // All folders are configured before the model is made, then each is added and started. A test
  // that calls this a second time has to close the earlier model first.
  void Start(const std::vector<config::FolderConfiguration>& folders) {
    for (const auto& f : folders) Configure(f);
    Make();
    for (const auto& f : folders) {
      model->AddFolder(f);
      model->StartFolder(f.ID);
    }
  }
  // Writes an archived version of the file, tagged with the time.
  void Archived(const std::string& folder, const std::string& file, const base::Time& when,
                std::string_view content) {
    dir.Write(ArchivedName(folder, file, when), content);
  }
  // Builds the tag the way RestoreFolderVersions does, turning the time to local first, so a UTC
  // time gives the same name. Unix time 1700000000 is 22:13:20 UTC on 14 November 2023, five hours
  // earlier than the fixture's zone, so b.txt becomes b~20231115-031320.txt.
  static std::string Tagged(const std::string& file, const base::Time& when) {
    return versioner::TagFilename(file, when.Local().Format(versioner::TimeFormat));
  }
  std::string ArchivedName(const std::string& folder, const std::string& file,
                           const base::Time& when) {
    return folder + "/.tarnwick/Archive/" + Tagged(file, when);
  }
  void SetModTime(const std::string& rel, int64_t sec) {
    struct utimbuf t {
      sec, sec
    };
    // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_EQ(::utime((dir / rel).c_str(), &t), 0);
  }
  // An error result means the whole folder was refused, while trouble with single paths comes back
  // in the map. After an error the returned map is empty and looks like success to a caller that
  // checks empty(), but the expectation here has already failed the test.
  std::map<std::string, std::string> Restore(const std::string& folder,
                                             std::map<std::string, base::Time> versions) {
    auto res = model->RestoreFolderVersions(folder, versions);
    EXPECT_TRUE(res) << res.error().Text();
    return res ? *res : std::map<std::string, std::string>{};
  }
  // Regular files below the folder's versions store.
  std::set<std::string> ArchiveFiles(const std::string& folder) {
    std::set<std::string> out;
    auto root = std::filesystem::path(dir / folder) / ".tarnwick/Archive";
    // The iterator throws when the store does not exist, so a version must have been archived
    // first.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      // is_regular_file follows links, hence the separate test that the entry itself is none.
      if (e.is_regular_file() && !e.is_symlink()) {
        out.insert(std::filesystem::relative(e.path(), root).string());
      }
    }
    return out;
  }

  // POSIX counts the offset as hours to add to local time to reach UTC, so minus five lies east.
  // As a member it is set after the base fixture is built and before the test body runs.
  ZoneGuard zone{"XST-5"};  // five hours east of UTC
};

// ---- Listing ----

TEST_F(VersionsTest, ListsEachTaggedFileByItsPathWithItsVersionsInLocalTime) {
  Start({Versioned("f1")});
  // Local 23:59:59 is 18:59:59 UTC, so a tag read as UTC would come out five hours late and fail
  // the comparison below.
  const auto t1 = local(2024, 1, 31, 23, 59, 59);
  const auto t2 = local(2024, 2, 1, 10, 10, 10);
  // Contents of three and five bytes let the sizes tell the two versions apart.
  Archived("f1", "dir/report.pdf", t1, "one");
  Archived("f1", "dir/report.pdf", t2, "three");
  SetModTime(ArchivedName("f1", "dir/report.pdf", t1), 1700000000);
  // An NFD name is listed in NFC.
  Archived("f1", "e\u0301.txt", t1, "x");
  // Not listed: no tag, a tag that is no time, a directory of its own.
  dir.Write("f1/.tarnwick/Archive/plain.txt", "x");
  dir.Write("f1/.tarnwick/Archive/bad~notatime.txt", "x");
  // This has the shape of a tag, but month 13 and hour 99 make it no time.
  dir.Write("f1/.tarnwick/Archive/bad~20241399-999999.txt", "x");
  std::filesystem::create_directories(dir / "f1/.tarnwick/Archive/emptydir~20240101-000000");

  auto got = model->GetFolderVersions("f1");
  ASSERT_TRUE(got) << got.error().Text();
  // The size is checked before operator[] is used, which would add a missing name to the map.
  ASSERT_EQ(got->size(), 2u);
  auto versions = (*got)["dir/report.pdf"];
  ASSERT_EQ(versions.size(), 2u);
  // Versions are appended in the order the walk meets them, so they are sorted before being
  // compared by position.
  std::sort(versions.begin(), versions.end(),
            [](const auto& a, const auto& b) { return a.VersionTime.Before(b.VersionTime); });
  EXPECT_TRUE(versions[0].VersionTime.Equal(t1));
  // Equal compares instants and would accept a UTC time too; the offset shows that the listing
  // answers in local time.
  EXPECT_EQ(versions[0].VersionTime.Offset(), 5 * 3600);
  EXPECT_TRUE(versions[0].ModTime.Equal(base::Time::Unix(1700000000)));
  EXPECT_EQ(versions[0].Size, 3);
  EXPECT_TRUE(versions[1].VersionTime.Equal(t2));
  EXPECT_EQ(versions[1].Size, 5);
  EXPECT_EQ(versions[1].ModTime.Nanosecond(), 0);  // cut to whole seconds
  EXPECT_EQ((*got)["\u00e9.txt"].size(), 1u);
}

TEST_F(VersionsTest, SymbolicLinksInTheStoreAreNeitherListedNorFollowed) {
  Start({Versioned("f1")});
  const auto t = local(2024, 1, 1, 0, 0, 0);
  const std::string tag = t.Format(versioner::TimeFormat);
  // The file outside carries a valid tag, so it would be listed as a-link/x.txt if the walk went
  // through the directory link.
  dir.Write("outside/x~" + tag + ".txt", "secret");
  std::filesystem::create_directories(dir / "f1/.tarnwick/Archive/d");
  // A link to a directory and a link to a file, beside versions in the
  // same directories.
  std::filesystem::create_directory_symlink(dir / "outside", dir / "f1/.tarnwick/Archive/a-link");
  std::filesystem::create_symlink(dir / ("outside/x~" + tag + ".txt"),
                                  dir / ("f1/.tarnwick/Archive/d/link~" + tag + ".txt"));
  Archived("f1", "b.txt", t, "b");
  Archived("f1", "d/c.txt", t, "c");

  auto got = model->GetFolderVersions("f1");
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> paths;
  for (const auto& [path, versions] : *got) paths.push_back(path);
  // Both real versions must appear beside the links: ending the walk or skipping the directory at
  // a link could lose b.txt or d/c.txt.
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "d/c.txt"}));
}

TEST_F(VersionsTest, AnEmptyOrMissingStoreListsNothingAndAnUnknownFolderFails) {
  Start({Versioned("f1")});
  auto got = model->GetFolderVersions("f1");
  // Nothing here wrote a version. The listing's callback passes over the root even when the walk
  // reports an error for it, so a folder without a store gives an empty map and no failure.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto unknown = model->GetFolderVersions("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), errFolderMissing);
  // An unknown folder fails the call as a whole, before its paths are looked at, so there is no
  // map of reasons.
  auto restore = model->RestoreFolderVersions("nope", {{"a", base::Time()}});
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().Text(), "no such folder");
}

// ---- Restoring ----

TEST_F(VersionsTest, RestoringADeletedFileRecreatesItAndItsDirectories) {
  Start({Versioned("f1")});
  const auto t = local(2024, 3, 1, 12, 0, 0);
  Archived("f1", "sub/deep/a.txt", t, "v1");
  // Neither sub nor sub/deep exists outside the store; the restore makes them before it copies the
  // version.
  EXPECT_TRUE(Restore("f1", {{"sub/deep/a.txt", t}}).empty());
  EXPECT_EQ(dir.Read("f1/sub/deep/a.txt"), "v1");
  EXPECT_EQ(dir.Read(ArchivedName("f1", "sub/deep/a.txt", t)), "v1");  // still archived
  // No temporary copy is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "f1/sub/deep"),
                          std::filesystem::directory_iterator()),
            1);
  // The watcher is off: the restore scanned the folder.
  EXPECT_EQ(runners.Latest("f1")->Locked([](FakeRunner& r) { return r.scans; }),
            std::vector<std::vector<std::string>>{{}});
}

TEST_F(VersionsTest, RestoringOverAFileHandsTheCurrentOneToTheVersioner) {
  auto watched = Versioned("watched");
  watched.FSWatcherEnabled = true;
  // Three cases: a versioner with the watcher off, no versioner, and a versioner with the watcher
  // on.
  Start({Versioned("f1"), Versioned("plain", false), watched});
  const auto t = local(2024, 3, 1, 12, 0, 0);
  for (const auto* folder : {"f1", "plain", "watched"}) {
    SCOPED_TRACE(folder);
    Archived(folder, "b.txt", t, "old");
    dir.Write(std::string(folder) + "/b.txt", "current");
    // The versioner tags the file it archives with its modification time, so a fixed one makes the
    // name expected below predictable.
    SetModTime(std::string(folder) + "/b.txt", 1700000000);
    EXPECT_TRUE(Restore(folder, {{"b.txt", t}}).empty());
    EXPECT_EQ(dir.Read(std::string(folder) + "/b.txt"), "old");
  }
  // With versioning the current content went into the store first.
  const std::string current = Tagged("b.txt", base::Time::Unix(1700000000));
  EXPECT_EQ(ArchiveFiles("f1"), (std::set<std::string>{Tagged("b.txt", t), current}));
  EXPECT_EQ(dir.Read("f1/.tarnwick/Archive/" + current), "current");
  // Without versioning it is simply replaced.
  EXPECT_EQ(ArchiveFiles("plain").size(), 1u);
  // With the watcher on, the watcher reports the change: no scan.
  EXPECT_TRUE(runners.Latest("watched")->Locked([](FakeRunner& r) { return r.scans.empty(); }));
}

TEST_F(VersionsTest, EachPathFailsOnItsOwnWithItsReason) {
  Start({Versioned("f1")});
  const auto t = local(2024, 3, 1, 12, 0, 0);
  Archived("f1", "dir.txt", t, "x");
  std::filesystem::create_directories(dir / "f1/dir.txt");
  // A directory under the exact tagged name passes the existence check and is refused only for not
  // being a regular file.
  std::filesystem::create_directories(dir / ArchivedName("f1", "archdir.txt", t));
  Archived("f1", "link.txt", t, "x");
  // The link's target does not exist. Lstat sees the link itself, where following it would report
  // no file and let the rename replace the link.
  std::filesystem::create_symlink("elsewhere", dir / "f1/link.txt");
  Archived("f1", "fine.txt", t, "fine");

  auto failed = Restore(
      "f1",
      {{"dir.txt", t}, {"archdir.txt", t}, {"link.txt", t}, {"missing.txt", t}, {"fine.txt", t}});
  EXPECT_EQ(failed["dir.txt"], "cannot replace a non-file");
  EXPECT_EQ(failed["archdir.txt"], "not a file");
  EXPECT_EQ(failed["link.txt"], "cannot replace a non-file");
  EXPECT_NE(failed["missing.txt"].find("no such file or directory"), std::string::npos)
      << failed["missing.txt"];
  // contains is used because operator[] would insert fine.txt and upset the count below.
  EXPECT_FALSE(failed.contains("fine.txt"));
  EXPECT_EQ(failed.size(), 4u);
  EXPECT_EQ(dir.Read("f1/fine.txt"), "fine");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "f1/dir.txt"));
}

// ---- Never outside the folder, never the current file lost ----

TEST_F(VersionsTest, ARestoreWritesNothingOutsideTheFolder) {
  Start({Versioned("f1")});
  const auto t = local(2024, 3, 1, 12, 0, 0);
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "f1/out");
  // The version really exists in the store, so the refusal comes from the link in the target's
  // parent and not from a missing version.
  Archived("f1", "out/x.txt", t, "escaped");
  Archived("f1", "b.txt", t, "b");

  // a/../b.txt stays within the folder but is refused because its canonical form differs. The dot
  // is its own canonical form and needs the check's separate test. As b.txt has a version, quietly
  // cleaning a path would create the file.
  auto failed = Restore(
      "f1", {{"out/x.txt", t}, {"a/../b.txt", t}, {"/b.txt", t}, {"../b.txt", t}, {".", t}});
  EXPECT_EQ(failed["out/x.txt"], "traverses symlink: out");
  for (const auto* bad : {"a/../b.txt", "/b.txt", "../b.txt", "."}) {
    EXPECT_TRUE(failed.contains(bad)) << bad;
  }
  EXPECT_EQ(failed.size(), 5u);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));
  // This is where ../b.txt would have landed.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f1/b.txt"));
}

TEST_F(VersionsTest, AFailedCopyLeavesTheCurrentFileAsItWas) {
  for (bool versioning : {true, false}) {
    SCOPED_TRACE(versioning ? "with versioning" : "without versioning");
    // The second pass starts another model, so the first is closed before its folders leave the
    // configuration.
    Close();
    cfg.Folders->clear();
    const std::string id = versioning ? "f1" : "f2";
    auto f = Versioned(id, versioning);
    auto faults = std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, f.Path));
    f.cachedFilesystem = faults;
    Start({f});
    const auto t = local(2024, 3, 1, 12, 0, 0);
    Archived(id, "b.txt", t, "old");
    dir.Write(id + "/b.txt", "current");
    // The files above went to disk directly, past this filesystem. The fault strikes while restore
    // copies the version to its temporary name, a step that comes before the current file is
    // archived or replaced.
    faults->Fail(FaultOp::FileWrite, "", kDiskFull);

    auto failed = Restore(id, {{"b.txt", t}});
    EXPECT_EQ(failed["b.txt"], "no space left on device");
    EXPECT_EQ(dir.Read(id + "/b.txt"), "current");
    EXPECT_EQ(ArchiveFiles(id).size(), 1u);  // the current file was not archived
    // The temporary copy is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / id),
                            std::filesystem::directory_iterator()),
              2);  // b.txt and .tarnwick
  }
}

TEST_F(VersionsTest, ARestoredVersionIsOnDiskBeforeItTakesItsNameAndItsNameAfter) {
  auto f = Versioned("f1");
  auto faults = std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, f.Path));
  f.cachedFilesystem = faults;
  Start({f});
  const auto t = local(2024, 3, 1, 12, 0, 0);
  Archived("f1", "sub/b.txt", t, "old");
  dir.Write("f1/sub/b.txt", "current");
  // The restore builds its temporary name from the same arguments, so the hook below can be tied
  // to that one file.
  const std::string temp = fs::TempNameWithPrefix("sub/b.txt", fs::TempPrefix);
  // Minus one tells a hook that never ran from one that saw no syncs.
  int copySyncs = -1, dirSyncs = -1;
  // The hook takes both counts at the moment of the rename, and its empty error lets the rename go
  // ahead.
  faults->Inject(FaultOp::Rename, temp, [&](FaultOp, std::string_view) {
    copySyncs = faults->Calls(FaultOp::FileSync, temp);
    dirSyncs = faults->Calls(FaultOp::FileSync, "sub");
    return base::Error();
  });

  EXPECT_TRUE(Restore("f1", {{"sub/b.txt", t}}).empty());
  EXPECT_EQ(dir.Read("f1/sub/b.txt"), "old");
  EXPECT_EQ(copySyncs, 1) << "the copy's contents before the rename";
  // A directory sync made before the rename would not secure the new name, so none may be counted
  // yet.
  EXPECT_EQ(dirSyncs, 0);
  EXPECT_EQ(faults->Calls(FaultOp::FileSync, "sub"), 1) << "the rename itself after it";
}

}  // namespace
}  // namespace tw::model
