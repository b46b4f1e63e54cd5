// The connection lifecycle: the hello test, the offered hello, registering,
// replacing and ending a device's connection, and the adopted device name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "model/peer_testing.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::EventWatch;
using testing::FakeConnection;
using testing::kMe;
using testing::kPeer;
using testing::kPeerHello;
using testing::LogCapture;

// Every test here sets up cfg first and then calls MakeModel. Later changes to the configuration
// go through the wrapper, or through closing the model and building another.
class ConnectionTest : public testing::PeerFixture {
 protected:
  // Changes the name in the entry for kMe and leaves the others alone; without such an entry
  // nothing changes. Call it before MakeModel, as the hello test does.
  void SetOwnName(const std::string& name) {
    for (auto& dc : *cfg.Devices) {
      if (dc.DeviceID == kMe) dc.Name = name;
    }
  }
};

TEST_F(ConnectionTest, HelloTestRefusesIgnoredThenPausedThenOutsideNetworks) {
  const auto ignored = dev(0x31), paused = dev(0x32), restricted = dev(0x33), open = dev(0x34),
             stranger = dev(0x35), ignoredStranger = dev(0x36);
  // The two strangers are left out, so they have no configuration entry at all.
  for (auto d : {ignored, paused, restricted, open}) ConfigureDevice(d);
  for (auto& dc : *cfg.Devices) {
    // An ignored device is refused even when configured, paused and limited.
    if (dc.DeviceID == ignored || dc.DeviceID == paused) dc.Paused = true;
    if (dc.DeviceID == ignored || dc.DeviceID == paused || dc.DeviceID == restricted) {
      dc.AllowedNetworks = std::vector<std::string>{"192.168.0.0/16"};
    }
  }
  cfg.IgnoredDevices->push_back(ignored);
  // The ignored list works by ID alone: this device is refused although it is not configured.
  cfg.IgnoredDevices->push_back(ignoredStranger);
  Model& m = MakeModel();
  // Opened after the model is built and before the first hello, so the drain at the end sees what
  // the hellos themselves posted.
  EventWatch events(bus, events::kAllEvents);

  struct Case {
    protocol::DeviceID device;
    std::string addr;
    base::Error want;
  };
  for (const auto& c : std::vector<Case>{
           {ignored, "192.168.1.1:22000", errDeviceIgnored},
           {ignoredStranger, "192.168.1.1:22000", errDeviceIgnored},
           {paused, "192.168.1.1:22000", errDevicePaused},
           {paused, "10.0.0.1:22000", errDevicePaused},  // paused before the network
           {restricted, "10.0.0.1:22000", errNetworkNotAllowed},
           {restricted, "192.168.7.7:22000", {}},
           {open, "10.0.0.1:22000", {}},
           {stranger, "10.0.0.1:22000", {}},
       }) {
    // An accepted hello returns the empty error, which the {} in the table stands for.
    auto err = m.OnHello(c.device, c.addr, kPeerHello);
    EXPECT_EQ(err, c.want) << c.device.String() << " from " << c.addr << ": " << err.Text();
  }
  EXPECT_EQ(errDeviceIgnored.Text(), "device is ignored");
  EXPECT_EQ(errNetworkNotAllowed.Text(), "network not allowed");
  EXPECT_EQ(errDevicePaused.Text(), "device is paused");
  // Nothing of a refused device is recorded, nothing is posted.
  for (auto d : {ignored, paused, restricted}) EXPECT_EQ(m.Connection(d), nullptr);
  // This covers the accepted hellos as well: a hello alone announces nothing, because the
  // connected event belongs to AddConnection.
  EXPECT_TRUE(events.Drain().empty());
}

// A device without a configuration entry still learns the client name and version, but gets an
// empty device name, so our host name does not go to strangers.
TEST_F(ConnectionTest, OfferedHelloNamesUsOnlyToConfiguredDevices) {
  SetOwnName("my-host");
  Model& m = MakeModel();
  auto h = m.GetHello(kPeer);
  EXPECT_EQ(h.DeviceName, "my-host");
  EXPECT_EQ(h.ClientName, "tarnwick");
  EXPECT_EQ(h.ClientVersion, "v1.0.0");
  // 0x77 is not configured, unlike kPeer.
  h = m.GetHello(dev(0x77));
  EXPECT_EQ(h.DeviceName, "");
  EXPECT_EQ(h.ClientName, "tarnwick");
  EXPECT_EQ(h.ClientVersion, "v1.0.0");
}

TEST_F(ConnectionTest, AddConnectionRegistersAnnouncesStartsAndSendsOurClusterConfig) {
  LogCapture logs;
  Configure(Folder("f1", "", {kPeer}));
  Model& m = MakeModel();
  EventWatch events(bus, events::kDeviceConnected);

  auto c = Connect(kPeer, kPeerHello, "192.0.2.1:22000");
  EXPECT_EQ(m.Connection(kPeer), c);
  auto ev = events.Next();
  ASSERT_TRUE(ev);
  // The whole object is compared, so an additional key fails the test just as a missing one does.
  EXPECT_EQ(*ev->Data, (nlohmann::json{{"id", kPeer.String()},
                                       {"deviceName", "peer-host"},
                                       {"clientName", "tarnwick"},
                                       {"clientVersion", "v1.2.3"},
                                       {"type", "tcp-client"},
                                       {"addr", "192.0.2.1:22000"}}));
  EXPECT_EQ(logs.Count({"Device " + kPeer.String() +
                        " client is \"tarnwick v1.2.3\" named "
                        "\"peer-host\" at 127.0.0.1:22001-192.0.2.1:22000/tcp-client"}),
            1u);
  // The fake's fields are read under its lock, since other threads may write them. A failed ASSERT
  // inside the lambda returns from the lambda alone; the test body goes on.
  c->Locked([](FakeConnection& f) {
    EXPECT_EQ(f.starts, 1);
    ASSERT_EQ(f.clusterConfigs.size(), 1u);
    ASSERT_EQ(f.clusterConfigs[0].Folders.size(), 1u);
    EXPECT_EQ(f.clusterConfigs[0].Folders[0].ID, "f1");
  });
  // Both records exist as long as the connection is registered; the test of a connection's end
  // checks that they go away with it.
  ASSERT_TRUE(ModelTestPeer::downloads(m, kPeer));
  EXPECT_TRUE(ModelTestPeer::senderStops(m, c.get()));
}

TEST_F(ConnectionTest, AConnectionWithoutRemoteAddressPostsNoAddr) {
  Model& m = MakeModel();
  EventWatch events(bus, events::kDeviceConnected);
  auto c = NewConn(kPeer, "");
  m.AddConnection(c, kPeerHello);
  auto ev = events.Next();
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->Data->contains("addr")) << ev->Data->dump();
  // Five keys are the six of the full event without addr: id, deviceName, clientName,
  // clientVersion and type. The key is left out, not sent empty.
  EXPECT_EQ(ev->Data->size(), 5u) << ev->Data->dump();
}

TEST_F(ConnectionTest, TheEndOfAConnectionForgetsTheDeviceAndIsAnnounced) {
  LogCapture logs;
  Model& m = MakeModel();
  // Watching disconnects alone makes the first event the one under test; the connected event of
  // the setup never enters the queue.
  EventWatch events(bus, events::kDeviceDisconnected);
  auto c = Connect(kPeer);
  // Name and reason are set after connecting and before the end, because the closing log lines and
  // the event are built from them at that time.
  c->name = "conn-name";
  c->closeReason = base::NewError("peer hung up");
  Disconnect(*c);
  // The lookup, the download record and the sender stops must all be gone once the end was
  // handled; one left behind would outlive its connection.
  EXPECT_EQ(m.Connection(kPeer), nullptr);
  EXPECT_FALSE(ModelTestPeer::downloads(m, kPeer));
  EXPECT_FALSE(ModelTestPeer::senderStops(m, c.get()));
  auto ev = events.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev->Data, (nlohmann::json{{"id", kPeer.String()}, {"error", "peer hung up"}}));
  EXPECT_EQ(logs.Count({"Connection to " + kPeer.String() + " at conn-name closed: peer hung up"}),
            1u);
  EXPECT_TRUE(logs.Contains("Close " + kPeer.String() +
                            " at conn-name sendIndexes channels: "
                            "peer hung up"));
}

TEST_F(ConnectionTest, AReconnectReplacesTheOldConnectionAfterItsEnd) {
  LogCapture logs;
  auto f1 = Folder("f1", "", {kPeer});
  Configure(f1);
  Model& m = MakeModel();
  // The folder has to run here and the peer has to name it in its cluster config before an index
  // sender exists for it. Without both steps there would be no stop signal to look at below.
  m.AddFolder(f1);
  EventWatch events(bus, events::kDeviceConnected | events::kDeviceDisconnected);

  auto old = Connect(kPeer, kPeerHello, "192.0.2.1:1");
  m.ClusterConfig(kPeer, {.Folders = {SharedFolder("f1")}});
  // Fetched before the reconnect, because the model drops the entry of the old connection when it
  // ends. The signal held here can still be asked afterwards whether it was raised.
  auto oldStops = ModelTestPeer::senderStops(m, old.get());
  ASSERT_TRUE(oldStops);
  // One shared folder gives one sender, hence one stop signal.
  ASSERT_EQ(oldStops->size(), 1u);
  EXPECT_FALSE((*oldStops)[0].Raised());

  // The same device ID arrives from another address, so the log line and the events can tell the
  // two connections apart.
  auto next = Connect(kPeer, kPeerHello, "192.0.2.2:2");
  EXPECT_EQ(m.Connection(kPeer), next);
  EXPECT_EQ(logs.Count({"Replacing old connection 127.0.0.1:22001-192.0.2.1:1/tcp-client with "
                        "127.0.0.1:22001-192.0.2.2:2/tcp-client for " +
                        kPeer.String()}),
            1u);
  // The old connection's sender was stopped.
  EXPECT_TRUE((*oldStops)[0].Raised());
  EXPECT_FALSE(ModelTestPeer::senderStops(m, old.get()));
  // Replacing must close the old connection exactly once and let its end be reported once; a
  // second report would run the cleanup again.
  old->Locked([](FakeConnection& f) {
    EXPECT_EQ(f.closeCalls, 1);
    EXPECT_EQ(f.closedReported, 1);
  });

  // The order matters: the end of the old connection is announced before the new one, so a
  // listener never sees the device connected twice. A disconnect event carries no addr, so value()
  // falls back to the empty string for it.
  std::vector<std::pair<events::EventType, std::string>> seen;
  for (int i = 0; i < 3; i++) {
    auto ev = events.Next();
    ASSERT_TRUE(ev);
    seen.emplace_back(ev->Type, ev->Data->value("addr", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<events::EventType, std::string>>{
                      {events::kDeviceConnected, "192.0.2.1:1"},
                      {events::kDeviceDisconnected, ""},
                      {events::kDeviceConnected, "192.0.2.2:2"},
                  }));
}

// A name is adopted when the hello carries one and either none is configured or the option allows
// overwriting. For example, "peer" with hello "remote" stays "peer" without the option and becomes
// "remote" with it; an empty hello name never erases a configured one.
TEST_F(ConnectionTest, ThePeersNameIsAdoptedOnlyWhenItsHelloNamesItAndTheOptionAllows) {
  const auto stranger = dev(0x44);
  struct Case {
    std::string configured;
    std::string hello;
    bool overwrite;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"peer", "remote", true, "remote"},
           {"peer", "remote", false, "peer"},
           {"", "remote", false, "remote"},
           {"", "remote", true, "remote"},
           {"peer", "", true, "peer"},
           {"", "", true, ""},
       }) {
    SCOPED_TRACE(::testing::Message() << "configured \"" << c.configured << "\" hello \"" << c.hello
                                      << "\" overwrite " << c.overwrite);
    // Each case starts over with a new model: connections end first, then the old model is closed,
    // and only then is the shared cfg edited.
    DisconnectAll();
    Close();
    // A file saved by the case before would make the existence check below true even when nothing
    // was adopted. The second case, which must not save, follows one that does.
    std::filesystem::remove(dir / "config.bin");
    for (auto& dc : *cfg.Devices) {
      if (dc.DeviceID == kPeer) dc.Name = c.configured;
    }
    cfg.Options.OverwriteRemoteDevNames = c.overwrite;
    Model& m = MakeModel();
    Connect(kPeer, {c.hello, "tarnwick", "v1.2.3"});
    EXPECT_EQ(wrapper->Device(kPeer).first.Name, c.want);
    // Stored and saved whenever the condition holds, changed or not.
    bool adopts = !c.hello.empty() && (c.configured.empty() || c.overwrite);
    EXPECT_EQ(std::filesystem::exists(dir / "config.bin"), adopts);

    // A device without a configuration gets none.
    Connect(stranger, {"someone", "tarnwick", "v1.2.3"});
    // The second half of the pair tells whether the device was found. Even with overwriting
    // allowed, a hello must not add a device to the configuration.
    EXPECT_FALSE(wrapper->Device(stranger).second);
    (void)m;
  }
}

// Connection() is not a pure read: finding a connected device also moves its last-seen time
// forward. The fake clock makes exact comparisons possible.
TEST_F(ConnectionTest, LookingUpAConnectedDeviceRecordsItAsSeen) {
  Model& m = MakeModel();
  auto before = m.DeviceStatistics()[kPeer.String()].LastSeen;
  auto c = Connect(kPeer);
  const auto connectedAt = clock.Now();
  EXPECT_TRUE(m.DeviceStatistics()[kPeer.String()].LastSeen.Equal(connectedAt));
  EXPECT_FALSE(before.Equal(connectedAt));

  clock.Advance(base::Hours(1));
  // The clock is now one hour past the connect, and this lookup is what brings the record up to
  // date.
  EXPECT_EQ(m.Connection(kPeer), c);
  EXPECT_TRUE(m.DeviceStatistics()[kPeer.String()].LastSeen.Equal(clock.Now()));

  Disconnect(*c);
  clock.Advance(base::Hours(1));
  EXPECT_EQ(m.Connection(kPeer), nullptr);
  // Now is two hours past the connect, but the record stays at one hour: a lookup that finds no
  // connection must not count as having seen the device.
  EXPECT_TRUE(m.DeviceStatistics()[kPeer.String()].LastSeen.Equal(connectedAt.Add(base::Hours(1))));
}

// Two new connections wait for the same old one; after both handlers have
// returned exactly one is registered and every other connection of the
// device was closed and reported its end once.
TEST_F(ConnectionTest, TwoNewConnectionsRacingForOneOldLeaveExactlyOneRegistered) {
  Model& m = MakeModel();
  EventWatch events(bus, events::kDeviceConnected | events::kDeviceDisconnected);
  // Repeated because the outcome depends on how the threads interleave. Each round ends with no
  // connection registered, so the next one starts from the same state.
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    auto old = Connect(kPeer, kPeerHello, "192.0.2.1:1");
    auto a = NewConn(kPeer, "192.0.2.2:2");
    auto b = NewConn(kPeer, "192.0.2.3:3");
    // Each call needs its own thread, as both may have to wait for the end of the old connection
    // at the same time.
    std::thread ta([&] { m.AddConnection(a, kPeerHello); });
    std::thread tb([&] { m.AddConnection(b, kPeerHello); });
    ta.join();
    tb.join();

    auto current = m.Connection(kPeer);
    // Either may win, so the test accepts both and sorts out the roles afterwards.
    ASSERT_TRUE(current == a || current == b);
    auto registered = current == a ? a : b;
    auto loser = current == a ? b : a;
    // The loser may have been registered for a while and then replaced, so its end can be reported
    // after both threads are joined.
    for (auto& c : {old, loser}) {
      ASSERT_TRUE(c->WaitFor([](FakeConnection& f) { return f.closedReported == 1; }));
    }
    // Look again once every end has been reported.
    EXPECT_EQ(m.Connection(kPeer), current);
    // The survivor was started once and never closed; a handler that cleaned up by device instead
    // of by connection could have hit it.
    registered->Locked([](FakeConnection& f) {
      EXPECT_EQ(f.closeCalls, 0);
      EXPECT_EQ(f.starts, 1);
    });
    // The wait above stops at the first report; this second look catches an additional one.
    for (auto& c : {old, loser}) {
      c->Locked([](FakeConnection& f) { EXPECT_EQ(f.closedReported, 1); });
    }
    // Ending the survivor puts its disconnect event in the queue, which brings the balance back to
    // zero.
    Disconnect(*registered);
    // Every connection registered was announced and its end too, in turn.
    int balance = 0;
    std::string seen;
    // With both newcomers registered in turn the balance runs 1, 0, 1, 0, 1, 0. A 2 would mean two
    // connections announced together, a -1 an end without a beginning.
    for (auto& ev : events.Drain()) {
      balance += ev.Type == events::kDeviceConnected ? 1 : -1;
      seen += ev.Type.String() + " " + ev.Data->value("addr", "") + ", ";
      EXPECT_TRUE(balance == 0 || balance == 1) << "two connections announced at once: " << seen;
    }
    EXPECT_EQ(balance, 0);
  }
}

TEST_F(ConnectionTest, CloseDeviceClosesTheCurrentConnectionAndSharingIsRecordedOnce) {
  Model& m = MakeModel();
  auto c = Connect(kPeer);
  m.CloseDevice(kPeer);
  // Waits instead of checking at once, so the test holds whether the end is reported inside
  // CloseDevice or a little later.
  ASSERT_TRUE(c->WaitFor([](FakeConnection& f) { return f.closedReported == 1; }));
  EXPECT_EQ(m.Connection(kPeer), nullptr);
  m.CloseDevice(kPeer);  // nothing to close

  m.AddSharedFolderDevice("f1", kPeer);
  m.AddSharedFolderDevice("f2", kPeer);
  // The same pair a second time must leave both directions of the record unchanged.
  m.AddSharedFolderDevice("f1", kPeer);
  EXPECT_EQ(ModelTestPeer::deviceFolders(m, kPeer), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(ModelTestPeer::folderDevices(m, "f1"), std::set<protocol::DeviceID>{kPeer});
}

// ---- Bounds: anyone can make a new device ID for every connection ----

TEST_F(ConnectionTest, ConnectionsOfUnknownDevicesAreBoundedAtTheHelloAndAtRegistration) {
  LogCapture logs;
  Model& m = MakeModel();
  std::vector<std::shared_ptr<FakeConnection>> strangers;
  // Takes every place for unknown devices. The IDs count up from 0x40, so with a bound of at most
  // 32 they end at 0x5f or below and do not collide with 0x60, used next.
  for (size_t i = 0; i < kMaxUnknownDeviceConns; i++) {
    const auto d = dev(static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(m.OnHello(d, "192.0.2.9:1", kPeerHello), base::Error()) << i;
    strangers.push_back(Connect(d));
  }
  const auto next = dev(0x60);
  EXPECT_EQ(m.OnHello(next, "192.0.2.9:1", kPeerHello), errTooManyUnknownDevices);
  EXPECT_EQ(errTooManyUnknownDevices.Text(), "too many connections from unknown devices");
  // One that passed its hello while the others registered is refused too,
  // closed and never started.
  EventWatch events(bus, events::kDeviceConnected);
  auto late = Connect(next);
  EXPECT_EQ(m.Connection(next), nullptr);
  // Refusal at registration has to close the connection itself, as the hello check was already
  // behind it.
  late->Locked([](FakeConnection& f) {
    EXPECT_EQ(f.closeCalls, 1);
    EXPECT_EQ(f.starts, 0);
  });
  EXPECT_FALSE(ModelTestPeer::senderStops(m, late.get()));
  EXPECT_EQ(logs.Count({"Connection from " + next.String(),
                        "rejected: too many connections from unknown devices"}),
            1u);
  // A configured device still comes in, and a stranger may replace its own
  // connection.
  EXPECT_EQ(m.OnHello(kPeer, "192.0.2.9:1", kPeerHello), base::Error());
  EXPECT_EQ(m.Connection(kPeer), Connect(kPeer));
  // 0x40 already holds one of the places, so its reconnect adds none and is let in although the
  // bound is reached.
  EXPECT_EQ(m.OnHello(dev(0x40), "192.0.2.9:1", kPeerHello), base::Error());
  auto again = Connect(dev(0x40));
  EXPECT_EQ(m.Connection(dev(0x40)), again);
  // A place that comes free is taken again.
  Disconnect(*strangers[1]);
  // The place was freed by ending strangers[1]; strangers[0] had been replaced by then and no
  // longer held one.
  EXPECT_EQ(m.OnHello(next, "192.0.2.9:1", kPeerHello), base::Error());
  EXPECT_EQ(m.Connection(next), Connect(next));
  // The watch was opened after the strangers had connected, so the first event belongs to the
  // configured peer unless the refused connection was announced.
  auto ev = events.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Data->value("id", ""), kPeer.String()) << "the late one was not announced";
}

TEST_F(ConnectionTest, TheConnectionLimitRefusesANewDeviceButNotAReplacement) {
  LogCapture logs;
  const auto second = dev(0x32), third = dev(0x33);
  for (auto d : {second, third}) ConfigureDevice(d);
  // The peer and the second device fill both places.
  cfg.Options.ConnectionLimit = 2;
  Model& m = MakeModel();
  Connect(kPeer);
  Connect(second);
  // One of these is configured and one is not: the total limit holds for both and is reported with
  // its own error, although places for unknown devices are still free.
  for (auto d : {third, dev(0x77)}) {
    EXPECT_EQ(m.OnHello(d, "192.0.2.9:1", kPeerHello), errTooManyConnections) << d.String();
    auto c = Connect(d);
    EXPECT_EQ(m.Connection(d), nullptr);
    c->Locked([](FakeConnection& f) { EXPECT_EQ(f.closeCalls, 1); });
  }
  EXPECT_EQ(logs.Count({"Connection from " + third.String(), "rejected: too many connections"}),
            1u);
  // The second device is already counted, so replacing its connection keeps the total at two.
  EXPECT_EQ(m.OnHello(second, "192.0.2.9:1", kPeerHello), base::Error());
  auto replacement = Connect(second);
  EXPECT_EQ(m.Connection(second), replacement);
  // Without a limit (0), anyone fits again.
  auto options = wrapper->Options();
  options.ConnectionLimit = 0;
  // Waits until the change has been handed to its listeners, so the hello that follows meets the
  // new limit.
  wrapper->SetOptions(options).waiter.Wait();
  EXPECT_EQ(m.OnHello(third, "192.0.2.9:1", kPeerHello), base::Error());
}

// An unknown device has until kUnknownDeviceDeadline to name a secret folder that is held here.
// The configured peer sends no cluster config at all and is still left alone.
TEST_F(ConnectionTest, AnUnknownDeviceIsClosedUnlessItNamesASecretFolderHeldHereInTime) {
  LogCapture logs;
  const auto secret = foldersecret::NewSecretKey();
  // The secret itself is the folder's ID on this side; the remote device names the folder by the
  // hash of the secret.
  const auto held = Folder(secret->String());
  Configure(held);
  Model& m = MakeModel();
  m.AddFolder(held);
  const auto member = dev(0x51), idle = dev(0x52), other = dev(0x53);
  auto memberConn = Connect(member);
  auto idleConn = Connect(idle);
  auto otherConn = Connect(other);
  auto peerConn = Connect(kPeer);
  m.ClusterConfig(member, {.Folders = {{.ID = secret->Hash()}}});
  // Naming folders is not enough: one ID here is no secret folder, and the other is the hash of a
  // secret that is not held here, so this device is treated like the idle one.
  m.ClusterConfig(other,
                  {.Folders = {{.ID = "plain"}, {.ID = foldersecret::NewSecretKey()->Hash()}}});

  // One second before the deadline all four are still open; the next second reaches it.
  clock.Advance(kUnknownDeviceDeadline - base::Seconds(1));
  for (auto& c : {memberConn, idleConn, otherConn, peerConn}) EXPECT_FALSE(c->Closed());
  clock.Advance(base::Seconds(1));
  for (auto& c : {idleConn, otherConn}) {
    EXPECT_TRUE(c->WaitFor([](FakeConnection& f) { return f.closedReported == 1; }));
  }
  EXPECT_EQ(m.Connection(idle), nullptr);
  EXPECT_EQ(logs.Count({"Closing connection to " + idle.String(),
                        "no secret folder held here named within 30s"}),
            1u);
  // The member stays, as does the configured peer, whatever comes later.
  clock.Advance(base::Hours(1));
  EXPECT_EQ(m.Connection(member), memberConn);
  EXPECT_EQ(m.Connection(kPeer), peerConn);
  for (auto& c : {memberConn, peerConn}) {
    // The deadline must be settled for good: an hour later neither connection has been closed.
    c->Locked([](FakeConnection& f) { EXPECT_EQ(f.closeCalls, 0); });
  }
}

TEST_F(ConnectionTest, AConnectionWhoseTasksCannotStartEndsAtOnceAndTheDeviceMayComeBack) {
  Model& m = MakeModel();
  EventWatch events(bus, events::kDeviceConnected | events::kDeviceDisconnected);
  // The hook lets the connection fail while it is being started, within the AddConnection call
  // below.
  auto c = NewConn(kPeer);
  bool underLock = false;
  c->onStart = [&](FakeConnection& f) {
    // A real connection reports its end on this thread: under a model lock
    // that would wait for itself.
    underLock = holdsModelLock();
    // Under a lock the fake does not report its end, so a mistake shows as the failed expectation
    // below and not as a test that hangs.
    if (!underLock) f.EndNow(base::NewError("starting a thread: resource temporarily unavailable"));
  };
  m.AddConnection(c, kPeerHello);
  EXPECT_FALSE(underLock) << "started under a model lock";
  // No waiting is needed: the end was handled before AddConnection returned.
  EXPECT_EQ(m.Connection(kPeer), nullptr);
  EXPECT_FALSE(ModelTestPeer::senderStops(m, c.get()));
  // The failed start still gives a matching pair of events, connected first, so listeners that
  // count them stay right.
  std::vector<std::string> seen;
  for (int i = 0; i < 2; i++) {
    auto ev = events.Next();
    ASSERT_TRUE(ev);
    seen.push_back(ev->Type.String() + " " + ev->Data->value("error", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "DeviceConnected ",
                      "DeviceDisconnected starting a thread: resource temporarily unavailable"}));
  // Nothing of the failed attempt may be left that would block or refuse the next connection.
  auto next = Connect(kPeer);
  EXPECT_EQ(m.Connection(kPeer), next);
}

}  // namespace
}  // namespace tw::model
