// Secret folders on the wire and in the log: wire names both ways, the
// tracker bookkeeping of a peer's cluster configuration, and no secret text
// in any log line.
#include <gtest/gtest.h>

#include "model/model_testing.h"
#include "model/signatures.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::ModelFixture;

class SecretFolderTest : public ModelFixture {
 protected:
  foldersecret::SecretKey rw = foldersecret::NewSecretKey();
  std::string rwText = rw->String();
  std::string roText = *rw->ReadSecret();
  std::string hash = rw->Hash();
};

TEST_F(SecretFolderTest, BothHoldersNameTheFolderByOneHashAndMapItBack) {
  for (const auto& held : {rwText, roText}) {
    SCOPED_TRACE(held == rwText ? "read-write holder" : "read-only holder");
    Close();
    cfg.Folders->clear();
    auto f = Folder(held);
    Configure(f);
    Make();
    model->AddFolder(f);

    EXPECT_EQ(ModelTestPeer::send(*model, held), hash);
    EXPECT_EQ(hash.size(), 64u);
    // The other form, never added here, parses to the same hash.
    EXPECT_EQ(ModelTestPeer::send(*model, held == rwText ? roText : rwText), hash);
    for (const auto& received : {hash, rwText, roText}) {
      EXPECT_EQ(ModelTestPeer::receive(*model, received), held);
    }
  }
}

TEST_F(SecretFolderTest, NamesOfNoLocalFolderComeBackUnchanged) {
  auto other = foldersecret::NewSecretKey();
  Configure(Folder("plain"));
  Make();
  model->AddFolder(Folder("plain"));
  for (const auto& name :
       {std::string("plain"), std::string("unknown"), other->String(), other->Hash()}) {
    EXPECT_EQ(ModelTestPeer::receive(*model, name), name);
  }
  EXPECT_EQ(ModelTestPeer::send(*model, "plain"), "plain");
}

TEST_F(SecretFolderTest, ARemovedSecretFolderKeepsItsHashMapping) {
  auto f = Folder(rwText);
  Configure(f);
  Make();
  model->AddFolder(f);
  model->StartFolder(rwText);
  model->RemoveFolder(f);
  EXPECT_EQ(ModelTestPeer::receive(*model, hash), rwText);
  EXPECT_FALSE(model->folderCfg(rwText));
}

TEST_F(SecretFolderTest, RestartingASecretFolderAnnouncesItAgain) {
  auto f = Folder(rwText);
  Configure(f);
  Make();
  model->AddFolder(f);
  model->StartFolder(rwText);
  ASSERT_TRUE(tracker.WaitCalls("AddTrackerFolder", 1));
  model->RestartFolder(f);
  ASSERT_TRUE(tracker.WaitCalls("AddTrackerFolder", 2));
  for (const auto& c : tracker.CallsOf("AddTrackerFolder")) EXPECT_EQ(c.folder, rwText);
  EXPECT_EQ(ModelTestPeer::receive(*model, hash), rwText);
  // A plain folder is never announced.
  auto plain = Folder("plain");
  Configure(plain);
  model->AddFolder(plain);
  model->RemoveFolder(f);
  ASSERT_TRUE(tracker.WaitCalls("RemoveTrackerFolder", 1));
  EXPECT_EQ(tracker.CallsOf("AddTrackerFolder").size(), 2u);
}

TEST_F(SecretFolderTest, APeerNamingASecretFolderIsHandedToTheTracker) {
  auto unsharedSecret = foldersecret::NewSecretKey();
  auto sharedSecret = foldersecret::NewSecretKey();
  auto secretF = Folder(unsharedSecret->String());
  auto sharedF = Folder(sharedSecret->String(), "", {kPeer});
  auto plainF = Folder("plain");
  auto plainShared = Folder("plainShared", "", {kPeer});
  for (const auto& f : {secretF, sharedF, plainF, plainShared}) Configure(f);
  LogCapture logs;
  Make();
  for (const auto& f : {secretF, sharedF, plainF, plainShared}) model->AddFolder(f);
  ModelTestPeer::setHello(*model, kPeer, {.DeviceName = "laptop"});

  // The peer names the unshared secret folder (by its read-only text, as
  // an old peer might), the shared secret folder, and the unshared plain
  // folder; it no longer names the shared plain folder.
  protocol::ClusterConfig cc;
  cc.Folders.push_back({.ID = *unsharedSecret->ReadSecret()});
  cc.Folders.push_back({.ID = sharedSecret->Hash()});
  cc.Folders.push_back({.ID = "plain"});
  ModelTestPeer::updateFolderDevice(*model, kPeer, cc);

  auto setups = tracker.CallsOf("SetupFolderDevice");
  ASSERT_EQ(setups.size(), 1u);
  EXPECT_EQ(setups[0].folder, secretF.ID);
  EXPECT_EQ(setups[0].device, kPeer);
  EXPECT_EQ(setups[0].name, "laptop");
  auto keeps = tracker.CallsOf("KeepFolderDevice");
  ASSERT_EQ(keeps.size(), 1u);
  EXPECT_EQ(keeps[0].folder, secretF.ID);
  auto noKeeps = tracker.CallsOf("NoKeepFolderDevice");
  ASSERT_EQ(noKeeps.size(), 1u);
  EXPECT_EQ(noKeeps[0].folder, "plainShared");
  EXPECT_EQ(logs.Count({"updateFolderDeviceLocked Discover Folder", unsharedSecret->Hash(),
                        "New Device", kPeer.String(), "laptop"}),
            1u);
  EXPECT_FALSE(logs.Contains(unsharedSecret->String()));
}

// With every facility's debug lines on, a secret folder's whole life in
// the model names it by its hash and never shows either secret text.
TEST_F(SecretFolderTest, NoLogLineShowsTheSecret) {
  auto f = Folder(rwText, "", {kPeer});
  Configure(f);
  LogCapture logs(/*allDebug=*/true);
  Make();
  model->AddFolder(f);
  model->StartFolder(rwText);
  Serve();
  ASSERT_TRUE(tracker.WaitCalls("AddTrackerFolder", 1));
  model->RestartFolder(f);
  std::vector<protocol::FileInfo> files(2);
  files[0].Name = "a";
  files[1].Name = "b";
  ModelTestPeer::sign(*model, rwText, files);
  files[1].Size = 1;  // breaks its signature
  EXPECT_EQ(ModelTestPeer::check(*model, kPeer, rwText, files).size(), 1u);
  ModelTestPeer::receive(*model, hash);
  ModelTestPeer::receive(*model, roText);
  model->ResetFolder(rwText);
  model->RemoveFolder(f);
  ASSERT_TRUE(tracker.WaitCalls("RemoveTrackerFolder", 1));
  Close();

  size_t withHash = 0;
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(rwText), std::string::npos) << line;
    EXPECT_EQ(line.find(roText), std::string::npos) << line;
    withHash += line.find(hash) != std::string::npos;
  }
  // Start, restart, reset, the received names, the mapping, the signature
  // warnings: each names the folder.
  EXPECT_GE(withHash, 8u);
  EXPECT_TRUE(logs.Contains("Cleaning data for folder \"" + hash + "\""));
  EXPECT_TRUE(logs.Contains("Restarted folder " + hash));
  EXPECT_TRUE(logs.Contains("Ready to synchronize " + hash));
  EXPECT_TRUE(logs.Contains("verify file signagure fails skip file b folder " + hash));
}

}  // namespace
}  // namespace tw::model
