/*
 * Tests the tracker service against a real configuration wrapper, mostly by handing replies
 * straight to onTrackerResponse and reading back the folder's members and the configured devices.
 * setup prepares devices as the user's or the service's, the difference being a mark in the store.
 * Further tests cover saving on a simulated clock, a committer that calls back into the service,
 * log lines that must not contain a secret folder's ID, and the fatal error for a plain folder.
 */
#include "tracker/service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "events/events.h"
#include "modelview/fake_tracker.h"
#include "tracker/testing_test.h"

namespace tw::tracker {
namespace {

using namespace testing;

const auto A = idOf(0xA1), B = idOf(0xB2), C = idOf(0xC3), K1 = idOf(0x11), K2 = idOf(0x22);

class ServiceTest : public TrackerFixture {
 protected:
  // The fixture's folder: the own device, then `others`.
  config::FolderConfiguration withDevices(std::vector<protocol::DeviceID> others) {
    auto f = secretFolder();
    for (const auto& d : others) f.Devices->push_back({.DeviceID = d});
    return f;
  }
  static config::DeviceConfiguration device(const protocol::DeviceID& id, std::string name) {
    config::DeviceConfiguration d;
    d.DeviceID = id;
    d.Name = std::move(name);
    // User's and tracker's devices both get this address, so within these tests only the mark in
    // the store decides which of them cleaning may remove.
    d.Addresses = std::vector<std::string>{"dynamic"};
    return d;
  }
  // Configures the folder and the devices; `byTracker` were added by the
  // service before (remembered in its store), the rest by the user.
  void setup(const config::FolderConfiguration& f, std::vector<protocol::DeviceID> byUser,
             std::vector<protocol::DeviceID> byTracker) {
    configure("http://127.0.0.1:1/announce", {f}, [&](config::Configuration& c) {
      for (const auto& d : byUser) c.Devices->push_back(device(d, "user's"));
      for (const auto& d : byTracker) c.Devices->push_back(device(d, "tracker's"));
    });
    start({.added = store.get()});
    // Marks need the running service, so they come after start. The name must equal the configured
    // one, or stillTrackers would treat the device as edited and drop the mark.
    for (const auto& d : byTracker) svc->impl().rememberAdded(device(d, "tracker's"));
  }
  void reply(const TrackerResponse& r, const std::string& folder) {
    // No client or network takes part. The call returns after the commits have been waited for, so
    // a test can check the configuration straight away.
    svc->impl().onTrackerResponse(r, folder);
  }
  static TrackerResponse peers(std::vector<std::pair<std::string, std::string>> ps) {
    TrackerResponse r;
    for (auto& [id, name] : ps) r.Peers.push_back({.DeviceID = id, .DeviceName = name});
    return r;
  }
  std::set<protocol::DeviceID> members(const std::string& folder) {
    auto ids = cfg->Folder(folder).first.DeviceIDs();
    // A set, so that the order of the list plays no part in comparisons.
    return {ids.begin(), ids.end()};
  }
  bool configured(const protocol::DeviceID& id) { return cfg->Device(id).second; }

  std::unique_ptr<fs::MemoryDatabase> store = std::make_unique<fs::MemoryDatabase>();
};

TEST_F(ServiceTest, RepliesRewriteTheFolderAndItsDevices) {
  struct Case {
    std::string name;
    std::vector<protocol::DeviceID> inFolder, byUser, byTracker, kept;
    TrackerResponse reply;
    std::set<protocol::DeviceID> wantMembers;
    std::vector<protocol::DeviceID> wantConfigured, wantGone;
  };
  // The reply names A as well as setting the shield, which shows that its peers are then ignored.
  auto shield = peers({{rawID(A), "a"}});
  shield.Shield = true;
  // The first two rows differ only in who added A and B: both times they leave the folder, but
  // only marked devices leave the configuration. In the kept row the reply lists K2 alone; K2
  // joins as reported, and K1 is put back because it is kept.
  const Case cases[] = {
      {"no peers: tracker's devices leave", {A, B}, {}, {A, B}, {}, {}, {}, {}, {A, B}},
      {"no peers: user's devices stay", {A, B}, {A, B}, {}, {}, {}, {}, {A, B}, {}},
      {"own ID ignored, unknown nameless device added",
       {},
       {},
       {},
       {},
       peers({{rawID(myID), "me"}, {rawID(C), ""}}),
       {C},
       {C},
       {}},
      {"kept device stays unreported",
       {K1},
       {K1, K2},
       {},
       {K1, K2},
       peers({{rawID(K2), "k"}}),
       {K1, K2},
       {K1, K2},
       {}},
      {"shield leaves the own device alone", {A}, {}, {A}, {}, shield, {}, {}, {A}},
      {"short peer id skipped",
       {},
       {},
       {},
       {},
       peers({{std::string(31, 'x'), "short"}}),
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_unique<fs::MemoryDatabase>();
    auto f = withDevices(c.inFolder);
    setup(f, c.byUser, c.byTracker);
    for (const auto& k : c.kept) svc->KeepFolderDevice(f.ID, k);
    reply(c.reply, f.ID);
    auto want = c.wantMembers;
    // The rows leave out the own device, which every result must contain.
    want.insert(myID);
    EXPECT_EQ(members(f.ID), want);
    for (const auto& d : c.wantConfigured) EXPECT_TRUE(configured(d)) << d.String();
    for (const auto& d : c.wantGone) EXPECT_FALSE(configured(d)) << d.String();
    EXPECT_TRUE(configured(myID));
    // The service borrows the store, so it has to go before the next round replaces the store.
    svc.reset();
  }
}

TEST_F(ServiceTest, NewDevicesGetTheUnknownNameAndDynamicAndLeaveWhenUnreported) {
  auto f = withDevices({});
  setup(f, {}, {});
  reply(peers({{rawID(C), ""}}), f.ID);
  auto [d, ok] = cfg->Device(C);
  ASSERT_TRUE(ok);
  EXPECT_EQ(d.Name, kUnknownName);
  EXPECT_EQ(d.Addresses, (std::vector<std::string>{"dynamic"}));
  // An empty reply rebuilds the list with the own device alone. The stored name still equals the
  // configured one and the address is still "dynamic", so cleaning removes C.
  reply({}, f.ID);
  EXPECT_FALSE(configured(C)) << "the tracker added it and no folder lists it";
}

TEST_F(ServiceTest, AHandEditedDeviceStopsBeingTheTrackers) {
  auto f = withDevices({});
  setup(f, {}, {});
  reply(peers({{rawID(C), "c"}}), f.ID);
  auto d = cfg->Device(C).first;
  // The mark holds "c", so the new name no longer matches: C leaves the folder with the next reply
  // but stays configured as the user's.
  d.Name = "my laptop";
  cfg->SetDevice(d).waiter.Wait();
  reply({}, f.ID);
  EXPECT_TRUE(configured(C));
}

TEST_F(ServiceTest, AKeptDeviceNewlyReportedStopsBeingKept) {
  auto f = withDevices({});
  setup(f, {}, {});
  svc->KeepFolderDevice(f.ID, K1);
  reply(peers({{rawID(K1), "k"}}), f.ID);  // the folder did not list it: no longer kept
  EXPECT_EQ(members(f.ID), (std::set{myID, K1}));
  // Had the keep mark outlived the first reply, this empty one would put K1 back into the folder.
  reply({}, f.ID);
  EXPECT_EQ(members(f.ID), (std::set{myID}));
  EXPECT_FALSE(configured(K1));
}

TEST_F(ServiceTest, CleaningNeverRemovesTheOwnDevice) {
  configure("http://127.0.0.1:1/announce", {});
  start({.added = store.get()});
  ASSERT_TRUE(configured(myID));
  // The device is now marked and listed by no folder, so cleaning has to exempt it by its ID.
  svc->impl().rememberAdded(cfg->Device(myID).first);  // even when marked
  {
    // cleanAloneDeviceLocked expects its caller to hold this lock.
    std::lock_guard lk(svc->impl().mut);
    svc->impl().cleanAloneDeviceLocked();
  }
  EXPECT_TRUE(configured(myID));
  auto f = secretFolder();
  EXPECT_FALSE(svc->RemoveFolderDevice(f, myID));
}

TEST_F(ServiceTest, ReplyForARemovedFolderStopsItsClientAndLeavesTheConfiguration) {
  auto f = withDevices({A});
  setup(f, {A}, {});
  svc->AddTrackerFolder(f);
  svc->AddTrackerFolder(f);
  EXPECT_EQ(svc->ClientFolders(), std::vector{f.ID}) << "one client per folder";
  // Comes after the adding, because AddTrackerFolder drops the folder's keep marks.
  svc->KeepFolderDevice(f.ID, K1);
  config::Configuration c = cfg->RawCopy();
  c.Folders = std::vector<config::FolderConfiguration>{};
  // The folder vanishes from the configuration without RemoveTrackerFolder being called, so its
  // client is still there when the reply arrives.
  cfg->Replace(c).waiter.Wait();
  const auto before = cfg->RawCopy();
  reply(peers({{rawID(C), "c"}}), f.ID);
  EXPECT_TRUE(svc->ClientFolders().empty());
  EXPECT_FALSE(svc->impl().keepFolderDevice.Has(f.ID));
  // C was reported but must not be configured, as the reply is dropped before its peers are read.
  EXPECT_EQ(cfg->RawCopy().Devices, before.Devices);
}

TEST_F(ServiceTest, DeviceOperations) {
  auto f = withDevices({});
  setup(f, {}, {});
  auto err = svc->AddFolderDevice(f, C);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "device not exists: " + C.String());
  EXPECT_EQ(members(f.ID), (std::set{myID}));

  // An error converts to true, so false means success here. C was not configured, and the call
  // both configures it and adds it to the folder.
  EXPECT_FALSE(svc->SetupFolderDevice(f, C, "cee"));
  EXPECT_EQ(cfg->Device(C).first.Name, "cee");
  EXPECT_EQ(members(f.ID), (std::set{myID, C}));
  EXPECT_FALSE(svc->AddDevice(C, "again"));
  // Needs the folder as configured now: f was made before C joined, and with it the call would
  // find no C and return false.
  EXPECT_TRUE(svc->RemoveFolderDevice(cfg->Folder(f.ID).first, C));
  EXPECT_FALSE(configured(C)) << "added by the tracker, listed nowhere";
}

TEST_F(ServiceTest, AnnounceRecordsFollowTheFolderState) {
  LogLines log;
  auto f = withDevices({});
  setup(f, {}, {});
  const auto hash = *f.FolderInfoHashByte();
  // Only the event depends on the folder's state; the other fields checked must be the same in all
  // three rounds.
  auto check = [&](std::string_view event) {
    auto r = svc->impl().getFolderAnnounce(f.ID, hash);
    EXPECT_EQ(r.Event, event);
    EXPECT_EQ(r.Port, 22330);
    EXPECT_EQ(r.Uploaded, 10u);
    EXPECT_EQ(r.Downloaded, 20u);
    EXPECT_EQ(r.Left, 30u);
    EXPECT_EQ(r.LSize, 0u);
    EXPECT_EQ(r.PeerID, rawID(myID));
    EXPECT_EQ(r.InfoHash, std::string(hash.begin(), hash.end()));
    EXPECT_EQ(r.Version, "v1.2.3");
  };
  check("started");
  f.Paused = true;
  cfg->SetFolder(f).waiter.Wait();
  check("paused");
  config::Configuration c = cfg->RawCopy();
  c.Folders = std::vector<config::FolderConfiguration>{};
  cfg->Replace(c).waiter.Wait();
  check("stopped");
  // The line is logged only when the folder is missing, so the first two rounds add none.
  EXPECT_EQ(log.Count("folder " + foldersecret::hexUpper(hash) + " maybe removed "), 1);
}

TEST_F(ServiceTest, RepliesWithinThreeSecondsAreSavedOnce) {
  events::Logger bus;
  auto sub = bus.Subscribe(events::kConfigSaved);
  auto f = withDevices({});
  config::Configuration c = config::New(myID);
  c.Folders = std::vector{f};
  cfg = config::Wrap((dir_ / "config.xml").string(), c, bus);
  start();
  // Each call empties the subscription, so it counts only the saves since the call before.
  auto saves = [&] {
    int n = 0;
    while (sub->Poll(base::Milliseconds(1))) n++;
    return n;
  };
  reply(peers({{rawID(A), "a"}}), f.ID);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread serve([&, ctx = ctx] { (void)svc->Serve(ctx); });
  // Serve sets its timer again after saving, so a pending timer shows that the round is complete
  // and the saves can be counted.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_EQ(saves(), 1) << "the first check runs at once";
  // Two changes within one interval: both raise the same flag, so the next check saves once.
  reply(peers({{rawID(A), "a"}, {rawID(B), "b"}}), f.ID);
  reply(peers({{rawID(B), "b"}}), f.ID);
  clock.Advance(base::Seconds(3));
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_EQ(saves(), 1);
  clock.Advance(base::Seconds(3));
  ASSERT_TRUE(clock.BlockUntilPending(1));
  EXPECT_EQ(saves(), 0) << "nothing changed";
  // Serve returns only when its context ends, and the jthread joins when it goes out of scope.
  cancel();
}

// A committer reacting to the tracker's change by calling back into it.
class callingCommitter final : public config::Committer {
 public:
  explicit callingCommitter(Service& s) : s_(s) {}
  bool CommitConfiguration(const config::Configuration&, const config::Configuration& to) override {
    for (const auto& f : to.Folders.value_or(std::vector<config::FolderConfiguration>{})) {
      // Takes the service's lock, which blocks if onTrackerResponse still holds it while waiting
      // for this commit.
      s_.KeepFolderDevice(f.ID, K1);
    }
    return true;
  }
  std::string String() const override { return "calling"; }
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    return {};
  }

 private:
  Service& s_;
};

TEST_F(ServiceTest, ACommitterCallingTheServiceDuringAReplyFinishes) {
  auto f = withDevices({});
  setup(f, {}, {});
  auto committer = std::make_shared<callingCommitter>(*svc);
  cfg->Subscribe(committer);
  // Runs on another thread so that a deadlock shows up as a failed ten-second wait.
  auto done = std::async(std::launch::async, [&] { reply(peers({{rawID(C), "c"}}), f.ID); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.wait();
  cfg->Unsubscribe(committer);
  // K1 is absent although the committer marked it as kept: the reply had built its list before the
  // commit began, so the mark can only count from the next reply.
  EXPECT_EQ(members(f.ID), (std::set{myID, C}));
}

TEST_F(ServiceTest, NoLineNamesTheSecret) {
  // Debug lines are switched on so that they are searched for the ID too.
  logger::DefaultLogger().SetDebug("tracker", true);
  LogLines log;
  FakeTracker tracker;
  tracker.Know(myID);
  auto f = secretFolder();
  configure(tracker.URL(), {f});
  start();
  svc->AddTrackerFolder(f);
  ASSERT_TRUE(tracker.WaitAnnounces(1));
  ASSERT_TRUE(clock.BlockUntilPending(1));
  reply(peers({{rawID(A), "a"}}), f.ID);
  svc->KeepFolderDevice(f.ID, K1);
  svc->RemoveTrackerFolder(f);
  // The second announce is the stopped event that RemoveTrackerFolder sends in the background.
  ASSERT_TRUE(tracker.WaitAnnounces(2));
  // Background tasks may still be logging; counting before they end could miss a line.
  ASSERT_TRUE(svc->WaitIdle(base::Seconds(10)));
  svc.reset();
  // The logger is shared by the whole process, so the setting must not carry over into other
  // tests.
  logger::DefaultLogger().SetDebug("tracker", false);
  const auto hash = foldersecret::hexUpper(*f.FolderInfoHashByte());
  // Shows that lines about the folder were captured at all; without it, the zero below would prove
  // nothing.
  EXPECT_GT(log.Count(hash), 0);
  EXPECT_EQ(log.Count(f.ID), 0);
}

TEST(ServiceDeathTest, APlainFolderIsABug) {
  // This style runs the statement in a freshly started process instead of only forking, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto cert = tlsutil::Certificate();
        auto c = config::New(idOf(1));
        auto cfg = config::Wrap("/nonexistent/config.xml", c);
        auto s = NewService(*cfg, cert, idOf(1), "v1", {});
        config::FolderConfiguration f;
        f.ID = "plain-folder";
        s->AddTrackerFolder(f);
      },
      "bug: folder is not secret folder plain-folder");
}

}  // namespace
}  // namespace tw::tracker
