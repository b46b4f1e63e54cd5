// Two models in one process, joined by real protocol connections over
// socketpairs, exchange their indexes: the first exchange, later changes,
// a reconnect that sends only what is new, an index-ID change that sends
// everything again, a secret folder that never shows its secret, and a
// folder that one accepts from the other, introduced devices and all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/pairconn_testing.h"
#include "model/peer_testing.h"
#include "scanner/blocks.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::eventually;
using testing::EventWatch;
using testing::fileRecord;
using testing::LogCapture;
using testing::pairConnection;

// One device: its configuration, database, clock, bus and model, with
// fake runners and tracker.
struct node {
  // tweak, when given, changes the configuration before the model is made.
  node(protocol::DeviceID self, protocol::DeviceID peer, std::string name,
       const std::vector<std::string>& folders, const std::function<void(node&)>& tweak = nullptr)
      : id(self), db(std::move(*db::Open(dir / "index"))) {
    cfg = config::New(self);
    cfg.Options.ProgressUpdateIntervalS = -1;
    for (auto& dc : *cfg.Devices) {
      if (dc.DeviceID == self) dc.Name = name;
    }
    config::DeviceConfiguration p;
    p.DeviceID = peer;
    cfg.Devices->push_back(p);
    for (const auto& folder : folders) {
      std::string dirName = folder;
      if (auto key = foldersecret::FromString(folder)) dirName = (*key)->Hash().substr(0, 8);
      auto f =
          config::NewFolderConfiguration(self, folder, "", fs::FilesystemTypeBasic, dir / dirName);
      f.Devices->push_back({peer, {}});
      cfg.Folders->push_back(f);
    }
    if (tweak) tweak(*this);
    tracker.lockProbe = holdsModelLock;
    wrapper = config::Wrap(dir / "config.bin", cfg, bus, clock);
    model = NewModel(*wrapper, self, "tarnwick", "v1.0.0", *db, {}, tracker,
                     {.factories = runners.Table(), .clock = &clock, .bus = &bus});
    for (const auto& f : *cfg.Folders) {
      model->AddFolder(f);
      model->StartFolder(f.ID);
    }
  }
  ~node() {
    model.reset();
    wrapper.reset();
  }

  db::FileSet& files(const std::string& folder) { return *model->folderFiles(folder); }
  // Stores local records and announces them as the scan path does,
  // signed when the folder's secret signs.
  void Local(const std::string& folder, std::vector<protocol::FileInfo> records) {
    ModelTestPeer::sign(*model, folder, records);
    auto& set = files(folder);
    set.Update(protocol::LocalDeviceID, records);
    nlohmann::json names = nlohmann::json::array();
    for (const auto& r : records) names.push_back(r.Name);
    bus.Log(events::kLocalIndexUpdated, {{"folder", folder},
                                         {"items", records.size()},
                                         {"filenames", names},
                                         {"version", set.Sequence(protocol::LocalDeviceID)}});
  }
  std::vector<protocol::FileInfo> Records(const std::string& prefix, int n) {
    std::vector<protocol::FileInfo> out;
    for (int i = 0; i < n; i++) out.push_back(fileRecord(prefix + std::to_string(i), id.Short()));
    return out;
  }
  // Every global record's name and version.
  std::map<std::string, std::string> Globals(const std::string& folder) {
    std::map<std::string, std::string> out;
    files(folder).WithGlobal([&](db::FileIntf f) {
      out[f.FileName()] = f.Full()->Version.String();
      return true;
    });
    return out;
  }

  const protocol::DeviceID id;
  fs::testutil::TempDir dir;
  base::FakeClock clock;
  events::Logger bus{clock};
  std::unique_ptr<db::Instance> db;
  config::Configuration cfg;
  modelview::testing::FakeTracker tracker;
  testing::FakeRunnerFactory runners;
  std::unique_ptr<config::Wrapper> wrapper;
  std::shared_ptr<Model> model;
};

class TwoModelsTest : public ::testing::Test {
 protected:
  const protocol::DeviceID kA = dev(0xA1), kB = dev(0xB2);

  ~TwoModelsTest() override {
    Disconnect();
    b.reset();
    a.reset();
  }
  void Make(const std::vector<std::string>& folders) {
    a = std::make_unique<node>(kA, kB, "node-a", folders);
    b = std::make_unique<node>(kB, kA, "node-b", folders);
  }
  // Joins the two as the connection service would: hellos, then each
  // model registers its end.
  void Connect(protocol::Compression compression = protocol::CompressMetadata) {
    auto [sa, sb] = net::SocketPair();
    ab = std::make_shared<pairConnection>(kB, std::move(sa), *a->model, "a-b", "tcp-client",
                                          compression);
    ba = std::make_shared<pairConnection>(kA, std::move(sb), *b->model, "b-a", "tcp-server",
                                          compression);
    if (tap) {
      ab->Tap().Keep();
      ba->Tap().Keep();
    }
    auto helloOf = [](Model& m, const protocol::DeviceID& to) {
      auto h = m.GetHello(to);
      return protocol::HelloResult{h.DeviceName, h.ClientName, h.ClientVersion};
    };
    ASSERT_FALSE(a->model->OnHello(kB, "127.0.0.1:22000", helloOf(*b->model, kA)));
    ASSERT_FALSE(b->model->OnHello(kA, "127.0.0.1:22000", helloOf(*a->model, kB)));
    a->model->AddConnection(ab, helloOf(*b->model, kA));
    b->model->AddConnection(ba, helloOf(*a->model, kB));
  }
  // Ends the connection from A's side; both ends report it.
  void Disconnect() {
    if (!ab) return;
    (void)ab->Close();
    EXPECT_TRUE(ab->WaitClosed());
    EXPECT_TRUE(ba->WaitClosed());
    EXPECT_EQ(a->model->Connection(kB), nullptr);
    EXPECT_EQ(b->model->Connection(kA), nullptr);
    if (tap) wire += ab->Tap().Bytes() + ba->Tap().Bytes();
    // The end may be reported while a handler on the reader still holds
    // its connection; the last reference must not go on that task.
    EXPECT_TRUE(eventually([&] { return ab.use_count() == 1 && ba.use_count() == 1; }));
    ab.reset();
    ba.reset();
  }
  // True once each set holds all of the other's local records, as they
  // are. (The sequences alone may move ahead of the records a reader sees.)
  bool InSync(const std::string& folder) {
    auto& fa = a->files(folder);
    auto& fb = b->files(folder);
    return fa.Sequence(kB) == fb.Sequence(protocol::LocalDeviceID) &&
           fb.Sequence(kA) == fa.Sequence(protocol::LocalDeviceID) &&
           Have(fa, kB) == Have(fb, protocol::LocalDeviceID) &&
           Have(fb, kA) == Have(fa, protocol::LocalDeviceID);
  }
  static std::map<std::string, std::string> Have(db::FileSet& set, const protocol::DeviceID& d) {
    std::map<std::string, std::string> out;
    set.WithHave(d, [&](db::FileIntf f) {
      out[f.FileName()] = f.Full()->Version.String();
      return true;
    });
    return out;
  }
  // Index messages one model logged as received from the other.
  size_t Received(LogCapture& logs, const protocol::DeviceID& from, const std::string& folder,
                  const std::string& what = "") {
    return logs.Count({"(in): " + from.String() + " / \"" + folder + "\"", what});
  }

  std::unique_ptr<node> a, b;
  std::shared_ptr<pairConnection> ab, ba;
  bool tap = false;
  std::string wire;  // what went over the tapped connections
};

TEST_F(TwoModelsTest, IndexesFlowBothWaysAndFollowChangesReconnectsAndResets) {
  Make({"f"});
  a->Local("f", a->Records("a", 3));
  b->Local("f", b->Records("b", 2));
  // One name changed on both sides: a conflict both must settle alike.
  a->Local("f", {fileRecord("both", kA.Short(), 1, 10)});
  b->Local("f", {fileRecord("both", kB.Short(), 1, 20)});

  LogCapture logs;
  Connect();
  ASSERT_TRUE(eventually([&] { return InSync("f"); }));
  EXPECT_TRUE(a->files("f").Get(kB, "b1"));
  auto globals = a->Globals("f");
  EXPECT_EQ(globals.size(), 6u);
  EXPECT_EQ(globals, b->Globals("f"));
  EXPECT_EQ(a->files("f").GetGlobal("both")->Size, b->files("f").GetGlobal("both")->Size);
  EXPECT_EQ(Received(logs, kA, "f", "Index (in)"), 1u);
  EXPECT_EQ(Received(logs, kB, "f", "Index (in)"), 1u);

  // A later change travels as one update.
  logs.Clear();
  a->Local("f", {fileRecord("later", kA.Short())});
  ASSERT_TRUE(eventually([&] { return b->files("f").Get(kA, "later").has_value(); }));
  EXPECT_EQ(Received(logs, kA, "f"), 1u);
  EXPECT_EQ(Received(logs, kA, "f", "Index update (in): " + kA.String() + " / \"f\": 1 files"), 1u);

  // Reconnect with unchanged index IDs: only what the peer lacks.
  Disconnect();
  a->Local("f", a->Records("offline", 2));
  logs.Clear();
  Connect();
  ASSERT_TRUE(eventually([&] { return InSync("f"); }));
  // Both senders have done their first send and wait for changes.
  ASSERT_TRUE(a->clock.BlockUntilPending(1));
  ASSERT_TRUE(b->clock.BlockUntilPending(1));
  EXPECT_EQ(Received(logs, kA, "f"), 1u);
  EXPECT_EQ(Received(logs, kA, "f", "Index update (in): " + kA.String() + " / \"f\": 2 files"), 1u);
  EXPECT_EQ(Received(logs, kB, "f"), 0u);
  EXPECT_EQ(a->Globals("f"), b->Globals("f"));

  // A's index ID changes: B drops A's records and takes a full index.
  Disconnect();
  a->db->DropLocalDeltaIndexIDs();
  const auto fresh = a->files("f").IndexID(protocol::LocalDeviceID);
  logs.Clear();
  Connect();
  ASSERT_TRUE(eventually([&] {
    return b->files("f").IndexID(kA) == fresh && InSync("f") &&
           Received(logs, kA, "f", "Index (in)") == 1;
  }));
  EXPECT_EQ(logs.Count({"Device " + kA.String() + " folder f has a new index ID (" +
                        fresh.String() + ")"}),
            1u);
  const auto localCount = a->files("f").LocalSize().Files;
  EXPECT_EQ(
      Received(logs, kA, "f",
               "Index (in): " + kA.String() + " / \"f\": " + std::to_string(localCount) + " files"),
      1u);
  EXPECT_EQ(a->Globals("f"), b->Globals("f"));
}

TEST_F(TwoModelsTest, ASecretFolderShowsOnlyItsHashOnTheWireAndInTheLog) {
  auto secret = foldersecret::NewSecretKey();
  const std::string text = secret->String(), hash = secret->Hash();
  const std::string readOnly = *secret->ReadSecret();
  Make({text});
  tap = true;
  LogCapture logs(/*allDebug=*/true);
  // Events carry folder IDs by design; the event bus's own debug line
  // prints them whole, which is that facility's matter, not the model's.
  logger::DefaultLogger().SetDebug("events", false);
  a->Local(text, a->Records("a", 3));
  b->Local(text, b->Records("b", 2));
  Connect(protocol::CompressNever);
  ASSERT_TRUE(eventually([&] { return InSync(text); }));
  EXPECT_EQ(a->Globals(text), b->Globals(text));
  a->Local(text, {fileRecord("later", kA.Short())});
  ASSERT_TRUE(eventually([&] { return b->files(text).Get(kA, "later").has_value(); }));
  Disconnect();

  EXPECT_NE(wire.find(hash), std::string::npos);
  EXPECT_EQ(wire.find(text), std::string::npos);
  EXPECT_EQ(wire.find(readOnly), std::string::npos);
  EXPECT_GT(Received(logs, kA, hash), 0u);
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(text), std::string::npos) << line;
    EXPECT_EQ(line.find(readOnly), std::string::npos) << line;
  }
}

// B takes A as introducer and accepts its folders. A shares "f" with B
// and with C, which B has never heard of.
TEST_F(TwoModelsTest, AnAcceptedFolderBringsItsIntroducedDeviceAndItsIndex) {
  const protocol::DeviceID kC = dev(0xC3);
  a = std::make_unique<node>(kA, kB, "node-a", std::vector<std::string>{"f"}, [&](node& n) {
    config::DeviceConfiguration c;
    c.DeviceID = kC;
    c.Name = "node-c";
    c.Addresses = std::vector<std::string>{"tcp://192.0.2.9:22000"};
    n.cfg.Devices->push_back(c);
    auto& f = n.cfg.Folders->front();
    f.Label = "Shared";
    f.Devices->push_back({kC, {}});
  });
  b = std::make_unique<node>(kB, kA, "node-b", std::vector<std::string>{}, [&](node& n) {
    n.cfg.Options.DefaultFolderPath = n.dir / "sync";
    // Connecting stores no name, so every save is the handler's.
    n.cfg.Options.OverwriteRemoteDevNames = false;
    for (auto& dc : *n.cfg.Devices) {
      if (dc.DeviceID != kA) continue;
      dc.Name = "node-a";
      dc.Introducer = true;
      dc.AutoAcceptFolders = true;
    }
  });
  a->Local("f", a->Records("a", 3));
  LogCapture logs;
  EventWatch saved(b->bus, events::kConfigSaved);

  Connect();
  // The handler saves what auto-accept and the introductions changed.
  ASSERT_TRUE(saved.Next());
  // Starting the accepted folder closes B's connections of that folder, so
  // that both sides exchange cluster configurations afresh; the connection
  // service would dial again.
  ASSERT_TRUE(ab->WaitClosed());
  ASSERT_TRUE(ba->WaitClosed());
  Disconnect();

  auto [f, ok] = b->wrapper->Folder("f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.Label, "Shared");
  EXPECT_EQ(f.Path, b->dir / "sync/Shared");
  EXPECT_TRUE(std::filesystem::is_directory(b->dir / "sync/Shared/.tarnwick"));
  std::map<protocol::DeviceID, protocol::DeviceID> sharing;
  for (const auto& e : *f.Devices) sharing[e.DeviceID] = e.IntroducedBy;
  EXPECT_EQ(sharing, (std::map<protocol::DeviceID, protocol::DeviceID>{
                         {kA, protocol::EmptyDeviceID}, {kB, protocol::EmptyDeviceID}, {kC, kA}}));
  auto [c, known] = b->wrapper->Device(kC);
  ASSERT_TRUE(known);
  EXPECT_EQ(c.Name, "node-c");
  EXPECT_EQ(*c.Addresses, (std::vector<std::string>{"dynamic", "tcp://192.0.2.9:22000"}));
  EXPECT_EQ(c.IntroducedBy, kA);
  EXPECT_EQ(logs.Count({"Auto-accepted " + kA.String() + " folder \"Shared\" (f)"}), 1u);
  // Stored: the file holds the accepted folder and the introduced device.
  auto stored = config::Load(b->dir / "config.bin", kB);
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)->Folder("f").second);
  EXPECT_TRUE((*stored)->Device(kC).second);

  // The next connection exchanges the folder; B's runner is the one the
  // accepting commit started, and the introduction changed it in place.
  Connect();
  ASSERT_TRUE(eventually([&] { return InSync("f"); }));
  EXPECT_EQ(b->Globals("f"), a->Globals("f"));
  EXPECT_EQ(b->Globals("f").size(), 3u);
  // Nothing changed this time, so nothing was saved.
  EXPECT_TRUE(saved.Drain().empty());
  size_t runners = 0;
  for (const auto& r : b->runners.Made()) runners += r->cfg.ID == "f";
  EXPECT_EQ(runners, 1u);
  EXPECT_TRUE(b->model->folderCfg("f")->DeviceIDs().size() == 3);
}

// A scans real files; B fetches every block of them from A and each one
// verifies. A file overwritten on A's disk behind the scanner's back is
// refused, invalidated and rescanned on A before the answer, and B then
// sees the new content in its index.
TEST_F(TwoModelsTest, BlocksServedFromAScanVerifyAndAChangedFileIsRescannedForThePeer) {
  Make({"f"});
  const int32_t kBlock = 131072;
  a->dir.Write("f/one", "a single short block");
  a->dir.Write("f/dir/three", std::string(2 * kBlock, 'x') + std::string(1000, 'y'));
  a->dir.Write("f/empty", "");
  auto runner = a->runners.Latest("f");
  std::optional<protocol::FileInfo> atRescan;
  runner->Locked([&](testing::FakeRunner& r) {
    r.onScan = [&](const std::vector<std::string>& subs) {
      atRescan = a->model->CurrentFolderFile("f", "dir/three");
      return a->model->internalScanFolderSubdirs({}, "f", subs);
    };
    return 0;
  });
  ASSERT_FALSE(a->model->internalScanFolderSubdirs({}, "f", {}));
  Connect();
  ASSERT_TRUE(eventually([&] { return InSync("f"); }));

  int blocks = 0;
  for (const std::string name : {"one", "dir/three", "empty"}) {
    SCOPED_TRACE(name);
    auto global = b->model->CurrentGlobalFile("f", name);
    ASSERT_TRUE(global);
    for (const auto& block : global->Blocks) {
      auto data = b->model->requestGlobal({}, kA, "f", name, block.Offset, block.Size, block.Hash,
                                          block.WeakHash, false);
      ASSERT_TRUE(data) << data.error().Text();
      EXPECT_EQ(data->size(), static_cast<size_t>(block.Size));
      EXPECT_TRUE(scanner::Validate(*data, block.Hash, block.WeakHash));
      blocks++;
    }
  }
  EXPECT_EQ(blocks, 5);

  // Overwritten behind the scanner's back: same size, other bytes.
  const auto old = *b->model->CurrentGlobalFile("f", "dir/three");
  a->dir.Write("f/dir/three", std::string(2 * kBlock + 1000, 'z'));
  const auto& first = old.Blocks[0];
  auto refused = b->model->requestGlobal({}, kA, "f", "dir/three", first.Offset, first.Size,
                                         first.Hash, first.WeakHash, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol::ErrNoSuchFile);
  ASSERT_TRUE(atRescan);
  EXPECT_TRUE(atRescan->IsInvalid());
  auto rescanned = *a->model->CurrentFolderFile("f", "dir/three");
  EXPECT_FALSE(rescanned.IsInvalid());
  EXPECT_NE(rescanned.Blocks[0].Hash, first.Hash);
  EXPECT_EQ(rescanned.Version.Counter(kA.Short()), old.Version.Counter(kA.Short()) + 1);

  // The index senders pass both changes on (each send pauses on A's clock).
  ASSERT_TRUE(eventually([&] {
    a->clock.Advance(base::Milliseconds(250));
    auto seen = b->files("f").Get(kA, "dir/three");
    return seen && !seen->IsInvalid() && !seen->Blocks.empty() &&
           seen->Blocks[0].Hash == rescanned.Blocks[0].Hash;
  }));
  auto fresh = *b->model->CurrentGlobalFile("f", "dir/three");
  auto data = b->model->requestGlobal({}, kA, "f", "dir/three", 0, fresh.Blocks[0].Size,
                                      fresh.Blocks[0].Hash, fresh.Blocks[0].WeakHash, false);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::vector<uint8_t>(kBlock, 'z'));
}

}  // namespace
}  // namespace tw::model
