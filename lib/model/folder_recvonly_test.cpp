// The receive-only runner: its factory, its deletion-only scans under the
// loop, and its pass, which is the send-receive pass except that an entry
// with no local record is replaced by a needed file (kept first as a
// conflict copy or a version) and, with a versioner, archived to make way
// for a needed directory or link.
#include "model/folder_recvonly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "model/folder_sendrecv_testing.h"
#include "model/service.h"
#include "modelview/fake_connection.h"

namespace tw::model {
namespace {

using testing::Bytes;
using testing::queueSinks;
using testing::randomBytes;

// The remote device of these tests; version updates with 0x77 below stand for its changes.
const protocol::DeviceID kPeer = testing::dev(0x77);
// The refusal text shared by three paths, each putting its own prefix before it: "finisher: ",
// "dir replace: " or "symlink remove: ".
const std::string kModified = "file modified but not rescanned; will try again later";

// Gives the tests a peer with content. PeerFile stores the bytes and announces their record, Bring
// takes one record through the pipeline by hand, and the blocks it can't find locally are answered
// from peerContent, with the name noted in requested. A test can thus tell a fetch from a local
// copy.
class RecvOnlyRunnerTest : public testing::SendReceiveFixture {
 protected:
  RecvOnlyRunnerTest() {
    // Decides which kind of runner Runner() makes; the last test sets it anew for each of its two
    // folders.
    receiveOnly = true;
    // The peer serves whatever content the test gave it.
    model.onAvailability = [](const std::string&, const protocol::FileInfo&,
                              const protocol::BlockInfo&) {
      return std::vector<Availability>{{kPeer, false}};
    };
    model.onRequest = [this](const base::Context&, const protocol::DeviceID&, const std::string&,
                             const std::string& name, int64_t offset, int32_t size,
                             std::span<const uint8_t>, uint32_t,
                             bool) -> base::Result<std::vector<uint8_t>> {
      std::lock_guard lk(mu);
      // Noted before the lookup, so a request for a name without content is recorded too, although
      // at() then throws.
      requested.push_back(name);
      const Bytes& c = peerContent.at(name);
      return Bytes(c.begin() + offset, c.begin() + offset + size);
    };
    model.SetConnection(kPeer, std::make_shared<modelview::testing::FakeConnection>(kPeer));
  }

  // The peer's record of content, announced; its version follows the
  // local record's when there is one.
  protocol::FileInfo PeerFile(const std::string& name, const Bytes& content) {
    // The content is in place before the record is announced, so a request that follows from the
    // record can be answered.
    peerContent[name] = content;
    auto f = Record(name, content);
    // Building on the local version makes the peer's record a successor of ours instead of a
    // concurrent change, which would count as a conflict. Without a local record the version from
    // Record stands. The local record must therefore be set up before this call.
    if (auto cur = set->Get(protocol::LocalDeviceID, name)) f.Version = cur->Version.Update({0x77});
    set->Update(kPeer, {f});
    return f;
  }
  std::vector<std::string> Requested() {
    std::lock_guard lk(mu);
    return requested;
  }
  // Names in the folder's root that are conflict copies of name.
  size_t ConflictCopies(const std::string& name) {
    // Looks at the root directory alone. For "x2" a name such as "x2.sync-conflict-1" counts,
    // while "x2" itself does not.
    auto names = *disk->DirNames(".");
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const auto& n) {
      return n.starts_with(name + ".sync-conflict-");
    }));
  }

  // Plans the needed record and, when it is to be written, runs the
  // copier and the finisher over it (fetching what is not local).
  void Bring(const protocol::FileInfo& f, queueSinks& out) {
    // The stages run one after another on the test's thread, not side by side as consumers and
    // producers, so the channels must have room for what a whole stage emits before the next one
    // starts to drain it.
    auto& r = *runner;
    r.queue().Push(f.Name, f.Size, f.ModTime());
    ASSERT_EQ(r.queue().Pop(), f.Name);
    copyQueue copyChan(1);
    finishQueue finishChan(8);
    pullQueue pullChan(8);
    r.pipeline().handleFile(f, copyChan, finishChan, out.db);
    auto cs = copyChan.TryRecv();
    // Nothing was queued for copying, so planning has already settled the file and there is
    // nothing to fetch or finish.
    if (!cs) return;
    // TryRecv took the state out to see whether there was one, so it goes back in. Closing the
    // channel afterwards lets copierRoutine return once it has handled this single item.
    ASSERT_FALSE(copyChan.Send(std::move(*cs)));
    copyChan.Close();
    r.pipeline().copierRoutine(copyChan, pullChan, finishChan);
    // A channel is closed after its last sender has returned: pullChan after the copier,
    // finishChan after both the copier and the puller, since both of them send to it.
    pullChan.Close();
    r.pipeline().pullerRoutine(pullChan, finishChan);
    finishChan.Close();
    r.finisherRoutine(ignores, finishChan, out.db, out.scan);
  }

  std::mutex mu;
  std::map<std::string, Bytes> peerContent;
  std::vector<std::string> requested;  // guarded by mu
};

// Takes the factory from the registry instead of calling New, so a wrong registration shows up as
// a failed cast.
TEST_F(RecvOnlyRunnerTest, TheFactoryIsRegisteredAndAppliesTheSendReceiveDefaults) {
  const auto& make = DefaultFolderFactories().at(config::FolderType::kReceiveOnly);
  struct Case {
    // In the rows, 0 copiers become 2, -3 become 1 and 5 stay. For the pending limit 0 gives
    // 32768, 1000 is raised to 16384 and 20000 is kept.
    int copiers, pendingKiB;
    int wantCopiers, wantKiB;
  } cases[] = {
      {0, 0, 2, 32768},
      {-3, 1000, 1, 16384},
      {5, 20000, 5, 20000},
  };
  for (const auto& c : cases) {
    cfg.Copiers = c.copiers;
    cfg.PullerMaxPendingKiB = c.pendingKiB;
    auto r = std::dynamic_pointer_cast<receiveOnlyFolder>(make(model, cfg, nullptr, disk));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->effectiveCfg().Copiers, c.wantCopiers) << c.copiers;
    EXPECT_EQ(r->effectiveCfg().PullerMaxPendingKiB, c.wantKiB) << c.pendingKiB;
    EXPECT_TRUE(std::regex_match(r->String(), std::regex("receiveOnlyFolder/f1@0x[0-9a-f]+")))
        << r->String();
  }
}

TEST_F(RecvOnlyRunnerTest, APassBeforeTheInitialScanChangesNothing) {
  PeerFile("file", randomBytes(10, 1));
  model.AddFolder(cfg, set);
  auto r = receiveOnlyFolder::New(model, cfg, nullptr, disk);
  // True although the needed file did not come: the loop arms its retry after a false result, so a
  // pass that is merely too early asks for none.
  EXPECT_TRUE(std::static_pointer_cast<receiveOnlyFolder>(r)->pull());
  // The time of the last state change is still unset, so the pass returned without ever reporting
  // itself as syncing.
  EXPECT_EQ(r->getState().changed, base::Time());
  EXPECT_FALSE(Exists("file"));
  EXPECT_TRUE(Requested().empty());
}

TEST_F(RecvOnlyRunnerTest, EveryScanUnderTheLoopIsTheDeletionOnlyScan) {
  // With neither an interval nor a watcher, the scans seen are the initial one and the two
  // requested below.
  cfg.RescanIntervalS = 0;
  cfg.FSWatcherEnabled = false;
  cfg.Label = "Photos";
  cfg.Type = config::FolderType::kReceiveOnly;
  model.AddFolder(cfg, set);
  std::vector<std::vector<std::string>> scans;
  base::Error fail;
  // Runs on the loop's thread. The flag deletedOnly tells the two scan calls of the model apart,
  // and the value of fail at that moment becomes the scan's result.
  model.onScan = [&](const base::Context&, const testing::FakeFolderModel::ScanCall& c) {
    EXPECT_TRUE(c.deletedOnly) << "a scan that would record local changes";
    scans.push_back(c.subdirs);
    return fail;
  };
  auto r = receiveOnlyFolder::New(model, cfg, nullptr, disk);
  // Serve runs until Stop, so it needs a thread of its own; the captured copy of r keeps the
  // runner alive for as long as that thread uses it.
  std::thread serving([r] { EXPECT_FALSE(r->Serve(base::Background())); });
  ASSERT_TRUE(clock.BlockUntilPending(1));
  clock.Advance(base::Milliseconds(1));  // the initial scan
  // A Scan made before the initial scan waits for it, so the whole-folder scan comes first in the
  // list whichever thread is quicker.
  EXPECT_FALSE(r->Scan({"sub/dir"}));
  // Changing fail here does not race with the loop: the Scan above returned after its scan had
  // finished, and the next one is not requested until the following line.
  fail = base::NewError("disk on fire");
  auto err = r->Scan({"other"});
  EXPECT_EQ(err.Text(), "disk on fire");
  EXPECT_EQ(r->getState().err.Text(), "disk on fire") << "the folder's error";
  r->Stop();
  serving.join();

  // Read after the join, when the loop's thread can no longer append. The empty list is the
  // initial scan of the whole folder.
  EXPECT_EQ(scans, (std::vector<std::vector<std::string>>{{}, {"sub/dir"}, {"other"}}));
  EXPECT_EQ(log.Count({"Completed initial scan of receiveonly folder", cfg.Description()}), 1u);
  EXPECT_EQ(log.Count({"scanSubdirs internalScanFolderDeleted error disk on fire"}), 1u);
}

TEST_F(RecvOnlyRunnerTest, AnUnknownFileWithTheNeededContentIsAdoptedWithoutAFetch) {
  // Two whole blocks and a five-byte tail, so a short last block has to be recognised as well.
  const Bytes content = randomBytes(2 * testing::kBlock + 5, 2);
  OnDisk("same", content);
  auto peer = PeerFile("same", content);
  Runner();
  queueSinks out;
  Bring(peer, out);
  EXPECT_EQ(out.Jobs(), std::vector<std::string>{"2 same"});
  EXPECT_TRUE(Requested().empty());
  auto st = disk->Lstat("same");
  ASSERT_TRUE(st);
  // The file on disk was written without the peer's time, so finding that time here shows that the
  // file was really finished with the needed metadata and not just left alone.
  EXPECT_EQ((*st)->ModTime(), peer.ModTime());
}

// Each row puts something in the way at its own name, then brings the peer's content to that name.
// A row with an empty error expects a replacement and runs once; a row with an error runs twice,
// since a refusal must not wear off.
TEST_F(RecvOnlyRunnerTest, TheFinisherReplacesWhatHasNoRecordAndRefusesAChangedKnownFile) {
  const Bytes content = randomBytes(2 * testing::kBlock, 3);
  const Bytes old = randomBytes(300, 4);
  // The needed content (whole blocks) one byte further on: found in the old
  // file by its weak hashes, as nothing of it counts as in place.
  Bytes shifted = content;
  // Block i of the needed content now starts at i * kBlock + 1, so comparing block by block at the
  // usual offsets finds no match.
  shifted.insert(shifted.begin(), 0x5a);
  struct Case {
    std::string what;
    std::function<void(const std::string&)> setup;
    bool versioner = false;
    bool ours = false;  // the needed version carries our counter
    std::string error;
    size_t copies = 0;
    bool archived = false;
    // The character # stands for the row's file name, which is not known until the loop below.
    std::vector<std::string> scans;
    // False demands that no block was requested; true, the default, checks nothing.
    bool fetched = true;
    Bytes stays;  // what a refused file must still hold, when given
  } cases[] = {
      {"an unknown file, overwritten without a versioner",
       [&](const std::string& n) { OnDisk(n, shifted); },
       false,
       false,
       "",
       0,
       false,
       {},
       false},
      {"an unknown file, archived with a versioner", [&](const std::string& n) { OnDisk(n, old); },
       true, false, "", 0, true},
      {"an unknown file where our own change is needed: a conflict copy",
       [&](const std::string& n) { OnDisk(n, old); }, true, true, "", 1, false},
      {"a known unchanged file, archived", [&](const std::string& n) { Known(n, old); }, true,
       false, "", 0, true},
      {"a known file edited on disk is refused",
       [&](const std::string& n) {
         // The edit has the same 300 bytes of length as the recorded content, so the size alone
         // does not give it away.
         Known(n, old);
         OnDisk(n, randomBytes(300, 5));
       },
       true,
       false,
       "finisher: " + kModified,
       0,
       false,
       {"#"}},
      // The record was invalidated when a peer asked for a block that
      // the edited file no longer holds.
      {"a known file edited on disk, its record invalid, is refused",
       [&](const std::string& n) {
         // The edit comes after the record was made and the invalid record is stored last, so the
         // folder holds a record that is both invalid and out of step with the disk.
         auto f = Known(n, old);
         OnDisk(n, randomBytes(300, 22));
         f.Invalidate(model.myShortID);
         set->Update(protocol::LocalDeviceID, {f});
       },
       false,
       false,
       "finisher: " + kModified,
       0,
       false,
       {"#"},
       true,
       randomBytes(300, 22)},
      {"a file made after a pulled deletion is refused",
       [&](const std::string& n) {
         // The local record now says deleted while a file stands there. A name with such a record
         // is not an unknown one, so the file is refused instead of replaced.
         set->Update(protocol::LocalDeviceID, {Deletion(Known(n, old))});
         OnDisk(n, randomBytes(300, 23));
       },
       false,
       false,
       "finisher: " + kModified,
       0,
       false,
       {"#"},
       true,
       randomBytes(300, 23)},
      {"an unknown empty directory goes",
       [&](const std::string& n) { ASSERT_FALSE(disk->Mkdir(n, 0755)); }},
      {"an unknown directory with an unknown entry stays",
       [&](const std::string& n) {
         // The unknown inner file keeps the directory in place, and the scan requested is for
         // "#/inner", the entry found, not for the directory.
         ASSERT_FALSE(disk->Mkdir(n, 0755));
         OnDisk(n + "/inner", old);
       },
       false,
       false,
       "finisher: directory contains unexpected files, scheduling scan",
       0,
       false,
       {"#/inner"}},
      {"an unknown link goes as a link",
       [&](const std::string& n) { ASSERT_FALSE(disk->CreateSymlink("elsewhere", n)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's index gives the name, x0 for the first row, because all rows share one folder and
    // one disk. This needs c to be a reference into the array; a copy would have an unrelated
    // address.
    const std::string name = "x" + std::to_string(&c - cases);
    // Setup comes before PeerFile, which reads the local record to let the peer's version follow
    // it.
    c.setup(name);
    auto peer = PeerFile(name, content);
    // Our counter is updated after the peer's, making the needed version a change of our own. Just
    // the record passed to Bring is altered; the set keeps the one PeerFile announced.
    if (c.ours) peer.Version = protocol::Vector().Update({0x77}).Update(model.myShortID);
    // Made for each row, even one whose runner gets none, so that its archive list can be checked
    // to be empty there.
    auto v = Versioner();
    Runner(c.versioner ? v : nullptr);
    // The list of requests grows from row to row, so the check at the end compares counts and not
    // emptiness.
    const auto before = Requested().size();
    for (int pass = 0; pass < (c.error.empty() ? 1 : 2); pass++) {
      SCOPED_TRACE(pass);
      queueSinks out;
      Bring(peer, out);
      out.Close();
      EXPECT_EQ(PullError(name), c.error);
      std::vector<std::string> scans;
      for (const auto& s : c.scans) scans.push_back(std::regex_replace(s, std::regex("#"), name));
      EXPECT_EQ(out.scans, scans);
      if (c.error.empty()) {
        ASSERT_EQ(out.jobs.size(), 1u);
        EXPECT_EQ(out.jobs[0].jobType, jobHandleFile);
        EXPECT_EQ(out.jobs[0].file.Version, peer.Version) << "the needed version, unmerged";
        EXPECT_EQ(ReadDisk(name), content);
      } else {
        EXPECT_TRUE(out.jobs.empty());
        // Where the scan was asked for the name itself, the file at that name is read; in the
        // directory row it is the inner file, x8/inner.
        EXPECT_NE(ReadDisk(c.scans.size() == 1 && c.scans[0] == "#" ? name : name + "/inner"),
                  content)
            << "left as it was";
        // Differing from the needed content does not prove the file untouched, so these rows also
        // compare it with the exact bytes of the edit.
        if (!c.stays.empty()) {
          EXPECT_EQ(ReadDisk(name), c.stays);
        }
      }
    }
    EXPECT_EQ(ConflictCopies(name), c.copies);
    EXPECT_EQ(v->archived,
              c.archived ? std::vector<std::string>{name} : std::vector<std::string>{});
    // Both rows that expect an archived file set it up with the bytes of old, so the version kept
    // must hold these.
    if (c.archived) {
      EXPECT_EQ(ReadDisk("versions/" + name), Bytes(old));
    }
    if (!c.fetched) {
      EXPECT_EQ(Requested().size(), before) << "every block found locally";
    }
  }
}

// Calls the directory and link handlers directly for a needed item whose place a file holds. What
// decides is whether the file has a local record, whether it still matches that record, and, for a
// file without one, whether there is a versioner.
TEST_F(RecvOnlyRunnerTest, AnUnknownFileWhereADirectoryOrLinkGoesIsArchivedOrKept) {
  struct Case {
    std::string what;
    bool dir;  // else a link
    bool versioner;
    bool recorded;  // a local record for the file in the way
    bool edited;    // changed on disk since that record
    std::string error;
    bool deleted = false;  // the record is a pulled deletion; the file new
  } cases[] = {
      {"unknown, archived for a directory", true, true, false, false, ""},
      {"unknown, archived for a link", false, true, false, false, ""},
      {"unknown, kept without a versioner", true, false, false, false, "dir replace: " + kModified},
      {"unknown, kept without a versioner (link)", false, false, false, false,
       "symlink remove: " + kModified},
      {"known and unchanged, removed", true, false, true, false, ""},
      {"known but edited, kept though there is a versioner", true, true, true, true,
       "dir replace: " + kModified},
      {"made after a pulled deletion, kept though there is a versioner", true, true, true, true,
       "dir replace: " + kModified, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "w" + std::to_string(&c - cases);
    const Bytes content = randomBytes(500, 6);
    auto need = c.dir ? Dir(name, 0750) : Link(name, "target");
    if (c.recorded) {
      auto local = Known(name, content);
      // The needed version below builds on whichever local record is current, so here it follows
      // the deletion and not the earlier file.
      if (c.deleted) {
        local = Deletion(local);
        set->Update(protocol::LocalDeviceID, {local});
      }
      need.Version = local.Version.Update({0x77});
    } else {
      OnDisk(name, content);
    }
    // Same length as before but other bytes. In the row with a pulled deletion this is the new
    // file made after it.
    if (c.edited) OnDisk(name, randomBytes(500, 7));
    auto v = Versioner();
    auto& r = Runner(c.versioner ? v : nullptr);
    // Every pass the same, while the file stays.
    for (int pass = 0; pass < (c.error.empty() ? 1 : 2); pass++) {
      SCOPED_TRACE(pass);
      queueSinks out;
      if (c.dir) {
        r.handleDir(need, out.db, out.scan);
      } else {
        r.handleSymlink(need, out.db, out.scan);
      }
      out.Close();
      EXPECT_EQ(PullError(name), c.error);
      if (c.error.empty()) {
        // A job is shown as its type number and the name: "0 w0" for the directory of the first
        // row, "5 w1" for the link of the second.
        EXPECT_EQ(out.Jobs(), std::vector<std::string>{(c.dir ? "0 " : "5 ") + name});
        // Lstat looks at the link itself; following it would fail, as nothing here creates its
        // target.
        auto st = disk->Lstat(name);
        ASSERT_TRUE(st);
        EXPECT_EQ(c.dir ? (*st)->IsDir() : (*st)->IsSymlink(), true);
      } else {
        EXPECT_TRUE(out.Jobs().empty());
        // A refusal stores nothing and asks for one scan, of the file in the way.
        EXPECT_EQ(out.scans, std::vector<std::string>{name});
        EXPECT_EQ(ReadDisk(name), c.edited ? randomBytes(500, 7) : content) << "untouched";
      }
    }
    // True for w0 and w1. The known unchanged file is removed without a versioner, and the edited
    // ones stay in place although they have one.
    const bool archived = c.versioner && !c.recorded;
    EXPECT_EQ(v->archived, archived ? std::vector<std::string>{name} : std::vector<std::string>{});
    if (archived) {
      EXPECT_EQ(ReadDisk("versions/" + name), content);
    }
  }
}

// One refusal comes from the directory handler and one from the finisher, so the list of errors
// has to be gathered from both while the third item still gets through.
TEST_F(RecvOnlyRunnerTest, AKeptFileFailsEveryPassAndHoldsUpNothingElse) {
  // The directory's place is taken by an unknown file (no versioner); a
  // known file edited on disk is refused by the finisher; a new file comes.
  OnDisk("a-dir", randomBytes(20, 8));
  set->Update(kPeer, {Dir("a-dir")});
  Known("c-edited", randomBytes(40, 9));
  OnDisk("c-edited", randomBytes(40, 10));
  // Announced after Known, so the peer's version follows our record and the refusal is due to the
  // edit on disk, not to a version conflict.
  PeerFile("c-edited", randomBytes(50, 11));
  const Bytes fresh = randomBytes(testing::kBlock + 1, 12);
  PeerFile("b-new", fresh);
  auto& r = Runner();
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    // A new recorder for each pass, so that events of the first are not counted in the second.
    auto rec = std::make_unique<testing::EventRecorder>(model.eventBus(), events::kFolderErrors);
    // False makes the loop try again later, even though b-new arrived in this same pass.
    EXPECT_FALSE(r.pull()) << "gives up after three iterations";
    rec->Stop();
    const std::vector<std::pair<std::string, std::string>> want = {
        {"a-dir", "dir replace: " + kModified}, {"c-edited", "finisher: " + kModified}};
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : r.PullErrors()) got.emplace_back(e.Path, e.Err);
    EXPECT_EQ(got, want) << "the pass's and the pipeline's, sorted by path";
    auto posted = rec->Data(events::kFolderErrors);
    // One event for the whole pass, not one for each of its iterations or for each failed item.
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].at("errors").size(), 2u);
    EXPECT_EQ(posted[0].at("errors")[0].at("path"), "a-dir");
    EXPECT_EQ(posted[0].at("errors")[1].at("path"), "c-edited");
    EXPECT_EQ(ReadDisk("b-new"), fresh);
    EXPECT_EQ(ReadDisk("a-dir"), randomBytes(20, 8));
    EXPECT_EQ(ReadDisk("c-edited"), randomBytes(40, 10));
  }
}

// Both kinds of runner over the same needed items and the same disk, in two
// folders: the records they store must be the same, but for the needed
// file whose name an unknown file holds.
TEST_F(RecvOnlyRunnerTest, ThePassStoresWhatASendReceivePassStoresButForAnUnknownFileInTheWay) {
  struct side {
    config::FolderConfiguration cfg;
    std::shared_ptr<db::FileSet> set;
    std::shared_ptr<testing::usageFS> disk;
  };
  auto makeSide = [&](const std::string& id) {
    std::filesystem::create_directories(dir / (id + "/.tarnwick"));
    auto fsys =
        std::make_shared<testing::usageFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir / id));
    return side{Folder(id, fsys), db::NewFileSet(id, fsys, *db), fsys};
  };
  side sides[] = {makeSide("f2"), makeSide("f3")};
  const Bytes moved = randomBytes(testing::kBlock + 3, 13);
  for (auto& s : sides) {
    // The fixture's helpers work on these members, so pointing them at one side sends the records,
    // files and runner below to that folder.
    cfg = s.cfg;
    set = s.set;
    disk = s.disk;
    auto write = [&](const std::string& name, const Bytes& b) {
      dir.Write(cfg.ID + "/" + name, std::string(b.begin(), b.end()));
    };
    // Known, then deleted, changed in metadata only, renamed, or edited.
    auto known = [&](const std::string& name, const Bytes& b) {
      write(name, b);
      auto f = Local(name, b);
      Settle(f);
      return f;
    };
    auto gone = known("gone", randomBytes(10, 14));
    set->Update(kPeer, {Deletion(gone)});
    // The content stays the same and the permissions change to 0600 under a newer version, so this
    // item calls for no data.
    auto meta = known("meta", randomBytes(10, 15));
    auto metaPeer = meta;
    metaPeer.Permissions = 0600;
    metaPeer.Version = meta.Version.Update({0x77});
    set->Update(kPeer, {metaPeer});
    // The name "from" is deleted and "to" is needed with the same bytes, which makes the pair a
    // rename. Both names still yield a stored record.
    auto from = known("from", moved);
    set->Update(kPeer, {Deletion(from)});
    peerContent["to"] = moved;
    auto to = Record("to", moved);
    set->Update(kPeer, {to});
    // Refused in both folders because the disk no longer matches the record, so it is missing from
    // both lists of stored records.
    known("edited", randomBytes(10, 16));
    write("edited", randomBytes(10, 17));
    PeerFile("edited", randomBytes(12, 18));
    KnownDir("olddir");
    set->Update(kPeer, {Deletion(*set->Get(protocol::LocalDeviceID, "olddir"))});
    set->Update(kPeer, {Dir("newdir"), Link("link", "newdir")});
    PeerFile("new", randomBytes(testing::kBlock * 2, 19));
    // The difference: a file nobody recorded stands where one is needed.
    write("taken", randomBytes(10, 20));
    PeerFile("taken", randomBytes(30, 21));

    // Folder f3 gets the receive-only runner and f2 the send-receive one.
    receiveOnly = cfg.ID == "f3";
    auto& r = Runner();
    queueSinks out;
    // A single iteration, where pull() would go on repeating because "edited" is refused each
    // time.
    EXPECT_GT(r.pullerIteration(nullptr, out.scan), 0);
  }

  // Gathers what a folder's pass handed to the model, in a form that can be compared: the sequence
  // is zeroed since it reflects the order of storing, and the list is sorted because that order
  // may differ between the sides.
  auto stored = [&](const std::string& id) {
    return model.Locked([&](testing::FakeFolderModel& m) {
      std::vector<std::string> out;
      for (const auto& call : m.pulled) {
        if (call.folder != id) continue;
        for (auto f : call.files) {
          f.Sequence = 0;
          out.push_back(f.String());
        }
      }
      std::sort(out.begin(), out.end());
      return out;
    });
  };
  auto sendReceive = stored("f2");
  auto recvOnly = stored("f3");
  ASSERT_EQ(recvOnly.size(), 9u) << "gone, meta, from, to, olddir, newdir, link, new, taken";
  std::vector<std::string> taken;
  // Takes the record of "taken" out of the receive-only list, leaving eight of the nine; these
  // must equal the whole send-receive list.
  std::erase_if(recvOnly, [&](const std::string& s) {
    if (s.find("Name:\"taken\"") == std::string::npos) return false;
    taken.push_back(s);
    return true;
  });
  EXPECT_EQ(taken.size(), 1u) << "only the receive-only pass replaces the unknown file";
  EXPECT_EQ(recvOnly, sendReceive);
  // The member disk still points at f3, the last side set up, so both paths go up one level first.
  // In f2 the unknown file keeps its own ten bytes.
  EXPECT_EQ(ReadDisk("../f3/taken"), randomBytes(30, 21));
  EXPECT_EQ(ReadDisk("../f2/taken"), randomBytes(10, 20));
}

}  // namespace
}  // namespace tw::model
