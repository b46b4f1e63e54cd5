// Cluster configurations: the one we send, and handling the peer's: which
// folders are exchanged, where each index sender starts, index-ID resets
// and pull triggers.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/peer_testing.h"
#include "model/progress_testing.h"
#include "model/progressemitter.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::EventWatch;
using testing::FakeConnection;
using testing::fileRecord;
using testing::kMe;
using testing::kPeer;
using testing::kPeerHello;
using testing::LogCapture;
using testing::symlinkRecord;

const protocol::ShortID kMeShort = kMe.Short();

// The tests here fill in the configuration first and only then build the model, start the folders
// and, where one is needed, connect a peer.
class ClusterConfigTest : public testing::PeerFixture {
 protected:
  ClusterConfigTest() {
    // No emitter loop: the senders' waits are the only timers of the clock.
    cfg.Options.ProgressUpdateIntervalS = -1;
  }
  // Adds and starts configured folders.
  void Start(std::initializer_list<config::FolderConfiguration> folders) {
    // Callers pass only folders that are not paused; a paused one stays in the configuration
    // without being added or started.
    for (const auto& f : folders) {
      model->AddFolder(f);
      model->StartFolder(f.ID);
    }
  }
  // Local records "file0".. of the folder; its sequence is n after.
  void LocalFiles(const std::string& folder, int n) {
    std::vector<protocol::FileInfo> files;
    for (int i = 0; i < n; i++) files.push_back(fileRecord("file" + std::to_string(i), kMeShort));
    model->folderFiles(folder)->Update(protocol::LocalDeviceID, files);
  }
  // Waits until that many senders wait for a change.
  void WaitSendersIdle(size_t n) { ASSERT_TRUE(clock.BlockUntilPending(n)); }
  // Must match word for word the line logged when a sender starts, since tests count it to learn
  // that a sender began and from which sequence. wireName is the name the peer sees, so a secret
  // folder would go in by its hash.
  std::string StartLine(const std::string& wireName, const FakeConnection& c, int64_t start) {
    return "Starting sendIndexes for " + wireName + " to " + kPeer.String() + " at " + c.String() +
           " (slv=" + std::to_string(start) + ")";
  }
};

// Four folders are configured as zeta, alpha, paused and the secret one. alpha is shared only with
// the third device, so the peer is sent zeta, paused and the secret folder. Sorting by name would
// put paused before zeta, which is how the test tells configuration order from sorted order.
TEST_F(ClusterConfigTest, OurClusterConfigListsTheSharedFoldersInConfigurationOrder) {
  const auto third = dev(0x33);
  ConfigureDevice(third, "third");
  // Sets the optional fields of the third device to values unlike the defaults, so that the checks
  // below show each one being copied into the message.
  for (auto& dc : *cfg.Devices) {
    if (dc.DeviceID != third) continue;
    dc.Addresses = std::vector<std::string>{"tcp://192.0.2.3:22000"};
    dc.Compression = protocol::CompressAlways;
    dc.CertName = "cert";
    dc.Introducer = true;
  }
  auto secret = foldersecret::NewSecretKey();
  auto zeta = Folder("zeta", "Zeta", {kPeer, third});
  // zeta turns on every flag the message carries except Paused; the next but one folder turns on
  // Paused alone. A flag copied from the wrong field would show up in one of the two.
  zeta.Type = config::FolderType::kSendOnly;
  zeta.IgnorePerms = true;
  zeta.IgnoreDelete = true;
  zeta.DisableTempIndexes = true;
  auto notShared = Folder("alpha", "", {third});
  auto paused = Folder("paused", "", {kPeer});
  paused.Paused = true;
  auto sec = Folder(secret->String(), "", {kPeer});
  for (const auto& f : {zeta, notShared, paused, sec}) Configure(f);
  Model& m = MakeModel();
  Start({zeta, notShared, sec});
  LocalFiles("zeta", 3);
  auto zetaSet = m.folderFiles("zeta");
  auto theirs = fileRecord("p", kPeer.Short());
  // A peer's record carries the sequence the peer gave it, so this single record makes the peer's
  // MaxSequence 7, while our three local records make ours 3.
  theirs.Sequence = 7;
  zetaSet->Update(kPeer, {theirs});
  zetaSet->SetIndexID(kPeer, protocol::IndexID{0x5151});

  auto cc = ModelTestPeer::clusterConfig(m, kPeer);
  ASSERT_EQ(cc.Folders.size(), 3u);
  const auto& z = cc.Folders[0];
  EXPECT_EQ(z.ID, "zeta");
  EXPECT_EQ(z.Label, "Zeta");
  EXPECT_TRUE(z.ReadOnly);
  EXPECT_TRUE(z.IgnorePermissions);
  EXPECT_TRUE(z.IgnoreDelete);
  EXPECT_TRUE(z.DisableTempIndexes);
  EXPECT_FALSE(z.Paused);
  // Every device of the folder, in its list's order: we, then the others.
  ASSERT_EQ(z.Devices.size(), 3u);
  EXPECT_EQ(z.Devices[0].ID, kMe);
  // Our entry goes out under our real device ID, but its index ID and sequence are looked up in
  // the file set under LocalDeviceID.
  EXPECT_EQ(z.Devices[0].IndexID, zetaSet->IndexID(protocol::LocalDeviceID));
  EXPECT_NE(z.Devices[0].IndexID.value, 0u);
  EXPECT_EQ(z.Devices[0].MaxSequence, 3);
  EXPECT_EQ(z.Devices[1].ID, kPeer);
  EXPECT_EQ(z.Devices[1].Name, "peer");
  EXPECT_EQ(z.Devices[1].IndexID, protocol::IndexID{0x5151});
  EXPECT_EQ(z.Devices[1].MaxSequence, 7);
  const auto& t = z.Devices[2];
  EXPECT_EQ(t.ID, third);
  EXPECT_EQ(t.Name, "third");
  EXPECT_EQ(t.Addresses, std::vector<std::string>{"tcp://192.0.2.3:22000"});
  EXPECT_EQ(t.Compression, protocol::CompressAlways);
  EXPECT_EQ(t.CertName, "cert");
  EXPECT_TRUE(t.Introducer);
  EXPECT_FALSE(t.SkipIntroductionRemovals);
  // Nothing has been received from the third device, so its entry says index ID 0 and sequence 0,
  // meaning there is nothing to continue from.
  EXPECT_EQ(t.IndexID.value, 0u);
  EXPECT_EQ(t.MaxSequence, 0);

  const auto& p = cc.Folders[1];
  EXPECT_EQ(p.ID, "paused");
  EXPECT_TRUE(p.Paused);
  EXPECT_FALSE(p.ReadOnly);
  ASSERT_EQ(p.Devices.size(), 2u);
  // A paused folder still lists its devices, but no file set is consulted for it, so index IDs and
  // sequences stay 0 even for us.
  for (const auto& d : p.Devices) {
    EXPECT_EQ(d.IndexID.value, 0u);
    EXPECT_EQ(d.MaxSequence, 0);
  }
  // On the wire the secret folder is named by its hash, while the file set is still found under
  // the local ID, the secret itself.
  EXPECT_EQ(cc.Folders[2].ID, secret->Hash());
  EXPECT_EQ(cc.Folders[2].Devices[0].IndexID,
            m.folderFiles(secret->String())->IndexID(protocol::LocalDeviceID));

  // A device that shares nothing with us gets no folder.
  EXPECT_TRUE(ModelTestPeer::clusterConfig(m, dev(0x77)).Folders.empty());
}

// Our sender starts at the peer's MaxSequence for us only if the peer holds our current index ID
// and we are not behind that sequence; otherwise it starts at 0. One model serves all cases, each
// with a connection of its own.
TEST_F(ClusterConfigTest, ThePeersEntryForUsDecidesWhereOurSenderStarts) {
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  Start({f1});
  LocalFiles("f1", 3);
  const auto mine = m.folderFiles("f1")->IndexID(protocol::LocalDeviceID);
  const protocol::IndexID other{mine.value + 1};
  // Timers pending before any sender exists. A sender that has nothing more to send adds one, so
  // idle + 1 means that the single sender has caught up.
  const size_t idle = clock.Pending();

  struct Case {
    std::string name;
    protocol::IndexID theirs;
    int64_t maxSequence;
    int64_t wantStart;
    std::string wantLine;
    std::string wantKind;  // of the one message sent, "" for none
    size_t wantFiles;
  };
  const std::string prefix = "Device " + kPeer.String() + " folder f1 ";
  // Our sequence is 3. A peer that has 2 is sent the one newer record as an update; one that has 3
  // is sent nothing; one that claims 4 is ahead of us, so all 3 records go out as a full index.
  // Another ID makes the claimed 2 worthless, and ID 0 also starts at 0 but logs nothing.
  for (const auto& c : std::vector<Case>{
           {"equal ID, below", mine, 2, 2, prefix + "is delta index compatible (mlv=2)",
            "IndexUpdate", 1},
           {"equal ID, equal", mine, 3, 3, prefix + "is delta index compatible (mlv=3)", "", 0},
           {"equal ID, above", mine, 4, 0,
            prefix + "is delta index compatible, but seems out of sync with reality", "Index", 3},
           {"other ID", other, 2, 0,
            prefix + "has mismatching index ID for us (" + other.String() + " != " + mine.String() +
                ")",
            "Index", 3},
           {"ID 0", {}, 2, 0, "", "Index", 3},
           // Nonsense from a peer: everything, as updates.
           {"equal ID, negative", mine, -3, -3, prefix + "is delta index compatible (mlv=-3)",
            "IndexUpdate", 3},
       }) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto conn = Connect(kPeer);
    m.ClusterConfig(kPeer, {.Folders = {SharedFolder("f1", c.theirs, c.maxSequence)}});
    // Needed above all for the case that expects no message: without the wait, the check could
    // pass merely because the sender had not run yet.
    WaitSendersIdle(idle + 1);
    EXPECT_EQ(logs.Count({StartLine("f1", *conn, c.wantStart)}), 1u);
    if (!c.wantLine.empty()) {
      EXPECT_EQ(logs.Count({c.wantLine}), 1u);
    }
    // Counts all negotiation lines whatever their wording, so a case that logs its own line and
    // also that of another branch fails.
    EXPECT_EQ(logs.Count({"index ID"}) + logs.Count({"delta index"}), c.wantLine.empty() ? 0 : 1);
    conn->Locked([&](FakeConnection& fc) {
      if (c.wantKind.empty()) {
        EXPECT_TRUE(fc.indexes.empty());
        // Leaves only the lambda; the disconnect below still runs for this case.
        return;
      }
      ASSERT_EQ(fc.indexes.size(), 1u);
      EXPECT_EQ(fc.indexes[0].kind, c.wantKind);
      EXPECT_EQ(fc.indexes[0].files.size(), c.wantFiles);
    });
    Disconnect(*conn);
    // The stopped sender is gone before the next one is watched.
    ASSERT_TRUE(testing::eventually([&] { return clock.Pending() == idle; }));
  }
}

// The peer's entry for itself tells whether the records we hold from it are still valid. A new
// index ID drops them and is stored, the known ID keeps them and schedules a pull, and ID 0
// changes nothing.
TEST_F(ClusterConfigTest, ThePeersOwnEntryResetsItsRecordsOrTriggersAPull) {
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  Start({f1});
  auto runner = runners.Latest("f1");
  auto set = m.folderFiles("f1");
  const protocol::IndexID stored{0x1111}, fresh{0x2222};

  struct Case {
    std::string name;
    protocol::IndexID announced;
    bool wantDropped;
    int wantPulls;
  };
  for (const auto& c : std::vector<Case>{
           {"new ID", fresh, true, 0},
           {"same ID", stored, false, 1},
           {"ID 0", {}, false, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Each case begins with one record from the peer and index ID 0x1111. The first case drops the
    // record and stores 0x2222, so without this the later ones would start from its leftovers.
    set->Drop(kPeer);
    set->Update(kPeer, {fileRecord("theirs", kPeer.Short())});
    set->SetIndexID(kPeer, stored);
    LogCapture logs;
    auto conn = Connect(kPeer);
    // Read after connecting, so that only pulls caused by the message are counted.
    const int before = runner->pulls.load();
    // The first ID and sequence are what the peer knows of our index, here nothing; the second
    // pair is the peer's own index.
    m.ClusterConfig(kPeer, {.Folders = {SharedFolder("f1", {}, 0, c.announced, 5)}});
    // The handler calls SchedulePull itself before it returns, so the count can be read without
    // waiting.
    EXPECT_EQ(runner->pulls.load() - before, c.wantPulls);
    EXPECT_EQ(set->Get(kPeer, "theirs").has_value(), !c.wantDropped);
    EXPECT_EQ(set->IndexID(kPeer), c.wantDropped ? fresh : stored);
    EXPECT_EQ(logs.Count({"Device " + kPeer.String() + " folder f1 has a new index ID (" +
                          fresh.String() + ")"}),
              c.wantDropped ? 1u : 0u);
    Disconnect(*conn);
  }
}

// Six folders go into one message and each takes its own way: exchanged, paused by the peer (one
// plain, one secret), paused by us, ignored, or unknown. One that is skipped must not keep the
// others from being handled.
TEST_F(ClusterConfigTest, FoldersArePausedSkippedIgnoredOrRejectedOneByOne) {
  auto secret = foldersecret::NewSecretKey();
  auto shared = Folder("shared", "", {kPeer});
  auto peerPaused = Folder("peerpaused", "", {kPeer});
  auto sec = Folder(secret->String(), "", {kPeer});
  auto localPaused = Folder("localpaused", "", {kPeer});
  localPaused.Paused = true;
  for (const auto& f : {shared, peerPaused, sec, localPaused}) Configure(f);
  cfg.IgnoredFolders = std::vector<std::string>{"ignored"};
  Model& m = MakeModel();
  Start({shared, peerPaused, sec});
  const size_t idle = clock.Pending();
  LogCapture logs;
  EventWatch rejected(bus, events::kFolderRejected);
  auto conn = Connect(kPeer);

  // Works on a copy, as the folder is passed by value.
  auto paused = [](protocol::Folder f) {
    f.Paused = true;
    return f;
  };
  auto unknown = SharedFolder("unknown");
  unknown.Label = "U";
  auto ignored = SharedFolder("ignored");
  ignored.Label = "I";
  m.ClusterConfig(kPeer, {.Folders = {SharedFolder("shared"), paused(SharedFolder("peerpaused")),
                                      paused(SharedFolder(secret->Hash())),
                                      SharedFolder("localpaused"), ignored, unknown}});
  WaitSendersIdle(idle + 1);

  // The list holds local IDs, so the secret folder that came in by its hash is stored under its
  // secret. localpaused is missing because that pause is ours, not the peer's.
  EXPECT_EQ(ModelTestPeer::remotePausedFolders(m, kPeer),
            (std::vector<std::string>{"peerpaused", secret->String()}));
  // One sender, for the one folder exchanged.
  EXPECT_EQ(logs.Count({"Starting sendIndexes"}), 1u);
  EXPECT_EQ(logs.Count({StartLine("shared", *conn, 0)}), 1u);
  EXPECT_EQ(ModelTestPeer::senderStops(m, conn.get())->size(), 1u);
  // Skipped without a word.
  EXPECT_FALSE(logs.Contains("localpaused"));
  EXPECT_EQ(logs.Count({"Ignoring folder \"I\" (ignored) from device " + kPeer.String() +
                        " since we are configured to"}),
            1u);
  EXPECT_EQ(logs.Count({"Unexpected folder \"U\" (unknown) sent from device \"" + kPeer.String() +
                        "\"; ensure that the folder exists and that this device is selected "
                        "under \"Share With\" in the folder configuration."}),
            1u);
  // Only the unknown folder raises the event; the empty drain below shows that the ignored one
  // raised none.
  auto ev = rejected.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(
      *ev->Data,
      (nlohmann::json{{"folder", "unknown"}, {"folderLabel", "U"}, {"device", kPeer.String()}}));
  EXPECT_TRUE(rejected.Drain().empty());
  // The secret gives access to the folder, so it must not reach the log even though the message
  // dealt with that folder.
  EXPECT_FALSE(logs.Contains(secret->String()));

  // A second cluster configuration stops every sender of the first and
  // starts its own.
  auto firstStops = *ModelTestPeer::senderStops(m, conn.get());
  m.ClusterConfig(kPeer, {.Folders = {SharedFolder("shared"), SharedFolder("peerpaused")}});
  // The copy was taken before the second message because the model empties its own list; the
  // copied signals still share their state with the senders.
  for (const auto& s : firstStops) EXPECT_TRUE(s.Raised());
  EXPECT_EQ(
      logs.Count({"Close already exists sendIndexes channels  " + kPeer.String() + " at fake "}),
      1u);
  auto secondStops = *ModelTestPeer::senderStops(m, conn.get());
  ASSERT_EQ(secondStops.size(), 2u);
  for (const auto& s : secondStops) EXPECT_FALSE(s.Raised());
  // An empty list, not a missing one: a handled message with no paused folder replaces the earlier
  // list. Only the end of the connection removes the entry, as checked at the end.
  EXPECT_EQ(ModelTestPeer::remotePausedFolders(m, kPeer), std::vector<std::string>{});
  // One start from the first message and two from the second make 3. Senders log from their own
  // threads, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return logs.Count({"Starting sendIndexes"}) == 3; }));
  // And the next stops both, with a line each.
  m.ClusterConfig(kPeer, {.Folders = {}});
  for (const auto& s : secondStops) EXPECT_TRUE(s.Raised());
  // One sender stopped by the second message and two by this one make 3 lines.
  EXPECT_EQ(
      logs.Count({"Close already exists sendIndexes channels  " + kPeer.String() + " at fake "}),
      3u);
  EXPECT_TRUE(ModelTestPeer::senderStops(m, conn.get())->empty());

  // The end of the connection stops the rest and forgets its paused list.
  Disconnect(*conn);
  for (const auto& s : secondStops) EXPECT_TRUE(s.Raised());
  EXPECT_FALSE(ModelTestPeer::remotePausedFolders(m, kPeer));
}

// A peer that dialled before we knew that it shares our secret folder:
// its cluster configuration makes the tracker add it to the folder, so our
// first one lacked the folder. Our index of the folder must follow the
// cluster configuration that lists it (else the peer drops it on seeing
// our index ID there), whether the change lands while the peer's message
// is handled or after.
TEST_F(ClusterConfigTest, OurIndexOfAFolderGoesOutOnlyAfterOurClusterConfigListsIt) {
  auto secret = foldersecret::NewSecretKey();
  const auto sec = Folder(secret->String());  // shared with no one yet
  Configure(sec);
  Model& m = MakeModel();
  Start({sec});
  LocalFiles(secret->String(), 2);
  const std::string hash = secret->Hash();
  // Shares the folder with exactly the given devices, starting from sec, so an empty list makes it
  // unshared again. Returns once the change is committed and no exchange of cluster configurations
  // is running, so callers see its full effect.
  auto setDevices = [&](std::vector<protocol::DeviceID> with) {
    auto f = sec;
    for (const auto& d : with) f.Devices->push_back({d, {}});
    auto res = wrapper->SetFolder(f);
    ASSERT_FALSE(res.err) << res.err.Text();
    res.waiter.Wait();
    ASSERT_TRUE(testing::eventually([&] { return ModelTestPeer::exchangesRunning(m) == 0; }));
  };

  for (bool duringHandling : {true, false}) {
    SCOPED_TRACE(duringHandling ? "shared while handled" : "shared after");
    LogCapture logs;
    auto conn = Connect(kPeer);
    if (duringHandling) {
      // As the tracker does: the peer joins the folder before the handler
      // goes on.
      tracker.onSetup = [&](const config::FolderConfiguration&, const protocol::DeviceID& d,
                            const std::string&) {
        // This waits for the commit, and commits take the folder lock, so the handler must not
        // hold that lock when it calls the tracker.
        setDevices({d});
        return base::Error();
      };
    }
    m.ClusterConfig(kPeer, {.Folders = {SharedFolder(hash)}});
    // Cleared so that the second round's message brings no sharing change with it.
    tracker.onSetup = nullptr;
    if (!duringHandling) {
      // The sender has been told to begin before the change lands.
      ASSERT_TRUE(testing::eventually([&] { return logs.Contains("Starting sendIndexes"); }));
      setDevices({kPeer});
    }
    // The sender is held by a signal that is raised only after a cluster configuration listing the
    // folder was handed to the connection. An index can therefore arrive only once the sharing
    // change has sent a new configuration.
    ASSERT_TRUE(conn->WaitFor([](FakeConnection& c) { return !c.indexes.empty(); }));

    conn->Locked([&](FakeConnection& c) {
      auto lists = [&](const FakeConnection::SentMessage& msg) {
        return msg.kind == "ClusterConfig" &&
               std::find(msg.folders.begin(), msg.folders.end(), hash) != msg.folders.end();
      };
      ASSERT_FALSE(c.sent.empty());
      EXPECT_EQ(c.sent[0].kind, "ClusterConfig");
      // Confirms the starting point: the first configuration lacks the folder. If it were listed
      // there already, the order check below would prove nothing.
      EXPECT_FALSE(lists(c.sent[0]));
      auto listing = std::find_if(c.sent.begin(), c.sent.end(), lists);
      auto index = std::find_if(c.sent.begin(), c.sent.end(),
                                [](const auto& msg) { return msg.kind != "ClusterConfig"; });
      ASSERT_NE(listing, c.sent.end());
      ASSERT_NE(index, c.sent.end());
      // Compares the first configuration that lists the folder with the first message that is not
      // a configuration. For a configuration without it, one with it and then an index, the
      // positions are 1 and 2.
      EXPECT_LT(listing - c.sent.begin(), index - c.sent.begin());
      // The full index, named by the hash.
      EXPECT_EQ(index->kind, "Index");
      EXPECT_EQ(index->folders, std::vector<std::string>{hash});
      EXPECT_EQ(c.indexes[0].files.size(), 2u);
    });

    Disconnect(*conn);
    // Back to unshared, so that the next round's first configuration lacks the folder again.
    setDevices({});
  }
}

// Symbolic links are held back only if the peer's hello carries our own client name and a version
// below v0.14.14. Both are checked, since version numbers of other clients say nothing about what
// ours could do.
TEST_F(ClusterConfigTest, OldClientsOfOurOwnGetNoSymbolicLinks) {
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  Start({f1});
  m.folderFiles("f1")->Update(protocol::LocalDeviceID,
                              {fileRecord("file", kMeShort), symlinkRecord("link", kMeShort)});
  const size_t idle = clock.Pending();
  const std::string line = "Not sending symlinks to old client " + kPeer.String() +
                           " - please upgrade to v0.14.14 or newer";
  struct Case {
    protocol::HelloResult hello;
    bool dropped;
  };
  // v0.14.13 is just below the limit and loses the link; v0.14.14 is the limit itself and keeps
  // it. The last peer has a far lower version but another client name, so it gets the link too.
  for (const auto& c : std::vector<Case>{
           {{"peer", "tarnwick", "v0.14.13"}, true},
           {{"peer", "tarnwick", "v0.14.14"}, false},
           {{"peer", "tarnwick", "v1.0.0"}, false},
           {{"peer", "other", "v0.1.0"}, false},
       }) {
    SCOPED_TRACE(c.hello.ClientName + " " + c.hello.ClientVersion);
    LogCapture logs;
    auto conn = Connect(kPeer, c.hello);
    m.ClusterConfig(kPeer, {.Folders = {SharedFolder("f1")}});
    WaitSendersIdle(idle + 1);
    EXPECT_EQ(logs.Count({line}), c.dropped ? 1u : 0u);
    conn->Locked([&](FakeConnection& fc) {
      ASSERT_EQ(fc.indexes.size(), 1u);
      std::vector<std::string> names;
      for (const auto& f : fc.indexes[0].files) names.push_back(f.Name);
      std::vector<std::string> want = {"file", "link"};
      if (c.dropped) want = {"file"};
      EXPECT_EQ(names, want);
    });
    Disconnect(*conn);
    // Until the stopped sender has let go of its timer, the next case could take it for its own
    // sender being idle and read the indexes too early.
    ASSERT_TRUE(testing::eventually([&] { return clock.Pending() == idle; }));
  }
}

// Three folders have a pull in progress, and the peer's message asks for no temporary indexes of
// f2. Only f1 and the secret folder may then show up in the progress messages sent to it.
TEST_F(ClusterConfigTest, TheConnectionGetsOurTemporaryIndexesOfFoldersThatTakeThem) {
  // Overrides the fixture's -1, because this test needs the emitter's loop to run.
  cfg.Options.ProgressUpdateIntervalS = 0;  // a tick every second
  cfg.Options.TempIndexMinBlocks = 1;
  auto secret = foldersecret::NewSecretKey();
  auto f1 = Folder("f1", "", {kPeer});
  auto f2 = Folder("f2", "", {kPeer});
  auto sec = Folder(secret->String(), "", {kPeer});
  for (const auto& f : {f1, f2, sec}) Configure(f);
  Model& m = MakeModel();
  for (const auto& f : {f1, f2, sec}) m.AddFolder(f);
  auto conn = Connect(kPeer);
  auto noTemp = SharedFolder("f2");
  noTemp.DisableTempIndexes = true;
  m.ClusterConfig(kPeer, {.Folders = {SharedFolder("f1"), noTemp, SharedFolder(secret->Hash())}});

  std::vector<std::shared_ptr<progresstest::fakePullerState>> pulls;
  for (const std::string& folder : std::vector<std::string>{"f1", "f2", secret->String()}) {
    // Stands in for a running pull: a file of 20 blocks of which the first three are already there
    // to be announced.
    auto s = std::make_shared<progresstest::fakePullerState>(
        folder, progresstest::fileOfBlocks("big", 20), clock.Now());
    s->AddAvailable({0, 1, 2}, clock.Now());
    m.progressEmitter().Register(s);
    pulls.push_back(s);
  }
  // Read before the clock moves, so that waiting for ticks + 1 means the tick caused by the
  // advance and not an earlier one.
  const uint64_t ticks = m.progressEmitter().ticksForTest();
  clock.Advance(base::Seconds(1));
  ASSERT_TRUE(m.progressEmitter().waitTicksForTest(ticks + 1));
  ASSERT_TRUE(m.progressEmitter().waitSendsIdleForTest());
  conn->Locked([&](FakeConnection& c) {
    std::set<std::string> folders;
    for (const auto& p : c.progress) folders.insert(p.Folder);
    // The secret folder appears by its hash here as well, since these messages go to the peer.
    EXPECT_EQ(folders, (std::set<std::string>{"f1", secret->Hash()}));
  });
  for (const auto& s : pulls) m.progressEmitter().Deregister(*s);
}

// No connection is made, so the handler finds none for the device and returns before it looks at
// any folder.
TEST_F(ClusterConfigTest, AClusterConfigOfAnEndedConnectionIsIgnored) {
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  Start({f1});
  LogCapture logs;
  m.ClusterConfig(kPeer, {.Folders = {SharedFolder("f1", {}, 0, {0x99}, 1)}});
  EXPECT_TRUE(logs.Contains("bug: ClusterConfig called on closed or nonexistent connection"));
  EXPECT_FALSE(logs.Contains("Starting sendIndexes"));
  // Had the message been handled, the announced ID 0x99 would differ from the stored 0 and have
  // replaced it.
  EXPECT_EQ(m.folderFiles("f1")->IndexID(kPeer).value, 0u);
}

}  // namespace
}  // namespace tw::model
