/*
 * Sends real HTTP requests to the database endpoints and checks status, body, key order and the
 * arguments that reach the model. The harness holds a fake model whose behaviour each test sets
 * through its "on" callbacks, and counts calls for checks that the model was not reached. Many
 * callbacks capture locals of the test by reference, so one test can change what the model answers
 * between requests, or read what it was given.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <nlohmann/json.hpp>

#include "gui.h"
#include "gui_testing.h"
#include "model/errors.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using testutil::eventually;
using testutil::GUIHarness;
using testutil::parse;

// The short ID whose text is the given 7 base32 letters.
protocol::ShortID shortID(std::string_view letters) {
  // Each letter adds 5 bits, with A as 0, so 7 letters fill 35 bits. The shift by 29 moves them to
  // the top of the 64-bit ID, where its text form starts: "AAAAAAB" gives 1 << 29. Only A to Z
  // work here, not the digits of base32.
  uint64_t v = 0;
  for (char c : letters) v = v << 5 | static_cast<uint64_t>(c - 'A');
  return protocol::ShortID{v << 29};
}

// Sets TZ for the test and restores it after.
class zoneGuard {
 public:
  explicit zoneGuard(const char* tz) {
    // The text is copied before setenv, which may invalidate the pointer from getenv. had_ tells
    // an unset variable from an empty one.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library takes over a changed TZ here; the destructor needs the same call after putting
    // the old value back.
    tzset();
  }
  ~zoneGuard() {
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

class DBTest : public ::testing::Test {
 protected:
  // Each test gets its own started harness, so callbacks and call counts do not carry over from
  // one test to another.
  void SetUp() override { h.Start(); }
  GUIHarness h;
};

TEST_F(DBTest, FolderSummary) {
  auto& m = h.Model();
  // One row: setup prepares the model, then the same request is sent, and check looks at the
  // answer. Rows share one model and run in order, so each sets the callbacks its own result
  // depends on.
  struct Case {
    std::string name;
    std::function<void()> setup;
    int status;
    std::function<void(const http::testing::CurlResponse&)> check;
  };
  const auto zeroState = [](const std::string&) { return model::FolderStateReport{}; };
  std::vector<Case> cases = {
      {"paused",
       [&] {
         m.onPullErrors = [](const std::string&) -> base::Result<std::vector<model::FileError>> {
           // The one pull error that folderSummary accepts: the answer is 200 with a count of 0,
           // and the rest of the summary is still built.
           return base::Fail(model::ErrFolderPaused);
         };
         m.onState = zeroState;
       },
       200,
       [](const auto& r) {
         auto j = parse(r);
         EXPECT_EQ(j["pullErrors"], 0);
         EXPECT_EQ(j["state"], "");
         EXPECT_EQ(j["stateChanged"], base::Time().RFC3339Nano());
         EXPECT_FALSE(j.contains("error"));
         EXPECT_FALSE(j.contains("watchError"));
         EXPECT_EQ(j["invalid"], "");
       }},
      {"nosuch",
       [&] {
         m.onPullErrors = [](const std::string&) -> base::Result<std::vector<model::FileError>> {
           // The error ends the summary before sizes or state are read, so this row needs no other
           // callbacks. The error text becomes the body, with a newline added.
           return base::Fail(model::errFolderMissing);
         };
       },
       404, [](const auto& r) { EXPECT_EQ(r.body, "no such folder\n"); }},
      {"stopped",
       [&] {
         m.onPullErrors = [](const std::string&) -> base::Result<std::vector<model::FileError>> {
           return base::Fail(model::errFolderNotRunning);
         };
       },
       404, [](const auto& r) { EXPECT_EQ(r.body, "folder is not running\n"); }},
      {"counts, errors and sequences",
       [&] {
         m.onPullErrors = [](const std::string&) -> base::Result<std::vector<model::FileError>> {
           return std::vector<model::FileError>{{"a", "x"}, {"b", "y"}};
         };
         m.onGlobalSize = [](const std::string&) {
           // Chosen so that each derived figure is distinct: 10 - 3 gives 7 files in sync and 1000
           // - 300 gives 700 bytes.
           return db::Counts{.Files = 10, .Directories = 2, .Deleted = 1, .Bytes = 1000};
         };
         m.onNeedSize = [](const std::string&) {
           return db::Counts{.Files = 3, .Deleted = 4, .Bytes = 300};
         };
         m.onLocalSize = [](const std::string&) { return db::Counts{.Files = 8, .Bytes = 800}; };
         m.onState = [](const std::string&) {
           return model::FolderStateReport{"error", base::Time::Unix(100), base::NewError("bad")};
         };
         // The two sequences add up to 12, expected under both "version" and "sequence".
         m.onCurrentSequence = [](const std::string&) { return 5; };
         m.onRemoteSequence = [](const std::string&) { return 7; };
         m.onWatchError = [](const std::string&) { return base::NewError("watching"); };
       },
       200,
       [](const auto& r) {
         auto j = parse(r);
         EXPECT_EQ(j["pullErrors"], 2);
         EXPECT_EQ(j["inSyncFiles"], 7);
         EXPECT_EQ(j["inSyncBytes"], 700);
         EXPECT_EQ(j["globalDirectories"], 2);
         EXPECT_EQ(j["globalDeleted"], 1);
         EXPECT_EQ(j["needDeletes"], 4);
         EXPECT_EQ(j["localFiles"], 8);
         EXPECT_EQ(j["state"], "error");
         EXPECT_EQ(j["error"], "bad");
         EXPECT_EQ(j["watchError"], "watching");
         EXPECT_EQ(j["version"], 12);
         EXPECT_EQ(j["sequence"], 12);
         // Three groups of five counts, nine other keys that are present in every summary, and the
         // two optional errors, which are both set in this row. A key added to folderSummary must
         // be counted here.
         EXPECT_EQ(j.size(), 26u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = h.WithKey("GET", "/rest/db/status?folder=f");
    EXPECT_EQ(r.status, c.status);
    c.check(r);
  }
}

TEST_F(DBTest, IgnorePatternsFlag) {
  // Lines of the ignore file and whether they hold a pattern. Comments and empty lines do not
  // count, and "/rooted" shows that one slash is not a comment.
  struct Case {
    std::vector<std::string> lines;
    bool want;
  } cases[] = {
      {{}, false},
      {{"// a comment", "", "//x"}, false},
      {{"// a comment", "", "*.tmp"}, true},
      {{"/rooted"}, true},
  };
  for (const auto& c : cases) {
    // Refers to the row of this round, and is replaced in the next round before another request is
    // sent.
    h.Model().onGetIgnores = [&](const std::string&) { return model::Ignores{.Lines = c.lines}; };
    EXPECT_EQ(parse(h.WithKey("GET", "/rest/db/status?folder=f"))["ignorePatterns"], c.want)
        << ::testing::PrintToString(c.lines);
  }
}

TEST_F(DBTest, FileRecords) {
  // In the POSIX form the sign is reversed: "XST-2" lies two hours east of UTC and prints as
  // +02:00. Fixing the zone makes the expected local times the same on each machine.
  zoneGuard tz("XST-2");
  protocol::FileInfo dir{.Name = "d",
                         .Type = protocol::FileInfoTypeDirectory,
                         .Size = 128,
                         .Permissions = 0755,
                         .ModifiedS = 1000,
                         .ModifiedNs = 5,
                         .ModifiedBy = shortID("ABCDEFG"),
                         .Sequence = 9};
  dir.Version.Counters = {{shortID("ABCDEFG"), 3}, {shortID("HIJKLMN"), 1}};
  // The blocks stay empty, since the record shows only how many there are.
  dir.Blocks.resize(2);
  auto& m = h.Model();
  // Three names cover the cases: "d" is known globally and locally, "local" only locally, and
  // "unknown" in neither place, which gives 404.
  m.onCurrentGlobalFile = [&](const std::string&, const std::string& f) {
    return f == "d" ? std::optional(dir) : std::nullopt;
  };
  m.onCurrentFolderFile = [&](const std::string&, const std::string& f) {
    return f == "unknown" ? std::nullopt : std::optional(dir);
  };
  m.onAvailability = [&](const std::string&, const protocol::FileInfo& f,
                         const protocol::BlockInfo& b) {
    // The endpoint asks about the file as a whole and hands over an empty block.
    EXPECT_EQ(b.Size, 0);
    std::vector<model::Availability> av;
    // Only the real record has a device. The zero record sent for "local" has an empty name, so
    // its list stays empty.
    if (f.Name == "d") av.push_back({testutil::testDeviceID(), true});
    return av;
  };

  auto r = h.WithKey("GET", "/rest/db/file?folder=f&file=d");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r);
  // Records keep their own key order.
  const auto ordered = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(testutil::keysInOrder(ordered),
            (std::vector<std::string>{"global", "local", "availability"}));
  // The shared keys come first, then the two that only full records have.
  EXPECT_EQ(testutil::keysInOrder(ordered["global"]),
            (std::vector<std::string>{"name", "type", "size", "permissions", "deleted", "invalid",
                                      "noPermissions", "modified", "modifiedBy", "sequence",
                                      "numBlocks", "version"}));
  // The full record gives the type as a number; the need list below gives the same directory as
  // "DIRECTORY".
  EXPECT_EQ(j["global"]["type"], 1);
  EXPECT_EQ(j["global"]["permissions"], "0755");
  // 1000 seconds are 16 minutes and 40 seconds after midnight UTC, shown two hours later in the
  // test zone, with the 5 nanoseconds at the end of the fraction.
  EXPECT_EQ(j["global"]["modified"], "1970-01-01T02:16:40.000000005+02:00");
  EXPECT_EQ(j["global"]["modifiedBy"], "ABCDEFG");
  EXPECT_EQ(j["global"]["version"], json({"ABCDEFG:3", "HIJKLMN:1"}));
  EXPECT_EQ(j["global"]["numBlocks"], 2);
  EXPECT_EQ(j["global"]["sequence"], 9);
  EXPECT_EQ(j["availability"], json::parse(R"([{"id":")" + testutil::testDeviceID().String() +
                                           R"(","fromTemporary":true}])"));

  // Known only locally: a zero global record, no availability.
  j = parse(h.WithKey("GET", "/rest/db/file?folder=f&file=local"));
  EXPECT_EQ(j["global"]["name"], "");
  EXPECT_EQ(j["global"]["type"], 0);
  // The octal format adds no leading 0 to zero itself.
  EXPECT_EQ(j["global"]["permissions"], "0");
  EXPECT_EQ(j["global"]["modifiedBy"], "");
  EXPECT_EQ(j["global"]["version"], json::array());
  EXPECT_EQ(j["global"]["modified"], "1970-01-01T02:00:00+02:00");
  // With no devices the value is null, not an empty array.
  EXPECT_TRUE(j["availability"].is_null());
  EXPECT_EQ(j["local"]["name"], "d");

  r = h.WithKey("GET", "/rest/db/file?folder=f&file=unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "No such object in the index\n");

  // The same directory in a need list, and a type outside the table.
  db::FileInfoTruncated td{.Name = "d", .Type = protocol::FileInfoTypeDirectory};
  db::FileInfoTruncated odd{.Name = "o", .Type = static_cast<protocol::FileInfoType>(7)};
  m.onNeedFolderFiles = [&](const std::string&, int, int) {
    // Queued is left out on purpose, to check that an empty list is sent as [].
    return model::NeedFiles{.Progress = {td}, .Rest = {odd}};
  };
  r = h.WithKey("GET", "/rest/db/need?folder=f");
  j = parse(r);
  const auto need = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(testutil::keysInOrder(need),
            (std::vector<std::string>{"progress", "queued", "rest", "page", "perpage"}));
  EXPECT_EQ(testutil::keysInOrder(need["progress"][0]),
            (std::vector<std::string>{"name", "type", "size", "permissions", "deleted", "invalid",
                                      "noPermissions", "modified", "modifiedBy", "sequence"}));
  EXPECT_EQ(j["progress"][0]["type"], "DIRECTORY");
  EXPECT_FALSE(j["progress"][0].contains("version"));
  EXPECT_FALSE(j["progress"][0].contains("numBlocks"));
  EXPECT_EQ(j["queued"], json::array());
  // A type without a name is sent as its number in text form.
  EXPECT_EQ(j["rest"][0]["type"], "7");
}

TEST_F(DBTest, CompletionBrowseAndPaging) {
  auto& m = h.Model();
  auto r = h.WithKey("GET", "/rest/db/completion?folder=f");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(h.WithKey("GET", "/rest/db/completion?folder=f&device=x").status, 500);
  // Neither the missing nor the malformed device may reach the model.
  EXPECT_EQ(m.Count("Completion"), 0);
  m.onCompletion = [](const protocol::DeviceID&, const std::string&) {
    // The values differ from each other, so two swapped fields would show in the answer.
    return model::FolderCompletion{50.5, 1, 2, 3, 4};
  };
  r = h.WithKey("GET", "/rest/db/completion?folder=f&device=" + testutil::testDeviceID().String());
  EXPECT_EQ(parse(r), json::parse(R"({"completion":50.5,"needBytes":1,"needItems":2,
                                      "globalBytes":3,"needDeletes":4})"));

  // Query text and the arguments expected at the model. "dirsonly=false" expects true because any
  // text sets the flag, and "levels=x" falls back to -1, while 0 is kept.
  struct Browse {
    std::string query;
    int levels;
    bool dirsOnly;
  } browses[] = {{"", -1, false},
                 {"&dirsonly=false", -1, true},
                 {"&levels=0", 0, false},
                 {"&levels=x", -1, false}};
  for (const auto& b : browses) {
    // No row expects -2, so a callback that never ran would be noticed.
    int levels = -2;
    bool dirsOnly = false;
    std::string prefix;
    m.onGlobalDirectoryTree = [&](const std::string&, const std::string& p, int l, bool d) {
      prefix = p, levels = l, dirsOnly = d;
      return json{{"a", json::object()}};
    };
    r = h.WithKey("GET", "/rest/db/browse?folder=f&prefix=x/y" + b.query);
    EXPECT_EQ(parse(r), json::parse(R"({"a":{}})"));
    EXPECT_EQ(levels, b.levels) << b.query;
    EXPECT_EQ(dirsOnly, b.dirsOnly) << b.query;
    EXPECT_EQ(prefix, "x/y");
  }

  // The first pair is what the answer repeats, the second what the model receives. They differ
  // only in the last row, where the largest 64-bit number is repeated in full but reaches the
  // model as INT_MAX.
  struct Page {
    std::string query;
    int64_t page, perPage;
    int modelPage, modelPerPage;
  } pages[] = {
      {"", 1, 65536, 1, 65536},
      {"page=0&perpage=-5", 1, 65536, 1, 65536},
      {"page=x&perpage=y", 1, 65536, 1, 65536},
      {"page=3&perpage=10", 3, 10, 3, 10},
      {"page=9223372036854775807&perpage=9223372036854775807", INT64_MAX, INT64_MAX, INT_MAX,
       INT_MAX},
  };
  for (const auto& p : pages) {
    int gotPage = 0, gotPer = 0;
    m.onNeedFolderFiles = [&](const std::string&, int page, int per) {
      gotPage = page, gotPer = per;
      return model::NeedFiles{};
    };
    auto j = parse(h.WithKey("GET", "/rest/db/need?folder=f&" + p.query));
    EXPECT_EQ(j["page"], p.page) << p.query;
    EXPECT_EQ(j["perpage"], p.perPage) << p.query;
    EXPECT_EQ(j["rest"], json::array());
    EXPECT_EQ(gotPage, p.modelPage);
    EXPECT_EQ(gotPer, p.modelPerPage);
  }
}

TEST_F(DBTest, RemoteNeed) {
  auto& m = h.Model();
  EXPECT_EQ(h.WithKey("GET", "/rest/db/remoteneed?folder=f&device=garbage").status, 500);
  EXPECT_EQ(h.WithKey("GET", "/rest/db/remoteneed?folder=f").status, 500);
  // Both bad devices were refused before the model was asked.
  EXPECT_EQ(m.Count("RemoteNeedFolderFiles"), 0);
  const std::string dev = "&device=" + testutil::testDeviceID().String();
  m.onRemoteNeedFolderFiles = [](const protocol::DeviceID&, const std::string&, int,
                                 int) -> base::Result<std::vector<db::FileInfoTruncated>> {
    // A failure inside the model gives 404 with its text, unlike the 500 for a bad device above.
    return base::Fail(base::NewError("device is not connected"));
  };
  auto r = h.WithKey("GET", "/rest/db/remoteneed?folder=f" + dev);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "device is not connected\n");
  m.onRemoteNeedFolderFiles = [](const protocol::DeviceID&, const std::string&, int page,
                                 int per) -> base::Result<std::vector<db::FileInfoTruncated>> {
    EXPECT_EQ(page, 2);
    EXPECT_EQ(per, 5);
    return std::vector<db::FileInfoTruncated>{{.Name = "x"}};
  };
  auto j = parse(h.WithKey("GET", "/rest/db/remoteneed?folder=f&page=2&perpage=5" + dev));
  EXPECT_EQ(j["files"][0]["name"], "x");
  EXPECT_EQ(j["files"][0]["type"], "FILE");
  EXPECT_EQ(j["page"], 2);
  EXPECT_EQ(j["perpage"], 5);
}

// The fake override blocks until the test releases it. An endpoint that waited for the override
// would therefore not answer the request below.
TEST_F(DBTest, OverrideAnswersBeforeItEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ended{false};
  h.Model().onOverride = [&](const std::string& f) {
    EXPECT_EQ(f, "f");
    released.wait();
    // The last use of the test's locals by the callback. It is atomic because the override runs on
    // another thread than the test.
    ended = true;
  };
  auto r = h.WithKey("POST", "/rest/db/override?folder=f");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // Certain to hold, since the promise has not been fulfilled yet.
  EXPECT_FALSE(ended);
  release.set_value();
  // Waiting also keeps the captured locals alive until the callback has finished with them.
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(DBTest, PrioMovesThenAnswersNeed) {
  auto& m = h.Model();
  // Both callbacks write to one list, so the test sees the order of the calls and not just that
  // they happened. Reading the list before the move would show the old queue to the client.
  std::vector<std::string> order;
  m.onBringToFront = [&](const std::string& f, const std::string& file) {
    order.push_back("front " + f + " " + file);
  };
  m.onNeedFolderFiles = [&](const std::string&, int page, int per) {
    order.push_back("need " + std::to_string(page) + " " + std::to_string(per));
    return model::NeedFiles{.Queued = {{.Name = "file"}}};
  };
  // The paging values belong to the need list that answers the request, and must pass through the
  // prio endpoint unchanged.
  auto j = parse(h.WithKey("POST", "/rest/db/prio?folder=f&file=file&page=2&perpage=3"));
  EXPECT_EQ(order, (std::vector<std::string>{"front f file", "need 2 3"}));
  EXPECT_EQ(j["queued"][0]["name"], "file");
  EXPECT_EQ(j["page"], 2);
}

TEST_F(DBTest, Scan) {
  auto& m = h.Model();
  std::vector<std::string> subs;
  std::vector<base::Duration> delays;
  // Empty at first, which means success. The scan callback reads it at each call, so setting it
  // later makes the following scan fail.
  base::Error scanErr;
  m.onScanFolderSubdirs = [&](const std::string&, const std::vector<std::string>& s) {
    subs = s;
    return scanErr;
  };
  m.onDelayScan = [&](const std::string&, base::Duration d) { delays.push_back(d); };

  // The repeated "sub" arrives as a list in the order given, and "next" in seconds becomes one
  // delay.
  auto r = h.WithKey("POST", "/rest/db/scan?folder=f&sub=a&sub=b&next=30");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(subs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(delays, std::vector<base::Duration>{base::Seconds(30)});

  // A "next" that is no number is ignored: the scan still runs, now without subdirectories, and
  // the count of delays stays at 1.
  r = h.WithKey("POST", "/rest/db/scan?folder=f&next=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(subs.empty());
  EXPECT_EQ(delays.size(), 1u);

  scanErr = base::NewError("folder is not running");
  r = h.WithKey("POST", "/rest/db/scan?folder=f&next=30");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "folder is not running\n");
  // The failed scan must not move the next one, although "next" was valid.
  EXPECT_EQ(delays.size(), 1u);

  // Without a folder, all folders are scanned, and an empty map of errors means success.
  m.onScanFolders = [] { return std::map<std::string, base::Error>{}; };
  r = h.WithKey("POST", "/rest/db/scan");
  EXPECT_EQ(r.status, 200);
  m.onScanFolders = [] {
    return std::map<std::string, base::Error>{{"a", base::NewError("x")},
                                              {"b", base::NewError("y")}};
  };
  r = h.WithKey("POST", "/rest/db/scan");
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.body.starts_with("Error scanning folders\n")) << r.body;
  // The message and its newline are 23 characters; the JSON with one error per folder starts right
  // after them.
  EXPECT_EQ(json::parse(r.body.substr(23)), json::parse(R"({"a":"x","b":"y"})"));
}

TEST_F(DBTest, Ignores) {
  auto& m = h.Model();
  // The fake model keeps its lines here, so what one request stores the next one reads.
  std::vector<std::string> stored = {"// c"};
  m.onGetIgnores = [&](const std::string& f) {
    if (f != "f") {
      return model::Ignores{.err = base::NewError("Folder " + f + " does not exist")};
    }
    std::vector<std::string> expanded;
    for (const auto& l : stored) {
      // Expanded patterns differ visibly from the lines, which shows that the two keys of the
      // answer are not mixed up. Comments have no expanded form.
      if (!l.starts_with("//")) expanded.push_back("(?i)" + l);
    }
    return model::Ignores{.Lines = stored, .Patterns = expanded};
  };
  m.onSetIgnores = [&](const std::string& f, const std::vector<std::string>& lines) {
    if (f != "f") return base::NewError("Folder " + f + " does not exist");
    stored = lines;
    return base::Error{};
  };
  EXPECT_EQ(parse(h.WithKey("GET", "/rest/db/ignores?folder=f")),
            json::parse(R"({"ignore":["// c"],"expanded":[]})"));
  auto r = h.PostWithKey("/rest/db/ignores?folder=f", R"({"ignore":["*.tmp"]})");
  // The answer to the POST is the list read back after storing.
  EXPECT_EQ(parse(r), json::parse(R"({"ignore":["*.tmp"],"expanded":["(?i)*.tmp"]})"));
  // Valid JSON with a number where text belongs, then a body that is not JSON at all. Both must
  // fail before the model is changed, which the check of stored confirms.
  r = h.PostWithKey("/rest/db/ignores?folder=f", R"({"ignore":[1]})");
  EXPECT_EQ(r.status, 500);
  r = h.PostWithKey("/rest/db/ignores?folder=f", "{");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(stored, std::vector<std::string>{"*.tmp"});
  // A body without the key stores an empty list, so it clears the patterns.
  r = h.PostWithKey("/rest/db/ignores?folder=f", "{}");
  EXPECT_EQ(parse(r)["ignore"], json::array());
  r = h.WithKey("GET", "/rest/db/ignores?folder=g");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Folder g does not exist\n");
  // Here the error comes from storing, before anything is read back, and the answer carries the
  // text once.
  r = h.PostWithKey("/rest/db/ignores?folder=g", "{}");
  EXPECT_EQ(r.body, "Folder g does not exist\n");
}

}  // namespace
}  // namespace tw::tarnwick
