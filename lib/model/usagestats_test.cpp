// Connection and usage statistics: the per-device connection table, the
// block counts a report copies and resets, the transports of the current
// connections and what the folders' ignore files use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/blockstats.h"
#include "model/connectioninfo.h"
#include "model/model_testing.h"
#include "modelview/fake_connection.h"
#include "protocol/counting.h"

namespace tw::model {
namespace {

using modelview::testing::FakeConnection;
using testing::dev;
using testing::kMe;
using testing::kPeer;
using testing::ModelFixture;

const protocol::DeviceID kOther = dev(0x44);
const protocol::DeviceID kNever = dev(0x55);

// Adds two devices to the configuration before a test calls Make(): kOther, paused, and kNever,
// not paused. The block counts belong to no model and outlive a test, so the constructor empties
// them; otherwise blocks counted by an earlier test would show up in the sums here.
class UsageStatsTest : public ModelFixture {
 protected:
  UsageStatsTest() {
    for (const auto& [id, paused] : {std::pair{kOther, true}, std::pair{kNever, false}}) {
      config::DeviceConfiguration d;
      d.DeviceID = id;
      d.Paused = paused;
      cfg.Devices->push_back(d);
    }
    (void)blockStatsCopy(/*reset=*/true);
  }
  // Needs Make() first, since it dereferences the model. The fake derives its transport from the
  // type: a type beginning with "relay" gives "relay", any other gives "tcp".
  std::shared_ptr<FakeConnection> Connect(const protocol::DeviceID& d, std::string type,
                                          std::string addr) {
    auto c = std::make_shared<FakeConnection>(d, std::move(type), 10, std::move(addr));
    ModelTestPeer::setConnection(*model, c);
    return c;
  }
};

TEST_F(UsageStatsTest, ConnectionStatsListEveryConfiguredDevice) {
  Make();
  auto peer = Connect(kPeer, "tcp-server", "192.0.2.7:22000");
  const auto at = base::Time::Unix(1700000000, 123456789);
  peer->Locked([&](FakeConnection& c) { return c.stats = {at, 1000, 2000}; });
  // The client name equals the model's own, so the table shows the version alone, and trimming
  // turns " v1.2.3 " into "v1.2.3".
  ModelTestPeer::setHello(*model, kPeer, {"peer-host", "tarnwick", " v1.2.3 "});
  // A device seen once, not connected now, using another client.
  ModelTestPeer::setHello(*model, kOther, {"other-host", "othersync", "v2.0\n"});

  auto stats = model->ConnectionStats();
  // Expected entries go through the same to_json as the real ones, so a wrong key name would pass
  // here; the eight-key test spells the keys out for that reason.
  auto info = [](ConnectionInfo ci) { return nlohmann::json(ci); };
  const auto zero = base::Time();
  // Comparing the whole object also catches a missing or extra device. The local device has an
  // entry like the others, and a device without a connection keeps the zero time and empty
  // strings.
  EXPECT_EQ(
      stats["connections"],
      (nlohmann::json{
          {kMe.String(), info({.At = zero})},
          {kPeer.String(), info({.At = at,
                                 .InBytesTotal = 1000,
                                 .OutBytesTotal = 2000,
                                 .Connected = true,
                                 .Address = "192.0.2.7:22000",
                                 .ClientVersion = "v1.2.3",
                                 .Type = "tcp-server"})},
          {kOther.String(), info({.At = zero, .Paused = true, .ClientVersion = "othersync v2.0"})},
          {kNever.String(), info({.At = zero})},
      }));
  // The total comes from the protocol's byte counters, not from adding up the table, so the 1000
  // and 2000 set on the fake do not enter it.
  auto [in, out] = protocol::TotalInOut();
  EXPECT_EQ(stats["total"], info({.At = clock.Now(), .InBytesTotal = in, .OutBytesTotal = out}));
  EXPECT_EQ(stats["total"]["connected"], false);
  EXPECT_EQ(stats["total"]["address"], "");
}

TEST_F(UsageStatsTest, ConnectionInfoHasExactlyItsEightKeys) {
  // 1700000000 is 22:13:20 UTC, so the one-hour zone prints 23:13:20 with "+01:00", and the half
  // second prints as ".5" without trailing zeros.
  ConnectionInfo ci{.At = base::Time::Unix(1700000000, 500000000).In(base::Zone::Fixed(3600)),
                    .InBytesTotal = 1,
                    .OutBytesTotal = 2,
                    .Connected = true,
                    .Paused = false,
                    .Address = "192.0.2.1:22000",
                    .ClientVersion = "v1",
                    .Type = "relay-client"};
  EXPECT_EQ(nlohmann::json(ci), (nlohmann::json{{"at", "2023-11-14T23:13:20.5+01:00"},
                                                {"inBytesTotal", 1},
                                                {"outBytesTotal", 2},
                                                {"connected", true},
                                                {"paused", false},
                                                {"address", "192.0.2.1:22000"},
                                                {"clientVersion", "v1"},
                                                {"type", "relay-client"}}));
}

TEST_F(UsageStatsTest, ReportsCountBlocksSinceTheLastReportUnlessPreviewed) {
  Make();
  blockStatsAdd({{"pulled", 5}});
  // Version 2 and lower: nothing, and the counts stay.
  EXPECT_EQ(model->UsageReportingStats(2, false), nlohmann::json::object());
  EXPECT_EQ(model->UsageReportingStats(1, false), nlohmann::json::object());

  // Goes through get, which throws on null, so a kind dropped from the report after a reset would
  // fail the test instead of reading as 0.
  auto pulled = [&](bool preview) {
    return model->UsageReportingStats(3, preview)["blockStats"]["pulled"].get<int64_t>();
  };
  // Still 5, because the low versions return before the counts are copied, even with preview off.
  EXPECT_EQ(pulled(false), 5);
  // The report above reset the counts, so the next one gives 3 and not 8.
  blockStatsAdd({{"pulled", 3}, {"reused", 1}});
  auto second = model->UsageReportingStats(3, false)["blockStats"];
  EXPECT_EQ(second["pulled"], 3);
  EXPECT_EQ(second["reused"], 1);
  EXPECT_EQ(second.size(), 7u);  // every kind, also those at 0

  blockStatsAdd({{"pulled", 2}});
  // A preview copies without resetting, so 2 comes back twice and once more in the real report,
  // which then leaves 0.
  EXPECT_EQ(pulled(true), 2);
  EXPECT_EQ(pulled(true), 2);
  EXPECT_EQ(pulled(false), 2);
  EXPECT_EQ(pulled(false), 0);
}

TEST_F(UsageStatsTest, TransportsOfTheCurrentConnections) {
  Make();
  EXPECT_EQ(model->UsageReportingStats(3, true)["transportStats"], nlohmann::json::object());
  Connect(kPeer, "tcp-client", "192.0.2.1:22000");
  Connect(kOther, "tcp-server", "192.0.2.2:22000");
  Connect(kNever, "relay-client", "192.0.2.3:22067");
  EXPECT_EQ(model->UsageReportingStats(3, true)["transportStats"],
            (nlohmann::json{{"tcp", 2}, {"relay", 1}}));
}

TEST_F(UsageStatsTest, IgnoreStatsCountWhatTheLinesUse) {
  Configure(Folder("i1"));
  Make();
  dir.Write("i1/shared", "junk\n");  // the include's target, beside the ignore file's folder

  // Takes the map by value because looking up an absent key inserts a 0; the result thus has all
  // nine keys, as the report does.
  auto counts = [](std::map<std::string, int> nonZero) {
    nlohmann::json j;
    for (auto key : {"lines", "inverts", "folded", "deletable", "rooted", "includes",
                     "escapedIncludes", "doubleStars", "stars"}) {
      j[key] = nonZero[key];
    }
    return j;
  };
  struct Row {
    std::string what;
    std::string file;
    nlohmann::json want;
  };
  const std::vector<Row> rows = {
      {"four lines, each prefix and form once",
       "!(?i)/Photos\n**/cache/**\n#include ../shared\n*.tmp\n",
       counts({{"lines", 4},
               {"inverts", 1},
               {"folded", 1},
               {"rooted", 1},
               {"includes", 1},
               {"escapedIncludes", 1},
               {"stars", 1}})},
      {"a double star between names and a star at the end", "a/**/b*\n",
       counts({{"lines", 1}, {"doubleStars", 1}, {"stars", 1}})},
      {"a double star between names only", "a/**/b\n", counts({{"lines", 1}, {"doubleStars", 1}})},
      // A comment begins with "/" and so counts as rooted; the report
      // counts it so.
      {"each prefix at most once per line, blank and comment lines counted",
       "(?d)(?i)!x\n!!y\n\n// note\n",
       counts({{"lines", 4}, {"inverts", 2}, {"folded", 1}, {"deletable", 1}, {"rooted", 1}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    dir.Write("i1/.tarnwick/ignoreList", row.file);
    // The report skips a folder whose ignores fail to load, so without this check a read error
    // would look like wrong counts.
    ASSERT_FALSE(model->GetIgnores("i1").err);
    EXPECT_EQ(model->UsageReportingStats(3, true)["ignoreStats"], row.want);
  }
}

// Lines add up to 3, one from the running folder and two from the one only configured; the stars
// come from both and the rooted line from the second. The broken folder adds nothing and does not
// stop the report.
TEST_F(UsageStatsTest, IgnoreStatsAddUpEveryFolderThatReads) {
  auto running = Folder("running");
  Configure(running);
  Configure(Folder("stopped"));
  Configure(Folder("broken"));
  Make();
  model->AddFolder(running);
  model->StartFolder("running");
  dir.Write("running/.tarnwick/ignoreList", "*.a\n");
  dir.Write("stopped/.tarnwick/ignoreList", "*.b\n/c\n");
  dir.Write("broken", "a file where the folder should be");
  auto stats = model->UsageReportingStats(3, true)["ignoreStats"];
  EXPECT_EQ(stats["lines"], 3);
  EXPECT_EQ(stats["stars"], 2);
  EXPECT_EQ(stats["rooted"], 1);
}

}  // namespace
}  // namespace tw::model
