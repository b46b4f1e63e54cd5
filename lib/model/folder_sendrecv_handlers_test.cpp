// The send-receive runner's handlers on a temporary folder: directories,
// links, deletions and the rename shortcut, never removing what the index
// does not describe.
#include <gtest/gtest.h>

#include "model/blockstats.h"
#include "model/folder_sendrecv_testing.h"

namespace tw::model {
namespace {

using testing::Bytes;
using testing::queueSinks;
using testing::randomBytes;

// Repeated as a literal rather than taken from errModified, so a change of the user-visible
// wording shows up here. The runner files an error under a context, and PullError gives both: "dir
// replace: " followed by this text.
const std::string kModified = "file modified but not rescanned; will try again later";

class HandlersTest : public testing::SendReceiveFixture {};

// handleDir finds a regular file at the name, leaves the decision to removeInTheWay, and makes the
// directory only when that returns no error. The four cases cover both ways out: the file goes,
// removed or archived, or it stays and its name is queued for a scan.
TEST_F(HandlersTest, ADirectoryReplacesOnlyAFileTheIndexDescribes) {
  struct Case {
    std::string what;
    bool versioner;
    // Without a record, checkAgainstRecord refuses the removal. The branch that archives
    // unrecorded files needs a versioner, so the unknown file's case, which has none, cannot take
    // it.
    bool recorded;  // a local record for the file in the way
    bool touched;   // changed on disk since that record
    std::string error;
  } cases[] = {
      {"a known file is removed", false, true, false, ""},
      {"a known file is archived", true, true, false, ""},
      {"an unknown file stays", false, false, false, "dir replace: " + kModified},
      {"a file changed since its scan stays", true, true, true, "dir replace: " + kModified},
  };
  // The index of the case makes the name, d0 to d3, so no case sees what another left on disk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "d" + std::to_string(&c - cases);
    const Bytes content = randomBytes(1000, 7);
    // The peer replaced the file it knew by a directory.
    auto d = Dir(name, 0750);
    if (c.recorded) {
      // The incoming version descends from the recorded one and is not concurrent with it. A
      // concurrent version would send removeForDeletion to the conflict copy instead of the
      // versioner or the plain removal.
      d.Version = Known(name, content).Version.Update({0x77});
    } else {
      OnDisk(name, content);
    }
    // The new content is also 1000 bytes long, so the change has to be noticed by something other
    // than the size.
    if (c.touched) OnDisk(name, randomBytes(1000, 8));
    // Made in every case, even when the runner does not get it, so that the checks of the archived
    // list below hold for all of them.
    auto v = Versioner();
    auto& r = Runner(c.versioner ? v : nullptr);
    NewEvents();
    queueSinks out;
    r.handleDir(d, out.db, out.scan);
    out.Close();
    EXPECT_EQ(PullError(name), c.error);
    if (c.error.empty()) {
      // Jobs gives the number of the job type and the name. handleDir sends no type but
      // jobHandleDir, which is the 0 here.
      EXPECT_EQ(out.Jobs(), std::vector<std::string>{"0 " + name});
      // The handler calls Chmod after Mkdir, so the mode is exact whatever the umask takes away.
      EXPECT_EQ(ModeOf(name), fs::ModeDir | 0750);
      EXPECT_TRUE(out.scans.empty());
      EXPECT_EQ(v->archived,
                c.versioner ? std::vector<std::string>{name} : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(out.Jobs().empty());
      // The refusal alone would repeat at each pull; the queued scan is what brings the record up
      // to date with the disk.
      EXPECT_EQ(out.scans, std::vector<std::string>{name});
      EXPECT_TRUE(v->archived.empty());
      EXPECT_EQ(ReadDisk(name), c.touched ? randomBytes(1000, 8) : content) << "untouched";
    }
  }
}

// A directory that is already there is not made again. With permissions applied it gets a Chmod
// that carries its special bits over; with permissions ignored it is left alone, and the record is
// stored all the same.
TEST_F(HandlersTest, AnExistingDirectoryTakesTheModeAndKeepsItsSpecialBits) {
  for (bool ignorePerms : {false, true}) {
    SCOPED_TRACE(ignorePerms ? "permissions ignored" : "permissions applied");
    const std::string name = ignorePerms ? "ign" : "dir";
    ASSERT_FALSE(disk->Mkdir(name, 0700));
    // Set by a call of its own, because what mkdir does with the set-group-ID bit depends on the
    // platform.
    ASSERT_FALSE(disk->Chmod(name, 0700 | fs::ModeSetgid));
    cfg.IgnorePerms = ignorePerms;
    auto& r = Runner();
    queueSinks out;
    r.handleDir(Dir(name, 0755), out.db, out.scan);
    EXPECT_EQ(out.Jobs(), std::vector<std::string>{"0 " + name}) << "the job is sent either way";
    // Applied, the mode is 0755 | (setgid | 0700) & kRetainBits, which gives setgid | 0755.
    // Ignored, the handler's own mode would be 0777, but no Chmod is made and 0700 stays.
    EXPECT_EQ(ModeOf(name),
              fs::ModeDir | fs::ModeSetgid | (ignorePerms ? fs::FileMode{0700} : 0755));
  }
}

// The time is set on the path that applies permissions; with permissions ignored the handler
// returns right after Mkdir. An error from Chtimes is dropped there, so nothing but a check of the
// disk shows whether the time was taken.
TEST_F(HandlersTest, ANewDirectoryGetsTheRecordsTime) {
  auto& r = Runner();
  queueSinks out;
  auto d = Dir("new", 0705);
  r.handleDir(d, out.db, out.scan);
  out.Close();
  auto st = disk->Lstat("new");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ModTime(), d.ModTime());
  EXPECT_EQ((*st)->Mode(), fs::ModeDir | 0705);
}

TEST_F(HandlersTest, SymbolicLinks) {
  auto& r = Runner();
  {
    SCOPED_TRACE("an empty target");
    NewEvents();
    queueSinks out;
    // The empty target is refused before the handler looks at the disk, so nothing in the way
    // could be removed for a link that cannot be made.
    r.handleSymlink(Link("l0", ""), out.db, out.scan);
    EXPECT_TRUE(out.Jobs().empty());
    EXPECT_EQ(PullError("l0"),
              "symlink: incompatible symlink entry; rescan with newer tarnwick on source");
    EXPECT_FALSE(disk->Lstat("l0"));
  }
  {
    SCOPED_TRACE("over a known file, and over an unknown one");
    Known("l1", randomBytes(10, 1));
    OnDisk("l2", randomBytes(10, 2));
    // One set of queues serves both calls: the link that was made must show up among the jobs
    // alone, and the refused one among the scans alone.
    queueSinks out;
    r.handleSymlink(Link("l1", "target"), out.db, out.scan);
    r.handleSymlink(Link("l2", "target"), out.db, out.scan);
    EXPECT_EQ(out.Jobs(), std::vector<std::string>{"5 l1"});
    EXPECT_EQ(out.scans, std::vector<std::string>{"l2"});
    EXPECT_EQ(*disk->ReadSymlink("l1"), "target");
    EXPECT_EQ(ReadDisk("l2"), randomBytes(10, 2));
    EXPECT_EQ(PullError("l2"), "symlink remove: " + kModified);
  }
}

// deleteDir sorts all entries first and removes nothing until none of them forbids it. When
// several reasons apply, an entry to be scanned wins over an ignored one, and an ignored one over
// a known one.
TEST_F(HandlersTest, ADirectoryIsDeletedOnlyWithNothingButTemporaryAndDeletableEntries) {
  // The (?d) prefix makes *.junk deletable along with its directory, while *.keep is merely
  // ignored and holds the directory back.
  Ignore("(?d)*.junk\n*.keep\n");
  struct Case {
    std::string what;
    std::vector<std::string> entries;  // "k" known, "u" unknown, else the name
    std::string error;                 // none: the directory goes
    // Paths below the directory, which is put in front later: "/unknown" in the third case becomes
    // "del2/unknown".
    std::vector<std::string> scans;
  } cases[] = {
      {"temporary entries go with it", {".tw.a.tmp", ".tw.b.tmp"}, "", {}},
      {"deletable ignored entries go with it", {"x.junk"}, "", {}},
      {"an unknown entry",
       {".tw.a.tmp", "u"},
       "directory contains unexpected files, scheduling scan",
       {"/unknown"}},
      {"unknown and ignored",
       {"u", "x.keep"},
       "directory contains unexpected files, scheduling scan",
       {"/unknown"}},
      {"ignored",
       {"x.keep", ".tw.a.tmp"},
       "directory contains ignored files (see ignore documentation for (?d) prefix)",
       {}},
      {"a known entry", {"k", "x.junk"}, "directory is not empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dirName = "del" + std::to_string(&c - cases);
    auto d = KnownDir(dirName);
    for (const auto& e : c.entries) {
      const std::string n = e == "k" ? "known" : e == "u" ? "unknown" : e;
      if (e == "k") {
        Known(dirName + "/" + n, randomBytes(5, 1));
      } else {
        // Temporary, ignored and unknown entries are put on disk without a record; the name and
        // the ignore patterns alone tell them apart.
        OnDisk(dirName + "/" + n, randomBytes(5, 2));
      }
    }
    auto& r = Runner();
    NewEvents();
    queueSinks out;
    r.handleDeleteDir(Deletion(d), ignores, out.db, out.scan);
    out.Close();
    std::vector<std::string> wantScans;
    for (const auto& s : c.scans) wantScans.push_back(dirName + s);
    EXPECT_EQ(out.scans, wantScans);
    if (c.error.empty()) {
      EXPECT_EQ(out.Jobs(), std::vector<std::string>{"1 " + dirName});
      EXPECT_FALSE(Exists(dirName));
      EXPECT_EQ(PullError(dirName), "");
    } else {
      EXPECT_TRUE(out.Jobs().empty());
      EXPECT_EQ(PullError(dirName), "delete dir: " + c.error);
      // In the third case ".tw.a.tmp" is already on the list to be deleted when "u" is found
      // unknown. Both entries must still be there, since the early return comes before the
      // removals.
      EXPECT_EQ(disk->DirNames(dirName)->size(), c.entries.size()) << "nothing removed";
    }
  }
}

// The user replaced the directory by a file (or a link) that no scan has
// seen yet; the peer deletes the directory it knew.
TEST_F(HandlersTest, ADirectoryDeletionLeavesWhatTookTheDirectorysPlace) {
  // deleteDir checks the type with Lstat before it lists or removes anything, so a file or link at
  // the name ends the deletion with errModified.
  struct Case {
    std::string what;
    bool link;  // else a file
    bool versioner;
  } cases[] = {
      {"a file", false, false},
      {"a file, with a versioner", false, true},
      {"a link", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "was-dir" + std::to_string(&c - cases);
    auto d = KnownDir(name);
    // The directory goes but its record stays, so the index still describes a directory where the
    // next lines put something else.
    ASSERT_FALSE(disk->Remove(name));
    if (c.link) {
      // Nothing is made at "elsewhere". Lstat looks at the link itself, so the result does not
      // depend on what the target is.
      ASSERT_FALSE(disk->CreateSymlink("elsewhere", name));
    } else {
      OnDisk(name, randomBytes(100, 11));
    }
    auto v = Versioner();
    auto& r = Runner(c.versioner ? v : nullptr);
    queueSinks out;
    r.handleDeleteDir(Deletion(d), nullptr, out.db, out.scan);
    EXPECT_TRUE(out.Jobs().empty()) << "no deletion recorded";
    EXPECT_EQ(out.scans, std::vector<std::string>{name});
    EXPECT_EQ(PullError(name), "delete dir: " + kModified);
    // The versioner has no part in deleting a directory; the file is left in place, not archived.
    EXPECT_TRUE(v->archived.empty());
    if (c.link) {
      EXPECT_EQ(*disk->ReadSymlink(name), "elsewhere");
    } else {
      EXPECT_EQ(ReadDisk(name), randomBytes(100, 11));
    }
  }
}

// deleteFileQuiet first compares the disk with the record, then removeForDeletion picks a conflict
// copy, the versioner or a plain removal. A file that is already gone still counts as deleted.
TEST_F(HandlersTest, DeletingAFile) {
  {
    SCOPED_TRACE("a concurrent local edit becomes a conflict copy");
    auto local = Known("c", randomBytes(100, 1));
    auto del = Deletion(local);
    // The peer deleted what it had; we changed the file meanwhile.
    del.Version = protocol::Vector().Update(protocol::ShortID{0x77});
    auto& r = Runner();
    queueSinks out;
    r.deleteFile(del, out.db, out.scan);
    out.Close();
    ASSERT_EQ(out.jobs.size(), 1u);
    EXPECT_EQ(out.jobs[0].jobType, jobDeleteFile);
    // The stored deletion carries both histories. With the peer's version alone it would stay
    // concurrent with the local edit it has just dealt with.
    EXPECT_EQ(out.jobs[0].file.Version, del.Version.Merge(local.Version));
    EXPECT_FALSE(Exists("c"));
    auto names = *disk->DirNames(".");
    // The rest of the copy's name varies with the time and the modifier, so the prefix is all that
    // is compared.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.starts_with("c.sync-conflict-"); }),
              1);
  }
  {
    SCOPED_TRACE("with a versioner the file is archived");
    auto local = Known("v", randomBytes(100, 2));
    auto v = Versioner();
    auto& r = Runner(v);
    queueSinks out;
    r.deleteFile(Deletion(local), out.db, out.scan);
    EXPECT_EQ(out.Jobs(), std::vector<std::string>{"3 v"});
    EXPECT_EQ(v->archived, std::vector<std::string>{"v"});
  }
  {
    SCOPED_TRACE("a file already gone");
    // This file has a record but nothing on disk: Lstat finds nothing to compare, and the removal
    // itself then fails with a not-exist error.
    auto local = Local("gone", randomBytes(10, 3));
    auto& r = Runner();
    NewEvents();
    queueSinks out;
    r.deleteFile(Deletion(local), out.db, out.scan);
    EXPECT_EQ(out.Jobs(), std::vector<std::string>{"3 gone"});
    EXPECT_EQ(PullError("gone"), "");
    auto items = Items("gone");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "started delete");
    EXPECT_TRUE(items[1].starts_with("finished delete ")) << items[1];
    // The two reports differ on purpose of the code: deleteFileQuiet returns no error, so none is
    // filed for the folder, but it leaves the not-exist error in removalErr, and the finished
    // event carries that one.
    EXPECT_NE(items[1], "finished delete -") << "the removal's not-exist error";
  }
  {
    SCOPED_TRACE("a file edited since its scan stays");
    auto local = Known("edited", randomBytes(100, 4));
    OnDisk("edited", randomBytes(101, 5));
    auto v = Versioner();
    auto& r = Runner(v);
    queueSinks out;
    r.deleteFile(Deletion(local), out.db, out.scan);
    EXPECT_TRUE(out.Jobs().empty());
    EXPECT_EQ(out.scans, std::vector<std::string>{"edited"});
    EXPECT_EQ(PullError("edited"), "delete file: " + kModified);
    EXPECT_EQ(ReadDisk("edited"), randomBytes(101, 5));
    // The comparison with the record comes before the versioner is asked, so an unscanned edit is
    // not moved away either.
    EXPECT_TRUE(v->archived.empty());
  }
}

// Without a versioner the source is renamed straight to the target's name, and the pipe's shortcut
// then gives the file the target's metadata.
TEST_F(HandlersTest, TheRenameShortcutMovesTheSourceAndShortcutsTheTarget) {
  const Bytes content = randomBytes(3 * testing::kBlock, 9);
  auto source = Known("old", content);
  auto target = Record("new", content);
  // Set apart from the source's mode, so that the check below cannot pass on what the rename
  // brought along.
  target.Permissions = 0600;
  auto& r = Runner();
  // The counters outlive a single runner. This result is dropped so that the later one counts this
  // rename alone.
  blockStatsCopy(true);
  queueSinks out;
  r.renameFile(Deletion(source), target, out.db, out.scan);
  // The source's deletion is queued ahead of the target's record, in the order renameFile sends
  // them.
  EXPECT_EQ(out.Jobs(), (std::vector<std::string>{"3 old", "2 new"}));
  EXPECT_FALSE(Exists("old"));
  EXPECT_EQ(ReadDisk("new"), content);
  auto st = disk->Lstat("new");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Mode() & 0777, 0600u);
  EXPECT_EQ((*st)->ModTime(), target.ModTime());
  auto stats = blockStatsCopy(true);
  // Both counters grow by the number of blocks in the target, three here, as no block was fetched
  // or copied singly.
  EXPECT_EQ(stats["renamed"], 3);
  EXPECT_EQ(stats["total"], 3);
}

TEST_F(HandlersTest, WithAVersionerTheCopyIsOnDiskBeforeItTakesTheTargetsName) {
  using fs::testutil::FaultOp;
  const Bytes content = randomBytes(2 * testing::kBlock + 5, 11);
  auto source = Known("old", content);
  auto target = Record("sub/new", content);
  ASSERT_FALSE(disk->MkdirAll("sub", 0755));
  const std::string temp = TempName("sub/new");
  // Tells a hook that never ran (-1) from a rename that came before any sync (0).
  int syncsAtRename = -1;
  // The hook runs as the temporary file is about to be renamed and notes how often it has been
  // synced by then. It returns no error, so the rename goes ahead.
  faults->Inject(FaultOp::Rename, temp, [&](FaultOp, std::string_view) {
    syncsAtRename = faults->Calls(FaultOp::FileSync, temp);
    return base::Error();
  });
  auto v = Versioner();
  auto& r = Runner(v);
  queueSinks out;
  r.renameFile(Deletion(source), target, out.db, out.scan);
  // The batch then syncs the target's directory before storing its record.
  EXPECT_EQ(out.Jobs(), (std::vector<std::string>{"3 old", "2 sub/new"}));
  EXPECT_EQ(syncsAtRename, 1);
  EXPECT_EQ(faults->Calls(FaultOp::Create, "sub/new") + faults->Calls(FaultOp::OpenFile, "sub/new"),
            0)
      << "never written under its own name";
  EXPECT_EQ(ReadDisk("sub/new"), content);
  EXPECT_FALSE(Exists(temp));
  EXPECT_EQ(v->archived, std::vector<std::string>{"old"});
}

// Whichever step fails, renameFile clears away the copy, under its temporary or its final name,
// and falls back to deleteFileQuiet for the source. The target gets no job.
TEST_F(HandlersTest, AFailedCopyLeavesNoPartialTargetAndDeletesTheSourceAsADeletion) {
  using fs::testutil::FaultOp;
  struct Case {
    std::string what;
    FaultOp op;
    bool onTemp;  // else on the source
  } cases[] = {
      {"the copy's write", FaultOp::FileWrite, true},
      {"the copy's sync", FaultOp::FileSync, true},
      {"the move into place", FaultOp::Rename, true},
      {"the source's archiving", FaultOp::Rename, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "src" + std::to_string(&c - cases), to = name + ".dst";
    const Bytes content = randomBytes(2 * testing::kBlock, 10);
    auto source = Known(name, content);
    auto target = Record(to, content);
    // The fault strikes once. In the last case the first archiving fails with the copy already at
    // the target; the copy is removed, and the second archiving, now through deleteFileQuiet,
    // succeeds.
    faults->Fail(c.op, c.onTemp ? TempName(to) : name, testing::kInjected, 1);
    auto v = Versioner();
    auto& r = Runner(v);
    queueSinks out;
    r.renameFile(Deletion(source), target, out.db, out.scan);
    EXPECT_EQ(out.Jobs(), std::vector<std::string>{"3 " + name}) << "the target stays needed";
    EXPECT_FALSE(Exists(to));
    EXPECT_FALSE(Exists(TempName(to)));
    EXPECT_EQ(v->archived, std::vector<std::string>{name}) << "archived, not lost";
    EXPECT_EQ(ReadDisk("versions/" + name), content);
    // Once the source is deleted in the ordinary way, renameFile resets its error, so the failed
    // shortcut is not reported against the target.
    EXPECT_EQ(PullError(to), "");
  }
}

TEST_F(HandlersTest, WhenTheRenameAndThenTheSourcesRemovalFailTheSourceStays) {
  struct Case {
    std::string what;
    bool versioner;
    fs::testutil::FaultOp rename;  // fails the copy or the rename
    // What the removal of the source comes down to: a rename when it is archived, a Remove when
    // there is no versioner.
    fs::testutil::FaultOp removal;
  } cases[] = {
      {"copied, then archived", true, fs::testutil::FaultOp::FileWrite,
       fs::testutil::FaultOp::Rename},
      {"renamed, then removed", false, fs::testutil::FaultOp::Rename,
       fs::testutil::FaultOp::Remove},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = "src" + std::to_string(&c - cases),
                      dst = "dst" + std::to_string(&c - cases);
    const Bytes content = randomBytes(testing::kBlock, 11);
    auto source = Known(src, content);
    faults->Fail(c.rename, c.rename == fs::testutil::FaultOp::FileWrite ? dst : src,
                 testing::kInjected);
    // The versioner archives by renaming the source below "versions/".
    faults->Fail(c.removal, src, testing::kInjected);
    auto v = Versioner();
    auto& r = Runner(c.versioner ? v : nullptr);
    queueSinks out;
    r.renameFile(Deletion(source), Record(dst, content), out.db, out.scan);
    // The fallback sends the deletion job only after the source is gone. A deletion stored here
    // would contradict the file still on disk.
    EXPECT_TRUE(out.Jobs().empty()) << "neither the deletion nor the target is stored";
    EXPECT_EQ(ReadDisk(src), content);
    EXPECT_FALSE(Exists(dst));
    EXPECT_TRUE(v->archived.empty());
    // The error is filed under the target's name, and the text names the source it came from.
    EXPECT_EQ(PullError(dst), "rename delete: from " + src + ": injected");
  }
}

}  // namespace
}  // namespace tw::model
