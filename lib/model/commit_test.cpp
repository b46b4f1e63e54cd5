// Configuration commits: what each kind of change does to the running
// folders, the connections and the peers, the restart answer, quick
// successive changes of one folder, and that no commit waits for the
// tracker's lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "model/peer_testing.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::eventually;
using testing::EventWatch;
using testing::FakeConnection;
using testing::kPeer;
using testing::LogCapture;

// Besides the peer: two more connected devices and a paused one.
const protocol::DeviceID kB = dev(0x33);
const protocol::DeviceID kC = dev(0x44);
const protocol::DeviceID kP = dev(0x55);

// The mask for the table's event watch. Other events that a commit publishes stay out of it, so
// the strict comparison with a row's list cannot trip over them.
constexpr events::EventType kPauseEvents =
    events::kFolderPaused | events::kFolderResumed | events::kDevicePaused | events::kDeviceResumed;

// Returns a reference into cfg, so a row edits the configuration in place. Growing or shrinking
// Folders afterwards may leave the reference dangling.
config::FolderConfiguration& folderOf(config::Configuration& cfg, const std::string& id) {
  auto it = std::find_if(cfg.Folders->begin(), cfg.Folders->end(),
                         [&](const auto& f) { return f.ID == id; });
  if (it == cfg.Folders->end()) ADD_FAILURE() << "no folder " << id;
  return *it;
}

// Like folderOf, a reference into cfg; it stays usable while Folders grows, but not while Devices
// does.
config::DeviceConfiguration& deviceOf(config::Configuration& cfg, const protocol::DeviceID& d) {
  auto it = std::find_if(cfg.Devices->begin(), cfg.Devices->end(),
                         [&](const auto& dc) { return dc.DeviceID == d; });
  if (it == cfg.Devices->end()) ADD_FAILURE() << "no device " << d.String();
  return *it;
}

// An id that is not in the list changes nothing, and the commit that follows would then have
// nothing to remove.
void removeFolder(config::Configuration& cfg, const std::string& id) {
  std::erase_if(*cfg.Folders, [&](const auto& f) { return f.ID == id; });
}

// A model with the running folder "shared" ("Shared"; peer and B) and the
// paused folder "sleepy" (peer), connected to the peer, B and C.
class CommitTest : public testing::PeerFixture {
 public:
  // A new folder below the test directory (for the table's changes).
  config::FolderConfiguration NewFolder(const std::string& id,
                                        std::vector<protocol::DeviceID> with) {
    // The label is empty, so log lines show the bare id ("Adding folder fresh"), where a labelled
    // folder reads "Shared" (shared).
    return Folder(id, "", std::move(with));
  }
  std::filesystem::path Dir() const { return dir.path(); }
  using testing::PeerFixture::runners;
  using testing::PeerFixture::tracker;
  // Public like the members above, because the rows' lambdas are not members of the fixture and
  // reach it through a CommitTest reference.
  std::map<protocol::DeviceID, std::shared_ptr<FakeConnection>> connections;

 protected:
  // This edits cfg alone. The model is built from it in SetUp, so everything a test takes as given
  // has to be in place here.
  CommitTest() {
    cfg.Options.ProgressUpdateIntervalS = -1;
    // Connecting stores no name, so each change below is the only one.
    cfg.Options.OverwriteRemoteDevNames = false;
    ConfigureDevice(kB, "b");
    ConfigureDevice(kC, "c");
    ConfigureDevice(kP, "p");
    // This device is paused and gets no connection in SetUp; resuming it can therefore be seen in
    // the event alone.
    deviceOf(cfg, kP).Paused = true;
    // C is left out on purpose: the rows that add it to "shared" need a device that is connected
    // but not yet in the folder.
    Configure(Folder("shared", "Shared", {kPeer, kB}));
    auto sleepy = Folder("sleepy", "", {kPeer});
    sleepy.Paused = true;
    Configure(sleepy);
  }
  // The order matters: starting a folder closes the connections of its devices, so "shared" has to
  // run before anyone connects, and the baselines are taken after both.
  void SetUp() override {
    MakeModel();
    // As start-up does.
    model->AddFolder(folderOf(cfg, "shared"));
    model->StartFolder("shared");
    for (auto d : {kPeer, kB, kC}) connections[d] = Connect(d);
    for (auto& [d, c] : connections) {
      // Connecting may itself send a cluster configuration. Sent() skips as many as were there at
      // this point, so a row sees those of its own commit.
      sentBefore[d] = c->Locked([](FakeConnection& f) { return f.clusterConfigs.size(); });
    }
    // Starting "shared" has already made a runner; the table subtracts this number to count those
    // made by the commit.
    runnersBefore = runners.Made().size();
    // Held here because a restart makes a newer runner the latest one; through this pointer a test
    // can still see that the old one was stopped.
    sharedRunner = runners.Latest("shared");
  }

  // Stores the changed configuration and waits for the commits and for the
  // cluster configurations they hand out.
  void Commit(const std::function<void(config::Configuration&)>& change) {
    // The change is applied to a copy and then stored as a whole, so however many edits a row
    // makes, the model gets them in one commit.
    auto next = wrapper->RawCopy();
    change(next);
    auto res = wrapper->Replace(next);
    // A failed assertion leaves this helper, not the test that called it, whose own checks still
    // run.
    ASSERT_FALSE(res.err) << res.err.Text();
    res.waiter.Wait();
    // The waiter covers the commits, not the tasks they start for the exchanges. Without this
    // second wait, Sent() could be read before a cluster configuration has gone out.
    ASSERT_TRUE(eventually([&] { return ModelTestPeer::exchangesRunning(*model) == 0; }));
  }
  // Fresh cluster configurations the device got since the set-up.
  std::vector<protocol::ClusterConfig> Sent(const protocol::DeviceID& d) {
    // Copied under the connection's lock, since exchange tasks append to the list from other
    // threads.
    return connections.at(d)->Locked([&](FakeConnection& f) {
      return std::vector<protocol::ClusterConfig>(f.clusterConfigs.begin() + sentBefore[d],
                                                  f.clusterConfigs.end());
    });
  }
  bool Closed(const protocol::DeviceID& d) {
    return connections.at(d)->Locked([](FakeConnection& f) { return f.closeCalls > 0; });
  }

  // Filled in SetUp for each connected device; Sent() uses the number as an offset into the list
  // of everything sent.
  std::map<protocol::DeviceID, size_t> sentBefore;
  size_t runnersBefore = 0;
  std::shared_ptr<testing::FakeRunner> sharedRunner;
};

// One row of the table. The defaults mean "nothing happens", and they are checked too: a row that
// leaves out closed, sent or events claims that no connection is closed, nothing is sent and no
// pause or resume is reported.
struct CommitCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  std::string name;
  std::function<void(CommitTest&, config::Configuration&)> change;
  // Log lines (parts of) that each appear exactly once.
  std::vector<std::string> lines;
  // Log lines (parts of) that never appear.
  std::vector<std::string> absent;
  // Runners made for any folder since the set-up, so an unexpected restart of another folder fails
  // the row as well.
  size_t runnersMade = 0;
  bool sharedStopped = false;  // the runner "shared" had is stopped
  std::set<protocol::DeviceID> closed;
  // The devices that get one fresh cluster configuration; others get none.
  std::set<protocol::DeviceID> sent;
  // Compared in order and with the whole payload; an additional key in the data is a mismatch.
  std::vector<std::pair<events::EventType, nlohmann::json>> events;
  // Anything else the row shows.
  std::function<void(CommitTest&, Model&)> check;
};

// GoogleTest finds this by argument-dependent lookup and names the row in its messages; otherwise
// it would dump the bytes of the struct.
void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

// The parameter comes in through a second base, so that CommitTest itself stays a plain fixture
// for the TEST_F cases below.
class CommitTableTest : public CommitTest, public ::testing::WithParamInterface<CommitCase> {};

const std::vector<CommitCase> kCommitCases = {
    {
        .name = "NewFolderIsAddedAndStartedOnce",
        .change =
            [](CommitTest& t, config::Configuration& c) {
              // The folder is started before the exchanges are handed out. By then the peer's
              // connection is closed, so the exchange is logged but sends nothing, and the row
              // lists the peer under closed and not under sent.
              c.Folders->push_back(t.NewFolder("fresh", {kPeer}));
            },
        .lines = {"Adding folder fresh", "Ready to synchronize fresh (sendreceive)",
                  "needExchangeDevices to " + kPeer.String()},
        .runnersMade = 1,
        // Starting a folder makes its devices reconnect.
        .closed = {kPeer},
        .check =
            [](CommitTest&, Model& m) {
              EXPECT_TRUE(ModelTestPeer::hasRunner(m, "fresh"));
              // The own device is part of the set although the row named just the peer.
              EXPECT_EQ(ModelTestPeer::folderDevices(m, "fresh"), (std::set{testing::kMe, kPeer}));
            },
    },
    {
        .name = "NewPausedFolderGetsItsRootAndItsDevicesClusterConfigurations",
        .change =
            [](CommitTest& t, config::Configuration& c) {
              // Nothing is started for a paused folder, so both connections stay open and both
              // devices receive the news.
              auto f = t.NewFolder("later", {kPeer, kB});
              f.Paused = true;
              c.Folders->push_back(f);
            },
        .lines = {"Paused folder later"},
        .sent = {kPeer, kB},
        .check =
            [](CommitTest& t, Model& m) {
              EXPECT_TRUE(std::filesystem::is_directory(t.Dir() / "later"));
              EXPECT_FALSE(m.folderCfg("later"));
              // For a new paused folder the commit calls CreateRoot and no more: the directory
              // exists, but nothing has been put into it.
              EXPECT_FALSE(std::filesystem::exists(t.Dir() / "later" / ".tarnwick"));
            },
    },
    {
        .name = "AddedDeviceUpdatesInPlaceAndGetsTheOnlyClusterConfiguration",
        .change =
            [](CommitTest&, config::Configuration& c) {
              // The device list does not count as restart-relevant, so this takes the in-place
              // branch. Old list peer and B, new list peer, B and C: the difference is C, which
              // alone is sent to.
              folderOf(c, "shared").Devices->push_back({kC, {}});
            },
        .sent = {kC},
        .check =
            [](CommitTest& t, Model& m) {
              EXPECT_EQ(ModelTestPeer::folderDevices(m, "shared"),
                        (std::set{testing::kMe, kPeer, kB, kC}));
              EXPECT_EQ(m.folderCfg("shared")->DeviceIDs().size(), 4u);
              // The last one is the fresh one; earlier entries stem from connecting.
              auto sent = t.connections.at(kC)->Locked(
                  [](FakeConnection& f) { return f.clusterConfigs.back(); });
              ASSERT_EQ(sent.Folders.size(), 1u);
              EXPECT_EQ(sent.Folders[0].ID, "shared");
            },
    },
    {
        .name = "RemovedDeviceUpdatesInPlaceAndClosesOnlyThatDevice",
        .change =
            [](CommitTest&, config::Configuration& c) {
              // The difference is taken from new to old, so a shorter list yields no device to
              // exchange with. Closing B is the work of updateFolder.
              std::erase_if(*folderOf(c, "shared").Devices,
                            [](const auto& d) { return d.DeviceID == kB; });
            },
        .absent = {"needExchangeDevices"},
        .closed = {kB},
        .check =
            [](CommitTest&, Model& m) {
              EXPECT_EQ(ModelTestPeer::folderDevices(m, "shared"), (std::set{testing::kMe, kPeer}));
              // The model keeps the relation in both directions, folder to devices and device to
              // folders; an update has to change the two together.
              EXPECT_TRUE(ModelTestPeer::deviceFolders(m, kB).empty());
            },
    },
    {
        .name = "DeviceAddedToAPausedFolderIsSentToButAddsNothingToTheModel",
        .change =
            [](CommitTest&, config::Configuration& c) {
              // The exchange is noted before the pause is looked at, which is why B hears of the
              // folder although updateFolder is skipped.
              folderOf(c, "sleepy").Devices->push_back({kB, {}});
            },
        .sent = {kB},
        .check =
            [](CommitTest&, Model& m) {
              EXPECT_FALSE(m.folderCfg("sleepy"));
              EXPECT_TRUE(ModelTestPeer::folderDevices(m, "sleepy").empty());
              EXPECT_EQ(ModelTestPeer::deviceFolders(m, kB), std::vector<std::string>{"shared"});
            },
    },
    {
        .name = "LabelOnlyChangeDoesNothing",
        .change = [](CommitTest&,
                     config::Configuration& c) { folderOf(c, "shared").Label = "Renamed"; },
        .absent = {"needExchangeDevices"},
        .check = [](CommitTest&, Model& m) { EXPECT_EQ(m.folderCfg("shared")->Label, "Shared"); },
    },
    {
        .name = "RestartRelevantChangeRestartsTheFolder",
        .change = [](CommitTest&,
                     config::Configuration& c) { folderOf(c, "shared").RescanIntervalS = 7; },
        .lines = {"Restarted folder \"Shared\" (shared) (sendreceive)"},
        .runnersMade = 1,
        .sharedStopped = true,
        .closed = {kPeer, kB},
        .check = [](CommitTest& t,
                    Model&) { EXPECT_EQ(t.runners.Latest("shared")->cfg.RescanIntervalS, 7); },
    },
    {
        .name = "PausedFolderIsTornDown",
        .change = [](CommitTest&,
                     config::Configuration& c) { folderOf(c, "shared").Paused = true; },
        .lines = {"Paused folder \"Shared\" (shared)"},
        .sharedStopped = true,
        .closed = {kPeer, kB},
        .events = {{events::kFolderPaused, {{"id", "shared"}, {"label", "Shared"}}}},
        .check =
            [](CommitTest&, Model& m) {
              // The answer is "paused" and not "missing", although the running folder has been
              // torn down.
              EXPECT_EQ(ModelTestPeer::checkFolderRunning(m, "shared"), ErrFolderPaused);
            },
    },
    {
        .name = "ResumedFolderStarts",
        .change = [](CommitTest&,
                     config::Configuration& c) { folderOf(c, "sleepy").Paused = false; },
        .lines = {"Restarted folder sleepy (sendreceive)"},
        .runnersMade = 1,
        .closed = {kPeer},
        .events = {{events::kFolderResumed, {{"id", "sleepy"}, {"label", ""}}}},
        .check = [](CommitTest&, Model& m) { EXPECT_TRUE(ModelTestPeer::hasRunner(m, "sleepy")); },
    },
    {
        .name = "RemovedFolderGoesAndItsOldDevicesAreExchangedWith",
        .change = [](CommitTest&, config::Configuration& c) { removeFolder(c, "shared"); },
        // Tearing it down closed both, so the exchanges find them closed.
        .lines = {"needExchangeDevices to " + kPeer.String(),
                  "needExchangeDevices to " + kB.String()},
        .sharedStopped = true,
        .closed = {kPeer, kB},
        .check =
            [](CommitTest& t, Model& m) {
              EXPECT_FALSE(m.folderCfg("shared"));
              EXPECT_FALSE(m.folderFiles("shared"));
              // The withdrawal runs on the ordered tracker task, which the commit does not wait
              // for. Reading the calls without waiting first could find none.
              EXPECT_TRUE(t.tracker.WaitCalls("RemoveTrackerFolder", 1));
              EXPECT_EQ(t.tracker.CallsOf("RemoveTrackerFolder")[0].folder, "shared");
            },
    },
    {
        .name = "RemovedPausedFolderSendsItsDevicesClusterConfigurations",
        .change = [](CommitTest&, config::Configuration& c) { removeFolder(c, "sleepy"); },
        .sent = {kPeer},
    },
    {
        .name = "PausedDeviceIsClosedAndSentNothingThoughItsFolderChanged",
        .change =
            [](CommitTest& t, config::Configuration& c) {
              // The folder pass marks the peer and B for an exchange, then the device pass
              // overwrites the peer's mark with false. Were the two passes swapped, the paused
              // peer would be marked again.
              deviceOf(c, kPeer).Paused = true;
              auto f = t.NewFolder("later", {kPeer, kB});
              f.Paused = true;
              c.Folders->push_back(f);
            },
        .lines = {"Pausing " + kPeer.String()},
        .absent = {"needExchangeDevices to " + kPeer.String()},
        .closed = {kPeer},
        .sent = {kB},
        .events = {{events::kDevicePaused, {{"device", kPeer.String()}}}},
    },
    {
        .name = "ResumedDeviceIsReported",
        .change = [](CommitTest&, config::Configuration& c) { deviceOf(c, kP).Paused = false; },
        .events = {{events::kDeviceResumed, {{"device", kP.String()}}}},
    },
};

TEST_P(CommitTableTest, HasItsEffects) {
  const CommitCase& c = GetParam();
  // Both the capture and the watch have to exist before the commit, or they would miss what it
  // logs and publishes.
  LogCapture logs;
  EventWatch watch(bus, kPauseEvents);
  Commit([&](config::Configuration& next) { c.change(*this, next); });

  for (const auto& line : c.lines) EXPECT_EQ(logs.Count({line}), 1u) << line;
  for (const auto& line : c.absent) EXPECT_FALSE(logs.Contains(line)) << line;
  EXPECT_EQ(runners.Made().size() - runnersBefore, c.runnersMade);
  // Asks the runner from the set-up, not the latest one, and accepts more than one stop.
  EXPECT_EQ(sharedRunner->Locked([](testing::FakeRunner& r) { return r.stops; }) > 0,
            c.sharedStopped);
  // The paused device is left out: it has no connection, and looking it up with at() would throw.
  for (auto d : {kPeer, kB, kC}) {
    SCOPED_TRACE(d.String());
    EXPECT_EQ(Closed(d), c.closed.contains(d));
    EXPECT_EQ(Sent(d).size(), c.sent.contains(d) ? 1u : 0u);
  }
  auto events = watch.Drain();
  // Must be an assertion that ends the test, because the loop below indexes the row's list by the
  // number of events received.
  ASSERT_EQ(events.size(), c.events.size());
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i].Type, c.events[i].first);
    EXPECT_EQ(*events[i].Data, c.events[i].second);
  }
  // Runs last, when the commit and its exchanges are done, so a row may look into the model
  // without waiting for them.
  if (c.check) c.check(*this, *model);
}

// Names each instance after its row instead of its index, so a row can be picked by a filter and
// keeps its name when others are inserted.
INSTANTIATE_TEST_SUITE_P(Commits, CommitTableTest, ::testing::ValuesIn(kCommitCases),
                         [](const auto& info) { return info.param.name; });

// ---- The answer ----

TEST_F(CommitTest, OnlyRestartMarkedOptionsAskForARestart) {
  Commit([](config::Configuration& c) { c.Options.MaxSendKbps = 100; });
  EXPECT_FALSE(wrapper->RequiresRestart());

  // Created after the first commit, so the count below belongs to the second one.
  LogCapture logs;
  Commit([](config::Configuration& c) {
    c.Options.LocalAnnPort += 1;
    // Put into the same commit as the option, to show that the restart answer is worked out after
    // the folder work and does not cut it short.
    folderOf(c, "shared").Devices->push_back({kC, {}});
  });
  EXPECT_TRUE(wrapper->RequiresRestart());
  EXPECT_EQ(logs.Count({model->String(), "requires restart, options differ"}), 1u);
  // The folder change went through all the same.
  EXPECT_TRUE(ModelTestPeer::folderDevices(*model, "shared").contains(kC));
  EXPECT_EQ(Sent(kC).size(), 1u);
}

TEST_F(CommitTest, AChangeThatRemovesEveryFolderIsAccepted) {
  auto next = wrapper->RawCopy();
  // The list is empty, not absent. Each old folder is then missing from the new map and takes the
  // removal branch, the paused one included.
  next.Folders->clear();
  auto res = wrapper->Replace(next);
  ASSERT_FALSE(res.err);
  res.waiter.Wait();
  EXPECT_TRUE(model->folderCfgs().empty());
  EXPECT_GT(sharedRunner->Locked([](testing::FakeRunner& r) { return r.stops; }), 0);
}

// ---- Order ----

// The wrapper hands the model one commit at a time, in change order, so a
// folder added and at once changed again is started once and ends up with
// the newer configuration.
TEST_F(CommitTest, AFolderAddedAndAtOnceChangedStartsOnceWithTheNewerConfiguration) {
  struct Case {
    std::string name;
    std::function<void(config::FolderConfiguration&)> change;
    // A device change is applied in place and leaves it at 1; a restart-relevant one makes a
    // second runner, so 2.
    size_t runners;  // made for the folder in all
  };
  for (const auto& c : std::vector<Case>{
           {"fresh1",
            [](auto& f) {
              f.Devices->push_back({kC, {}});
            },
            1},
           {"fresh2", [](auto& f) { f.RescanIntervalS = 9; }, 2},
       }) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto f = NewFolder(c.name, {kPeer});
    // Deliberately not waited for, so that the second change can be stored while the first commit
    // is still queued or running.
    auto first = wrapper->SetFolder(f);
    c.change(f);
    auto second = wrapper->SetFolder(f);
    ASSERT_FALSE(first.err);
    ASSERT_FALSE(second.err);
    // Commits run in change order, so once the second is done the first is too.
    second.waiter.Wait();

    EXPECT_EQ(logs.Count({"Adding folder " + c.name}), 1u);
    // Holds for "fresh2" as well: its second runner comes from a restart, which logs "Restarted
    // folder" instead.
    EXPECT_EQ(logs.Count({"Ready to synchronize " + c.name}), 1u);
    size_t made = 0;
    for (const auto& r : runners.Made()) made += r->cfg.ID == c.name;
    EXPECT_EQ(made, c.runners);
    auto latest = runners.Latest(c.name);
    // Earlier runners may have been stopped by the restart; the newest must still be running.
    EXPECT_EQ(latest->Locked([](testing::FakeRunner& r) { return r.stops; }), 0);
    EXPECT_TRUE(ModelTestPeer::hasRunner(*model, c.name));
    auto now = model->folderCfg(c.name);
    ASSERT_TRUE(now);
    // The restart-relevant part and the devices are compared, not the whole configuration, because
    // a change of the label alone is not taken over by the running folder.
    EXPECT_EQ(now->RequiresRestartOnly(), f.RequiresRestartOnly());
    EXPECT_EQ(now->DeviceIDs(), f.DeviceIDs());
  }
}

// ---- The tracker's lock ----

// The tracker holds its own lock while it waits for the commit of a change
// it made. A commit queued before that one removes a folder, which
// withdraws it from the tracker: were that call made in the commit, the
// commit would wait for the tracker and the tracker for the commit.
TEST_F(CommitTest, NoCommitWaitsForTheTrackersLock) {
  bool finished = false;
  {
    // The test plays the tracker here: it holds the lock through both changes and the wait, as the
    // tracker does for a change of its own.
    std::unique_lock own(tracker.serviceLock);
    auto next = wrapper->RawCopy();
    removeFolder(next, "shared");
    auto removal = wrapper->Replace(next);
    ASSERT_FALSE(removal.err);
    // Copied after the removal was stored, so this change builds on it; a copy taken earlier would
    // bring "shared" back.
    auto trackers = wrapper->RawCopy();
    folderOf(trackers, "sleepy").Devices->push_back({kB, {}});
    auto mine = wrapper->Replace(trackers);
    ASSERT_FALSE(mine.err);
    // Waiting on another thread lets this one give up. The future's destructor blocks until that
    // thread ends, and it runs before the lock's, so the lock must be released by hand before the
    // scope closes.
    auto waited = std::async(std::launch::async, [&] { mine.waiter.Wait(); });
    // Ten seconds is the limit, not the usual duration: wait_for returns as soon as the commits
    // are done.
    finished = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Let go either way, so a deadlock fails the test instead of hanging it.
    own.unlock();
    waited.wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(model->folderCfg("shared"));
  ASSERT_TRUE(tracker.WaitCalls("RemoveTrackerFolder", 1));
  EXPECT_EQ(tracker.CallsOf("RemoveTrackerFolder")[0].folder, "shared");
}

}  // namespace
}  // namespace tw::model
