// Two connection services with real models and certificates on loopback,
// each configured with the other's address: they find each other through
// their dial loops, authenticate, exchange cluster configurations and
// indexes, and connect again after a connection ends. And a service that
// anyone can reach under identities made up for each connection: it keeps
// their number bounded, its configured peer connected, and its process up
// when no thread is to be had.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/threadlimit_testing.h"
#include "connections/service.h"
#include "connections/testing_test.h"
#include "db/leveldb_dbinstance.h"
#include "db/set.h"
#include "fs/testing.h"
#include "model/fake_runner.h"
#include "model/model.h"
#include "modelview/fake_tracker.h"
#include "protocol/framing.h"
#include "protocol/hello.h"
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
// The model runs on modelClock when given (its deadlines then wait for the
// test); the connections always on the real clock. A peer port of 0: the
// node knows no address of its peer and only waits for it to dial.
struct node {
  node(const tlsutil::Certificate& cert, const protocol::DeviceID& peer, int port, int peerPort,
       base::Clock* modelClock = nullptr)
      : id(IDOf(cert)), db(std::move(*db::Open(dir.path() + "/index"))) {
    std::vector<std::string> peerAddresses;
    if (peerPort != 0) peerAddresses.push_back("tcp://127.0.0.1:" + std::to_string(peerPort));
    config::Configuration c = Document(id, {"tcp4://127.0.0.1:" + std::to_string(port)},
                                       {Device(peer, std::move(peerAddresses))});
    c.Options.ProgressUpdateIntervalS = -1;
    auto f =
        config::NewFolderConfiguration(id, "f", "", fs::FilesystemTypeBasic, dir.path() + "/f");
    f.Devices->push_back({peer, {}});
    c.Folders->push_back(f);
    wrapper = config::Wrap(dir.path() + "/config.bin", c, bus);
    model = model::NewModel(*wrapper, id, "tarnwick", "v1.0.0", *db, {}, tracker,
                            {.factories = runners.Table(), .clock = modelClock, .bus = &bus});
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

// A device no one configured: a certificate of its own, a TLS connection to
// the port and the hello exchange. Whether the service then registered it
// shows in the first message: the service's cluster configuration, or the
// end of the connection.
struct stranger {
  stranger(int port, int which) : id(IDOf(Cert("tarnwick", which))) {
    auto tcp = ConnectLoopback(port);
    if (!tcp) {
      err = base::NewError("connect failed");
      return;
    }
    tls = net::TLSConn::Client(std::move(tcp), DeviceContext(Cert("tarnwick", which)));
    if ((err = tls->HandshakeWithin(base::Seconds(10)))) return;
    tls->SetReadDeadline(base::RealClock().Now().Add(base::Seconds(10)));
    err = protocol::ExchangeHello(*tls, *tls, {"stranger", "tarnwick", "v1.0.0"}).second;
  }
  // Whether the service's cluster configuration comes, rather than the end.
  bool Registered() {
    if (err) return false;
    auto m = protocol::readMessage(*tls);
    return m && std::holds_alternative<protocol::ClusterConfig>(*m);
  }

  const protocol::DeviceID id;
  std::unique_ptr<net::TLSConn> tls;
  base::Error err;
};

TEST(Strangers, ManyMadeUpIdentitiesAreBoundedAndTheConfiguredPeerStays) {
  LogCapture logs(std::vector<std::string>{});
  const auto& certA = Cert("tarnwick", 62);
  const auto& certB = Cert("tarnwick", 63);
  const int portA = FreePort(), portB = FreePort();
  base::FakeClock modelClock;
  // Only b dials, so the two never cross and a's connection to b stays the
  // one object unless something ends it.
  node a(certA, IDOf(certB), portA, 0, &modelClock);
  node b(certB, IDOf(certA), portB, portA);
  a.Start();
  b.Start();
  std::shared_ptr<modelview::Connection> peer;
  ASSERT_TRUE(eventually([&] {
    peer = a.model->Connection(b.id);
    return peer && b.model->Connection(a.id);
  })) << logs.Dump();
  const int threadsBefore = base::testing::CountThreads();

  constexpr int kStrangers = 40;
  std::vector<std::unique_ptr<stranger>> strangers;
  int registered = 0;
  for (int i = 0; i < kStrangers; i++) {
    auto& s = strangers.emplace_back(std::make_unique<stranger>(portA, 100 + i));
    ASSERT_FALSE(s->err) << i << ": " << s->err.Text();
    registered += s->Registered();
  }
  EXPECT_EQ(registered, static_cast<int>(model::kMaxUnknownDeviceConns));
  EXPECT_EQ(logs.Count({"rejected: too many connections from unknown devices"}),
            kStrangers - model::kMaxUnknownDeviceConns);
  // Four tasks for each connection kept, and some more in the service's
  // pools (a worker not yet idle again when the next stranger comes makes
  // another): nothing grows with the refused ones, four threads apiece.
  const int grown = base::testing::CountThreads() - threadsBefore;
  RecordProperty("threadsGrown", grown);
  EXPECT_LE(grown, static_cast<int>(model::kMaxUnknownDeviceConns) * 4 + 32);
  EXPECT_EQ(a.model->Connection(b.id), peer);

  // Not one named a secret folder held here: at the deadline they go.
  modelClock.Advance(model::kUnknownDeviceDeadline);
  EXPECT_TRUE(eventually([&] {
    for (auto& s : strangers) {
      if (a.model->Connection(s->id)) return false;
    }
    return true;
  })) << logs.Dump();
  EXPECT_EQ(a.model->Connection(b.id), peer);
  // Room for the next stranger again.
  EXPECT_TRUE(stranger(portA, 100 + kStrangers).Registered());
  peer.reset();

  strangers.clear();
  a.Stop(b.id);
  b.Stop(a.id);
  waitForConnsGone();
}

// The service alone, configured with nobody, its dial loop past its first
// pass so that it starts no thread of its own.
struct lonely {
  lonely() : id(IDOf(Cert("tarnwick", 64))), db(std::move(*db::Open(dir.path() + "/index"))) {
    config::Configuration c = Document(id, {"tcp4://127.0.0.1:0"});
    wrapper = config::Wrap(dir.path() + "/config.bin", c, bus);
    model = model::NewModel(*wrapper, id, "tarnwick", "v1.0.0", *db, {}, tracker,
                            {.factories = runners.Table(), .bus = &bus});
    ServiceOptions opts;
    opts.bus = &bus;
    opts.natService = std::make_shared<FakeNAT>();
    svc = NewService(*wrapper, id, *model, DeviceContext(Cert("tarnwick", 64)), "bep/1.0",
                     "tarnwick", opts);
    running = std::make_unique<Running>(*svc);
  }
  ~lonely() {
    running.reset();
    svc.reset();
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

// Out of threads at each step of a connection's road in turn: the one
// connection goes, with a line in the log, and the service takes the next.
TEST(StrangersDeathTest, OutOfThreadsAConnectionGoesAndTheServiceGoesOn) {
  LogCapture logs;
  lonely n;
  const int port = StartedPort(logs);
  ASSERT_GT(port, 0) << logs.Dump();
  ASSERT_FALSE(logs.WaitFor({"Reconnect loop"}).empty());
  base::testing::ExpectUnderThreadLimit(0, [&] {
    using base::testing::AllowNewThreads;
    using base::testing::Check;
    // No thread for the TLS handshake.
    bool ok = Check(bool(stranger(port, 200).err), "handshake without a thread");
    ok &= Check(logs.Has("Listen (BEP/tcp): handshake of"), "handshake dropped: " + logs.Dump());
    // A thread for the handshake, none for the hello.
    ok &= Check(AllowNewThreads(1), "allow 1");
    ok &= Check(bool(stranger(port, 201).err), "hello without a thread");
    ok &= Check(!logs.WaitFor({"Dropping connection at"}).empty(), "dropped: " + logs.Dump());
    // A thread for the hello, none for all of the connection's tasks (one
    // more, should the handshake's worker not be idle yet).
    ok &= Check(AllowNewThreads(2), "allow 2 more");
    stranger third(port, 202);
    ok &= Check(!third.err && !third.Registered(), "third connection ended");
    ok &= Check(!logs.WaitFor({"Connection to " + third.id.String(),
                               "closed: starting a thread: resource temporarily unavailable"})
                     .empty(),
                "third's end: " + logs.Dump());
    ok &= Check(eventually([&] { return !n.model->Connection(third.id); }), "third unregistered");
    // With threads to be had again, a connection goes all the way.
    ok &= Check(AllowNewThreads(8), "allow 8 more");
    stranger fourth(port, 203);
    ok &= Check(fourth.Registered(), "fourth registered");
    ok &= Check(n.model->Connection(fourth.id) != nullptr, "fourth connected");
    return ok;
  });
}

}  // namespace
}  // namespace tw::connections
