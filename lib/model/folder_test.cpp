// The folder lifecycle against fake runners, a fake tracker and a real
// FileSet: adding, starting, restarting, updating, removing, resetting, and
// the statistics that outlive them.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/set.h"
#include "foldersecret/secret_v3.h"
#include "ignore/ignore.h"
#include "model/model_testing.h"
#include "model/tempname.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::ModelFixture;
namespace stdfs = std::filesystem;

// Tests here share an order: Configure the folders, Seed any old records, Make the model, then
// AddAndStart. A LogCapture is set up before Make where the messages of starting matter. Runners
// are fakes that record what they were given and how often they were served and stopped.
class FolderTest : public ModelFixture {
 protected:
  // Records of the device stored in the folder's index before the model
  // exists, as a previous run of the program left them.
  void Seed(const config::FolderConfiguration& f, const protocol::DeviceID& d,
            std::vector<std::string> names) {
    // Uses the database that the model opens later. The set itself is gone when Seed returns, and
    // what it stored is what the model finds.
    auto set = db::NewFileSet(f.ID, f.Filesystem(), *db);
    std::vector<protocol::FileInfo> files;
    for (auto& n : names) {
      protocol::FileInfo fi;
      fi.Name = n;
      // Numbers from 1, since the size is read before the record is added: for {"a", "b"} they are
      // 1 and 2.
      fi.Sequence = static_cast<int64_t>(files.size()) + 1;  // a remote device's own numbering
      fi.Version = fi.Version.Update(d.Short());
      files.push_back(fi);
    }
    set->Update(d, files);
  }
  // The two steps belong together: StartFolder takes just the ID and ends the process if the
  // folder was not added before.
  void AddAndStart(const config::FolderConfiguration& f) {
    model->AddFolder(f);
    model->StartFolder(f.ID);
  }
};

TEST_F(FolderTest, StartingANewFolderMakesItsRootMarkerAndRunner) {
  auto f = Folder("f1", "Photos");
  Configure(f);
  LogCapture logs;
  Make();
  AddAndStart(f);

  EXPECT_TRUE(logs.Contains(R"(Ready to synchronize "Photos" (f1) (sendreceive))"));
  EXPECT_FALSE(logs.Contains("Loading ignores"));  // a missing ignore file is no error
  EXPECT_TRUE(stdfs::is_directory(f.Path + "/.tarnwick"));
  // The folder had no ignore file, so this one was written by the start.
  EXPECT_TRUE(stdfs::is_regular_file(f.Path + "/.tarnwick/ignoreList"));
  auto runner = runners.Latest("f1");
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->model, static_cast<FolderModel*>(model.get()));
  EXPECT_EQ(runner->cfg, f);
  // Without a versioning type the runner gets no versioner, so it has to cope with null.
  EXPECT_EQ(runner->versioner, nullptr);
  ASSERT_NE(runner->fs, nullptr);
  EXPECT_EQ(runner->fs->URI(), f.Path + "/");
  // The runner runs once the model joins the root supervisor.
  EXPECT_EQ(runner->Locked([](testing::FakeRunner& r) { return r.serves; }), 0);
  Serve();
  // The runner is served on another thread, so the test waits for the count instead of reading it
  // at once.
  EXPECT_TRUE(runner->WaitFor([](testing::FakeRunner& r) { return r.serves == 1; }));
  EXPECT_EQ(model->folderCfg("f1"), f);
  EXPECT_NE(model->folderFiles("f1"), nullptr);
  EXPECT_NE(model->folderIgnores("f1"), nullptr);
}

TEST_F(FolderTest, AnUnreadableIgnoreFileIsReportedAndTheFolderStillStarts) {
  auto f = Folder("f1");
  Configure(f);
  // The bracket is never closed, so the pattern cannot be parsed.
  dir.Write("f1/.tarnwick/ignoreList", "a[\n");
  LogCapture logs;
  Make();
  AddAndStart(f);
  EXPECT_EQ(logs.Count({"WARNING", "Loading ignores:"}), 1u);
  EXPECT_NE(runners.Latest("f1"), nullptr);
}

TEST_F(FolderTest, AnIndexedFolderWhoseDirectoryIsGoneGetsNeitherRootNorMarker) {
  auto f = Folder("f1");
  Configure(f);
  // The index knows a local file, which tells a folder whose directory has vanished, such as an
  // unmounted disk, from a new one. An empty root made here would make the file look deleted.
  Seed(f, protocol::LocalDeviceID, {"a"});
  // Seed writes to the database and leaves the disk alone; this guards that assumption.
  ASSERT_FALSE(stdfs::exists(f.Path));
  Make();
  AddAndStart(f);
  EXPECT_FALSE(stdfs::exists(f.Path));
  // It still starts; its health check reports the missing path.
  EXPECT_NE(runners.Latest("f1"), nullptr);
}

TEST_F(FolderTest, ADeviceTakenOutOfTheFolderWhileStoppedIsDroppedAtStart) {
  auto f = Folder("f1");  // shared with the own device only
  Configure(f);
  Seed(f, kPeer, {"a", "b"});
  // Confirms that the peer's records are really in the index, or the empty list after the start
  // would prove nothing.
  ASSERT_EQ(db::NewFileSet("f1", f.Filesystem(), *db)->ListDevices().size(), 1u);
  LogCapture logs;
  Make();
  AddAndStart(f);
  EXPECT_TRUE(model->folderFiles("f1")->ListDevices().empty());
  // Logged once for the device, though it had two records.
  EXPECT_EQ(logs.Count({"dropping", "f1", "state for", kPeer.String()}), 1u);
}

TEST_F(FolderTest, AVersionerThatIsAServiceJoinsBeforeTheRunner) {
  auto f = Folder("f1");
  f.Versioning.Type = "staggered";
  Configure(f);
  Make();
  AddAndStart(f);
  auto runner = runners.Latest("f1");
  ASSERT_NE(runner->versioner, nullptr);
  // The staggered versioner is also a service, so it has to be supervised along with the runner.
  ASSERT_NE(std::dynamic_pointer_cast<base::Service>(runner->versioner), nullptr);
  auto tokens = ModelTestPeer::tokens(*model, "f1");
  // One token is for the versioner and one for the runner.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_LT(tokens[0], tokens[1]);  // tokens count up in the order of Add
}

TEST_F(FolderTest, RestartingIntoPausedTearsTheFolderDown) {
  auto f = Folder("f1", "", {kPeer});
  Configure(f);
  LogCapture logs;
  Make();
  AddAndStart(f);
  // The runner has to be running, or there would be no return from Serve to wait for below.
  Serve();
  auto runner = runners.Latest("f1");
  ASSERT_TRUE(runner->WaitFor([](testing::FakeRunner& r) { return r.serves == 1; }));
  auto conn = std::make_shared<modelview::testing::FakeConnection>(kPeer);
  ModelTestPeer::setConnection(*model, conn);

  auto paused = f;
  paused.Paused = true;
  // The live configuration changes before the restart, so it agrees with the argument of
  // RestartFolder by the time checkFolderRunning is asked why the folder does not run.
  ChangeLive(paused);
  model->RestartFolder(paused);

  EXPECT_TRUE(logs.Contains("Paused folder f1"));
  EXPECT_TRUE(runner->WaitFor([](testing::FakeRunner& r) { return r.serveReturns == 1; }));
  // The peer shared the folder, so its connection is closed as part of the restart.
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(ModelTestPeer::checkFolderRunning(*model, "f1"), ErrFolderPaused);
  EXPECT_FALSE(model->folderCfg("f1"));
  EXPECT_EQ(model->folderFiles("f1"), nullptr);
  EXPECT_TRUE(ModelTestPeer::folderDevices(*model, "f1").empty());
  EXPECT_TRUE(ModelTestPeer::deviceFolders(*model, kPeer).empty());
  // Still the first runner: restarting into paused stops it and makes no other.
  EXPECT_EQ(runners.Made().size(), 1u);
}

TEST_F(FolderTest, RestartingAChangedFolderStartsANewRunner) {
  auto f = Folder("f1", "", {kPeer});
  Configure(f);
  LogCapture logs;
  Make();
  AddAndStart(f);
  auto changed = f;
  changed.Type = config::FolderType::kSendOnly;
  model->RestartFolder(changed);
  EXPECT_TRUE(logs.Contains("Restarted folder f1 (sendonly)"));
  ASSERT_EQ(runners.Made().size(), 2u);
  EXPECT_EQ(runners.Latest("f1")->cfg.Type, config::FolderType::kSendOnly);
  // The old runner stays in the list of made ones, so the test can see that it was stopped exactly
  // once.
  EXPECT_EQ(runners.Made()[0]->Locked([](testing::FakeRunner& r) { return r.stops; }), 1);
  // The restart takes the folder out of the device's list and adds it again; a leftover entry
  // would show up here as a second "f1".
  EXPECT_EQ(ModelTestPeer::deviceFolders(*model, kPeer), std::vector<std::string>{"f1"});
}

TEST_F(FolderTest, UpdatingInPlaceClosesOnlyTheDevicesThatLeft) {
  const auto other = dev(0x33);
  config::DeviceConfiguration dc;
  dc.DeviceID = other;
  // The second device must be configured before a folder can be shared with it.
  cfg.Devices->push_back(dc);
  auto f = Folder("f1", "", {kPeer});
  Configure(f);
  Make();
  AddAndStart(f);
  auto peerConn = std::make_shared<modelview::testing::FakeConnection>(kPeer);
  auto otherConn = std::make_shared<modelview::testing::FakeConnection>(other);
  ModelTestPeer::setConnection(*model, peerConn);
  ModelTestPeer::setConnection(*model, otherConn);

  // In this one update kPeer leaves the folder and the other device joins it, so both effects are
  // seen together.
  auto changed = Folder("f1", "", {other});
  model->updateFolder(changed);

  EXPECT_TRUE(peerConn->Closed());
  // Joining is no reason to disconnect: the other device keeps its connection.
  EXPECT_FALSE(otherConn->Closed());
  EXPECT_EQ(ModelTestPeer::folderDevices(*model, "f1"), (std::set<protocol::DeviceID>{kMe, other}));
  EXPECT_TRUE(ModelTestPeer::deviceFolders(*model, kPeer).empty());
  EXPECT_EQ(ModelTestPeer::deviceFolders(*model, other), std::vector<std::string>{"f1"});
  // The runner goes on with the configuration it was started with.
  EXPECT_EQ(runners.Made().size(), 1u);
}

TEST_F(FolderTest, AFolderWithoutAPathIsNeverRunAndWarnedAboutOnce) {
  auto noPath = Folder("f1", "Docs");
  noPath.Path.clear();
  // The configuration caches its filesystem, so clearing the path alone would leave the old one in
  // use.
  noPath.cachedFilesystem.reset();
  auto running = Folder("f2");
  Configure(noPath);
  Configure(running);
  LogCapture logs;
  Make();
  // f2 has to be running before the cases start, because the last one takes its path away.
  AddAndStart(running);

  struct Case {
    std::string name;
    std::function<void()> op;
    std::string logName;
  };
  // The cases share one model and run in this order. The first three concern f1, which never runs;
  // the last stops f2, so it must stay last.
  for (const auto& c : std::vector<Case>{
           {"add and start", [&] { AddAndStart(noPath); }, R"("Docs" (f1))"},
           {"restart", [&] { model->RestartFolder(noPath); }, R"("Docs" (f1))"},
           {"update", [&] { model->updateFolder(noPath); }, R"("Docs" (f1))"},
           // A running folder whose new configuration has lost its path
           // stops and is not started again.
           {"restart running",
            [&] {
              // Changes a copy, so the configuration f2 was started with stays whole.
              auto lost = running;
              lost.Path.clear();
              lost.cachedFilesystem.reset();
              model->RestartFolder(lost);
            },
            "f2"},
       }) {
    // Each case is counted on its own. Adding and starting are two calls, yet together they may
    // warn just once.
    logs.Clear();
    c.op();
    EXPECT_EQ(logs.Count({"WARNING", "has no path"}), 1u) << c.name;
    // The first count allows one such warning for any folder; this one checks that it names the
    // right folder, with its label if it has one.
    EXPECT_EQ(logs.Count({"WARNING", "Folder " + c.logName + " has no path"}), 1u) << c.name;
  }
  EXPECT_FALSE(model->folderCfg("f1"));
  EXPECT_FALSE(model->folderCfg("f2"));
  EXPECT_EQ(runners.Made().size(), 1u);  // only f2's first start
}

TEST_F(FolderTest, ProtectedFilesInsideAFolderAreListedUnlessIgnored) {
  struct Case {
    std::string name;
    config::FolderType type;
    std::vector<std::string> ignore;
    bool warned;
  };
  // A send-only folder does not write what peers send, so the same unignored file brings no
  // warning there.
  for (const auto& c : std::vector<Case>{
           {"unignored", config::FolderType::kSendReceive, {}, true},
           {"ignored", config::FolderType::kSendReceive, {"config.xml"}, false},
           {"send-only", config::FolderType::kSendOnly, {}, false},
       }) {
    SCOPED_TRACE(c.name);
    // Ends the model of the previous round before the next is made.
    Close();
    auto f = Folder("f-" + c.name);
    f.Type = c.type;
    // Leaves this round's folder as the one configured, so the warnings counted can come from no
    // other.
    cfg.Folders->clear();
    Configure(f);
    // The ignore file is written below the marker directory, which has to exist before the model
    // would make it.
    stdfs::create_directories(f.Path + "/.tarnwick");
    if (!c.ignore.empty()) {
      ASSERT_FALSE(ignore::WriteIgnores(f.Filesystem(), ".tarnwick/ignoreList", c.ignore));
    }
    // For the first case the paths are f-unignored/config.xml, f-unignored2/cert.pem and one
    // further out. The second begins with the folder's path as plain text but lies beside it, so a
    // comparison without the separator would report it wrongly.
    protectedFiles = {f.Path + "/config.xml", f.Path + "2/cert.pem", dir / "elsewhere.pem"};
    LogCapture logs;
    Make();
    AddAndStart(f);
    EXPECT_EQ(logs.Count({"WARNING", "Some protected files may be overwritten",
                          "The at risk files are: " + f.Path + "/config.xml"}),
              c.warned ? 1u : 0u);
    EXPECT_FALSE(logs.Contains("cert.pem"));  // beside the folder, not in it
  }
}

TEST_F(FolderTest, RemovingAFolderKeepsArchiveAndIgnoresAndDropsItsIndex) {
  auto f = Folder("f1", "", {kPeer});
  Configure(f);
  Seed(f, protocol::LocalDeviceID, {"a.txt"});
  dir.Write("f1/a.txt", "user data");
  dir.Write("f1/.tarnwick/ignoreList", "*.bak\n");
  dir.Write("f1/.tarnwick/Archive/a~20240101-120000.txt", "old");
  dir.Write("f1/" + TempName("a.txt"), "partial");
  // This temporary lies in a subdirectory, so the cleanup has to walk the tree and not just the
  // root.
  dir.Write("f1/" + TempName("b/c.txt"), "partial");
  Make();
  AddAndStart(f);
  // Gives the statistics something to keep, which is checked after the removal.
  model->receivedFile("f1", protocol::FileInfo{.Name = "a.txt"});

  model->RemoveFolder(f);

  EXPECT_TRUE(stdfs::exists(f.Path + "/a.txt"));
  EXPECT_TRUE(stdfs::exists(f.Path + "/.tarnwick/ignoreList"));
  EXPECT_TRUE(stdfs::exists(f.Path + "/.tarnwick/Archive/a~20240101-120000.txt"));
  EXPECT_FALSE(stdfs::exists(f.Path + "/" + TempName("a.txt")));
  EXPECT_FALSE(stdfs::exists(f.Path + "/" + TempName("b/c.txt")));
  EXPECT_FALSE(model->folderCfg("f1"));
  // The index data is gone; the statistics are not.
  auto set = db::NewFileSet("f1", f.Filesystem(), *db);
  // Read through a fresh set on the same database, since the model no longer has one for the
  // folder.
  EXPECT_FALSE(set->Get(protocol::LocalDeviceID, "a.txt"));
  EXPECT_EQ(ModelTestPeer::folderStatRef(*model, "f1")->GetLastFile().Filename, "a.txt");
  // The tracker is told in the background, so the test waits for the call before looking at its
  // argument.
  ASSERT_TRUE(tracker.WaitCalls("RemoveTrackerFolder", 1));
  EXPECT_EQ(tracker.CallsOf("RemoveTrackerFolder")[0].folder, "f1");
}

TEST_F(FolderTest, RemovingAFolderWithOnlyTemporariesRemovesTheMarkerDirectory) {
  auto f = Folder("f1");
  Configure(f);
  Make();
  AddAndStart(f);  // makes the marker with the default ignore file
  // The ignore file counts as the user's and would keep the marker directory alive, as in the test
  // above. With it gone, nothing worth keeping is left there.
  stdfs::remove(f.Path + "/.tarnwick/ignoreList");
  dir.Write("f1/" + TempName("x"), "partial");
  model->RemoveFolder(f);
  EXPECT_FALSE(stdfs::exists(f.Path + "/.tarnwick"));
  // The folder's own directory stays, even though it is empty now.
  EXPECT_TRUE(stdfs::exists(f.Path));
}

TEST_F(FolderTest, ResetDropsTheIndexOnlyAndNamesTheFolderQuoted) {
  auto f = Folder("f1");
  Configure(f);
  Seed(f, protocol::LocalDeviceID, {"a"});
  LogCapture logs;
  Make();
  AddAndStart(f);
  model->ResetFolder("f1");
  EXPECT_TRUE(logs.Contains(R"(Cleaning data for folder "f1")"));
  // The folder still has a set after the reset, but the seeded record is no longer in it.
  EXPECT_FALSE(model->folderFiles("f1")->Get(protocol::LocalDeviceID, "a"));
  // A reset does not take the runner away; stopping and starting are left to the caller.
  EXPECT_TRUE(ModelTestPeer::hasRunner(*model, "f1"));
}

TEST_F(FolderTest, StatisticsSurviveRestartsAndRemovalButByteTotalsDoNot) {
  auto f = Folder("f1");
  auto paused = Folder("p1");
  // Configured but neither added nor started, so its statistics must come from the configuration's
  // list of folders.
  paused.Paused = true;
  Configure(f);
  Configure(paused);
  Make();
  AddAndStart(f);
  auto ref = ModelTestPeer::folderStatRef(*model, "f1");
  ref->AddIncoming(100);
  ref->AddOutgoing(5);
  ref->ScanCompleted();
  // A deletion is recorded as the last file too, with its flag.
  model->receivedFile("f1", protocol::FileInfo{.Name = "x", .Deleted = true});
  EXPECT_EQ(model->FolderStatistics().at("f1").TotalIncoming, 100);

  // Restarting brings the byte totals back to 0, while the last file and the last scan are kept.
  model->RestartFolder(f);
  auto after = model->FolderStatistics();
  EXPECT_EQ(after.at("f1").TotalIncoming, 0);
  EXPECT_EQ(after.at("f1").TotalOutgoing, 0);
  EXPECT_EQ(after.at("f1").LastFile.Filename, "x");
  EXPECT_TRUE(after.at("f1").LastFile.Deleted);
  EXPECT_FALSE(after.at("f1").LastScan.IsZero());
  // Paused folders are listed too.
  ASSERT_TRUE(after.contains("p1"));
  EXPECT_EQ(after.at("p1").TotalIncoming, 0);

  model->RemoveFolder(f);
  // Adding the folder again under the same ID finds the old statistics, since removal dropped the
  // index and not them.
  AddAndStart(f);
  EXPECT_EQ(model->FolderStatistics().at("f1").LastFile.Filename, "x");
  // One entry per configured device.
  auto devices = model->DeviceStatistics();
  // These are the own device and kPeer. The peer has not connected, and its last-seen time reads
  // as 0 in Unix seconds.
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.at(kPeer.String()).LastSeen.UnixSec(), 0);
}

TEST_F(FolderTest, ProgrammingErrorsEndTheProcess) {
  // In this style the child process runs the test again from its start up to the statement that
  // dies. The setup above is therefore done in both processes and must give the same result in
  // each.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto f = Folder("f1");
  Configure(f);
  // Fixed, so the process that dies makes the same secret.
  auto secret = *foldersecret::newSecretV3FromSeed(std::vector<uint8_t>(32, 0x5A));
  auto s = Folder(secret->String());
  Configure(s);
  auto sendOnly = Folder("so");
  sendOnly.Type = config::FolderType::kSendOnly;
  Configure(sendOnly);

  // Make stands inside the statement, so the model exists just in the child and each case begins
  // with a new one. A default configuration has an empty ID, which is what is refused.
  EXPECT_DEATH(
      {
        Make();
        model->AddFolder(config::FolderConfiguration{});
      },
      "cannot add empty folder id");
  EXPECT_DEATH(
      {
        Make();
        model->RestartFolder(config::FolderConfiguration{});
      },
      "cannot add empty folder id");
  // The first start succeeds; the second finds a runner for f1 already there.
  EXPECT_DEATH(
      {
        Make();
        AddAndStart(f);
        model->StartFolder("f1");
      },
      "cannot start already running folder f1");
  // A secret folder goes by its hash, here as everywhere in the log.
  EXPECT_DEATH(
      {
        Make();
        AddAndStart(s);
        model->StartFolder(s.ID);
      },
      "cannot start already running folder " + secret->Hash());
  // The folder was never added, so there is nothing to start, whatever the configuration says.
  EXPECT_DEATH(
      {
        Make();
        model->StartFolder("nosuch");
      },
      "cannot start nonexistent folder nosuch");
  // The table of factories holds send-receive alone, so starting the send-only folder finds none.
  // The message gives the type as a number, 0x1.
  EXPECT_DEATH(
      {
        Make({.factories = runners.Table({config::FolderType::kSendReceive})});
        AddAndStart(sendOnly);
      },
      "unknown folder type 0x1");
}

}  // namespace
}  // namespace tw::model
