/*
 * Sends requests to the /rest/system endpoints of a running GUI service and checks both the
 * answers and what they leave behind in the configuration, the model, the log and the list of exit
 * codes. Most tests share a fixture that prepares two folders and a peer but leaves starting to
 * the test, because dependencies have to be in place before the service runs. Tests that need a
 * broken path, an odd folder or a fresh service per row build their own harness. Fakes for
 * releases, discovery and the committer decide what the service meets. The last test leaves
 * requests aside and steps the CPU sampler with a fake clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/platform.h"
#include "bcrypt.h"
#include "buildinfo.h"
#include "config/storedforms.h"
#include "cpuusage.h"
#include "gui.h"
#include "gui_testing.h"
#include "http/query.h"
#include "logging.h"
#include "startup_testing.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::eventually;
using testutil::fakeDiscovery;
using testutil::fakeReleases;
using testutil::GUIHarness;
using testutil::parse;

// A committer that can refuse, answer false, or hold its commit until
// released.
class testCommitter final : public config::Committer {
 public:
  // The call is counted before the wait, so a commit that is being held already shows in commits.
  // answer is read only after the release.
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override {
    commits++;
    if (hold) held.wait();
    return answer;
  }
  std::string String() const override { return "testCommitter"; }
  // An empty error accepts the new configuration. With refuse set, the change is turned down
  // before it goes live, so the old values stay.
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    return refuse;
  }
  std::atomic<int> commits{0};
  bool answer = true;
  base::Error refuse;
  bool hold = false;
  // Has to be given a real future before hold is set, since waiting on a default-constructed
  // shared_future is undefined.
  std::shared_future<void> held;
};

// A fixture with two folders and a peer, and the exit codes posted.
class SystemTest : public ::testing::Test {
 protected:
  SystemTest() {
    auto& c = h_.Cfg();
    // Replaces whatever folders the harness came with and gives push_back a vector to work on.
    // Devices is only appended to, so the harness's own device stays beside the peer.
    c.Folders = std::vector<config::FolderConfiguration>{};
    for (const char* id : {"alpha", "beta"}) {
      config::FolderConfiguration f;
      f.ID = id;
      f.Path = h_.Dir() / id;
      c.Folders->push_back(f);
    }
    config::DeviceConfiguration peer;
    peer.DeviceID = peerID();
    peer.Name = "peer";
    c.Devices->push_back(peer);
  }
  // Filled with 9s, so each call gives the same ID, and one that differs from the ID of 3s that
  // the pause test uses as an unknown device.
  static protocol::DeviceID peerID() {
    std::array<uint8_t, 32> b{};
    b.fill(9);
    return protocol::DeviceID(b);
  }
  // Must be called once the configuration is ready. edit runs after the fixture has put in its own
  // callback and recorders, so a test can override these too; an empty edit is skipped because
  // calling an empty std::function throws.
  void start(std::function<void(apiServiceDeps&)> edit = {}) {
    auto deps = h_.Deps();
    // Records the code instead of ending the test process. The lock is needed because the service
    // may call this from another thread while the test polls codes().
    deps.exit = [this](int code) {
      std::lock_guard lk(mu_);
      codes_.push_back(code);
    };
    deps.guiErrors = warnings_;
    deps.systemLog = systemLog_;
    if (edit) edit(deps);
    h_.Start(deps);
  }
  // Returns a copy made under the lock, so a caller can inspect it while further codes arrive.
  std::vector<int> codes() {
    std::lock_guard lk(mu_);
    return codes_;
  }

  GUIHarness h_;
  // Holds five records of warning level and above: after six posted errors the first one is gone,
  // which ErrorsAndLog relies on.
  std::shared_ptr<logger::Recorder> warnings_ =
      logger::NewRecorder(logger::DefaultLogger(), logger::LogLevel::kWarn, 5, 0);
  // Separate from the warnings and larger, so messages can still be read from the log after the
  // error list has been cleared.
  std::shared_ptr<logger::Recorder> systemLog_ =
      logger::NewRecorder(logger::DefaultLogger(), logger::LogLevel::kDebug, 250, 10);
  std::mutex mu_;
  std::vector<int> codes_;
};

// ---- Version and status ----

TEST_F(SystemTest, VersionNamesTheBuild) {
  start();
  auto v = parse(h_.WithKey("GET", "/rest/system/version"));
  // Expected as fixed text, unlike the values below that are taken from the build, so the test
  // passes only where the service reports linux.
  EXPECT_EQ(v["os"], "linux");
  EXPECT_EQ(v["arch"], std::string(base::Arch()));
  EXPECT_EQ(v["version"], Build().Version);
  EXPECT_EQ(v["longVersion"], Build().LongVersion);
  EXPECT_EQ(v["codename"], ProgramBuildSettings().codename);
}

// Each row runs a service of its own, because the announce options, the discoverer and the start
// time are all set before Start.
TEST_F(SystemTest, StatusTable) {
  // Global announcing is off in each row, so localAnnounce alone decides whether the discovery
  // keys appear. front decides whether a discoverer is passed in; without one the keys are still
  // there, with 0 methods and no errors. A failing finder counts as a method all the same: finders
  // a and b give 2, and only b is listed under errors.
  struct {
    const char* name;
    bool localAnnounce;
    bool front;
    std::map<std::string, base::Error> finders;
    json methods;  // null: no discovery keys
    json errors;
  } cases[] = {
      {"announce off", false, true, {{"a", {}}}, nullptr, nullptr},
      {"two healthy", true, true, {{"a", {}}, {"b", {}}}, 2, json::object()},
      {"one failing",
       true,
       true,
       {{"a", {}}, {"b", base::NewError("no route")}},
       2,
       json{{"b", "no route"}}},
      {"no front", true, false, {}, 0, json::object()},
  };
  for (const auto& c : cases) {
    GUIHarness h;
    h.Cfg().Options.LocalAnnEnabled = c.localAnnounce;
    h.Cfg().Options.GlobalAnnEnabled = false;
    fakeDiscovery disco;
    disco.errors = c.finders;
    // Read as CPU milliseconds per second, 2000 spread over the 4 CPUs set below is 500 each, or
    // half of every second: the 50 percent expected in cpuPercent.
    h.Rater().rate = 2000;
    // One listener has an error and only a LAN address, the other only a WAN address. The list
    // that is left unset must come out as an empty array and not as null.
    h.Connections().status["tcp://0.0.0.0:1"] = {.error = "boom", .lanAddresses = {"tcp://x:1"}};
    h.Connections().status["tcp://0.0.0.0:2"] = {.wanAddresses = {"tcp://y:2"}};
    auto deps = h.Deps();
    if (c.front) deps.discoverer = &disco;
    deps.numCPU = 4;
    // At 3.9 seconds back, an uptime that was rounded would say 4, while one that is cut says 3.
    deps.startTime = base::RealClock().Now().Add(-base::Milliseconds(3900));
    h.Start(deps);
    // Whole seconds, cut: 3 unless the machine was slow to get here.
    const auto since = [&] {
      return (base::RealClock().Now().UnixNanos() - deps.startTime->UnixNanos()) / 1'000'000'000;
    };
    // The two readings around the request bracket the service's own, so the check holds however
    // long the request takes.
    const int64_t uptimeLow = since();
    auto s = parse(h.WithKey("GET", "/rest/system/status"));
    const int64_t uptimeHigh = since();
    if (c.methods.is_null()) {
      EXPECT_FALSE(s.contains("discoveryEnabled")) << c.name;
      EXPECT_FALSE(s.contains("discoveryMethods")) << c.name;
      EXPECT_FALSE(s.contains("discoveryErrors")) << c.name;
    } else {
      EXPECT_EQ(s["discoveryEnabled"], true) << c.name;
      EXPECT_EQ(s["discoveryMethods"], c.methods) << c.name;
      EXPECT_EQ(s["discoveryErrors"], c.errors) << c.name;
    }
    EXPECT_EQ(s["myID"], testutil::testDeviceID().String());
    EXPECT_EQ(s["cpuPercent"], 50.0);
    EXPECT_GE(s["uptime"].get<int64_t>(), std::max<int64_t>(3, uptimeLow));
    EXPECT_LE(s["uptime"].get<int64_t>(), uptimeHigh);
    EXPECT_EQ(s["pathSeparator"], "/");
    EXPECT_EQ(s["urVersionMax"], 3);
    EXPECT_GT(s["alloc"].get<uint64_t>(), 0u);
    EXPECT_GE(s["sys"].get<uint64_t>(), s["alloc"].get<uint64_t>());
    // A listener without an error has no "error" key.
    EXPECT_EQ(
        s["connectionServiceStatus"],
        (json{
            {"tcp://0.0.0.0:1",
             {{"error", "boom"}, {"lanAddresses", {"tcp://x:1"}}, {"wanAddresses", json::array()}}},
            {"tcp://0.0.0.0:2",
             {{"lanAddresses", json::array()}, {"wanAddresses", {"tcp://y:2"}}}}}));
    EXPECT_TRUE(base::ParseRFC3339(s["startTime"].get<std::string>()));
  }
}

// Parks five threads between two status requests and expects the count to rise by at least five.
// An exact match would break if the service started a thread of its own in the meantime.
TEST_F(SystemTest, StatusCountsThreads) {
  start();
  const int before = parse(h_.WithKey("GET", "/rest/system/status"))["goroutines"];
  std::promise<void> release;
  // Shared, because five threads wait for the one promise and each holds its own copy of the
  // future.
  auto released = release.get_future().share();
  std::vector<std::thread> extra;
  for (int i = 0; i < 5; i++) extra.emplace_back([released] { released.wait(); });
  const int during = parse(h_.WithKey("GET", "/rest/system/status"))["goroutines"];
  // The threads must be released before they are joined, or join would never return.
  release.set_value();
  for (auto& t : extra) t.join();
  EXPECT_GE(during, before + 5);
}

// ---- The whole configuration ----

TEST_F(SystemTest, ConfigurationReadAndWrittenWhole) {
  start();
  // Subscribed before the post, so the event cannot slip by before anyone listens.
  auto sub = h_.Bus().Subscribe(events::kConfigSaved);
  auto got = parse(h_.WithKey("GET", "/rest/system/config"));
  // The size check catches an extra key, which the loop over the expected names would not notice.
  EXPECT_EQ(got.size(), 7u);
  for (const char* k :
       {"version", "folders", "devices", "gui", "options", "ignoredDevices", "ignoredFolders"}) {
    EXPECT_TRUE(got.contains(k)) << k;
  }
  // The key has to come back as it is, since this same document is posted below as the whole new
  // configuration and later requests still use the key.
  EXPECT_EQ(got["gui"]["apiKey"], std::string(testutil::kTestAPIKey));

  got["options"]["reconnectionIntervalS"] = 77;
  auto res = h_.PostWithKey("/rest/system/config", got.dump());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(parse(h_.WithKey("GET", "/rest/system/config"))["options"]["reconnectionIntervalS"],
            77);
  // Reads the file afresh, so finding 77 here shows that the post reached the disk and not just
  // memory.
  auto reloaded = config::Load(h_.ConfigPath(), testutil::testDeviceID());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Options().ReconnectIntervalS, 77);
  EXPECT_TRUE(sub->Poll(base::Seconds(5)));
  h_.Bus().Unsubscribe(sub);

  testutil::LogCapture log;
  // A body that does not parse is refused and logged, and the live configuration keeps the 77 from
  // the post before.
  auto bad = h_.PostWithKey("/rest/system/config", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("parse error"));
  EXPECT_THAT(log.text(), HasSubstr("Decoding posted config:"));
  EXPECT_EQ(h_.Wrapper()->Options().ReconnectIntervalS, 77);

  // One byte over the limit. Blanks alone are not valid JSON either, so 413 in place of 400 shows
  // that the size is judged before the content.
  auto big = h_.PostWithKey("/rest/system/config", std::string(http::kMaxBodyBytes + 1, ' '));
  EXPECT_EQ(big.status, 413);
}

// A bad device spoils the whole document: the answer names the field and the rejected text, and
// the device list stays as it was. Leaving the ID out gives the same error as sending it empty.
TEST_F(SystemTest, APostedDeviceWithoutAValidIDIsRefused) {
  start();
  const auto before = parse(h_.WithKey("GET", "/rest/system/config"));
  struct Row {
    std::string what;
    json device;
    std::string error;
  } rows[] = {
      {"malformed", {{"deviceID", "XYZ"}, {"name", "x"}}, R"("XYZ": device ID invalid)"},
      {"empty", {{"deviceID", ""}, {"name", "x"}}, R"("": device ID invalid)"},
      {"missing", {{"name", "x"}}, R"("": device ID invalid)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Copied for each row, so that a bad device from one row is not posted again with the next.
    auto doc = before;
    doc["devices"].push_back(r.device);
    auto res = h_.PostWithKey("/rest/system/config", doc.dump());
    EXPECT_EQ(res.status, 400);
    EXPECT_THAT(res.body, HasSubstr("DeviceConfiguration.DeviceID: " + r.error));
    EXPECT_EQ(parse(h_.WithKey("GET", "/rest/system/config"))["devices"], before["devices"]);
  }
}

TEST_F(SystemTest, PostedPasswordsTable) {
  start();
  // Cost 4 is quick to compute and also tells this hash from those the service makes, which start
  // with cost 10.
  const std::string hash = bcryptHash("old", 4).value();
  auto gui = h_.Wrapper()->GUI();
  gui.Password = hash;
  ASSERT_FALSE(h_.Wrapper()->SetGUI(gui).err);
  const std::string other = bcryptHash("other", 4).value();
  // Text that already is a bcrypt hash, the current one or another, is stored untouched. Hashing
  // it again would lock the user out whenever a client posts back the document it has read.
  struct {
    std::string posted;
    bool hashed;  // stored as a new hash of posted
  } cases[] = {{"plain new", true}, {other, false}, {hash, false}, {"", false}};
  for (const auto& c : cases) {
    // Back to the old hash, so "the current value" is the same each time.
    gui.Password = hash;
    ASSERT_FALSE(h_.Wrapper()->SetGUI(gui).err);
    auto doc = parse(h_.WithKey("GET", "/rest/system/config"));
    doc["gui"]["password"] = c.posted;
    ASSERT_EQ(h_.PostWithKey("/rest/system/config", doc.dump()).status, 200) << c.posted;
    const std::string stored = h_.Wrapper()->GUI().Password;
    // bcrypt uses a new salt each time, so the stored text cannot be predicted. The prefix and a
    // match against the plain password are checked instead.
    if (c.hashed) {
      EXPECT_TRUE(stored.starts_with("$2b$10$")) << stored;
      EXPECT_TRUE(bcryptMatches(stored, c.posted));
    } else {
      EXPECT_EQ(stored, c.posted);
    }
  }
}

// Walks a post through both committer answers: a refusal before the change, which keeps the old
// value, and a failed commit after it, which leaves the new value live but out of sync.
TEST_F(SystemTest, ConfigurationPostFailures) {
  auto committer = std::make_shared<testCommitter>();
  start();
  h_.Wrapper()->Subscribe(committer);
  testutil::LogCapture log;
  auto doc = parse(h_.WithKey("GET", "/rest/system/config"));
  doc["options"]["reconnectionIntervalS"] = 55;

  committer->refuse = base::NewError("not today");
  auto refused = h_.PostWithKey("/rest/system/config", doc.dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "not today\n");
  EXPECT_THAT(log.text(), HasSubstr("Replacing config: not today"));
  EXPECT_NE(h_.Wrapper()->Options().ReconnectIntervalS, 55);

  // A slow committer does not hold up the answer; one that answers false
  // marks the configuration out of sync.
  committer->refuse = {};
  committer->answer = false;
  // The promise is kept back until the answer has been checked. If the handler waited for the
  // commit, the request could not return here.
  std::promise<void> release;
  committer->held = release.get_future().share();
  committer->hold = true;
  auto res = h_.PostWithKey("/rest/system/config", doc.dump());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(h_.Wrapper()->Options().ReconnectIntervalS, 55);
  release.set_value();
  // The commit ends on its own time once released, so its result has to be polled for.
  EXPECT_TRUE(eventually([&] {
    return parse(h_.WithKey("GET", "/rest/system/config/insync")) == json{{"configInSync", false}};
  }));
  h_.Wrapper()->Unsubscribe(committer);
}

TEST(SystemConfig, ASaveFailureAnswers500WithTheNewDocumentLive) {
  GUIHarness h;
  // A plain file stands where the config path needs a directory. Saving fails for any user this
  // way, even one whom permission bits would not stop.
  h.Dir().Write("file", "");
  h.SetConfigPath(h.Dir() / "file/setting.dat");
  h.Start();
  testutil::LogCapture log;
  auto doc = json::parse(h.WithKey("GET", "/rest/system/config").body);
  doc["options"]["reconnectionIntervalS"] = 66;
  auto res = h.PostWithKey("/rest/system/config", doc.dump());
  // The change goes live before it is saved and is not taken back when saving fails: the client
  // sees 500 while memory already holds 66.
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(log.text(), HasSubstr("Saving config:"));
  EXPECT_EQ(h.Wrapper()->Options().ReconnectIntervalS, 66);
}

// ---- Restart, reset, shutdown ----

TEST_F(SystemTest, StopAnswersComeBeforeTheExitCode) {
  start();
  // code is what the service passes to exit: 3 to come back up, 0 to stay down. reset lists the
  // folders the row wipes, just the one named in the query or both configured ones when none is
  // named.
  struct {
    const char* path;
    std::string body;
    int code;
    std::vector<std::string> reset;
  } cases[] = {
      {"/rest/system/restart", "{\"ok\": \"restarting\"}\n", 3, {}},
      {"/rest/system/shutdown", "{\"ok\": \"shutting down\"}\n", 0, {}},
      {"/rest/system/reset?folder=beta", "{\"ok\": \"resetting folder beta\"}\n", 3, {"beta"}},
      {"/rest/system/reset", "{\"ok\": \"resetting database\"}\n", 3, {"alpha", "beta"}},
  };
  for (const auto& c : cases) {
    codes_.clear();
    // The model's count keeps growing over the rows, so each row looks at the difference.
    const int before = h_.Model().Count("ResetFolder");
    auto res = h_.PostWithKey(c.path, "");
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.body);
    // The code follows the answer, so it may not be there yet when the response has been read.
    ASSERT_TRUE(eventually([&] { return !codes().empty(); })) << c.path;
    EXPECT_EQ(codes(), std::vector<int>{c.code}) << c.path;
    EXPECT_EQ(h_.Model().Count("ResetFolder") - before, static_cast<int>(c.reset.size()));
  }
  // The counts above do not say which folders were reset; the set gathered from the recorded calls
  // does.
  std::set<std::string> reset;
  for (const auto& call : h_.Model().Calls()) reset.insert(call.folder);
  EXPECT_EQ(reset, (std::set<std::string>{"alpha", "beta"}));
  codes_.clear();
  auto bad = h_.PostWithKey("/rest/system/reset?folder=nosuch", "");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Invalid folder ID\n");
  // One reset for beta and two for the whole database make 3, so the refused request has added
  // none.
  EXPECT_EQ(h_.Model().Count("ResetFolder"), 3);
  // An exit code comes after its answer, so checking at once would prove nothing. The pause gives
  // an unwanted one time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(codes().empty());
}

TEST(SystemReset, TheAnswerIsJSONForAnyFolderID) {
  GUIHarness h;
  config::FolderConfiguration f;
  // Pasted into the answer unescaped, the quote would end the JSON string early and the backslash
  // would start an escape.
  f.ID = "a\"b\\c<d>";
  f.Path = h.Dir() / "x";
  h.Cfg().Folders = std::vector<config::FolderConfiguration>{f};
  auto deps = h.Deps();
  // A reset asks for an exit after its answer, so there must be a callback even though this test
  // ignores the code.
  deps.exit = [](int) {};
  h.Start(deps);
  auto res = h.PostWithKey("/rest/system/reset?folder=" + http::QueryEscape(f.ID), "");
  ASSERT_EQ(res.status, 200);
  // Compared after parsing, so it does not matter which escapes the service picked.
  EXPECT_EQ(json::parse(res.body), (json{{"ok", "resetting folder " + f.ID}}));
}

// ---- Errors and log ----

TEST_F(SystemTest, ErrorsAndLog) {
  start();
  // An empty list is reported as null and not as an empty array; the same holds after clearing and
  // for the log messages below.
  EXPECT_EQ(parse(h_.WithKey("GET", "/rest/system/error")), (json{{"errors", nullptr}}));
  // One more than the recorder holds, so messages 2 to 6 remain, oldest first.
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(h_.PostWithKey("/rest/system/error", "gui error " + std::to_string(i)).status, 200);
  }
  auto errors = parse(h_.WithKey("GET", "/rest/system/error"))["errors"];
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0]["message"], "gui error 2");
  EXPECT_EQ(errors[4]["message"], "gui error 6");
  EXPECT_EQ(errors[4]["level"], 3);
  EXPECT_EQ(h_.PostWithKey("/rest/system/error/clear", "").status, 200);
  EXPECT_EQ(parse(h_.WithKey("GET", "/rest/system/error")), (json{{"errors", nullptr}}));

  // A time that cannot be parsed is no error and filters nothing. The six messages are still in
  // the log because clearing touched only the error list.
  auto all = parse(h_.WithKey("GET", "/rest/system/log?since=garbage"))["messages"];
  EXPECT_GE(all.size(), 6u);
  auto txt = h_.WithKey("GET", "/rest/system/log.txt");
  EXPECT_EQ(txt.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(txt.body,
              ::testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                       "(Z|[+-][0-9]{2}:[0-9]{2}): gui error 6\n"));
  // The filter is strict: the time of the last message itself leaves nothing to return. It has to
  // be escaped, since a plus sign in a zone offset would be read as a blank.
  const std::string last = all.back()["when"];
  auto none = parse(h_.WithKey("GET", "/rest/system/log?since=" + http::QueryEscape(last)));
  EXPECT_EQ(none["messages"], nullptr);
}

// ---- Discovery, debug ----

TEST_F(SystemTest, DiscoveryCache) {
  fakeDiscovery disco;
  disco.cache[peerID()] = {"tcp://1.2.3.4:22330"};
  start([&](apiServiceDeps& d) { d.discoverer = &disco; });
  EXPECT_EQ(parse(h_.WithKey("GET", "/rest/system/discovery")),
            (json{{peerID().String(), {{"addresses", {"tcp://1.2.3.4:22330"}}}}}));
  // Without a discoverer the answer is an empty object and not an error.
  GUIHarness bare;
  bare.Start();
  EXPECT_EQ(json::parse(bare.WithKey("GET", "/rest/system/discovery").body), json::object());
}

TEST_F(SystemTest, DebugFacilitiesSwitchAtRunTime) {
  start();
  (void)logger::Facility("model", "The root hub");
  (void)logger::Facility("db", "The database layer");
  testutil::LogCapture log;
  // The empty name between the two commas is passed over.
  EXPECT_EQ(h_.PostWithKey("/rest/system/debug?enable=model,,db", "").status, 200);
  EXPECT_EQ(h_.PostWithKey("/rest/system/debug?enable=model", "").status, 200);
  auto d = parse(h_.WithKey("GET", "/rest/system/debug"));
  EXPECT_EQ(d["facilities"]["db"], "The database layer");
  auto enabled = d["enabled"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(enabled.begin(), enabled.end()));
  // Only a superset is asked for, because other facilities may be on already.
  EXPECT_THAT(enabled, ::testing::IsSupersetOf({"db", "model"}));
  EXPECT_EQ(h_.PostWithKey("/rest/system/debug?disable=model,db", "").status, 200);
  EXPECT_EQ(h_.PostWithKey("/rest/system/debug?disable=db", "").status, 200);
  const std::string text = log.text();
  // Only real changes are logged: two facilities go on and two go off. The empty name, the second
  // enable of model and the second disable of db add no line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  for (const char* line : {"Enabled debug data for \"model\"", "Enabled debug data for \"db\"",
                           "Disabled debug data for \"model\"", "Disabled debug data for \"db\""}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

// ---- Pause and resume ----

TEST_F(SystemTest, PauseAndResume) {
  start();
  // Reads the flags from the live configuration and not from an answer, so it shows what the
  // request really changed.
  auto paused = [&] {
    std::map<std::string, bool> out;
    for (const auto& [id, d] : *h_.Wrapper()->Devices()) out[d.DeviceID.String()] = d.Paused;
    return out;
  };
  const std::string me = testutil::testDeviceID().String(), peer = peerID().String();
  EXPECT_EQ(h_.PostWithKey("/rest/system/pause?device=" + peer, "").status, 200);
  EXPECT_EQ(paused(), (std::map<std::string, bool>{{me, false}, {peer, true}}));
  // Text that is no device ID gives 500, whereas a well-formed ID that is not configured gives
  // 404.
  auto bad = h_.PostWithKey("/rest/system/pause?device=garbage", "");
  EXPECT_EQ(bad.status, 500);
  std::array<uint8_t, 32> b{};
  b.fill(3);
  auto unknown = h_.PostWithKey("/rest/system/pause?device=" + protocol::DeviceID(b).String(), "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "not found\n");
  // With no device named, the request applies to all devices, this one included.
  EXPECT_EQ(h_.PostWithKey("/rest/system/resume", "").status, 200);
  EXPECT_EQ(paused(), (std::map<std::string, bool>{{me, false}, {peer, false}}));
  EXPECT_EQ(h_.PostWithKey("/rest/system/pause", "").status, 200);
  EXPECT_EQ(paused(), (std::map<std::string, bool>{{me, true}, {peer, true}}));
}

// ---- Upgrades ----

// A version relative to the running one: its first number, or its last,
// raised by one, or the same.
std::string versionLike(int major, int patch) {
  // With v1.4.2 running, (0, 1) gives v1.4.3 and (1, 0) gives v2.4.2. Whatever follows the third
  // number is dropped, and a number that cannot be read counts as 0.
  auto v = Build().Version;
  unsigned a = 0, b = 0, c = 0;
  std::sscanf(v.c_str(), "v%u.%u.%u", &a, &b, &c);
  return "v" + std::to_string(a + major) + "." + std::to_string(b) + "." +
         std::to_string(c + patch);
}

TEST_F(SystemTest, UpgradeCheckTable) {
  fakeReleases rel;
  start([&](apiServiceDeps& d) {
    d.releases = &rel;
    d.installer = &rel;
  });
  // The two flags exclude each other: a higher first number sets majorNewer and leaves newer
  // false. An older tag or the running one sets neither.
  struct {
    std::string tag;
    bool newer, majorNewer;
  } cases[] = {
      {"v0.0.1", false, false},
      {Build().Version, false, false},
      {versionLike(0, 1), true, false},
      {versionLike(1, 0), false, true},
  };
  for (const auto& c : cases) {
    // Changed while the service runs, so each request has to consult the listing again.
    rel.tag = c.tag;
    auto got = parse(h_.WithKey("GET", "/rest/system/upgrade"));
    EXPECT_EQ(got, (json{{"running", Build().Version},
                         {"latest", c.tag},
                         {"newer", c.newer},
                         {"majorNewer", c.majorNewer}}))
        << c.tag;
  }
  rel.listErr = base::NewError("listing down");
  auto failed = h_.WithKey("GET", "/rest/system/upgrade");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "listing down\n");
}

TEST_F(SystemTest, UpgradeInstallsNewerReleasesOnly) {
  fakeReleases rel;
  start([&](apiServiceDeps& d) {
    d.releases = &rel;
    d.installer = &rel;
  });
  testutil::LogCapture log;
  // The running version is no upgrade: the request succeeds with an empty body and nothing is
  // installed.
  rel.tag = Build().Version;
  auto same = h_.PostWithKey("/rest/system/upgrade", "");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "");
  EXPECT_TRUE(rel.installed.empty());

  rel.tag = versionLike(0, 1);
  // A failed install must not end the process, so no exit code may follow it.
  rel.installErr = base::NewError("disk full");
  auto failed = h_.PostWithKey("/rest/system/upgrade", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(log.text(), HasSubstr("upgrading: disk full"));
  EXPECT_TRUE(codes().empty());

  rel.installErr = {};
  auto ok = h_.PostWithKey("/rest/system/upgrade", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\": \"restarting\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("Upgrading"));
  // 4 tells an upgrade from the plain restart, which uses 3.
  EXPECT_EQ(codes(), std::vector<int>{4});
  // The failed attempt and the good one are both recorded, hence the same tag twice.
  EXPECT_EQ(rel.installed, (std::vector<std::string>{rel.tag, rel.tag}));
}

TEST_F(SystemTest, NoUpgradeSwitchRefusesBothWithoutAskingTheListing) {
  fakeReleases rel;
  // A newer release is on offer, and still the listing count stays at 0: the switch is looked at
  // first.
  rel.tag = versionLike(1, 0);
  start([&](apiServiceDeps& d) {
    d.releases = &rel;
    d.installer = &rel;
    d.noUpgrade = true;
  });
  for (const char* method : {"GET", "POST"}) {
    auto res = h_.WithKey(method, "/rest/system/upgrade", {}, "", true);
    EXPECT_EQ(res.status, 500) << method;
    EXPECT_EQ(res.body, "upgrade unsupported\n");
  }
  EXPECT_EQ(rel.listings, 0);
  EXPECT_TRUE(rel.installed.empty());
  EXPECT_TRUE(codes().empty());
}

// ---- The CPU sampler ----

TEST(CPUService, MovingAverageOfCPUMilliseconds) {
  base::FakeClock clock;
  // CPU time in nanoseconds. It is atomic because the sampler reads it on the thread that runs
  // Serve.
  std::atomic<int64_t> used{0};
  auto svc = newCPUService(clock, [&] { return used.load(); });
  EXPECT_EQ(svc->Rate(), 0);
  auto serving = std::async(std::launch::async, [&] { return svc->Serve({}); });
  // Advancing before Serve has set its timer would move the clock with nothing there to fire.
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // Cut to 2500 milliseconds and divided by the 5 seconds of the interval, this makes exactly 500;
  // the rest would show as a fraction if it were kept. The first sample sets the average outright.
  used = 2'500'000'000 + 999'999;  // 2.5 s and a part of a millisecond
  clock.Advance(base::Seconds(5));
  ASSERT_TRUE(eventually([&] { return svc->Rate() != 0; }));
  EXPECT_DOUBLE_EQ(svc->Rate(), 500);
  ASSERT_TRUE(clock.BlockUntilPending(1));
  // No CPU time is used in this interval, so the average only decays: 500 times e to the power
  // -0.5 is 303.27.
  clock.Advance(base::Seconds(5));
  ASSERT_TRUE(eventually([&] { return svc->Rate() != 500; }));
  EXPECT_NEAR(svc->Rate(), 303.27, 0.01);
  // Has to come before get, which waits until Serve returns. A stop that was asked for is not an
  // error.
  svc->Stop();
  EXPECT_FALSE(serving.get());
  EXPECT_GT(cpuUsage(), 0);
}

}  // namespace
}  // namespace tw::tarnwick
