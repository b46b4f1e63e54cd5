/*
 * Exercises both statistics classes against a real database in a temporary directory, with a fake
 * clock and a set time zone so that times can be compared as exact text. Making a second reference
 * on the same database stands in for a restart: stored values must come back and in-memory totals
 * must not. The last test reads the raw store and pins the keys and bytes themselves.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db/leveldb_dbinstance.h"
#include "db/namespaced.h"
#include "fs/testing.h"
#include "stats/device.h"
#include "stats/folder.h"

namespace tw::stats {
namespace {

// Fills the whole ID with one byte, so different arguments give different devices.
protocol::DeviceID dev(uint8_t b) {
  std::array<uint8_t, protocol::DeviceID::kLength> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

// Sets TZ for the test and restores it after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // had_ tells an unset variable from one set to the empty string.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ here, and again after the destructor has restored it.
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

class StatsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir exists when Open uses it; they are destroyed in
  // reverse, so the database goes before its directory does.
  StatsTest() : db(std::move(*db::Open(dir / "db"))) {}
  fs::testutil::TempDir dir;
  std::unique_ptr<db::Instance> db;
  base::FakeClock clock{base::Time::Unix(1700000000, 250000000)};
};

TEST_F(StatsTest, NeverSeenDeviceReportsTheEpochInTheLocalZone) {
  ZoneGuard tz("TST-1");  // one hour east of UTC
  DeviceStatisticsReference ref(*db, dev(1), clock);
  nlohmann::json j = ref.GetStatistics();
  EXPECT_EQ(j.dump(), R"({"lastSeen":"1970-01-01T01:00:00+01:00"})");
}

TEST_F(StatsTest, SeenDeviceKeepsItsTimeAcrossReferences) {
  DeviceStatisticsReference(*db, dev(1), clock).WasSeen();
  auto seen = DeviceStatisticsReference(*db, dev(1), clock).GetLastSeen();
  EXPECT_TRUE(seen.Equal(clock.Now()));
  // Another device has its own namespace.
  EXPECT_EQ(DeviceStatisticsReference(*db, dev(2), clock).GetLastSeen().UnixSec(), 0);
}

TEST_F(StatsTest, FolderNeverScannedNorReceivingReportsZeroTimesAndNoFile) {
  FolderStatisticsReference ref(*db, "f1", clock);
  nlohmann::json j = ref.GetStatistics();
  // The JSON library sorts object keys, hence "deleted" before "filename" whatever the order in
  // to_json.
  EXPECT_EQ(j.dump(), R"({"lastFile":{"at":"0001-01-01T00:00:00Z","deleted":false,"filename":""},)"
                      R"("lastScan":"0001-01-01T00:00:00Z","totalIncoming":0,"totalOutgoing":0})");
}

TEST_F(StatsTest, ReceivedFileAndScanSurviveANewReferenceButTotalsDoNot) {
  ZoneGuard tz("UTC0");
  {
    FolderStatisticsReference ref(*db, "f1", clock);
    ref.ReceivedFile("a/b.txt", true);
    // The clock starts a quarter second past the full second, so this moves it to the half: the
    // file's time ends in 20.25 and the scan's in 20.5.
    clock.Advance(base::Milliseconds(250));
    ref.ScanCompleted();
    EXPECT_EQ(ref.AddIncoming(100), 100);
    EXPECT_EQ(ref.AddIncoming(20), 120);
    EXPECT_EQ(ref.AddOutgoing(7), 7);
    EXPECT_EQ(ref.GetStatistics().TotalIncoming, 120);
  }
  // Only the database links this reference to the first one, so the totals of 120 and 7 are back
  // at zero.
  FolderStatisticsReference again(*db, "f1", clock);
  nlohmann::json j = again.GetStatistics();
  // Fractions keep their significant digits only.
  EXPECT_EQ(j.dump(),
            R"({"lastFile":{"at":"2023-11-14T22:13:20.25Z","deleted":true,"filename":"a/b.txt"},)"
            R"("lastScan":"2023-11-14T22:13:20.5Z","totalIncoming":0,"totalOutgoing":0})");
}

TEST_F(StatsTest, LastFileWithoutItsNameIsTheZeroRecord) {
  FolderStatisticsReference ref(*db, "f1", clock);
  ref.ReceivedFile("x", false);
  std::string prefix(1, static_cast<char>(db::KeyKindFolderStatistic));
  // Removes the name alone and leaves the time and flag stored, which a reader must not show as a
  // file without a name.
  db::NamespacedKV(*db, prefix + "f1").Delete("lastFileName");
  EXPECT_EQ(ref.GetLastFile(), LastFile{});
  // An undecodable time likewise.
  db::NamespacedKV(*db, prefix + "f1").PutString("lastScan", "garbage");
  EXPECT_TRUE(ref.GetLastScanTime().IsZero());
}

// What a device's and a folder's statistics leave in the database, byte for
// byte: a renamed key or a changed form would silently reset every user's
// statistics after an upgrade.
TEST_F(StatsTest, TheStoredKeysAndValuesKeepTheirForm) {
  ZoneGuard tz("TST-1");  // one hour east of UTC
  DeviceStatisticsReference(*db, dev(1), clock).WasSeen();
  FolderStatisticsReference folder(*db, "f1", clock);
  folder.ReceivedFile("a/b.txt", true);
  // The clock is not advanced in this test, so all three stored times have the same bytes.
  folder.ScanCompleted();
  folder.AddIncoming(5);  // totals are not stored

  std::map<std::string, std::string> stored;
  // Collects every key of the two kinds, so an extra key fails the comparison just as a missing
  // one does.
  for (uint8_t kind : {db::KeyKindDeviceStatistic, db::KeyKindFolderStatistic}) {
    auto it = db->store().NewIterator(db::PrefixRange(std::string(1, static_cast<char>(kind))));
    while (it->Next()) stored.emplace(it->Key(), it->Value());
    ASSERT_FALSE(it->Err());
  }
  // Form 1, seconds since year 1, nanoseconds, zone offset in minutes.
  const std::string time("\x01\x00\x00\x00\x0e\xdc\xe5\xe8\x00\x0e\xe6\xb2\x80\x00\x3c", 15);
  // The time takes 1 + 8 + 4 + 2 = 15 bytes, a length given outright because the literal contains
  // zero bytes. Its last two bytes, 0x003c, are the 60 minutes of the zone set above. The "f1"
  // literal is split because 'f' and '1' are hexadecimal digits and would otherwise be read as
  // part of the \x04 escape.
  const std::string device = "\x03" + dev(1).String(), f1 = "\x04"
                                                            "f1";
  const std::map<std::string, std::string> want = {
      {device + "lastSeen", time},
      {f1 + "lastFileAt", time},
      {f1 + "lastFileDeleted", std::string(1, '\0')},  // 0 is true
      {f1 + "lastFileName", "a/b.txt"},
      {f1 + "lastScan", time},
  };
  EXPECT_EQ(stored, want);
}

}  // namespace
}  // namespace tw::stats
