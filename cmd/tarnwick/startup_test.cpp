/*
 * Tests the start-up steps one at a time: the short-ID check, the pause switches, the deadlock
 * time-out and the database housekeeping. The housekeeping tests share a fixture with a real store
 * in a temporary folder: fill writes a record and index IDs, run calls the code under test and
 * returns its log, and the checks then read the store back through file sets made afresh. The
 * other tests build their input themselves, and only the pause test saves a file, to show that it
 * stays untouched.
 */
#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "db/namespaced.h"
#include "db/set.h"
#include "foldersecret/secret.h"
#include "fs/filesystem.h"
#include "fs/testing.h"
#include "startup_testing.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The first eight bytes, which make the short ID, and the other 24 are set apart, so deviceWith(7,
// 2) and deviceWith(7, 3) are different devices with one short ID, while deviceWith(8, 2) has
// another.
protocol::DeviceID deviceWith(uint8_t first8, uint8_t rest) {
  std::vector<uint8_t> b(32, rest);
  for (int i = 0; i < 8; i++) b[i] = first8;
  return protocol::DeviceIDFromBytes(b);
}

config::DeviceConfiguration device(const protocol::DeviceID& id) {
  config::DeviceConfiguration d;
  d.DeviceID = id;
  return d;
}

TEST(CheckShortIDs, NamesBothDevicesOfAConflict) {
  const auto me = deviceWith(1, 1);
  const auto a = deviceWith(7, 2), b = deviceWith(7, 3), c = deviceWith(8, 2);
  config::Configuration cfg = config::New(me);
  cfg.Devices->push_back(device(a));
  cfg.Devices->push_back(device(c));
  auto w = config::Wrap("/nonexistent/setting.dat", cfg);
  EXPECT_FALSE(checkShortIDs(*w));

  cfg.Devices->push_back(device(b));
  w = config::Wrap("/nonexistent/setting.dat", cfg);
  auto err = checkShortIDs(*w);
  ASSERT_TRUE(err);
  // The order of visits is free: either device may be named first.
  const std::string ab = a.String() + " in conflict with " + b.String();
  const std::string ba = b.String() + " in conflict with " + a.String();
  EXPECT_TRUE(err.Text() == ab || err.Text() == ba) << err.Text();
}

// Records what it is asked to commit.
class RecordingCommitter final : public config::Committer {
 public:
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override {
    commits++;
    return true;
  }
  std::string String() const override { return "recorder"; }
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration& to) override {
    last = to;
    return reject;
  }
  std::atomic<int> commits = 0;
  config::Configuration last;
  base::Error reject;
};

TEST(SetPauseState, PausesEveryDeviceAndFolderInMemoryOnly) {
  fs::testutil::TempDir dir;
  const auto me = deviceWith(1, 1);
  config::Configuration cfg = config::New(me);
  cfg.Devices->push_back(device(deviceWith(2, 2)));
  cfg.Folders->push_back(
      config::NewFolderConfiguration(me, "f1", "", fs::FilesystemTypeBasic, dir.path() + "/f1"));
  cfg.Folders->push_back(
      config::NewFolderConfiguration(me, "f2", "", fs::FilesystemTypeBasic, dir.path() + "/f2"));
  (*cfg.Folders)[1].Paused = true;
  const std::string path = dir.path() + "/setting.dat";
  auto w = config::Wrap(path, cfg);
  // The file must exist before the switches run, as its time and content are compared afterwards.
  // It holds f1 running and f2 paused.
  ASSERT_FALSE(w->Save());
  const auto before = std::filesystem::last_write_time(path);
  auto committer = std::make_shared<RecordingCommitter>();
  w->Subscribe(committer);

  // True comes first and false last, so both folders end unpaused; that lets the rejected pause at
  // the end show that f1 did not change.
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused);
    EXPECT_FALSE(setPauseState(*w, paused));
    for (const auto& [id, d] : *w->Devices()) EXPECT_EQ(d.Paused, paused) << id.String();
    for (const auto& [id, f] : *w->Folders()) EXPECT_EQ(f.Paused, paused) << id;
    EXPECT_EQ(w->Folders()->size(), 2u);
    EXPECT_EQ(w->Devices()->size(), 2u);
  }
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  // In memory f2 is running by now, so reading it as paused proves that the file still has the
  // state saved at the start.
  auto stored = config::Load(path, me);
  ASSERT_TRUE(stored);
  EXPECT_TRUE((*stored)->Folder("f2").first.Paused);
  EXPECT_FALSE((*stored)->Folder("f1").first.Paused);

  committer->reject = base::NewError("no");
  EXPECT_EQ(setPauseState(*w, true).Text(), "no");
  EXPECT_FALSE(w->Folder("f1").first.Paused);
}

// A set number wins over the build: "0" gives none even for dev, which would get 20 minutes by
// default, and "30" gives 30 seconds even for a release. The whole text must be the number, so
// "30s" and " 30" give none. 9223372037 s is 9223372037000000000 ns, just above
// 9223372036854775807, the largest signed 64-bit number.
TEST(DeadlockTimeout, FromTheEnvironmentAndTheBuild) {
  BuildMetadata dev{.Version = "v1.0.0-dev", .IsBeta = true};
  BuildMetadata beta{
      .Version = "v1.0.0-rc.1", .IsRelease = true, .IsCandidate = true, .IsBeta = true};
  BuildMetadata release{.Version = "v1.0.0", .IsRelease = true};
  struct Row {
    std::optional<std::string_view> env;
    const BuildMetadata& build;
    std::optional<base::Duration> want;
  } rows[] = {
      {"30", release, base::Seconds(30)},
      {"30", dev, base::Seconds(30)},
      {"+7", release, base::Seconds(7)},
      {"0", dev, std::nullopt},
      {"0", beta, std::nullopt},
      {"-5", dev, std::nullopt},
      {"x", beta, std::nullopt},
      {"30s", dev, std::nullopt},
      {" 30", dev, std::nullopt},
      {"99999999999999999999", dev, std::nullopt},
      {"9223372037", dev, std::nullopt},  // seconds beyond what a duration holds
      {"", dev, base::Minutes(20)},
      {std::nullopt, dev, base::Minutes(20)},
      {std::nullopt, beta, base::Minutes(20)},
      {"", release, std::nullopt},
      {std::nullopt, release, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.env.value_or("<unset>")) + " " + r.build.Version);
    EXPECT_EQ(deadlockTimeout(r.env, r.build), r.want);
  }
}

class HousekeepingTest : public ::testing::Test {
 protected:
  HousekeepingTest() {
    me = deviceWith(1, 1);
    peer = deviceWith(2, 2);
    cfg = config::New(me);
    cfg.Folders->push_back(config::NewFolderConfiguration(me, "kept", "", fs::FilesystemTypeBasic,
                                                          dir.path() + "/kept"));
    reopen();
  }
  // File sets are built on *db, so they go before it, and the old store is closed before the new
  // opening, as LevelDB lets just one instance hold a folder. ASSERT_TRUE returns from the
  // function it stands in, so it needs a void helper and could not stand in the constructor.
  void reopen() {
    sets.clear();
    db.reset();
    auto d = db::Open(dir.path() + "/index");
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
  }
  db::FileSet& set(const std::string& folder) {
    auto& s = sets[folder];
    if (!s) {
      s = db::NewFileSet(
          folder, fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path() + "/" + folder), *db);
    }
    return *s;
  }
  // Gives the folder a local record, a local index ID and a peer's index ID.
  void fill(const std::string& folder) {
    protocol::FileInfo f;
    f.Name = "a";
    f.Version.Counters.push_back({me.Short(), 1});
    set(folder).Update(protocol::LocalDeviceID, {f});
    localIDs[folder] = set(folder).IndexID(protocol::LocalDeviceID);
    set(folder).SetIndexID(peer, protocol::IndexID{42});
  }
  bool localIDKept(const std::string& folder) {
    return set(folder).IndexID(protocol::LocalDeviceID) == localIDs[folder];
  }
  bool remoteIDKept(const std::string& folder) {
    return set(folder).IndexID(peer) == protocol::IndexID{42};
  }
  db::NamespacedKV misc() { return db::NewNamespacedKV(*db, std::string(1, '\x0a')); }
  std::string run(bool resetDeltas, std::string_view version) {
    // Cleared so that the checks after the run make new file sets and see what the store holds,
    // not what an old set may remember.
    sets.clear();
    auto w = config::Wrap(dir.path() + "/setting.dat", cfg);
    testutil::LogCapture log;
    databaseHousekeeping(*db, *w, resetDeltas, version);
    return log.text();
  }

  fs::testutil::TempDir dir;
  protocol::DeviceID me, peer;
  config::Configuration cfg;
  // Declared after dir and before sets: members are destroyed in reverse, so the file sets go
  // before the store and the store before its folder.
  std::unique_ptr<db::Instance> db;
  std::map<std::string, std::unique_ptr<db::FileSet>> sets;
  std::map<std::string, protocol::IndexID> localIDs;
};

TEST_F(HousekeepingTest, PreviousVersionDecidesWhetherLocalDeltaIndexesGo) {
  struct Row {
    std::string name;
    std::optional<std::string> prev;
    std::string running;
    bool dropped;
    std::string line;
  } rows[] = {
      {"same", "v1.2.3", "v1.2.3", false, ""},
      {"another pre-release", "v1.2.3-rc.1", "v1.2.3-rc.2+5-gabc", false, ""},
      {"development build of it", "v1.2.3", "v1.2.3-dev", false, ""},
      {"upgrade", "v1.2.2", "v1.2.3", true, "INFO: Detected upgrade from v1.2.2 to v1.2.3\n"},
      {"downgrade", "v1.3.0-rc.1", "v1.2.9", true,
       "INFO: Detected upgrade from v1.3.0-rc.1 to v1.2.9\n"},
      {"empty", "", "v1.2.3", true, ""},
      {"absent", std::nullopt, "v1.2.3", true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows use one store. This notes the local ID the folder has now and sets the peer's
    // again, so a row does not depend on what an earlier one dropped.
    fill("kept");
    if (r.prev) {
      misc().PutString("prevVersion", *r.prev);
    } else {
      misc().Delete("prevVersion");
    }
    std::string log = run(false, r.running);
    EXPECT_EQ(localIDKept("kept"), !r.dropped);
    EXPECT_TRUE(remoteIDKept("kept"));
    // The version is stored just when the local IDs go: with v1.2.3-rc.1 stored, a run as
    // v1.2.3-rc.2+5-gabc compares v1.2.3 with v1.2.3, so v1.2.3-rc.1 stays.
    EXPECT_EQ(misc().String("prevVersion"), r.dropped ? std::optional(r.running) : r.prev);
    if (r.line.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("Detected upgrade")));
    } else {
      EXPECT_THAT(log, HasSubstr(r.line));
    }
  }
}

TEST_F(HousekeepingTest, ResetDeltasDropsEveryDeltaIndexID) {
  fill("kept");
  // Equal to the running version, so that the version check drops nothing and the loss of both IDs
  // comes from the flag.
  misc().PutString("prevVersion", "v1.2.3");
  std::string log = run(true, "v1.2.3");
  EXPECT_THAT(log, HasSubstr("INFO: Reinitializing delta index IDs\n"));
  EXPECT_FALSE(localIDKept("kept"));
  EXPECT_FALSE(remoteIDKept("kept"));

  fill("kept");
  log = run(false, "v1.2.3");
  EXPECT_THAT(log, Not(HasSubstr("Reinitializing")));
  EXPECT_TRUE(localIDKept("kept"));
  EXPECT_TRUE(remoteIDKept("kept"));
}

TEST_F(HousekeepingTest, DroppedFoldersAreCleanedBeforeTheSchemaUpgrade) {
  auto secret = foldersecret::NewSecretKey();
  fill("kept");
  fill("gone");
  // This folder's ID is itself a secret, so the log may name it by its hash alone.
  fill(secret->String());
  // A store of the oldest schema, so the upgrade logs.
  reopen();
  ASSERT_EQ(db->ListFolders().size(), 3u);
  std::string log = run(false, "v1.2.3");

  auto folders = db->ListFolders();
  EXPECT_EQ(folders, std::vector<std::string>{"kept"});
  const size_t cleaned = log.find("INFO: Cleaning data for dropped folder \"gone\"\n");
  const size_t hashed = log.find("Cleaning data for dropped folder \"" + secret->Hash() + "\"\n");
  const size_t upgraded = log.find("Updating database schema version from 0 to");
  // A missing line gives npos, the largest size_t, so without this check the order checks below
  // would pass with no upgrade line at all.
  EXPECT_NE(cleaned, std::string::npos) << log;
  EXPECT_NE(hashed, std::string::npos) << log;
  EXPECT_NE(upgraded, std::string::npos) << log;
  EXPECT_LT(cleaned, upgraded);
  EXPECT_LT(hashed, upgraded);
  EXPECT_THAT(log, Not(HasSubstr(secret->String())));
  EXPECT_THAT(log, Not(HasSubstr("\"kept\"")));
  // Asking for the set makes a new one for the dropped folder; no files in it shows that the
  // record from fill is gone.
  EXPECT_EQ(set("gone").LocalSize().Files, 0);
  EXPECT_EQ(set("kept").LocalSize().Files, 1);
}

}  // namespace
}  // namespace tw::tarnwick
