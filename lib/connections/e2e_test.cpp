// Two connection services with real models and certificates on loopback,
// each configured with the other's address: they find each other through
// their dial loops, authenticate, exchange cluster configurations and
// indexes, and connect again after a connection ends.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "connections/service.h"
#include "connections/testing_test.h"
#include "db/leveldb_dbinstance.h"
#include "db/set.h"
#include "fs/testing.h"
#include "model/fake_runner.h"
#include "model/model.h"
#include "modelview/fake_tracker.h"
#include "sha256/sha256.h"

namespace tw::connections {
namespace {

using namespace testing;

// Waits (real time, at most `limit`) for pred.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

protocol::FileInfo fileRecord(const std::string& name, protocol::ShortID by) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = 100;
  f.ModifiedS = 1700000000;
  f.ModifiedBy = by;
  f.Permissions = 0644;
  f.Version.Counters.push_back({by, 1});
  protocol::BlockInfo b;
  b.Size = 100;
  auto h = sha256::Sum256(std::string_view(name));
  b.Hash.assign(h.begin(), h.end());
  f.Blocks.push_back(std::move(b));
  return f;
}

// One device: configuration, database, model (with fake runners and
// tracker) and connection service, listening on its own loopback port and
// knowing the peer's.
struct node {
  node(const tlsutil::Certificate& cert, const protocol::DeviceID& peer, int port, int peerPort)
      : id(IDOf(cert)), db(std::move(*db::Open(dir.path() + "/index"))) {
    config::Configuration c =
        Document(id, {"tcp4://127.0.0.1:" + std::to_string(port)},
                 {Device(peer, {"tcp://127.0.0.1:" + std::to_string(peerPort)})});
    c.Options.ProgressUpdateIntervalS = -1;
    auto f =
        config::NewFolderConfiguration(id, "f", "", fs::FilesystemTypeBasic, dir.path() + "/f");
    f.Devices->push_back({peer, {}});
    c.Folders->push_back(f);
    wrapper = config::Wrap(dir.path() + "/config.bin", c, bus);
    model = model::NewModel(*wrapper, id, "tarnwick", "v1.0.0", *db, {}, tracker,
                            {.factories = runners.Table(), .bus = &bus});
    // Adopting the peer's name changes the configuration; the model's own
    // commits are not part of this.
    wrapper->Unsubscribe(model);
    model->AddFolder(f);
    model->StartFolder("f");
    ServiceOptions opts;
    opts.bus = &bus;
    opts.natService = std::make_shared<FakeNAT>();
    svc = NewService(*wrapper, id, *model, DeviceContext(cert), "bep/1.0", "tarnwick", opts);
  }
  ~node() {
    running.reset();
    svc.reset();
  }

  db::FileSet& files() { return *model->folderFiles("f"); }
  void Local(std::vector<protocol::FileInfo> records) {
    files().Update(protocol::LocalDeviceID, records);
    bus.Log(events::kLocalIndexUpdated, {{"folder", "f"},
                                         {"items", records.size()},
                                         {"version", files().Sequence(protocol::LocalDeviceID)}});
  }
  void Start() { running = std::make_unique<Running>(*svc); }
  // Stops the service, then ends the model's connection and waits until
  // it is gone, so that the model goes last.
  void Stop(const protocol::DeviceID& peer) {
    running.reset();
    model->CloseDevice(peer);
    EXPECT_TRUE(eventually([&] { return model->Connection(peer) == nullptr; }));
  }

  const protocol::DeviceID id;
  fs::testutil::TempDir dir;
  events::Logger bus;
  std::unique_ptr<db::Instance> db;
  modelview::testing::FakeTracker tracker;
  model::testing::FakeRunnerFactory runners;
  std::unique_ptr<config::Wrapper> wrapper;
  std::shared_ptr<model::Model> model;
  std::shared_ptr<Service> svc;
  std::unique_ptr<Running> running;
};

TEST(TwoServices, ConnectExchangeIndexesAndReconnect) {
  LogCapture logs;
  const auto& certA = Cert("tarnwick", 60);
  const auto& certB = Cert("tarnwick", 61);
  const int portA = FreePort(), portB = FreePort();
  node a(certA, IDOf(certB), portA, portB);
  node b(certB, IDOf(certA), portB, portA);
  a.Local({fileRecord("from-a", a.id.Short())});
  b.Local({fileRecord("from-b", b.id.Short()), fileRecord("also-b", b.id.Short())});

  auto start = std::chrono::steady_clock::now();
  a.Start();
  b.Start();
  // The dial loops' first passes come at about 0, 1 and 3 seconds.
  std::shared_ptr<modelview::Connection> ab, ba;
  ASSERT_TRUE(eventually([&] {
    ab = a.model->Connection(b.id);
    ba = b.model->Connection(a.id);
    return ab && ba;
  })) << logs.Dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ab->ID(), b.id);
  EXPECT_EQ(ba->ID(), a.id);
  ab.reset();
  ba.reset();
  EXPECT_TRUE(logs.Has("Established secure connection to " + b.id.String()));

  // Cluster configurations went both ways, and so did the indexes. (The
  // sequences may run ahead of the records a reader sees, so the records
  // are waited for themselves.)
  ASSERT_TRUE(eventually([&] {
    return a.files().Get(b.id, "from-b") && a.files().Get(b.id, "also-b") &&
           b.files().Get(a.id, "from-a") &&
           a.files().Sequence(b.id) == b.files().Sequence(protocol::LocalDeviceID) &&
           b.files().Sequence(a.id) == a.files().Sequence(protocol::LocalDeviceID);
  })) << logs.Dump();

  // One side ends the connection: the dial loops connect again and both
  // models register the new one. (Connections that crossed at the start
  // may still be settling; the ramp-up passes redial them.)
  std::shared_ptr<modelview::Connection> old;
  ASSERT_TRUE(eventually([&] { return (old = a.model->Connection(b.id)) != nullptr; }));
  (void)old->Close();
  ASSERT_TRUE(eventually(
      [&] {
        auto now = a.model->Connection(b.id);
        return now && now != old && b.model->Connection(a.id);
      },
      15s))
      << logs.Dump();
  old.reset();

  a.Stop(b.id);
  b.Stop(a.id);
  waitForConnsGone();
}

}  // namespace
}  // namespace tw::connections
