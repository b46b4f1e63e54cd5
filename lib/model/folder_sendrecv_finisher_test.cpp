// The send-receive runner's finisher: when a file is finished, what on disk
// stops it, what happens to the old file, and the block statistics; and
// what becomes of a secret folder's records that a pull merges.
#include <gtest/gtest.h>

#include "foldersecret/secret.h"
#include "model/blockstats.h"
#include "model/folder_sendrecv_testing.h"
#include "model/signatures.h"

namespace tw::model {
namespace {

using testing::Bytes;
using testing::queueSinks;
using testing::randomBytes;

// The error table puts the stage name "finisher" and a colon before the text of errModified, so
// this is what PullError returns when performFinish refuses the entry on disk.
const std::string kRefused = "finisher: file modified but not rescanned; will try again later";

// Takes one file through planning, copying and finishing on the test's own thread, one stage after
// the other. The queues therefore need room for what a stage sends, since nobody receives until
// that stage has returned.
class FinisherTest : public testing::SendReceiveFixture {
 protected:
  // Plans the record; the state, its temporary file not yet made.
  std::shared_ptr<sharedPullerState> Prepared(protocol::FileInfo f) {
    Runner(versioner);
    // Pop moves the name from the waiting jobs to those in progress, where the finisher's
    // queue_.Done later takes it out. The InProgress checks depend on this step.
    runner->queue().Push(f.Name, f.Size, f.ModTime());
    EXPECT_EQ(runner->queue().Pop(), f.Name);
    copyQueue copyChan(1);
    finishQueue finishChan(1);
    dbUpdateQueue dbChan(1);
    runner->pipeline().handleFile(std::move(f), copyChan, finishChan, dbChan);
    // Planning may hand the copier nothing, and then the caller gets null, which it must assert
    // on.
    auto cs = copyChan.TryRecv();
    return cs ? cs->state : nullptr;
  }
  // Runs the copier over the planned state and the finisher after it, with
  // no blocks to fetch; the finisher's jobs and scans.
  std::shared_ptr<sharedPullerState> Finish(const protocol::FileInfo& f, queueSinks& out) {
    Runner(versioner);
    runner->queue().Push(f.Name, f.Size, f.ModTime());
    EXPECT_EQ(runner->queue().Pop(), f.Name);
    copyQueue copyChan(1);
    finishQueue finishChan(8);
    pullQueue pullChan(8);
    dbUpdateQueue planJobs(1);
    runner->pipeline().handleFile(f, copyChan, finishChan, planJobs);
    auto cs = copyChan.TryRecv();
    EXPECT_TRUE(cs.has_value());
    if (!cs) return nullptr;
    auto state = cs->state;
    // The job goes back into the queue it came from, which is then closed so that copierRoutine
    // ends after it instead of waiting on this thread for more.
    EXPECT_FALSE(copyChan.Send(std::move(*cs)));
    copyChan.Close();
    runner->pipeline().copierRoutine(copyChan, pullChan, finishChan);
    EXPECT_FALSE(pullChan.TryRecv().has_value()) << "everything was local";
    // finisherRoutine returns only when Recv yields nothing, so the queue is closed first; the
    // arrivals already in it are still handled.
    finishChan.Close();
    runner->finisherRoutine(ignores, finishChan, out.db, out.scan);
    return state;
  }

  std::shared_ptr<testing::moveVersioner> versioner;
};

// The refusals come from checkAgainstRecord, before the old entry is touched and before the
// rename. A refused file therefore leaves its complete temporary file behind, sends no database
// job and queues one scan.
TEST_F(FinisherTest, WhatStandsOnDiskMustBeWhatTheIndexHolds) {
  // The new content is found in another local file, so nothing is fetched.
  const Bytes content = randomBytes(2 * testing::kBlock, 1);
  Known("source", content);
  struct Case {
    std::string what;
    std::function<void(const std::string&)> setup;
    bool ignorePerms = false;
    std::string error;
    // "#" stands for the case's own file name, which is only known in the loop. The empty path is
    // what performFinish sends when there is no local record, and it asks for a scan of the whole
    // folder.
    std::vector<std::string> scans;
  } cases[] = {
      {"a file that appeared without a record",
       [&](const std::string& n) { OnDisk(n, randomBytes(5, 2)); },
       false,
       kRefused,
       {""}},
      {"a directory where the record says file",
       [&](const std::string& n) {
         // Only the index gets the file; the path on disk has to be free for the Mkdir that
         // follows. As a record exists, the scan is asked for this name alone.
         auto f = Local(n, randomBytes(5, 3));
         ASSERT_FALSE(disk->Mkdir(n, 0755));
         (void)f;
       },
       false,
       kRefused,
       {"#"}},
      {"one nanosecond later",
       [&](const std::string& n) {
         // The record keeps the original time while the disk gets one a nanosecond later, so the
         // comparison must be exact: rounding to microseconds or seconds would let the changed
         // file be overwritten.
         auto f = Known(n, randomBytes(5, 4));
         auto t = f.ModTime().Add(base::kNanosecond);
         ASSERT_FALSE(disk->Chtimes(n, t, t));
       },
       false,
       kRefused,
       {"#"}},
      {"0644 on disk, 0600 recorded",
       [&](const std::string& n) {
         auto f = Record(n, randomBytes(5, 5));
         f.Permissions = 0600;
         f.Version = protocol::Vector().Update(model.myShortID);
         OnDisk(n, randomBytes(5, 5));
         set->Update(protocol::LocalDeviceID, {f});
         // Size and modification time are made equal to the record's, so the permission bits are
         // the only difference left and the refusal can come from nothing else.
         ASSERT_FALSE(disk->Chtimes(n, f.ModTime(), f.ModTime()));
         ASSERT_FALSE(disk->Chmod(n, 0644));
       },
       false,
       kRefused,
       {"#"}},
      {"the same, permissions ignored",
       [&](const std::string& n) {
         // The disk and the index differ exactly as in the previous case, 0644 against 0600; only
         // the folder's IgnorePerms setting turns the refusal into a finished file.
         auto f = Record(n, randomBytes(5, 6));
         f.Permissions = 0600;
         f.Version = protocol::Vector().Update(model.myShortID);
         OnDisk(n, randomBytes(5, 6));
         set->Update(protocol::LocalDeviceID, {f});
         ASSERT_FALSE(disk->Chtimes(n, f.ModTime(), f.ModTime()));
         ASSERT_FALSE(disk->Chmod(n, 0644));
       },
       true,
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The distance of the case from the start of the array gives the names f0 to f4, so what one
    // case leaves on disk or in the index cannot affect the next.
    const std::string name = "f" + std::to_string(&c - cases);
    c.setup(name);
    // The runner's constructor takes the configuration by value, so the setting must be in place
    // before Finish calls Runner.
    cfg.IgnorePerms = c.ignorePerms;
    auto peer = Record(name, content);
    // The peer's change follows ours.
    if (auto cur = model.CurrentFolderFile("f1", name)) peer.Version = cur->Version.Update({0x77});
    NewEvents();
    queueSinks out;
    auto state = Finish(peer, out);
    ASSERT_TRUE(state);
    out.Close();
    std::vector<std::string> want;
    for (const auto& s : c.scans) want.push_back(s == "#" ? name : s);
    EXPECT_EQ(out.scans, want);
    EXPECT_EQ(PullError(name), c.error);
    // This holds for refused files too, because finisherRoutine calls queue_.Done before
    // performFinish has decided anything.
    EXPECT_FALSE(InProgress(name));
    auto items = Items(name);
    ASSERT_FALSE(items.empty());
    if (c.error.empty()) {
      EXPECT_EQ(out.Jobs(), std::vector<std::string>{"2 " + name});
      EXPECT_EQ(ReadDisk(name), content);
      EXPECT_EQ(items.back(), "finished update -");
    } else {
      // performFinish sends its job only after the rename, so an early return must leave the index
      // as it was.
      EXPECT_TRUE(out.Jobs().empty());
      EXPECT_TRUE(Exists(TempName(name))) << "kept for the next attempt";
      // The event carries the bare error without the stage, so the first ten characters,
      // "finisher" with its colon and space, are cut off.
      EXPECT_EQ(items.back(), "finished update " + kRefused.substr(10));
    }
  }
}

// performFinish tries these in order: a conflict is looked at first, then the versioner, and with
// neither the rename simply replaces the old file.
TEST_F(FinisherTest, TheOldFileIsKeptAsAConflictCopyOrAVersionOrReplaced) {
  const Bytes content = randomBytes(testing::kBlock + 7, 2);
  Known("source", content);
  struct Case {
    std::string what;
    bool conflict;
    bool versioner;
  } cases[] = {
      {"a conflict", true, false},
      {"a version", false, true},
      {"replaced", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "o" + std::to_string(&c - cases);
    const Bytes old = randomBytes(100, 3);
    auto local = Known(name, old);
    auto peer = Record(name, content);
    // A vector that counts only 0x77 neither covers the local version nor is covered by it, which
    // makes the two concurrent. Updating the local vector instead gives a plain successor, and so
    // no conflict.
    peer.Version = c.conflict ? protocol::Vector().Update({0x77}) : local.Version.Update({0x77});
    versioner = c.versioner ? Versioner() : nullptr;
    queueSinks out;
    ASSERT_TRUE(Finish(peer, out));
    out.Close();
    ASSERT_EQ(out.jobs.size(), 1u);
    EXPECT_EQ(out.jobs[0].jobType, jobHandleFile);
    // After a conflict the stored version must cover both sides, or the new record would still be
    // concurrent with the local change it has just replaced. Otherwise the peer's version is
    // stored unchanged.
    EXPECT_EQ(out.jobs[0].file.Version,
              c.conflict ? peer.Version.Merge(local.Version) : peer.Version);
    EXPECT_EQ(ReadDisk(name), content);
    auto names = *disk->DirNames(".");
    const auto copies = std::count_if(names.begin(), names.end(), [&](const std::string& n) {
      return n.starts_with(name + ".sync-conflict-");
    });
    EXPECT_EQ(copies, c.conflict ? 1 : 0);
    if (c.versioner) {
      // The old bytes under versions/ show that the archiving came before the rename, which would
      // have overwritten them.
      EXPECT_EQ(ReadDisk("versions/" + name), old);
    }
  }
}

TEST_F(FinisherTest, AFailedRenameKeepsTheTemporaryFile) {
  const Bytes content = randomBytes(testing::kBlock, 4);
  Known("source", content);
  // The fault is tied to the temporary name because that is the source of the rename. TryRename's
  // error ends performFinish before the job is sent, so the next attempt can use the finished data
  // again.
  faults->Fail(fs::testutil::FaultOp::Rename, TempName("r"), testing::kInjected);
  queueSinks out;
  ASSERT_TRUE(Finish(Record("r", content), out));
  EXPECT_TRUE(out.Jobs().empty());
  EXPECT_EQ(PullError("r"), "finisher: injected");
  EXPECT_TRUE(Exists(TempName("r")));
  EXPECT_FALSE(Exists("r"));
}

TEST_F(FinisherTest, AFileIsSyncedBeforeItIsInPlaceAndAFailedSyncFailsOnlyThatFile) {
  const Bytes content = randomBytes(testing::kBlock, 8);
  Known("source", content);
  // The sync of each temporary file sees its final name still free.
  std::vector<std::string> inPlaceAtSync;
  // This hook only observes and lets each sync go on; the failure for "b" comes from the separate
  // fault set after it.
  faults->Inject(fs::testutil::FaultOp::FileSync, "", [&](auto, std::string_view path) {
    for (const char* n : {"a", "b"}) {
      if (path == TempName(n) && Exists(n)) inPlaceAtSync.push_back(n);
    }
    return base::Error();
  });
  faults->Fail(fs::testutil::FaultOp::FileSync, TempName("b"), testing::kInjected);
  queueSinks outA, outB;
  ASSERT_TRUE(Finish(Record("a", content), outA));
  EXPECT_EQ(outA.Jobs(), std::vector<std::string>{"2 a"});
  EXPECT_EQ(ReadDisk("a"), content);
  EXPECT_EQ(PullError("a"), "");
  // The sync error comes back as the failure from finalClose, and finisherRoutine then skips
  // performFinish altogether, so there is neither a rename nor a record.
  ASSERT_TRUE(Finish(Record("b", content), outB));
  EXPECT_TRUE(outB.Jobs().empty()) << "no record for a file whose data is not durable";
  EXPECT_EQ(PullError("b"), "finisher: injected");
  EXPECT_FALSE(Exists("b"));
  EXPECT_EQ(ReadDisk("a"), content) << "the other file stays";
  EXPECT_TRUE(inPlaceAtSync.empty());
  EXPECT_EQ(faults->Calls(fs::testutil::FaultOp::FileSync, TempName("a")), 1);
}

// The file outside is named like a temporary file, which deleteDir may remove. If the link were
// followed and handled as a directory, that file would be lost.
TEST_F(FinisherTest, ALinkInTheWayIsRemovedAsALink) {
  const Bytes content = randomBytes(testing::kBlock, 5);
  Known("source", content);
  // Outside the folder: a directory with a temporary file that must stay.
  std::filesystem::create_directories(dir / "outside");
  dir.Write("outside/.tw.keep.tmp", "precious");
  ASSERT_FALSE(disk->CreateSymlink((dir / "outside"), "l"));
  auto link = Link("l", (dir / "outside"));
  link.Version = protocol::Vector().Update(model.myShortID);
  // Without this record the link would count as an unknown entry and be refused before the removal
  // under test is reached.
  set->Update(protocol::LocalDeviceID, std::vector<protocol::FileInfo>{link});
  auto peer = Record("l", content);
  peer.Version = link.Version.Update({0x77});
  queueSinks out;
  ASSERT_TRUE(Finish(peer, out));
  EXPECT_EQ(out.Jobs(), std::vector<std::string>{"2 l"});
  EXPECT_EQ(ReadDisk("l"), content);
  EXPECT_EQ(dir.Read("outside/.tw.keep.tmp"), "precious");
}

TEST_F(FinisherTest, AFileIsFinishedAtTheArrivalAfterItsLastBlock) {
  const Bytes content = randomBytes(3 * testing::kBlock, 6);
  auto state = Prepared(Record("p", content));
  ASSERT_TRUE(state);
  // The copier's arrival, then one per fetched block; each is taken by
  // a finisher run of its own, so what it did shows at once.
  ASSERT_TRUE(state->tempFile());
  // All three pulls are announced before the copier's arrival. Otherwise that arrival would find
  // nothing outstanding and close the file while its blocks are still missing.
  for (int i = 0; i < 3; i++) state->pullStarted();
  queueSinks out;
  auto arrive = [&] {
    finishQueue in(1);
    ASSERT_FALSE(in.Send(state));
    in.Close();
    runner->finisherRoutine(ignores, in, out.db, out.scan);
  };
  arrive();
  EXPECT_TRUE(InProgress("p"));
  for (int i = 0; i < 3; i++) {
    const auto& b = state->file().Blocks[static_cast<size_t>(i)];
    auto w = state->tempFile();
    ASSERT_TRUE(w);
    ASSERT_FALSE(w->WriteAt(
        std::span(content).subspan(static_cast<size_t>(b.Offset), static_cast<size_t>(b.Size)),
        b.Offset));
    // The block is counted as done before the state arrives at the finisher. After the first block
    // two are outstanding, after the second one, and after the third none, so only that last
    // arrival makes finalClose report the file closed.
    state->pullDone(b);
    arrive();
    EXPECT_EQ(InProgress("p"), i < 2) << "finished only after the last block";
  }
  // finalClose must report the close once only; a second performFinish would find the temporary
  // file already renamed away and record an error.
  arrive();  // a late arrival changes nothing
  EXPECT_EQ(out.Jobs(), std::vector<std::string>{"2 p"}) << "finished once";
  EXPECT_EQ(ReadDisk("p"), content);
}

TEST_F(FinisherTest, BlockStatisticsOfAFinishedFile) {
  // 10 blocks: 2 reused, 3 from origin (1 shifted), 2 elsewhere, 3 pulled.
  const Bytes content = randomBytes(10 * 1024, 7);
  auto f = Record("s", content, 1024, true);
  Runner();
  sharedPullerState::Params p;
  p.file = f;
  p.fs = disk;
  p.folder = "f1";
  p.tempName = TempName("s");
  // Blocks 0 and 1 count as already present in the temporary file, which leaves 8 of the 10 to
  // obtain.
  p.reused = {0, 1};
  p.blocksToObtain = 8;
  OnDisk(TempName("s"), content);  // an earlier attempt's
  auto state = std::make_shared<sharedPullerState>(model.clock(), std::move(p));
  auto w = state->tempFile();
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_FALSE(w->WriteAt(content, 0));
  // Blocks 2 and 3 come from the origin, block 4 from the origin but shifted, and 5 and 6 from
  // elsewhere. That gives copyTotal 5, copyOrigin 3 and copyOriginShifted 1.
  for (int i = 2; i < 7; i++) {
    state->copyDone(f.Blocks[static_cast<size_t>(i)]);
    if (i < 4) state->copiedFromOrigin();
    if (i == 4) state->copiedFromOriginShifted();  // counts as from origin too
  }
  for (int i = 7; i < 10; i++) {
    state->pullStarted();
    state->pullDone(f.Blocks[static_cast<size_t>(i)]);
  }
  runner->queue().Push("s", f.Size, f.ModTime());
  (void)runner->queue().Pop();
  // The statistics are not kept per runner, so whatever earlier tests added is cleared before the
  // finisher runs.
  blockStatsCopy(true);
  finishQueue in(1);
  ASSERT_FALSE(in.Send(state));
  in.Close();
  queueSinks out;
  runner->finisherRoutine(ignores, in, out.db, out.scan);
  EXPECT_EQ(out.Jobs(), std::vector<std::string>{"2 s"});
  auto stats = blockStatsCopy(true);
  // The finisher adds 2 reused, 5 copied and 3 pulled blocks. It reports copyOrigin as 3 - 1 = 2,
  // without the shifted block, and copyElsewhere as 5 - 3 = 2, so no block is counted twice.
  EXPECT_EQ(stats["total"], 10);
  EXPECT_EQ(stats["reused"], 2);
  EXPECT_EQ(stats["copyOrigin"], 2);
  EXPECT_EQ(stats["copyOriginShifted"], 1);
  EXPECT_EQ(stats["copyElsewhere"], 2);
  EXPECT_EQ(stats["pulled"], 3);
}

// A pull that merges the local version into a record of a secret folder
// (the finisher's conflict, a deletion's conflict, a metadata-only update)
// makes a record its signer never signed. What the runner stores, and
// announces next, must still verify at every holder of the secret: the
// read-write holder signs the merged record, the read-only holder, which
// cannot sign, keeps the record as it was received.
TEST_F(FinisherTest, ARecordOfASecretFolderThatAPullMergesStaysSigned) {
  const auto key = foldersecret::NewSecretKey();
  // Signs as the peer does, with the full key even in the rounds where the runner holds only the
  // read secret. signFiles works on a list in place, hence the vector of one.
  auto sign = [&](protocol::FileInfo f) {
    std::vector<protocol::FileInfo> one{std::move(f)};
    signFiles(*key, "folder", one);
    return one[0];
  };
  const Bytes content = randomBytes(testing::kBlock + 7, 8);
  Known("source", content);
  // Each sets up a local record and pulls a signed peer's record
  // concurrent with it; the peer's record and what the runner stores.
  struct Pulled {
    protocol::FileInfo peer, stored;
  };
  struct Case {
    std::string what;
    std::function<Pulled(const std::string&)> pull;
  } cases[] = {
      {"a conflicting file is finished",
       [&](const std::string& n) {
         Known(n, randomBytes(100, 9));
         Pulled p{sign(Record(n, content)), {}};
         queueSinks out;
         EXPECT_TRUE(Finish(p.peer, out));
         out.Close();
         EXPECT_EQ(out.jobs.size(), 1u);
         if (!out.jobs.empty()) p.stored = out.jobs[0].file;
         return p;
       }},
      {"a conflicting deletion",
       [&](const std::string& n) {
         auto del = Deletion(Known(n, randomBytes(100, 10)));
         // The deletion derived from the local record gets a vector of its own, concurrent with
         // the local one. This has to happen before signing, as the signature must fit the version
         // sent.
         del.Version = protocol::Vector().Update(protocol::ShortID{0x77});
         Pulled p{sign(del), {}};
         queueSinks out;
         Runner().deleteFile(p.peer, out.db, out.scan);
         out.Close();
         EXPECT_EQ(out.jobs.size(), 1u);
         if (!out.jobs.empty()) p.stored = out.jobs[0].file;
         return p;
       }},
      {"the same content made on both sides",
       [&](const std::string& n) {
         Known(n, content);
         Pulled p{sign(Record(n, content)), {}};
         // A metadata-only update returns its record directly instead of sending a job, so no
         // sinks are needed here.
         auto stored = Runner().pipeline().shortcutFile(p.peer);
         EXPECT_TRUE(stored);
         if (stored) p.stored = *stored;
         return p;
       }},
  };
  for (bool readWrite : {true, false}) {
    // The folder ID decides what the runner can do: the full key lets it sign a merged record, the
    // read secret only lets it check one.
    cfg.ID = readWrite ? key->String() : *key->ReadSecret();
    receiveOnly = !readWrite;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (readWrite ? ", read-write" : ", read-only"));
      const std::string name = std::string(readWrite ? "rw" : "ro") + std::to_string(&c - cases);
      const auto [peer, stored] = c.pull(name);
      // The sinks only collect jobs and nothing writes them to the set, so this is still the local
      // record from before the pull, the one the merge has to include.
      const auto local = set->Get(protocol::LocalDeviceID, name);
      ASSERT_TRUE(local);
      // A pull that stored nothing leaves a default record with no name, and is caught here before
      // the versions are compared.
      ASSERT_EQ(stored.Name, name);
      if (readWrite) {
        EXPECT_EQ(stored.Version, peer.Version.Merge(local->Version));
      } else {
        EXPECT_EQ(stored.Version, peer.Version) << "the record as it was received";
        EXPECT_EQ(stored.Signature.Sign, peer.Signature.Sign);
      }
      // checkFiles returns the records it accepts, so a size of 1 means that this one passed as if
      // received from device 0x77.
      EXPECT_EQ(checkFiles(*key, "folder", testing::dev(0x77), {stored}).size(), 1u)
          << "the stored record verifies";
    }
  }
}

}  // namespace
}  // namespace tw::model
