// Two models in one process, each with a real runner on its own temporary
// folder, joined by real protocol connections over socketpairs: between two
// send-receive folders changes made on one side reach the other until both
// trees are the same, byte for byte, with modes, file times and link
// targets; a receive-only side takes changes and never gives its own; a
// send-only side never takes changes until it overrides them; in a folder
// shared by a secret a conflict ends on one signed record that both hold.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "db/set.h"
#include "foldersecret/secret.h"
#include "model/blockstats.h"
#include "model/folder_sendrecv.h"
#include "model/pairconn_testing.h"
#include "model/peer_testing.h"
#include "model/signatures.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::pairConnection;

std::string randomText(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One device whose folder (by default "f"; a secret folder's ID is its
// secret) is served by a real runner of the type given (with trash-can
// versioning when asked), on the directory "f", shared with the peer and
// any further devices given.
struct syncNode {
  syncNode(protocol::DeviceID self, protocol::DeviceID peer,
           config::FolderType type = config::FolderType::kSendReceive, bool versioning = false,
           std::string folderID = "f", const std::vector<protocol::DeviceID>& morePeers = {})
      : id(self), fid(std::move(folderID)), db(std::move(*db::Open(dir / "index"))) {
    cfg = config::New(self);
    cfg.Options.ProgressUpdateIntervalS = -1;
    folder = config::NewFolderConfiguration(self, fid, "", fs::FilesystemTypeBasic, dir / "f");
    std::vector<protocol::DeviceID> peers{peer};
    peers.insert(peers.end(), morePeers.begin(), morePeers.end());
    for (const auto& id : peers) {
      config::DeviceConfiguration p;
      p.DeviceID = id;
      cfg.Devices->push_back(p);
      folder.Devices->push_back({id, {}});
    }
    // Scans only when asked; the test decides when a side looks at its disk.
    // The configuration watches every secret folder, whatever it says.
    folder.FSWatcherEnabled = foldersecret::Validate(fid);
    folder.RescanIntervalS = 0;
    folder.MaxConflicts = 10;
    folder.Type = type;
    if (versioning) folder.Versioning.Type = "trashcan";
    (void)folder.CreateRoot();
    (void)folder.CreateMarker();
    cfg.Folders->push_back(folder);
    wrapper = config::Wrap(dir / "config.bin", cfg, bus, clock);
    model = NewModel(*wrapper, self, "tarnwick", "v1.0.0", *db, {}, tracker,
                     {.factories = DefaultFolderFactories(), .clock = &clock, .bus = &bus});
    root = std::make_unique<base::Supervisor>(base::SupervisorSpec{.name = "main"});
    root->Add(model);
    root->ServeBackground();
    model->AddFolder(folder);
    model->StartFolder(fid);
  }
  ~syncNode() {
    root.reset();
    wrapper->Unsubscribe(model);
    model.reset();
    wrapper.reset();
  }

  std::filesystem::path Path(const std::string& name) const {
    return std::filesystem::path(dir / "f") / name;
  }
  void Write(const std::string& name, const std::string& content) {
    dir.Write("f/" + name, content);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A scan of the whole folder, run by the runner's loop; the clock moves
  // on meanwhile (the loop's first scan waits on it).
  void Scan() {
    auto done = std::async(std::launch::async, [&] { return model->ScanFolder(fid); });
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      clock.Advance(base::Milliseconds(250));
    }
    ASSERT_FALSE(done.get());
  }

  // Pauses or resumes the folder through a configuration change, as a user
  // does; returns once the model has torn the folder down or started it.
  void SetPaused(bool paused) {
    config::FolderConfiguration f = wrapper->Folder(fid).first;
    f.Paused = paused;
    auto res = wrapper->SetFolder(f);
    ASSERT_FALSE(res.err) << res.err.Text();
    res.waiter.Wait();
  }

  const protocol::DeviceID id;
  const std::string fid;
  fs::testutil::TempDir dir;
  base::FakeClock clock;
  events::Logger bus{clock};
  std::unique_ptr<db::Instance> db;
  config::Configuration cfg;
  config::FolderConfiguration folder;
  modelview::testing::FakeTracker tracker;
  std::unique_ptr<config::Wrapper> wrapper;
  std::shared_ptr<Model> model;
  std::unique_ptr<base::Supervisor> root;
};

// What a tree holds: per path its kind, content or link target, mode and,
// for files, modification time. The runners' internal and temporary
// entries are left out.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    const std::string base = it->path().filename().string();
    if (rel.starts_with(".tarnwick") || base.starts_with(".tw.")) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string desc = fmt::format("mode {:o}", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      desc = "link -> " + std::filesystem::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      desc = "dir " + desc;
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      desc = fmt::format("file {} {}.{:09} size {} sum {}", desc, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, content.size(), std::hash<std::string>{}(content));
    }
    out[rel] = desc;
  }
  return out;
}

// Connects x and y over a socket pair, each end a connection of its model.
void connectNodes(syncNode& x, syncNode& y, std::shared_ptr<pairConnection>& xy,
                  std::shared_ptr<pairConnection>& yx) {
  auto [sx, sy] = net::SocketPair();
  const std::string xName = x.id.Short().String(), yName = y.id.Short().String();
  xy = std::make_shared<pairConnection>(y.id, std::move(sx), *x.model, xName + "-" + yName,
                                        "tcp-client", protocol::CompressMetadata);
  yx = std::make_shared<pairConnection>(x.id, std::move(sy), *y.model, yName + "-" + xName,
                                        "tcp-server", protocol::CompressMetadata);
  auto helloOf = [](Model& m, const protocol::DeviceID& to) {
    auto h = m.GetHello(to);
    return protocol::HelloResult{h.DeviceName, h.ClientName, h.ClientVersion};
  };
  ASSERT_FALSE(x.model->OnHello(y.id, "127.0.0.1:22000", helloOf(*y.model, x.id)));
  ASSERT_FALSE(y.model->OnHello(x.id, "127.0.0.1:22000", helloOf(*x.model, y.id)));
  x.model->AddConnection(xy, helloOf(*y.model, x.id));
  y.model->AddConnection(yx, helloOf(*x.model, y.id));
}

// Closes a link made by connectNodes; returns once both models let it go.
void disconnectNodes(std::shared_ptr<pairConnection>& xy, std::shared_ptr<pairConnection>& yx) {
  if (!xy) return;
  (void)xy->Close();
  EXPECT_TRUE(xy->WaitClosed());
  EXPECT_TRUE(yx->WaitClosed());
  EXPECT_TRUE(testing::eventually([&] { return xy.use_count() == 1 && yx.use_count() == 1; }));
  xy.reset();
  yx.reset();
}

class SendReceivePairTest : public ::testing::Test {
 protected:
  const protocol::DeviceID kA = dev(0xA1), kB = dev(0xB2);

  SendReceivePairTest()
      : SendReceivePairTest(config::FolderType::kSendReceive, config::FolderType::kSendReceive,
                            false) {}
  SendReceivePairTest(config::FolderType typeA, config::FolderType typeB, bool versioningB,
                      const std::string& folderA = "f", const std::string& folderB = "f") {
    a = std::make_unique<syncNode>(kA, kB, typeA, false, folderA);
    b = std::make_unique<syncNode>(kB, kA, typeB, versioningB, folderB);
  }
  ~SendReceivePairTest() override {
    Disconnect();
    b.reset();
    a.reset();
  }
  void Connect() { connectNodes(*a, *b, ab, ba); }
  void Disconnect() { disconnectNodes(ab, ba); }
  // True once neither side needs anything and both trees are alike; both
  // clocks move on meanwhile (index senders, retries and timers wait on
  // them).
  bool Converge() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (Settled() && treeOf(a->Path("")) == treeOf(b->Path(""))) return true;
      a->clock.Advance(base::Milliseconds(250));
      b->clock.Advance(base::Milliseconds(250));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto* n : {a.get(), b.get()}) {
      ADD_FAILURE() << "not converged; " << (n == a.get() ? "A" : "B") << " holds:";
      for (const auto& [name, desc] : treeOf(n->Path(""))) ADD_FAILURE() << name << ": " << desc;
      n->model->folderFiles(n->fid)->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf f) {
        ADD_FAILURE() << "needs " << f.FileName();
        return true;
      });
      if (auto errs = n->model->PullErrors(n->fid)) {
        for (const auto& e : *errs) ADD_FAILURE() << "error " << e.Path << ": " << e.Err;
      }
    }
    return false;
  }
  // True once pred holds; both clocks move on meanwhile.
  bool Until(const std::function<bool()>& pred) {
    return testing::eventually([&] {
      a->clock.Advance(base::Milliseconds(250));
      b->clock.Advance(base::Milliseconds(250));
      return pred();
    });
  }
  static std::vector<std::string> Needs(syncNode& n) {
    std::vector<std::string> out;
    n.model->folderFiles(n.fid)->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf f) {
      out.push_back(f.FileName());
      return true;
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Settled() {
    for (auto* n : {a.get(), b.get()}) {
      auto set = n->model->folderFiles(n->fid);
      if (!set) return false;
      bool needs = false;
      set->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf) {
        needs = true;
        return false;
      });
      if (needs) return false;
    }
    return true;
  }

  std::unique_ptr<syncNode> a, b;
  std::shared_ptr<pairConnection> ab, ba;
};

TEST_F(SendReceivePairTest, TwoFoldersConverge) {
  Connect();
  const std::string big = randomText(3 * 1024 * 1024 + 17, 1);
  a->Write("empty", "");
  a->Write("one", "x");
  a->Write("block", randomText(131072, 2));
  a->Write("blockplus", randomText(131073, 3));
  a->Write("sub/deeper/big", big);
  a->Write("sub/deeper/small", "small");
  std::filesystem::create_directories(a->Path("emptydir/inner"));
  std::filesystem::create_symlink("sub/deeper/small", a->Path("link"));
  b->Write("from-b/file", randomText(5000, 4));
  a->Scan();
  b->Scan();
  ASSERT_TRUE(Converge()) << "first exchange";
  EXPECT_EQ(std::filesystem::read_symlink(b->Path("link")), "sub/deeper/small");

  // A permission change only, a deleted file and a deleted tree, a rename,
  // made apart so that the other side learns of them in one update.
  Disconnect();
  blockStatsCopy(true);
  std::filesystem::permissions(a->Path("one"), std::filesystem::perms(0600));
  std::filesystem::remove(a->Path("blockplus"));
  std::filesystem::remove_all(a->Path("emptydir"));
  std::filesystem::rename(a->Path("sub/deeper/big"), a->Path("moved-big"));
  a->Scan();
  Connect();
  ASSERT_TRUE(Converge()) << "changes";
  EXPECT_FALSE(std::filesystem::exists(b->Path("emptydir")));
  EXPECT_FALSE(std::filesystem::exists(b->Path("blockplus")));
  EXPECT_TRUE(std::filesystem::is_symlink(a->Path("link")));
  EXPECT_TRUE(std::filesystem::is_symlink(b->Path("link")));
  auto stats = blockStatsCopy(true);
  EXPECT_EQ(stats["renamed"], 25) << "the big file's blocks, renamed";
  EXPECT_EQ(stats["pulled"], 0) << "nothing fetched";
  struct stat st {};
  ASSERT_EQ(::stat(b->Path("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both change one file while apart; the later change wins everywhere
  // and the other stays beside it as a conflict copy.
  Disconnect();
  a->Write("one", "a's change");
  a->Scan();
  b->clock.Advance(base::Seconds(10));
  b->Write("one", "b's later change");
  std::filesystem::last_write_time(
      b->Path("one"), std::filesystem::last_write_time(a->Path("one")) + std::chrono::seconds(10));
  b->Scan();
  Connect();
  // The winner's change arrives on both sides; the loser's stays as a copy.
  ASSERT_TRUE(testing::eventually([&] {
    a->clock.Advance(base::Milliseconds(250));
    b->clock.Advance(base::Milliseconds(250));
    return Settled() && a->Read("one") == "b's later change";
  }));
  // The conflict copy made on the losing side is new there: scanned, it
  // goes to the winner as well.
  a->Scan();
  b->Scan();
  ASSERT_TRUE(Converge()) << "the conflict copy";
  auto tree = treeOf(a->Path(""));
  int copies = 0;
  for (const auto& [name, desc] : tree) {
    if (name.starts_with("one.sync-conflict-")) {
      copies++;
      EXPECT_TRUE(name.ends_with("-" + kB.Short().String())) << "named for the winner: " << name;
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(a->Read("one"), "b's later change");
  EXPECT_EQ(tree["link"], "link -> sub/deeper/small");
  EXPECT_EQ(tree.size(), 11u) << "nothing else came or went";
}

class ReceiveOnlyPairTest : public SendReceivePairTest {
 protected:
  ReceiveOnlyPairTest()
      : SendReceivePairTest(config::FolderType::kSendReceive, config::FolderType::kReceiveOnly,
                            true) {}
  // The contents of the files in B's version archive.
  std::vector<std::string> ArchivedOnB() {
    std::vector<std::string> out;
    const auto root = b->Path(".tarnwick/Archive");
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }
};

TEST_F(ReceiveOnlyPairTest, TheReceiveOnlySideTakesEverythingAndGivesNothing) {
  a->Write("one", "a's one");
  a->Write("two", "a's two");
  a->Write("clash", "a's clash");
  // Never recorded on B: one is replaced, the other stays B's alone.
  b->Write("clash", "b's own clash");
  b->Write("b-new", "b's new file");
  a->Scan();
  b->Scan();
  Connect();
  ASSERT_TRUE(Until([&] { return Settled() && b->Read("clash") == "a's clash"; }));
  EXPECT_EQ(b->Read("one"), "a's one");
  EXPECT_EQ(b->Read("two"), "a's two");
  EXPECT_EQ(ArchivedOnB(), std::vector<std::string>{"b's own clash"}) << "kept as a version";
  const auto aTree = treeOf(a->Path(""));

  // An edit and a deletion on B; its scan records neither, and the
  // deleted file comes back.
  b->Write("one", "b's edit");
  std::filesystem::last_write_time(
      b->Path("one"), std::filesystem::last_write_time(b->Path("one")) + std::chrono::seconds(10));
  std::filesystem::remove(b->Path("two"));
  b->Scan();
  ASSERT_TRUE(Until([&] { return Settled() && b->Read("two") == "a's two"; }));
  EXPECT_EQ(b->Read("one"), "b's edit") << "never reverted";
  EXPECT_EQ(b->Read("b-new"), "b's new file") << "never removed";

  auto aSet = a->model->folderFiles("f");
  auto bSet = b->model->folderFiles("f");
  EXPECT_FALSE(bSet->Get(protocol::LocalDeviceID, "b-new")) << "never in B's index";
  EXPECT_FALSE(aSet->GetGlobal("b-new"));
  auto aOne = aSet->Get(protocol::LocalDeviceID, "one");
  auto bOne = bSet->Get(protocol::LocalDeviceID, "one");
  ASSERT_TRUE(aOne && bOne);
  EXPECT_EQ(bOne->Version, aOne->Version) << "B's record of the edited file is A's";
  EXPECT_EQ(aSet->GetGlobal("one")->Version, aOne->Version);
  EXPECT_EQ(treeOf(a->Path("")), aTree) << "nothing of B's reached A";
}

// B's edit of a pulled file stays unrecorded, as every local change of a
// receive-only folder does, until a peer asks B for a block of it: the
// check of the block withdraws B's record. A's next version must still not
// replace the edit.
TEST_F(ReceiveOnlyPairTest, AnEditWhoseRecordARequestWithdrewIsNotReplaced) {
  a->Write("doc", "a's first text");
  a->Scan();
  b->Scan();
  Connect();
  ASSERT_TRUE(Until([&] { return Settled() && b->Read("doc") == "a's first text"; }));

  const std::string edit = "b's own edit!!";
  b->Write("doc", edit);
  std::filesystem::last_write_time(
      b->Path("doc"), std::filesystem::last_write_time(b->Path("doc")) + std::chrono::seconds(10));
  auto bSet = b->model->folderFiles("f");
  const auto pulled = bSet->Get(protocol::LocalDeviceID, "doc");
  ASSERT_TRUE(pulled && pulled->Blocks.size() == 1);
  const auto& block = pulled->Blocks[0];
  std::vector<uint8_t> buf(static_cast<size_t>(block.Size));
  // The check rescans the name, which the runner's loop runs.
  auto served = std::async(std::launch::async, [&] {
    return b->model->Request(kA, "f", "doc", 0, block.Hash, block.WeakHash, false, buf);
  });
  while (served.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    b->clock.Advance(base::Milliseconds(250));
  }
  EXPECT_TRUE(base::Is(served.get(), protocol::ErrNoSuchFile));
  ASSERT_TRUE(bSet->Get(protocol::LocalDeviceID, "doc")->IsInvalid()) << "withdrawn";

  a->Write("doc", "a's second text, longer");
  a->Scan();
  auto refused = [&] {
    auto errs = b->model->PullErrors("f");
    return errs && std::ranges::any_of(*errs, [](const FileError& e) { return e.Path == "doc"; });
  };
  ASSERT_TRUE(Until([&] { return refused() || b->Read("doc") != edit; }));
  EXPECT_EQ(b->Read("doc"), edit);
  EXPECT_TRUE(ArchivedOnB().empty()) << "not even moved aside";
}

class SendOnlyPairTest : public SendReceivePairTest {
 protected:
  SendOnlyPairTest()
      : SendReceivePairTest(config::FolderType::kSendOnly, config::FolderType::kSendReceive,
                            false) {}
};

TEST_F(SendOnlyPairTest, TheSendOnlySideTakesNothingUntilItOverrides) {
  a->Write("x", "a's x");
  a->Write("y", "a's y");
  a->Scan();
  b->Scan();
  Connect();
  ASSERT_TRUE(Converge()) << "the first exchange";

  b->Write("x", "b's x, longer");
  std::filesystem::last_write_time(
      b->Path("x"), std::filesystem::last_write_time(b->Path("x")) + std::chrono::seconds(10));
  b->Write("z", "b's z");
  b->Scan();
  const std::vector<std::string> different = {"x", "z"};
  ASSERT_TRUE(Until([&] { return Needs(*a) == different; }));
  // Pull passes come and go; A's needs and disk stay.
  for (int i = 0; i < 40; i++) {
    a->clock.Advance(base::Seconds(1));
    b->clock.Advance(base::Seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Needs(*a), different);
  EXPECT_EQ(a->Read("x"), "a's x");
  EXPECT_FALSE(std::filesystem::exists(a->Path("z")));

  a->model->Override("f");
  ASSERT_TRUE(Converge()) << "B takes A's versions";
  EXPECT_EQ(b->Read("x"), "a's x");
  EXPECT_FALSE(std::filesystem::exists(b->Path("z")));
}

// A folder shared by one version-3 secret: A holds its read-write text, B
// the read-write text too or only the read-only one (which makes B's folder
// receive-only, as the configuration makes it).
class SecretPairTest : public SendReceivePairTest {
 protected:
  explicit SecretPairTest(bool readOnlyB)
      : SendReceivePairTest(
            config::FolderType::kSendReceive,
            readOnlyB ? config::FolderType::kReceiveOnly : config::FolderType::kSendReceive,
            readOnlyB, Key()->String(), readOnlyB ? *Key()->ReadSecret() : Key()->String()) {}
  static const foldersecret::SecretKey& Key() {
    static const foldersecret::SecretKey key = foldersecret::NewSecretKey();
    return key;
  }
  // What keeps the two sides from agreeing on the names, empty once they
  // agree: each side's own record of every name, the other side's copy of
  // it and the global one have one version, and each side shows itself and
  // the other complete. The last index update may still be on its way
  // when both trees are alike.
  std::string Disagreement(std::initializer_list<std::string> names) {
    std::string out;
    auto aSet = a->model->folderFiles(a->fid);
    auto bSet = b->model->folderFiles(b->fid);
    for (const auto& name : names) {
      auto text = [&](const std::optional<protocol::FileInfo>& f) {
        return f ? fmt::format("{}", f->Version) : std::string("none");
      };
      const std::string versions[] = {text(aSet->Get(protocol::LocalDeviceID, name)),
                                      text(bSet->Get(protocol::LocalDeviceID, name)),
                                      text(aSet->Get(kB, name)),
                                      text(bSet->Get(kA, name)),
                                      text(aSet->GetGlobal(name)),
                                      text(bSet->GetGlobal(name))};
      for (const auto& v : versions) {
        if (v != versions[0] || v == "none") {
          out += fmt::format("{}: A's, B's, B's on A, A's on B, global on A and on B: {}\n", name,
                             fmt::join(versions, " | "));
          break;
        }
      }
    }
    for (auto [n, peer] : {std::pair{a.get(), kB}, std::pair{b.get(), kA}}) {
      const FolderCompletion own = n->model->Completion(protocol::LocalDeviceID, n->fid);
      const FolderCompletion other = n->model->Completion(peer, n->fid);
      if (own.CompletionPct != 100 || other.CompletionPct != 100 || other.NeedItems != 0) {
        out += fmt::format("on {}: own completion {}, the other's {} ({} items needed)\n",
                           n == a.get() ? "A" : "B", own.CompletionPct, other.CompletionPct,
                           other.NeedItems);
      }
    }
    return out;
  }
  // Waits until the two sides agree on the names; then each side's own
  // record of each verifies.
  void ExpectOneSignedRecordOf(std::initializer_list<std::string> names) {
    EXPECT_TRUE(Until([&] { return Disagreement(names).empty(); })) << Disagreement(names);
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      auto aOwn = a->model->folderFiles(a->fid)->Get(protocol::LocalDeviceID, name);
      auto bOwn = b->model->folderFiles(b->fid)->Get(protocol::LocalDeviceID, name);
      ASSERT_TRUE(aOwn && bOwn);
      EXPECT_EQ(checkFiles(*Key(), "folder", kA, {*aOwn, *bOwn}).size(), 2u);
    }
  }
  // Pausing B's folder closes the connection; the resumed folder is
  // exchanged on a new one, as the connection service would redial.
  void Pause() {
    b->SetPaused(true);
    Disconnect();
  }
  void Resume() {
    b->SetPaused(false);
    Connect();
  }
  static constexpr std::string_view kSignatureWarning = "verify file signagure";
};

class SecretReadWritePairTest : public SecretPairTest {
 protected:
  SecretReadWritePairTest() : SecretPairTest(false) {}
};

class SecretReadOnlyPairTest : public SecretPairTest {
 protected:
  SecretReadOnlyPairTest() : SecretPairTest(true) {}
};

// B pauses its folder, both append to one file, B's edit is the later one,
// B resumes. The side that resolves the conflict merges the two versions
// into the record it keeps; that record reaches the other side and is
// accepted there, so both end on one version.
TEST_F(SecretReadWritePairTest, AConflictMadeWhileOneSideIsPausedConvergesOnOneSignedRecord) {
  testing::LogCapture log;
  a->Write("small1.txt", "line 1\n");
  a->Scan();
  b->Scan();
  Connect();
  ASSERT_TRUE(Converge()) << "the first exchange";

  Pause();
  a->Write("small1.txt", "line 1\nfrom a\n");
  a->Scan();
  b->Write("small1.txt", "line 1\nfrom b, later\n");
  std::filesystem::last_write_time(
      b->Path("small1.txt"),
      std::filesystem::last_write_time(a->Path("small1.txt")) + std::chrono::seconds(10));
  Resume();
  ASSERT_TRUE(
      Until([&] { return Settled() && a->Read("small1.txt") == "line 1\nfrom b, later\n"; }));
  // A's copy of its own edit is a new file there; scanned, it reaches B.
  a->Scan();
  ASSERT_TRUE(Converge()) << "the conflict copy";

  ExpectOneSignedRecordOf({"small1.txt"});
  EXPECT_EQ(b->Read("small1.txt"), "line 1\nfrom b, later\n");
  EXPECT_FALSE(log.Contains(kSignatureWarning));
}

// B holds the read-only text. Its folder receives only: what B writes
// never enters its index. While B is paused A edits a file and both make a
// file of one name; once B resumes it takes A's edit and replaces its own
// file (kept as a version), and A sees B complete with A's own records.
TEST_F(SecretReadOnlyPairTest, AConflictWithTheReadOnlyHolderEndsOnTheWritersRecords) {
  testing::LogCapture log;
  a->Write("small1.txt", "line 1\n");
  a->Scan();
  b->Scan();
  Connect();
  ASSERT_TRUE(Converge()) << "the first exchange";

  Pause();
  a->Write("small1.txt", "line 1\nfrom a\n");
  a->Write("both.txt", "a's both");
  a->Scan();
  b->Write("both.txt", "b's both, later");
  std::filesystem::last_write_time(
      b->Path("both.txt"),
      std::filesystem::last_write_time(a->Path("both.txt")) + std::chrono::seconds(10));
  const auto aTree = treeOf(a->Path(""));
  Resume();
  ASSERT_TRUE(Converge());

  ExpectOneSignedRecordOf({"small1.txt", "both.txt"});
  EXPECT_EQ(b->Read("both.txt"), "a's both");
  EXPECT_EQ(treeOf(a->Path("")), aTree) << "nothing of B's reached A";
  EXPECT_FALSE(log.Contains(kSignatureWarning));
}

// Three devices of one version-3 secret folder: A and C hold the
// read-write text and know only B, which holds the read-only text and
// passes records between them. B takes A's edit, then C's concurrent and
// later edit of the same file: B's pull resolves a conflict, which is where
// a read-only holder would merge the two versions into a record it cannot
// sign. What B keeps must verify at A and C, so that A learns of C's edit,
// A's resolution (signed by A) reaches everyone and all three end on it.
class SecretTrioTest : public ::testing::Test {
 protected:
  ~SecretTrioTest() override {
    // The links go before the models that hold their ends.
    disconnectNodes(cb, bc);
    disconnectNodes(ab, ba);
  }
  const foldersecret::SecretKey key = foldersecret::NewSecretKey();
  const protocol::DeviceID kA = dev(0xA1), kB = dev(0xB2), kC = dev(0xC3);
  syncNode a{kA, kB, config::FolderType::kSendReceive, false, key->String()};
  syncNode b{kB, kA, config::FolderType::kReceiveOnly, true, *key->ReadSecret(), {kC}};
  syncNode c{kC, kB, config::FolderType::kSendReceive, false, key->String()};
  std::shared_ptr<pairConnection> ab, ba, cb, bc;
};

TEST_F(SecretTrioTest, AConflictResolvedByTheReadOnlyHolderEndsOnOneSignedRecord) {
  testing::LogCapture log;
  auto until = [&](const std::function<bool()>& pred) {
    return testing::eventually([&] {
      for (auto* n : {&a, &b, &c}) n->clock.Advance(base::Milliseconds(250));
      return pred();
    });
  };
  auto version = [](syncNode& n, const protocol::DeviceID& of) {
    auto f = n.model->folderFiles(n.fid)->Get(of, "x.txt");
    return f ? fmt::format("{}", f->Version) : std::string("none");
  };
  // Empty once all three hold one version of x.txt, in their own index and
  // in their copies of their peers', and each shows its peers complete.
  auto disagreement = [&] {
    std::string out;
    const std::string versions[] = {version(a, protocol::LocalDeviceID),
                                    version(b, protocol::LocalDeviceID),
                                    version(c, protocol::LocalDeviceID),
                                    version(a, kB),
                                    version(b, kA),
                                    version(b, kC),
                                    version(c, kB)};
    for (const auto& v : versions) {
      if (v != versions[0] || v == "none") {
        out += fmt::format("A's, B's, C's, B's on A, A's and C's on B, B's on C: {}\n",
                           fmt::join(versions, " | "));
        break;
      }
    }
    for (auto [n, peer] :
         {std::pair{&a, kB}, std::pair{&b, kA}, std::pair{&b, kC}, std::pair{&c, kB}}) {
      const FolderCompletion got = n->model->Completion(peer, n->fid);
      if (got.CompletionPct != 100 || got.NeedItems != 0) {
        out += fmt::format("{} shows {} at {} ({} items needed)\n", n->id.Short().String(),
                           peer.Short().String(), got.CompletionPct, got.NeedItems);
      }
    }
    return out;
  };
  auto settledOn = [&](const std::string& content) {
    return [&, content] {
      return a.Read("x.txt") == content && b.Read("x.txt") == content && c.Read("x.txt") == content;
    };
  };

  a.Write("x.txt", "line 1\n");
  a.Scan();
  c.Scan();
  b.Scan();
  connectNodes(a, b, ab, ba);
  connectNodes(c, b, cb, bc);
  ASSERT_TRUE(until(settledOn("line 1\n")));
  ASSERT_TRUE(until([&] { return disagreement().empty(); })) << disagreement();

  // C is away while B takes A's edit.
  disconnectNodes(cb, bc);
  a.Write("x.txt", "line 1\nfrom a\n");
  a.Scan();
  ASSERT_TRUE(until([&] { return b.Read("x.txt") == "line 1\nfrom a\n"; }));
  c.Write("x.txt", "line 1\nfrom c, later\n");
  std::filesystem::last_write_time(
      c.Path("x.txt"),
      std::filesystem::last_write_time(a.Path("x.txt")) + std::chrono::seconds(10));
  c.Scan();
  connectNodes(c, b, cb, bc);

  EXPECT_TRUE(until(settledOn("line 1\nfrom c, later\n")));
  EXPECT_TRUE(until([&] { return disagreement().empty(); })) << disagreement();
  for (auto* n : {&a, &b, &c}) {
    SCOPED_TRACE(n->id.Short().String());
    auto own = n->model->folderFiles(n->fid)->Get(protocol::LocalDeviceID, "x.txt");
    ASSERT_TRUE(own);
    EXPECT_EQ(checkFiles(*key, "folder", kB, {*own}).size(), 1u) << "its record verifies";
    EXPECT_EQ(own->Version.Counter(kA.Short()), 2u) << "A's edit is part of the end record";
    EXPECT_EQ(own->Version.Counter(kC.Short()), 1u) << "C's edit is part of the end record";
  }
  EXPECT_FALSE(log.Contains("verify file signagure"));
}

}  // namespace
}  // namespace tw::model
