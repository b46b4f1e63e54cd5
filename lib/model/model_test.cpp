// Construction, the running checks and the deadlock detector.
#include "model/model.h"

#include <gtest/gtest.h>

#include "model/model_testing.h"
#include "model/progress_testing.h"
#include "model/progressemitter.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::ModelFixture;

using ModelTest = ModelFixture;

TEST_F(ModelTest, NewModelNamesItselfSubscribesAndInstallsItselfInTheTracker) {
  Model& m = Make();
  std::string name = m.String();
  ASSERT_TRUE(name.starts_with("model@0x")) << name;
  EXPECT_GT(name.size(), 8u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
  auto calls = tracker.CallsOf("SetModel");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(tracker.model, static_cast<modelview::TrackerModel*>(&m));
  // Nothing else of the tracker is touched.
  EXPECT_EQ(tracker.calls.size(), 1u);
  // Accepts any change, also one that removes every folder.
  config::Configuration empty = cfg;
  empty.Folders->clear();
  EXPECT_FALSE(m.VerifyConfiguration(cfg, empty));
}

TEST_F(ModelTest, TheEmitterSubscribesFirstAndRunsOnlyWithProgressUpdatesOn) {
  for (int interval : {5, 0, -1}) {
    SCOPED_TRACE(interval);
    Close();
    cfg.Options.ProgressUpdateIntervalS = interval;
    Model& m = Make();
    auto subs = wrapper->Subscribers();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(dynamic_cast<ProgressEmitter*>(subs[0].get()), &m.progressEmitter());
    EXPECT_EQ(subs[1].get(), static_cast<config::Committer*>(&m));

    EXPECT_EQ(ModelTestPeer::emitterServed(m), interval >= 0);
    if (interval >= 0) {
      clock.Advance(base::Seconds(1));
      EXPECT_TRUE(m.progressEmitter().waitTicksForTest(1));
    }
    // Registering and counting work without the loop.
    auto state = std::make_shared<progresstest::fakePullerState>(
        "f1", progresstest::fileOfBlocks("a", 4), clock.Now());
    state->AddAvailable({0, 1}, clock.Now());
    m.progressEmitter().Register(state);
    EXPECT_EQ(m.progressEmitter().BytesCompleted("f1"), 2 * 131072);
    m.progressEmitter().Deregister(*state);
  }
}

// A served model is gone once the fixture closes, before the clock and the
// database it borrows are: it is never destroyed later on a thread of the
// root supervisor's (its emitter's timer would then outlive the clock).
// The supervisor's own test catches the race reliably; this one pins what
// the model's owners rely on.
TEST_F(ModelTest, ClosingAServedModelDestroysItBeforeReturning) {
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    auto f = Folder("f1");
    cfg.Folders->clear();
    Configure(f);
    Make();
    model->AddFolder(f);
    model->StartFolder("f1");
    Serve();
    model->RestartFolder(f);
    root.reset();
    // Only the fixture and the wrapper's subscription hold it now.
    EXPECT_EQ(model.use_count(), 2);
    std::weak_ptr<Model> weak = model;
    Close();
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(ModelTest, FolderRunningCheckAnswersByTheLiveConfiguration) {
  auto running = Folder("running");
  auto paused = Folder("paused");
  paused.Paused = true;
  auto added = Folder("added");
  for (const auto& f : {running, paused, added}) Configure(f);
  Model& m = Make();
  m.AddFolder(running);
  m.StartFolder("running");
  m.AddFolder(added);

  struct Case {
    std::string folder;
    base::Error want;
  };
  for (const auto& c : std::vector<Case>{
           {"running", {}},
           {"paused", ErrFolderPaused},
           {"added", errFolderNotRunning},
           {"nosuch", errFolderMissing},
       }) {
    auto err = ModelTestPeer::checkFolderRunning(m, c.folder);
    EXPECT_EQ(err, c.want) << c.folder << ": " << err.Text();
  }
  EXPECT_EQ(ErrFolderPaused.Text(), "folder is paused");
  EXPECT_EQ(errFolderNotRunning.Text(), "folder is not running");
  EXPECT_EQ(errFolderMissing.Text(), "no such folder");
}

TEST_F(ModelTest, DeviceFolderCheckAnswersInItsOrder) {
  const auto pausedDev = dev(0x33), unsharedDev = dev(0x44), unknownDev = dev(0x55);
  for (auto [d, paused] : {std::pair{pausedDev, true}, std::pair{unsharedDev, false}}) {
    config::DeviceConfiguration dc;
    dc.DeviceID = d;
    dc.Paused = paused;
    cfg.Devices->push_back(dc);
  }
  auto f1 = Folder("f1", "", {kPeer, pausedDev});
  Configure(f1);
  Configure(Folder("idle"));
  Model& m = Make();
  m.AddFolder(f1);
  m.StartFolder("f1");
  for (auto d : {kPeer, pausedDev, unsharedDev, unknownDev}) {
    ModelTestPeer::setConnection(m, std::make_shared<modelview::testing::FakeConnection>(d));
  }
  const auto notConnected = dev(0x66);
  {
    config::DeviceConfiguration dc;
    dc.DeviceID = notConnected;
    // Configured after the model was made: the check reads the live
    // configuration.
    wrapper->SetDevice(dc).waiter.Wait();
  }

  struct Case {
    protocol::DeviceID device;
    std::string folder;
    base::Error want;
  };
  for (const auto& c : std::vector<Case>{
           {kPeer, "f1", {}},
           {kPeer, "idle", errFolderNotRunning},  // the running check first
           {unknownDev, "f1", errDeviceUnknown},
           {pausedDev, "f1", errDevicePaused},
           // Not connected wins over not shared.
           {notConnected, "f1", errDeviceNotConnected},
           {unsharedDev, "f1", errFolderNotSharedWithDevice},
       }) {
    auto err = ModelTestPeer::checkDeviceFolderConnected(m, c.device, c.folder);
    EXPECT_EQ(err, c.want) << c.device.String() << " " << c.folder << ": " << err.Text();
  }
  EXPECT_EQ(errDeviceNotConnected.Text(), "device is not connected");
  EXPECT_EQ(errFolderNotSharedWithDevice.Text(), "folder is not shared with device");
  EXPECT_EQ(errDeviceUnknown.Text(), "unknown device");
  EXPECT_EQ(errDevicePaused.Text(), "device is paused");
}

TEST_F(ModelTest, DeadlockDetectorAnnouncesItsTimeout) {
  LogCapture logs;
  Model& m = Make();
  m.StartDeadlockDetector(base::Minutes(20));
  EXPECT_TRUE(logs.Contains("Starting deadlock detector with 20m0s timeout"));
}

// A lock that stays taken past the time-out ends the process, whether a
// writer or a reader holds it.
TEST_F(ModelTest, DeadlockDetectorEndsTheProcessWhenFmutStaysTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool write : {true, false}) {
    EXPECT_DEATH(
        {
          Model& m = Make({.clock = &base::RealClock()});
          m.StartDeadlockDetector(base::Milliseconds(200));
          if (write) {
            ModelTestPeer::fmut(m).Lock();
          } else {
            ModelTestPeer::fmut(m).RLock();
          }
          base::RealClock().Sleep(base::Seconds(10));
        },
        "deadlock detected at fmut")
        << (write ? "writer" : "reader");
  }
}

TEST_F(ModelTest, DeadlockReportListsTheHoldersOfHoldLoggingLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sync::Settings logging;
  logging.debug = true;
  EXPECT_DEATH(
      {
        Model& m = Make({.clock = &base::RealClock(), .lockSettings = logging});
        m.StartDeadlockDetector(base::Milliseconds(200));
        ModelTestPeer::fmut(m).Lock();
        base::RealClock().Sleep(base::Seconds(10));
      },
      "deadlock detected at fmut\n===fmut===\nat [^\n]*model_test\\.cpp");
}

}  // namespace
}  // namespace tw::model
