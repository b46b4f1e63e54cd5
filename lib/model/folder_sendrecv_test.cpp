// The send-receive runner's pull pass: the need walk, the order of the
// directly handled items, the rename shortcut, the file queue, giving up,
// cancellation, and the factory's defaults.
#include <gtest/gtest.h>

#include <regex>

#include "fs/casefoldfs.h"
#include "model/blockstats.h"
#include "model/folder_sendrecv_testing.h"
#include "modelview/fake_connection.h"

namespace tw::model {
namespace {

using testing::Bytes;
using testing::queueSinks;
using testing::randomBytes;

const protocol::DeviceID kPeer = testing::dev(0x77);

// The runner asks the model who has a block and then requests it; both callbacks are answered
// here, so no network is involved. A test announces records through Peer or PeerFile, builds a
// runner with Runner(), runs a pass, and then compares the disk, the index and the log of
// requests.
class PassTest : public testing::SendReceiveFixture {
 protected:
  PassTest() {
    // The peer serves whatever content the test gave it.
    model.onAvailability = [](const std::string&, const protocol::FileInfo&,
                              const protocol::BlockInfo&) {
      return std::vector<Availability>{{kPeer, false}};
    };
    model.onRequest = [this](const base::Context&, const protocol::DeviceID&, const std::string&,
                             const std::string& name, int64_t offset, int32_t size,
                             std::span<const uint8_t>, uint32_t,
                             bool) -> base::Result<std::vector<uint8_t>> {
      // The lock covers the log and the lookup in peerContent. PeerFile writes that map without
      // it, so call PeerFile between passes, not while one runs.
      std::lock_guard lk(mu);
      requested.push_back(name);
      // at() throws for a name that was announced without content, so a file the runner may fetch
      // has to come from PeerFile rather than from Peer alone.
      const Bytes& c = peerContent.at(name);
      // There is no bounds check. The range fits because PeerFile builds the announced record from
      // the same bytes that are served here.
      return Bytes(c.begin() + offset, c.begin() + offset + size);
    };
  }
  // A null connection means the peer is away. Its records stay in the index, so its files remain
  // needed but cannot be fetched.
  void Connected(bool on) {
    model.SetConnection(kPeer,
                        on ? std::make_shared<modelview::testing::FakeConnection>(kPeer) : nullptr);
  }
  // The peer announces records (its version of each).
  void Peer(std::vector<protocol::FileInfo> files) { set->Update(kPeer, files); }
  // The content goes in before the record, so a file is already servable once it is announced.
  void PeerFile(const std::string& name, const Bytes& content) {
    peerContent[name] = content;
    Peer({Record(name, content)});
  }
  // What the iterations stored, "<name>" with " deleted" or " invalid",
  // in order; forgotten afterwards.
  std::vector<std::string> Stored() {
    // Reads and clears under the model's lock, so each call lists just what was stored since the
    // last one. A test with several scenes relies on this.
    return model.Locked([](testing::FakeFolderModel& m) {
      std::vector<std::string> out;
      for (const auto& call : m.pulled) {
        for (const auto& f : call.files) {
          out.push_back(f.Name + (f.IsDeleted() ? " deleted" : "") +
                        (f.IsInvalid() ? " invalid" : ""));
        }
      }
      m.pulled.clear();
      return out;
    });
  }
  // Unlike Stored, this does not clear the log: the list grows over the whole test, and
  // expectations must include earlier requests.
  std::vector<std::string> Requested() {
    std::lock_guard lk(mu);
    return requested;
  }
  // Asks the index, not the disk. A file on disk still counts as needed until its record is stored
  // for the local device, so an empty result shows that the record arrived too.
  std::vector<std::string> Needed() {
    std::vector<std::string> out;
    set->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf f) {
      out.push_back(f.FileName());
      return true;
    });
    return out;
  }

  std::mutex mu;
  std::map<std::string, Bytes> peerContent;
  std::vector<std::string> requested;  // guarded by mu
};

TEST_F(PassTest, NothingNeededAndOnlyUnavailableFilesBothSucceed) {
  auto& r = Runner();
  EXPECT_TRUE(r.pull());
  EXPECT_EQ(r.getState().state, folderState::idle);

  PeerFile("away", randomBytes(10, 1));
  Connected(false);
  EXPECT_TRUE(r.pull()) << "an unavailable file counts nothing";
  // Success does not mean the need is gone: the file stays on the list for a later pass.
  EXPECT_EQ(Needed(), std::vector<std::string>{"away"});
  EXPECT_TRUE(Requested().empty());
}

// A pass whose walk found nothing needed lets the next skip the walk until
// the index changes; neither an index change nor a file that was
// unavailable may be missed.
TEST_F(PassTest, APassAfterOneThatNeededNothingPullsWhatBecameNeededOrAvailable) {
  Connected(true);
  const Bytes had = randomBytes(10, 30);
  OnDisk("have", had);
  const auto mine = Local("have", had);
  auto& r = Runner();
  EXPECT_TRUE(r.pull());
  // The peer announces the very record the local device has, so the index changes while nothing
  // becomes needed. That alone must not cause a request.
  Peer({mine});
  EXPECT_TRUE(r.pull());
  EXPECT_TRUE(Requested().empty());

  const Bytes fresh = randomBytes(10, 31);
  PeerFile("new", fresh);
  EXPECT_TRUE(r.pull());
  EXPECT_EQ(Requested(), std::vector<std::string>{"new"});
  EXPECT_EQ(ReadDisk("new"), fresh);

  // The peer leaves before the file is announced, so the next pass finds something needed that it
  // cannot get. It succeeds, and the log still holds just the earlier "new".
  Connected(false);
  const Bytes later = randomBytes(10, 32);
  PeerFile("later", later);
  EXPECT_TRUE(r.pull());
  EXPECT_EQ(Requested().size(), 1u);
  // Only the connection changes here, not the index. Had the previous pass been taken for one that
  // needed nothing, this one would skip the walk and "later" would never be fetched.
  Connected(true);
  EXPECT_TRUE(r.pull());
  EXPECT_EQ(Requested(), (std::vector<std::string>{"new", "later"}));
  EXPECT_EQ(ReadDisk("later"), later);
  EXPECT_TRUE(Needed().empty());
}

TEST_F(PassTest, AFileIsPulledIntoPlaceAndItsMissingParentMadeAndScanned) {
  Connected(true);
  const Bytes content = randomBytes(2 * testing::kBlock + 3, 2);
  // Neither p nor p/q is announced or on disk, so pulling the file has to make both.
  PeerFile("p/q/file", content);
  auto& r = Runner();
  queueSinks out;
  EXPECT_EQ(r.pullerIteration(nullptr, out.scan), 1);
  // Close joins the thread that fills scans, so the list may be read only after it.
  out.Close();
  EXPECT_EQ(ReadDisk("p/q/file"), content);
  EXPECT_EQ(ModeOf("p/q"), fs::ModeDir | 0755);
  // Just the direct parent is queued for scanning, although p is new as well.
  EXPECT_EQ(out.scans, std::vector<std::string>{"p/q"});
  EXPECT_TRUE(Needed().empty()) << "stored through the model";
  EXPECT_TRUE(r.Jobs().Progress.empty());
}

// The three scenes share one set of deletions. The first two must leave the directories and their
// local records as they are, or the last would not count three.
TEST_F(PassTest, DeletionsAreSkippedOrInvalidatedOrDoneChildrenFirst) {
  Connected(true);
  for (const std::string d : {"a", "a/b", "a/b/c"}) {
    auto local = KnownDir(d);
    Peer({Deletion(local)});
  }
  {
    SCOPED_TRACE("ignore-deletes counts nothing");
    // A runner takes its configuration when it is made, so each scene changes cfg first and calls
    // Runner() afterwards.
    cfg.IgnoreDelete = true;
    auto& r = Runner();
    queueSinks out;
    EXPECT_EQ(r.pullerIteration(nullptr, out.scan), 0);
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(Exists("a/b/c"));
  }
  {
    SCOPED_TRACE("an ignored item becomes an invalidation");
    cfg.IgnoreDelete = false;
    // The fake still lists what it is given but keeps it out of the index, so the last scene
    // starts from unchanged records.
    model.storePulled = false;
    Ignore("a/b/c\n");
    auto& r = Runner();
    queueSinks out;
    // The two counted are a/b and a. Both are tried and stay, because a/b/c is still there and
    // neither is empty.
    EXPECT_EQ(r.pullerIteration(ignores, out.scan), 2) << "the invalidation is not counted";
    const auto stored = model.Locked([](testing::FakeFolderModel& m) { return m.pulled; });
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].files.size(), 1u) << "a/b holds an ignored entry, so it stays";
    const auto& inv = stored[0].files[0];
    EXPECT_EQ(inv.Name, "a/b/c");
    EXPECT_TRUE(inv.IsInvalid());
    EXPECT_EQ(inv.ModifiedBy, model.myShortID);
    EXPECT_TRUE(inv.Blocks.empty());
    // The look above copied the list without clearing it; this call drops it, so the last scene
    // sees its own records alone.
    Stored();
    model.storePulled = true;
  }
  {
    SCOPED_TRACE("children first");
    // The matcher reaches the pass in two ways, through Runner() and as the argument of
    // pullerIteration, so both are null here.
    ignores = nullptr;
    auto& r = Runner();
    queueSinks out;
    EXPECT_EQ(r.pullerIteration(nullptr, out.scan), 3);
    // A directory can be removed only once it is empty, so the order must run from the deepest
    // path up.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"a/b/c deleted", "a/b deleted", "a deleted"}));
    EXPECT_FALSE(Exists("a"));
  }
}

TEST_F(PassTest, ANeededFileWithTheBlocksOfADeletedOneIsRenamedOnce) {
  Connected(true);
  const Bytes content = randomBytes(2 * testing::kBlock, 3);
  ASSERT_FALSE(disk->MkdirAll("b", 0755));
  auto old = Known("b/y", content);
  Peer({Deletion(old)});
  PeerFile("a/x", content);
  PeerFile("a/z", content);  // the same blocks: the candidate serves one
  // Alphabetic order puts a/x ahead of a/z, which settles which of the two gets the rename.
  cfg.Order = config::PullOrder::kAlphabetic;
  auto& r = Runner();
  queueSinks out;
  EXPECT_EQ(r.pullerIteration(nullptr, out.scan), 3);
  auto jobs = Stored();
  // The rename already stores the deletion of b/y. If the deletion step handled it again, the
  // record would appear twice.
  EXPECT_EQ(std::count(jobs.begin(), jobs.end(), "b/y deleted"), 1) << "deleted once";
  EXPECT_FALSE(Exists("b/y"));
  EXPECT_EQ(ReadDisk("a/x"), content);
  EXPECT_EQ(ReadDisk("a/z"), content);
  // a/x was renamed, never fetched.
  for (const auto& n : Requested()) EXPECT_NE(n, "a/x");
  EXPECT_TRUE(Needed().empty());
}

TEST_F(PassTest, TheRenameShortcutIsNotTakenOverSomethingOrFromAnEditedSource) {
  Connected(true);
  const Bytes content = randomBytes(testing::kBlock, 4);
  struct Case {
    std::string what;
    bool occupied;
    bool edited;
  } cases[] = {{"the target is taken", true, false}, {"the source was edited", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The names carry the index of the case, s0 and t0, then s1 and t1, so the second case does
    // not meet files left by the first.
    const std::string src = "s" + std::to_string(&c - cases),
                      dst = "t" + std::to_string(&c - cases);
    auto old = Known(src, content);
    if (c.occupied) OnDisk(dst, randomBytes(7, 5));
    // This has to follow Known, which writes the recorded content. The edit has the same length,
    // so size alone cannot reveal it.
    if (c.edited) OnDisk(src, randomBytes(testing::kBlock, 6));
    Peer({Deletion(old)});
    PeerFile(dst, content);
    auto& r = Runner();
    // The result is dropped on purpose: the call starts the counters anew, so the "renamed" read
    // below belongs to this iteration.
    blockStatsCopy(true);
    queueSinks out;
    r.pullerIteration(nullptr, out.scan);
    out.Close();
    EXPECT_EQ(blockStatsCopy(true)["renamed"], 0);
    if (c.occupied) {
      // Downloaded (from the source's blocks) and refused: the unknown file
      // at the target stays; the source is deleted as usual.
      EXPECT_EQ(ReadDisk(dst), randomBytes(7, 5));
      EXPECT_FALSE(Exists(src));
    } else {
      EXPECT_EQ(ReadDisk(src), randomBytes(testing::kBlock, 6)) << "the edit survives";
      EXPECT_EQ(PullError(src),
                "delete file: file modified but not rescanned; will try again later");
      EXPECT_EQ(ReadDisk(dst), content);
    }
  }
}

// A peer renamed a file in case only. On a disk that folds case the new
// name finds the old file, which is no file of that name: the file must
// come through under its new name, never be lost with the old one.
TEST_F(PassTest, ACaseOnlyRenameOnADiskThatFoldsCaseKeepsTheFile) {
  Connected(true);
  disk = std::make_shared<testing::usageFS>(std::make_shared<fs::testutil::CaseFoldingFS>(
      fs::NewFilesystem(fs::FilesystemTypeBasic, dir / "f1")));
  // The configuration carries a filesystem of its own, so both it and the fixture's disk must be
  // the folding one.
  cfg.cachedFilesystem = disk;
  for (bool recvOnly : {false, true}) {
    SCOPED_TRACE(recvOnly ? "receive-only" : "send-receive");
    // Each round has its own name and content, so the second cannot find blocks or records of the
    // first.
    const std::string from = recvOnly ? "notes.txt" : "report.txt";
    const std::string to = recvOnly ? "Notes.txt" : "Report.txt";
    const Bytes content = randomBytes(2 * testing::kBlock + 7, recvOnly ? 14 : 13);
    auto old = Known(from, content);
    Peer({Deletion(old)});
    PeerFile(to, content);
    receiveOnly = recvOnly;
    auto& r = Runner();
    EXPECT_TRUE(r.pull());
    EXPECT_TRUE(Needed().empty());
    // Looks at the real directory, past the folding layer. Through disk both spellings would find
    // the same file, and the check could not tell them apart.
    EXPECT_FALSE(std::filesystem::exists(dir / ("f1/" + from)));
    ASSERT_TRUE(std::filesystem::exists(dir / ("f1/" + to)));
    EXPECT_EQ(dir.Read("f1/" + to), std::string(content.begin(), content.end()));
  }
  EXPECT_TRUE(Requested().empty()) << "every block was local";
}

TEST_F(PassTest, AQueuedFileBelowALinkFails) {
  Connected(true);
  std::filesystem::create_directories(dir / "elsewhere");
  // The link leads to a real directory outside the folder. If the runner followed it, the file
  // would land in elsewhere/file.
  ASSERT_FALSE(disk->CreateSymlink((dir / "elsewhere"), "q"));
  PeerFile("q/file", randomBytes(10, 7));
  auto& r = Runner();
  queueSinks out;
  // A failed item is counted as well; the count tells the pass that there was something to do, not
  // that it worked.
  EXPECT_EQ(r.pullerIteration(nullptr, out.scan), 1);
  out.Close();
  EXPECT_TRUE(PullError("q/file").starts_with("traverses q: ")) << PullError("q/file");
  EXPECT_TRUE(r.Jobs().Progress.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/file"));
}

TEST_F(PassTest, ItemsHandledDirectlyBelowALinkFailAndLeaveItsTargetAlone) {
  Connected(true);
  const std::filesystem::path outside = dir / "elsewhere";
  std::filesystem::create_directories(outside);
  ASSERT_FALSE(disk->CreateSymlink(outside.string(), "q"));
  // A directory, a link and a deletion, each below the link; the file to
  // delete is as the index knows it, so only the link check keeps it.
  const Bytes kept = randomBytes(7, 8);
  // Known writes through the link, so x really lies in elsewhere. That is why the listing at the
  // end expects exactly this one entry.
  Peer({Dir("q/d"), Link("q/l", "anywhere"), Deletion(Known("q/x", kept))});
  auto& r = Runner();
  queueSinks out;
  EXPECT_EQ(r.pullerIteration(nullptr, out.scan), 3);
  out.Close();
  for (const std::string name : {"q/d", "q/l", "q/x"}) {
    EXPECT_TRUE(PullError(name).starts_with("traverses d: ")) << name << ": " << PullError(name);
  }
  EXPECT_TRUE(Stored().empty());
  std::vector<std::string> there;
  for (const auto& e : std::filesystem::directory_iterator(outside)) {
    there.push_back(e.path().filename());
  }
  EXPECT_EQ(there, std::vector<std::string>{"x"});
  EXPECT_EQ(dir.Read("elsewhere/x"), std::string(kept.begin(), kept.end()));
}

TEST_F(PassTest, APassGivesUpAfterThreeCountingIterations) {
  Connected(true);
  for (bool withErrors : {false, true}) {
    SCOPED_TRACE(withErrors ? "with errors" : "without errors");
    // A directory below a file fails every time; without errors, a
    // directory made every time whose record never reaches the index.
    const std::string name = withErrors ? "blocked/d" : "plain";
    // "plain" is still needed when the second round begins. Storing works by then, so it is
    // settled there and blocked/d is left as the single error.
    model.storePulled = withErrors;
    if (withErrors) OnDisk("blocked", randomBytes(3, 8));
    Peer({Dir(name)});
    auto& r = Runner();
    // The recorder must listen before the pass starts, or it could miss the event.
    auto rec = std::make_unique<testing::EventRecorder>(model.eventBus(), events::kFolderErrors);
    EXPECT_FALSE(r.pull());
    rec->Stop();
    auto posted = rec->Data(events::kFolderErrors);
    if (withErrors) {
      // One event for the whole pass, not one for each failing iteration.
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].at("folder"), "f1");
      ASSERT_EQ(posted[0].at("errors").size(), 1u);
      EXPECT_EQ(posted[0].at("errors")[0].at("path"), name);
    } else {
      EXPECT_TRUE(posted.empty());
    }
  }
}

TEST_F(PassTest, CancellationStopsTheFileQueueButTheDeletionsRun) {
  Connected(true);
  auto local = Known("del", randomBytes(10, 10));
  Peer({Deletion(local)});
  PeerFile("never", randomBytes(10, 11));
  auto& r = Runner();
  // Stopped before the iteration begins, so the queue is already cancelled when its turn comes.
  // The file still counts, which gives 2 together with the deletion.
  r.Stop();
  queueSinks out;
  EXPECT_EQ(r.pullerIteration(nullptr, out.scan), 2);
  EXPECT_EQ(Stored(), std::vector<std::string>{"del deleted"});
  EXPECT_FALSE(Exists("del"));
  EXPECT_FALSE(Exists("never"));
  EXPECT_EQ(r.Jobs().Queued, std::vector<std::string>{"never"}) << "stays queued";
}

TEST_F(PassTest, APassBeforeTheInitialScanDoesNothing) {
  Connected(true);
  PeerFile("file", randomBytes(10, 12));
  // Made by New directly, because Runner() builds a test class that marks the initial scan as
  // done. The peer is connected and has the file, so the missing scan is all that holds the pass
  // back.
  auto r = sendReceiveFolder::New(model, cfg, nullptr, disk);
  EXPECT_TRUE(std::static_pointer_cast<sendReceiveFolder>(r)->pull());
  // A zero time shows that the runner did not even change state.
  EXPECT_EQ(r->getState().changed, base::Time());
  EXPECT_FALSE(Exists("file"));
}

TEST_F(PassTest, TheFactoryAppliesItsDefaults) {
  // Zero copiers become 2 and a negative number becomes 1. A pending limit of 0 becomes 32768,
  // 1000 is raised to 16384, and 20000 lies above that and stays.
  struct Case {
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
    // Runner() would apply the effective values itself before building the runner, and the test
    // would then not show that New does it.
    auto r = std::static_pointer_cast<sendReceiveFolder>(
        sendReceiveFolder::New(model, cfg, nullptr, disk));
    EXPECT_EQ(r->effectiveCfg().Copiers, c.wantCopiers) << c.copiers;
    EXPECT_EQ(r->effectiveCfg().PullerMaxPendingKiB, c.wantKiB) << c.pendingKiB;
    EXPECT_TRUE(std::regex_match(r->String(), std::regex("sendReceiveFolder/f1@0x[0-9a-f]+")))
        << r->String();
  }
  EXPECT_TRUE(DefaultFolderFactories().contains(config::FolderType::kSendReceive));
}

}  // namespace
}  // namespace tw::model
