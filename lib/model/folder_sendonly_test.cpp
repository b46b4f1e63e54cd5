// The send-only runner: its pass merges the versions of identical files,
// invalidates ignored ones, leaves different ones needed and the disk alone,
// stores in bounded batches, and waits for the initial scan (under the loop too).
#include "model/folder_sendonly.h"

#include <gtest/gtest.h>

#include <regex>

#include "foldersecret/secret.h"
#include "model/folder_sendrecv_testing.h"
#include "model/service.h"
#include "model/signatures.h"

namespace tw::model {
namespace {

using testing::Bytes;
using testing::randomBytes;

class testSendOnly final : public sendOnlyFolder {
 public:
  testSendOnly(FolderModel& m, config::FolderConfiguration c) : sendOnlyFolder(m, std::move(c)) {
    markInitialScanDoneForTesting();
  }
};

class SendOnlyTest : public testing::SendReceiveFixture {
 protected:
  testSendOnly& SendOnly() {
    model.AddFolder(cfg, set, ignores);
    so = std::make_unique<testSendOnly>(model, cfg);
    return *so;
  }
  // A peer's newer record of name (it saw the local version first).
  protocol::FileInfo PeerOver(const protocol::FileInfo& local, const Bytes& content) {
    auto f = Record(local.Name, content);
    f.Version = local.Version.Update(protocol::ShortID{0x77});
    return f;
  }
  std::vector<std::string> Needed() {
    std::vector<std::string> out;
    set->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf f) {
      out.push_back(f.FileName());
      return true;
    });
    return out;
  }
  std::vector<size_t> BatchSizes() {
    return model.Locked([](testing::FakeFolderModel& m) {
      std::vector<size_t> out;
      for (const auto& c : m.pulled) out.push_back(c.files.size());
      return out;
    });
  }
  std::vector<protocol::FileInfo> Stored() {
    return model.Locked([](testing::FakeFolderModel& m) {
      std::vector<protocol::FileInfo> out;
      for (const auto& c : m.pulled) out.insert(out.end(), c.files.begin(), c.files.end());
      return out;
    });
  }

  std::unique_ptr<testSendOnly> so;
};

TEST_F(SendOnlyTest, OnlyIdenticalFilesMergeAndTheDiskIsNeverTouched) {
  const Bytes content = randomBytes(3000, 1);
  const Bytes other = randomBytes(3000, 2);
  struct Case {
    std::string name;
    std::function<void(protocol::FileInfo&)> peerChange;  // on the peer's record
    bool merged;                                          // without ignorePerms
  } cases[] = {
      {"same", nullptr, true},
      {"content", [&](protocol::FileInfo& f) { f.Blocks = Record("x", other).Blocks; }, false},
      {"mtime", [](protocol::FileInfo& f) { f.ModifiedNs++; }, false},
      {"perms", [](protocol::FileInfo& f) { f.Permissions = 0600; }, false},
      {"type",
       [](protocol::FileInfo& f) {
         f.Type = protocol::FileInfoTypeDirectory;
         f.Blocks.clear();
         f.Size = 0;
       },
       false},
  };
  // Every case on its own file, with and without ignorePerms.
  for (bool ignorePerms : {false, true}) {
    SCOPED_TRACE(ignorePerms);
    cfg.IgnorePerms = ignorePerms;
    const std::string prefix = ignorePerms ? "ip-" : "p-";
    std::map<std::string, protocol::FileInfo> locals, peers;
    for (const auto& c : cases) {
      const std::string name = prefix + c.name;
      locals[name] = Known(name, content);
      peers[name] = PeerOver(locals[name], content);
      if (c.peerChange) c.peerChange(peers[name]);
      set->Update(testing::dev(0x77), {peers[name]});
    }
    // An ignored needed file, and one without a local record.
    Ignore("*-ignored\n");
    set->Update(testing::dev(0x77),
                {Record(prefix + "ignored", content), Record(prefix + "unknown", other)});

    EXPECT_TRUE(SendOnly().pull());
    std::map<std::string, protocol::FileInfo> stored;
    for (auto& f : Stored()) stored[f.Name] = f;
    model.Locked([](testing::FakeFolderModel& m) { m.pulled.clear(); });
    const auto needed = Needed();
    auto isNeeded = [&](const std::string& n) {
      return std::find(needed.begin(), needed.end(), n) != needed.end();
    };
    for (const auto& c : cases) {
      const std::string name = prefix + c.name;
      SCOPED_TRACE(name);
      const bool merged = c.merged || (ignorePerms && c.name == "perms");
      if (merged) {
        ASSERT_TRUE(stored.contains(name));
        EXPECT_EQ(stored[name].Version, peers[name].Version.Merge(locals[name].Version));
        EXPECT_FALSE(stored[name].IsInvalid());
        EXPECT_FALSE(isNeeded(name));
      } else {
        EXPECT_FALSE(stored.contains(name));
        EXPECT_TRUE(isNeeded(name));
      }
      // Never a write: the local file is as it was.
      EXPECT_EQ(ReadDisk(name), content);
    }
    // The ignored file is stored invalid, by us, without blocks.
    ASSERT_TRUE(stored.contains(prefix + "ignored"));
    EXPECT_TRUE(stored[prefix + "ignored"].IsInvalid());
    EXPECT_EQ(stored[prefix + "ignored"].ModifiedBy, model.myShortID);
    EXPECT_TRUE(stored[prefix + "ignored"].Blocks.empty());
    // The file without a local record is skipped: still needed, nothing written.
    EXPECT_FALSE(stored.contains(prefix + "unknown"));
    EXPECT_TRUE(isNeeded(prefix + "unknown"));
    EXPECT_FALSE(Exists(prefix + "unknown"));
    // With ignorePerms the first round's "p-perms" is now identical too.
    if (ignorePerms) {
      EXPECT_TRUE(stored.contains("p-perms"));
    }
    EXPECT_EQ(stored.size(), ignorePerms ? 4u : 2u) << [&] {
      std::string names;
      for (const auto& [n, f] : stored) names += n + " ";
      return names;
    }();

    // What differs stays needed at the next pass too, and nothing is stored.
    EXPECT_TRUE(SendOnly().pull());
    EXPECT_TRUE(Stored().empty());
    ignores = nullptr;
  }
}

// The send-only side and a peer made the same file apart. In a secret
// folder the merged record is signed anew, so that its peers accept it.
TEST_F(SendOnlyTest, AMergedRecordOfASecretFolderIsSignedAnew) {
  const auto key = foldersecret::NewSecretKey();
  cfg.ID = key->String();
  const Bytes content = randomBytes(3000, 3);
  const auto local = Known("same", content);
  std::vector<protocol::FileInfo> peer{Record("same", content)};
  signFiles(*key, "folder", peer);
  set->Update(testing::dev(0x77), peer);
  ASSERT_EQ(Needed(), std::vector<std::string>{"same"}) << "the peer's record wins";
  EXPECT_TRUE(SendOnly().pull());
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Version, peer[0].Version.Merge(local.Version));
  EXPECT_EQ(checkFiles(*key, "folder", testing::dev(0x77), stored).size(), 1u);
}

TEST_F(SendOnlyTest, MergeableFilesAreStoredInBatchesOfAThousand) {
  std::vector<protocol::FileInfo> peers;
  for (int i = 0; i < 2500; i++) {
    auto local = Local("f" + std::to_string(i), {});
    peers.push_back(PeerOver(local, {}));
  }
  set->Update(testing::dev(0x77), peers);
  EXPECT_TRUE(SendOnly().pull());
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(Needed(), std::vector<std::string>{});
}

TEST_F(SendOnlyTest, ABatchIsStoredOnceItsBytesPassTheLimit) {
  // Records of many small blocks: a few fill a batch past the byte limit
  // long before the record limit.
  const Bytes content = randomBytes(800 * 1024, 3);
  auto local = Local("big", content, 1024);
  const size_t perBatch = kSendOnlyMaxBatchBytes / local.ProtoSize() + 1;
  ASSERT_LT(perBatch, 10u);
  std::vector<protocol::FileInfo> peers;
  for (int i = 0; i < 10; i++) {
    auto l = local;
    l.Name = "big" + std::to_string(i);
    set->Update(protocol::LocalDeviceID, {l});
    auto p = l;
    p.Version = l.Version.Update(protocol::ShortID{0x77});
    peers.push_back(p);
  }
  set->Update(testing::dev(0x77), peers);
  EXPECT_TRUE(SendOnly().pull());
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{perBatch, 10 - perBatch}));
}

TEST_F(SendOnlyTest, APassBeforeTheInitialScanFailsAndTheRunnerIsNeverSyncing) {
  auto local = Known("file", randomBytes(100, 4));
  set->Update(testing::dev(0x77), {PeerOver(local, randomBytes(100, 4))});
  model.AddFolder(cfg, set, ignores);
  auto r = sendOnlyFolder::New(model, cfg, nullptr, disk);
  auto* runner = dynamic_cast<sendOnlyFolder*>(r.get());
  ASSERT_NE(runner, nullptr);
  EXPECT_FALSE(runner->pull());
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(std::regex_match(runner->String(), std::regex("sendOnlyFolder/f1@0x[0-9a-f]+")))
      << runner->String();
  EXPECT_TRUE(r->PullErrors().empty());
  EXPECT_TRUE(r->Jobs().Progress.empty());
  EXPECT_TRUE(r->Jobs().Queued.empty());

  EXPECT_TRUE(SendOnly().pull());
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(so->getState().state, folderState::idle);
  EXPECT_TRUE(DefaultFolderFactories().contains(config::FolderType::kSendOnly));
}

TEST_F(SendOnlyTest, AResetOfTheIndexDuringThePassSkipsWhatIsGone) {
  // The walk reads a snapshot; the index is reset (as POST
  // /rest/system/reset does) at the pass's first look-up, so the needed
  // deletion that follows has no local record any more.
  auto same = Local("a-same", {});
  set->Update(testing::dev(0x77), {PeerOver(same, {})});
  auto gone = Deletion(Local("gone", {}));
  set->Update(testing::dev(0x77), {gone});
  ASSERT_EQ(Needed(), (std::vector<std::string>{"a-same", "gone"}));
  int lookups = 0;
  model.onCurrentFolderFile = [&](const std::string& folder, const std::string& name) {
    if (lookups++ == 0) db::DropFolder(*db, folder);
    return set->Get(protocol::LocalDeviceID, name);
  };
  EXPECT_TRUE(SendOnly().pull());
  EXPECT_EQ(lookups, 2);
  EXPECT_TRUE(Stored().empty());
}

TEST_F(SendOnlyTest, UnderTheLoopAPullBeforeTheInitialScanIsRetriedAndTheLaterPassDoesTheWork) {
  auto local = Known("file", randomBytes(100, 5));
  set->Update(testing::dev(0x77), {PeerOver(local, randomBytes(100, 5))});
  cfg.RescanIntervalS = 0;
  cfg.FSWatcherEnabled = false;
  cfg.PullerPauseS = 1;
  model.AddFolder(cfg, set, ignores);
  auto r = sendOnlyFolder::New(model, cfg, nullptr, disk);
  std::thread serving([r] { EXPECT_FALSE(r->Serve(base::Background())); });
  // The initial scan's timer is pending; a pull request then fails and arms
  // the retry timer next to it.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  r->SchedulePull();
  ASSERT_TRUE(clock.BlockUntilPending(2));
  EXPECT_TRUE(Stored().empty());
  // The initial scan's end starts the pass that merges the file.
  clock.Advance(base::Milliseconds(1));
  EXPECT_TRUE(model.WaitFor([](testing::FakeFolderModel& m) { return !m.pulled.empty(); }));
  EXPECT_EQ(Needed(), std::vector<std::string>{});
  EXPECT_NE(r->getState().state, folderState::syncing);
  r->Stop();
  serving.join();
}

}  // namespace
}  // namespace tw::model
