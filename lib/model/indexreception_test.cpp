// Index reception and remote download progress: what a device's indexes
// store, which folders they may reach, signatures, and the temporary
// blocks a device announces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/peer_testing.h"

namespace tw::model {
namespace {

using testing::EventWatch;
using testing::fileRecord;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::symlinkRecord;

// The tests call the model's reception methods as if kPeer had sent the messages, then look at the
// peer's records in the folder's FileSet, the temporary blocks kept for the device, and the events
// on the bus. Records and progress updates are built with the same short ID in their version
// counters, so equal counters mean equal versions. Tests that expect temporary blocks connect the
// peer first, since these are kept per device. Fake folder runners count the pulls that the index
// messages trigger.
const protocol::ShortID kPeerShort = kPeer.Short();

class IndexReceptionTest : public testing::PeerFixture {
 protected:
  IndexReceptionTest() { cfg.Options.ProgressUpdateIntervalS = -1; }

  // A record of the peer with the given blocks and version counter.
  static protocol::FileInfo peerFile(const std::string& name, uint64_t counter, int blocks = 1) {
    auto f = fileRecord(name, kPeerShort, counter, int64_t{blocks} * 131072);
    // The model takes a file's block count from Blocks.size(), so the list is grown to match the
    // size: four blocks give 524288 bytes and four copies of the first block. Their equal contents
    // do not matter to that count.
    f.Blocks.resize(static_cast<size_t>(blocks), f.Blocks[0]);
    return f;
  }
  static protocol::FileDownloadProgressUpdate append(const std::string& name, uint64_t counter,
                                                     std::vector<int32_t> indexes) {
    protocol::FileDownloadProgressUpdate u;
    u.UpdateType = protocol::UpdateTypeAppend;
    u.Name = name;
    // One counter of the peer's, as in peerFile; an index record forgets announced blocks only
    // when its version matches.
    u.Version.Counters.push_back({kPeerShort, counter});
    u.BlockIndexes = std::move(indexes);
    return u;
  }
  // Empty both when the device has no download state and when that state holds nothing for the
  // folder.
  std::map<std::string, int> Announced(const std::string& folder) {
    auto s = ModelTestPeer::downloads(*model, kPeer);
    if (!s) return {};
    return s->GetBlockCounts(folder).value_or(std::map<std::string, int>{});
  }
};

TEST_F(IndexReceptionTest, AFullIndexReplacesTheDevicesRecordsAndAnUpdateAddsToThem) {
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  m.AddFolder(f1);
  m.StartFolder("f1");
  auto runner = runners.Latest("f1");
  auto set = m.folderFiles("f1");
  EventWatch events(bus, events::kRemoteIndexUpdated);
  auto a = peerFile("a", 1), b = peerFile("b", 1);
  // Sequences are set by hand because the event's version field reports the device's sequence in
  // the FileSet.
  a.Sequence = 1;
  b.Sequence = 2;

  m.Index(kPeer, "f1", {a, b});
  EXPECT_TRUE(set->Get(kPeer, "a"));
  auto c = peerFile("c", 1);
  c.Sequence = 3;
  // Unlike Index, an update does not drop the device's earlier records, so a stays.
  m.IndexUpdate(kPeer, "f1", {c});
  EXPECT_TRUE(set->Get(kPeer, "a"));
  EXPECT_TRUE(set->Get(kPeer, "c"));
  m.IndexUpdate(kPeer, "f1", {});  // stores nothing, still announced and pulled
  EXPECT_TRUE(set->Get(kPeer, "c"));
  m.Index(kPeer, "f1", {});  // an empty full index leaves the device with nothing
  EXPECT_FALSE(set->Get(kPeer, "a"));
  EXPECT_FALSE(set->Get(kPeer, "c"));

  // items counts the records of the message, version is the device's sequence after it: 2 from b,
  // 3 from c, still 3 after the empty update, and 0 once the empty index has dropped everything.
  std::vector<nlohmann::json> want = {
      {{"device", kPeer.String()}, {"folder", "f1"}, {"items", 2}, {"version", 2}},
      {{"device", kPeer.String()}, {"folder", "f1"}, {"items", 1}, {"version", 3}},
      {{"device", kPeer.String()}, {"folder", "f1"}, {"items", 0}, {"version", 3}},
      {{"device", kPeer.String()}, {"folder", "f1"}, {"items", 0}, {"version", 0}},
  };
  for (const auto& w : want) {
    auto ev = events.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev->Data, w);
  }
  // One pull for each of the four messages, the two empty ones included, as the trigger runs
  // whenever handleIndex leaves after finding the folder.
  EXPECT_EQ(runner->pulls.load(), 4);
}

TEST_F(IndexReceptionTest, AFolderAddedButNotStartedStoresWithoutAPull) {
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  // Adding the folder creates its FileSet but no runner, so the pull trigger holds a null pointer
  // and does nothing.
  m.AddFolder(f1);
  EventWatch events(bus, events::kRemoteIndexUpdated);
  m.Index(kPeer, "f1", {peerFile("a", 1)});
  EXPECT_TRUE(m.folderFiles("f1")->Get(kPeer, "a"));
  EXPECT_TRUE(events.Next());
  EXPECT_TRUE(runners.Made().empty());
}

TEST_F(IndexReceptionTest, IndexesOfFoldersNotExchangedAreDroppedWithTheirLine) {
  auto paused = Folder("paused", "", {kPeer});
  paused.Paused = true;
  auto notShared = Folder("private");
  for (const auto& f : {paused, notShared}) Configure(f);
  Model& m = MakeModel();
  // Only the private folder is added. It has a FileSet but is not shared with the peer, and its ID
  // is no valid secret that would admit whoever names it; the paused folder is never added to the
  // model.
  m.AddFolder(notShared);
  m.StartFolder("private");
  auto runner = runners.Latest("private");
  LogCapture logs;
  // The watch begins after the folder has started, so events of the start cannot be mistaken for
  // events of the refused indexes.
  EventWatch events(bus, events::kAllEvents);
  for (const std::string folder : {"paused", "private", "nosuch"}) {
    for (bool update : {false, true}) {
      SCOPED_TRACE(folder + (update ? " update" : ""));
      if (update) {
        m.IndexUpdate(kPeer, folder, {peerFile("a", 1)});
      } else {
        m.Index(kPeer, folder, {peerFile("a", 1)});
      }
      // The text differs by folder and by kind, so each of the six messages must account for
      // exactly one line of its own.
      EXPECT_EQ(logs.Count({std::string(update ? "Index update" : "Index") +
                            " for unexpected folder ID \"" + folder + "\" sent from device \"" +
                            kPeer.String() +
                            "\"; ensure that the folder exists and that this device is selected "
                            "under \"Share With\" in the folder configuration."}),
                1u);
    }
  }
  EXPECT_FALSE(m.folderFiles("private")->Get(kPeer, "a"));
  EXPECT_TRUE(events.Drain().empty());
  EXPECT_EQ(runner->pulls.load(), 0);
}

TEST_F(IndexReceptionTest, ASecretFolderIsReachedByItsHashOrTextAndAdmitsWhoeverNamesIt) {
  auto secret = foldersecret::NewSecretKey();
  const std::string text = secret->String(), hash = secret->Hash();
  // Shared with nobody in the configuration.
  auto sec = Folder(text);
  Configure(sec);
  Model& m = MakeModel();
  m.AddFolder(sec);
  LogCapture logs;
  EventWatch events(bus, events::kRemoteIndexUpdated);

  std::vector<protocol::FileInfo> a = {peerFile("a", 1)}, b = {peerFile("b", 1)};
  // Records of a secret folder need a valid signature, or they are dropped before they are stored.
  ModelTestPeer::sign(m, text, a);
  ModelTestPeer::sign(m, text, b);
  // The hash is translated to the secret text on reception, so the records are found under the
  // text. As the folder is shared with nobody yet, this first message also admits the peer.
  m.Index(kPeer, hash, a);
  ASSERT_TRUE(m.folderFiles(text)->Get(kPeer, "a"));
  EXPECT_EQ(ModelTestPeer::folderDevices(m, text), (std::set<protocol::DeviceID>{kMe, kPeer}));
  EXPECT_EQ(ModelTestPeer::deviceFolders(m, kPeer), std::vector<std::string>{text});
  // Found shared at once the second time; nothing is recorded again.
  m.IndexUpdate(kPeer, text, b);
  EXPECT_TRUE(m.folderFiles(text)->Get(kPeer, "b"));
  EXPECT_EQ(ModelTestPeer::deviceFolders(m, kPeer), std::vector<std::string>{text});
  for (int i = 0; i < 2; i++) {
    auto ev = events.Next();
    ASSERT_TRUE(ev);
    // Events carry the secret text itself, while the log lines checked below name the folder by
    // its hash.
    EXPECT_EQ((*ev->Data)["folder"], text);
  }
  // The configuration is not changed by the admission.
  EXPECT_EQ(wrapper->Folder(text).first.DeviceIDs(), std::vector<protocol::DeviceID>{kMe});
  EXPECT_EQ(logs.Count({"Index (in): " + kPeer.String() + " / \"" + hash + "\": 1 files"}), 1u);
  EXPECT_EQ(logs.Count({"Index update (in): " + kPeer.String() + " / \"" + hash + "\": 1 files"}),
            1u);
  // Holds for all lines captured since before the first index, so new logging on this path must
  // keep to the wire name too.
  EXPECT_FALSE(logs.Contains(text));
}

TEST_F(IndexReceptionTest, RecordsWithABadSignatureAreDroppedAndTheRestStored) {
  auto secret = foldersecret::NewSecretKey();
  auto sec = Folder(secret->String(), "", {kPeer});
  Configure(sec);
  Model& m = MakeModel();
  m.AddFolder(sec);
  EventWatch events(bus, events::kRemoteIndexUpdated);
  std::vector<protocol::FileInfo> files = {peerFile("good", 1), peerFile("forged", 1),
                                           peerFile("unsigned", 1)};
  ModelTestPeer::sign(m, secret->String(), files);
  // Changed after signing, so the signature no longer fits the record.
  files[1].Size += 1;
  files[2].Signature = {};
  m.Index(kPeer, secret->Hash(), files);
  auto set = m.folderFiles(secret->String());
  EXPECT_TRUE(set->Get(kPeer, "good"));
  EXPECT_FALSE(set->Get(kPeer, "forged"));
  EXPECT_FALSE(set->Get(kPeer, "unsigned"));
  auto ev = events.Next();
  ASSERT_TRUE(ev);
  // Three records were sent, but the count is taken after the signature check and covers only the
  // one that was kept.
  EXPECT_EQ((*ev->Data)["items"], 1);
}

TEST_F(IndexReceptionTest, ListedRegularFilesForgetTheSendersTemporaryBlocksOfThatVersionOnly) {
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  m.AddFolder(f1);
  // Gives the device the state in which its announced blocks are kept.
  auto conn = Connect(kPeer);
  // The global records bound what may be announced.
  m.IndexUpdate(kPeer, "f1", {peerFile("a", 2, 4), peerFile("d", 2, 4), peerFile("l", 2, 4)});
  // The announced version 1 differs from the global version 2, which does no harm: the bound is
  // looked up by name alone, and indexes 0 and 1 lie below the global count of four blocks.
  m.DownloadProgress(kPeer, "f1",
                     {append("a", 1, {0, 1}), append("d", 1, {0}), append("l", 1, {0})});
  ASSERT_EQ(Announced("f1"), (std::map<std::string, int>{{"a", 2}, {"d", 1}, {"l", 1}}));

  // Another version, a directory, a deleted file, a symbolic link: nothing
  // is forgotten.
  auto dir = peerFile("d", 1);
  dir.Type = protocol::FileInfoTypeDirectory;
  auto gone = peerFile("a", 1);
  gone.Deleted = true;
  auto link = symlinkRecord("l", kPeerShort);
  m.IndexUpdate(kPeer, "f1", {peerFile("a", 3, 4), dir, gone, link});
  EXPECT_EQ(Announced("f1"), (std::map<std::string, int>{{"a", 2}, {"d", 1}, {"l", 1}}));

  // The very version: forgotten.
  m.IndexUpdate(kPeer, "f1", {peerFile("a", 1, 4)});
  // Only a is gone: forgetting goes by name as well as version, so the blocks of d and l remain.
  EXPECT_EQ(Announced("f1"), (std::map<std::string, int>{{"d", 1}, {"l", 1}}));
}

TEST_F(IndexReceptionTest, DownloadProgressIsKeptAndAnnouncedOnlyForFoldersWithTemporaryIndexes) {
  auto f1 = Folder("f1", "", {kPeer});
  auto sendOnly = Folder("sendonly", "", {kPeer});
  sendOnly.Type = config::FolderType::kSendOnly;
  auto noTemp = Folder("notemp", "", {kPeer});
  noTemp.DisableTempIndexes = true;
  auto notShared = Folder("private");
  for (const auto& f : {f1, sendOnly, noTemp, notShared}) Configure(f);
  Model& m = MakeModel();
  for (const auto& f : {f1, sendOnly, noTemp, notShared}) {
    m.AddFolder(f);
    // Each folder gets a record of a with four blocks, so a refused update below cannot be put
    // down to a missing block count.
    m.folderFiles(f.ID)->Update(kPeer, {peerFile("a", 1, 4)});
  }
  auto conn = Connect(kPeer);
  EventWatch events(bus, events::kRemoteDownloadProgress);

  // The first two are shared but refused for their type or their disabled temporary indexes; the
  // last two already fail the sharing test.
  for (const std::string folder : {"sendonly", "notemp", "private", "nosuch"}) {
    m.DownloadProgress(kPeer, folder, {append("a", 1, {0, 1})});
    EXPECT_TRUE(Announced(folder).empty()) << folder;
  }
  EXPECT_TRUE(events.Drain().empty());

  // The file nosuch has no global record and so no block count to bound it; its block is not kept,
  // and the state below lists only the two blocks of a.
  m.DownloadProgress(kPeer, "f1", {append("a", 1, {0, 1}), append("nosuch", 1, {0})});
  auto ev = events.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data,
            (nlohmann::json{{"device", kPeer.String()}, {"folder", "f1"}, {"state", {{"a", 2}}}}));
}

}  // namespace
}  // namespace tw::model
