/*
 * Drives the GUI service's REST handlers and checks their answers, their log lines and the files
 * they leave behind. The first fixture starts a whole harness and posts changes of folders and
 * options over HTTP, then compares the running configuration with the one loaded back from disk. A
 * subscribed committer lets a test refuse a change or hold it half-way. The second fixture builds
 * a service without starting it and calls handler methods directly with a recorded response, so
 * svc() has to come before call(). The last test feeds the gzip writer straight into a recorder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "auto/assets.h"
#include "bcrypt.h"
#include "config/storedforms.h"
#include "foldersecret/secret.h"
#include "gui.h"
#include "gui_testing.h"
#include "http/httptest.h"
#include "http/query.h"
#include "httpclient/fakeserver.h"
#include "net/listener.h"
#include "startup_testing.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testutil::GUIHarness;

// Repeats one byte over all 32 bytes, so different arguments give different IDs and the same
// argument gives the same ID again; 7 and 8 are the peers used below.
protocol::DeviceID deviceOf(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return protocol::DeviceID(a);
}

// A committer that holds its commit until released, or refuses.
class gateCommitter final : public config::Committer {
 public:
  // Counts the call before blocking on it, so a test that sees the count rise knows the commit has
  // arrived and is being held.
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override {
    entered.fetch_add(1);
    // A default-constructed shared_future has no state and waiting on it is undefined, so tests
    // that set no gate pass straight through.
    if (gate.valid()) gate.wait();
    return true;
  }
  std::string String() const override { return "gateCommitter"; }
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    // An empty error accepts the change; a test that sets refuse makes later changes fail at
    // verification, before they are applied.
    return refuse;
  }
  // Atomic because the commit runs on another thread than the test that polls the count.
  std::atomic<int> entered{0};
  // A shared_future can be waited on repeatedly: once its promise is set, later commits pass
  // without blocking.
  std::shared_future<void> gate;
  base::Error refuse;
};

// Gives each test three folders, two peers and a GUI login on a running service. The configuration
// is filled in before Start, and the committer joins only afterwards, so its count leaves out
// whatever happens during startup.
class PiecewiseTest : public ::testing::Test {
 protected:
  PiecewiseTest() {
    auto& c = h_.Cfg();
    // Puts a list in place first, since the loop below dereferences Folders to append to it.
    c.Folders = std::vector<config::FolderConfiguration>{};
    for (const char* id : {"one", "two", "three"}) {
      config::FolderConfiguration f;
      f.ID = id;
      f.Path = h_.Dir() / id;
      // Each folder is shared with peer 7 and not with peer 8, so a test can tell sharing that was
      // kept from sharing that came with a post.
      f.Devices = std::vector<config::FolderDeviceConfiguration>{{.DeviceID = deviceOf(7)}};
      c.Folders->push_back(f);
    }
    for (uint8_t b : {7, 8}) {
      config::DeviceConfiguration d;
      d.DeviceID = deviceOf(b);
      d.Name = "peer" + std::to_string(b);
      c.Devices->push_back(d);
    }
    for (auto& d : *c.Devices) {
      // Gives the local device a name without the "peer" prefix, so the options test can tell
      // whether a rename touched the right device.
      if (d.DeviceID == testutil::testDeviceID()) d.Name = "me";
    }
    c.GUI.User = "admin";
    // Cost 4 is the lowest bcrypt allows and keeps the setup quick. It also sets this hash apart
    // from one made by the service, which carries cost 10.
    c.GUI.Password = bcryptHash("pw", 4).value();
    h_.Start();
    h_.Wrapper()->Subscribe(committer_);
  }
  // Runs before the members are destroyed, so the wrapper still exists when the committer leaves
  // it.
  ~PiecewiseTest() override { h_.Wrapper()->Unsubscribe(committer_); }

  std::vector<std::string> folderIDs() {
    std::vector<std::string> out;
    for (const auto& f : h_.Wrapper()->FolderList()) out.push_back(f.ID);
    return out;
  }
  // Loads the file afresh, so callers see what was really stored and not what is in memory. A load
  // error is recorded with ADD_FAILURE because gtest's fatal assertions cannot be used in a
  // function that returns a value; the caller then gets a default configuration.
  config::Configuration saved() {
    auto w = config::Load(h_.ConfigPath(), testutil::testDeviceID());
    if (!w) ADD_FAILURE() << w.error().Text();
    return w ? (*w)->RawCopy() : config::Configuration{};
  }

  // Takes the raw bytes, so a comparison also notices a rewrite that would parse to the same
  // configuration.
  std::string readFileText() {
    std::ifstream in(h_.ConfigPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  GUIHarness h_;
  std::shared_ptr<gateCommitter> committer_ = std::make_shared<gateCommitter>();
};

// Posting an unknown ID adds a folder, while posting a known one updates it in place: three
// folders plus "four" make 4, and the second post for "two" leaves the count at 4.
TEST_F(PiecewiseTest, FolderPosts) {
  auto res = h_.PostWithKey("/rest/config/folder",
                            json{{"id", "four"},
                                 {"path", h_.Dir() / "four"},
                                 {"fsWatcherEnabled", true},
                                 {"devices", {{{"deviceID", deviceOf(8).String()}}}}}
                                .dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "");
  auto [four, ok] = h_.Wrapper()->Folder("four");
  ASSERT_TRUE(ok);
  std::vector<protocol::DeviceID> shared;
  for (const auto& d : *four.Devices) shared.push_back(d.DeviceID);
  // Looks for the posted peer only, so other entries in the list, such as the local device, do not
  // matter.
  EXPECT_THAT(shared, ::testing::Contains(deviceOf(8)));
  // Absent keys are zero: no delay means no watching, and the delay its
  // cleaned value.
  EXPECT_FALSE(four.FSWatcherEnabled);
  EXPECT_EQ(four.FSWatcherDelayS, 10);

  // The device list is posted empty on purpose: the label must change while the folder's existing
  // sharing with peer 7 survives.
  res = h_.PostWithKey(
      "/rest/config/folder",
      json{{"id", "two"}, {"label", "Two"}, {"path", h_.Dir() / "two"}, {"devices", json::array()}}
          .dump());
  ASSERT_EQ(res.status, 200) << res.body;
  auto [two, found] = h_.Wrapper()->Folder("two");
  EXPECT_EQ(two.Label, "Two");
  // Fatal, because the next lines dereference the list.
  ASSERT_TRUE(two.Devices);
  std::vector<protocol::DeviceID> twoShared;
  for (const auto& d : *two.Devices) twoShared.push_back(d.DeviceID);
  EXPECT_THAT(twoShared, ::testing::Contains(deviceOf(7)));
  EXPECT_EQ(saved().Folders->size(), 4u);
}

// Covers two kinds of failure. Bodies that cannot be decoded answer 400 with a warning in the log;
// well-formed changes that the committer refuses answer 500 and must leave both the running
// configuration and the file as they were.
TEST_F(PiecewiseTest, BadBodiesAndRefusals) {
  testutil::LogCapture log;
  // A section nested far deeper than any document goes: refused, not
  // copied level by level.
  const std::string deep =
      R"({"gui": )" + std::string(500000, '[') + std::string(500000, ']') + "}";
  struct {
    const char* path;
    std::string body;
    const char* warning;
  } cases[] = {
      {"/rest/config/folder", "{nope", "Decoding posted folder:"},
      {"/rest/config/folder", "[1]", "Decoding posted folder:"},
      {"/rest/config/options", "{nope", "Decoding posted options:"},
      {"/rest/config/options", "{\"gui\": 5}", "Decoding posted options:"},
      {"/rest/config/options", deep, "Decoding posted options:"},
      {"/rest/config/folder/delete", "{nope", "postConfigDeleteFolder Decoding:"},
      {"/rest/config/folder/delete", "\"one\"", "postConfigDeleteFolder Decoding:"},
  };
  for (const auto& c : cases) {
    auto res = h_.PostWithKey(c.path, c.body);
    // Cuts the body for the failure message, as the deep case is 1,000,009 characters long.
    EXPECT_EQ(res.status, 400) << c.path << " " << c.body.substr(0, 40);
    EXPECT_THAT(log.text(), HasSubstr(c.warning));
  }
  // Set only now, so the fixture's own setup and the cases above run without a refusal; the three
  // posts below all meet it.
  committer_->refuse = base::NewError("refused");
  auto before = readFileText();
  auto res = h_.PostWithKey("/rest/config/folder/delete", R"({"folder": "one"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "refused\n");
  res = h_.PostWithKey("/rest/config/folder", R"({"id": "five", "path": "/tmp/x"})");
  EXPECT_EQ(res.status, 500);
  res = h_.PostWithKey("/rest/config/options", R"({"deviceName": "x"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(log.text(), HasSubstr("update options config: refused"));
  // The refused delete must leave "one" in place and the refused add must not leave "five" behind;
  // the comparison also fixes the order.
  EXPECT_EQ(folderIDs(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(readFileText(), before);
}

// The cases share one configuration, and only the last one deletes. A missing or empty ID is told
// apart from an unknown one, the number 2 counts as an unknown folder, and an extra key is
// ignored.
TEST_F(PiecewiseTest, DeleteTable) {
  struct {
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"{}", 404, "param need folder id\n"},
      {R"({"folder": ""})", 404, "param need folder id\n"},
      {R"({"folder": 2})", 404, "folder not found\n"},
      {R"({"folder": "nosuch"})", 404, "folder not found\n"},
      {R"({"folder": "two", "other": 1})", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = h_.PostWithKey("/rest/config/folder/delete", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.text) << c.body;
  }
  EXPECT_EQ(folderIDs(), (std::vector<std::string>{"one", "three"}));
  std::vector<std::string> stored;
  // Held in a named variable because the loop walks a list inside it; a temporary here could be
  // gone before the loop body runs.
  const auto doc = saved();
  for (const auto& f : *doc.Folders) stored.push_back(f.ID);
  EXPECT_EQ(stored, (std::vector<std::string>{"one", "three"}));
}

// The cases run in order on the same configuration, so each starts from what the earlier ones
// left. Those that expect the original password hash must stay ahead of the two that replace and
// clear it.
TEST_F(PiecewiseTest, OptionsTable) {
  const std::string hash = h_.Wrapper()->GUI().Password;
  struct {
    const char* name;
    json body;
    std::function<void(const config::Configuration&)> check;
  } cases[] = {
      {"options forced",
       {{"options",
         {{"relaysEnabled", false}, {"releasesURL", "https://x/"}, {"reconnectionIntervalS", 9}}}},
       [](const config::Configuration& c) {
         // Posted as false but expected true: this setting and the releases URL are forced to
         // fixed values, while the reconnect interval of 9 is taken as sent.
         EXPECT_TRUE(c.Options.RelaysEnabled);
         EXPECT_EQ(c.Options.ReleasesURL, config::kDefaultReleasesURL);
         EXPECT_EQ(c.Options.ReconnectIntervalS, 9);
       }},
      {"theme only",
       {{"gui", {{"theme", "x"}}}},
       [&](const config::Configuration& c) {
         // A gui section with one key changes that key alone; login, API key, address and the
         // enabled flag keep their values.
         EXPECT_EQ(c.GUI.Theme, "x");
         EXPECT_EQ(c.GUI.User, "admin");
         EXPECT_EQ(c.GUI.Password, hash);
         EXPECT_EQ(c.GUI.APIKey, testutil::kTestAPIKey);
         EXPECT_EQ(c.GUI.RawAddress, "127.0.0.1:0");
         EXPECT_TRUE(c.GUI.Enabled);
       }},
      {"no gui",
       {{"deviceName", "renamed"}},
       [&](const config::Configuration& c) {
         EXPECT_EQ(c.GUI.User, "admin");
         EXPECT_EQ(c.GUI.Password, hash);
         EXPECT_TRUE(c.GUI.Enabled);
         for (const auto& d : *c.Devices) {
           if (d.DeviceID == testutil::testDeviceID()) {
             // deviceName renames the local device and no other; the peers must keep their names.
             EXPECT_EQ(d.Name, "renamed");
           } else {
             EXPECT_THAT(d.Name, ::testing::StartsWith("peer"));
           }
         }
       }},
      {"empty name keeps names",
       {{"deviceName", ""}},
       [](const config::Configuration& c) {
         // An empty deviceName must not blank any name, so the one set by the previous case stays.
         for (const auto& d : *c.Devices) EXPECT_NE(d.Name, "");
       }},
      {"stored hash kept",
       {{"gui", {{"password", hash}}}},
       [&](const config::Configuration& c) { EXPECT_EQ(c.GUI.Password, hash); }},
      {"plain password hashed",
       {{"gui", {{"password", "new pw"}}}},
       [](const config::Configuration& c) {
         // The prefix shows cost 10, which the fixture's cost 4 hash could not match, so this
         // proves a new hash was made. The case before it shows the opposite: the stored hash sent
         // back is kept and not hashed again.
         EXPECT_TRUE(c.GUI.Password.starts_with("$2b$10$"));
         // bcrypt salts each hash, so the text cannot be predicted and the password is checked by
         // matching it.
         EXPECT_TRUE(bcryptMatches(c.GUI.Password, "new pw"));
       }},
      {"empty password removes login",
       {{"gui", {{"password", ""}}}},
       [](const config::Configuration& c) { EXPECT_EQ(c.GUI.Password, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = h_.PostWithKey("/rest/config/options", c.body.dump());
    ASSERT_EQ(res.status, 200) << res.body;
    // The same check runs on the running configuration and then on the file, so a change that was
    // applied but not stored, or the reverse, fails here.
    c.check(h_.Wrapper()->RawCopy());
    c.check(saved());
  }
}

// Holds the first delete inside its commit, sends a second one, and shows that neither can finish
// until the gate opens. Afterwards both deletions must be in memory and on disk.
TEST_F(PiecewiseTest, AnswersOnlyAfterTheChangeIsAppliedAndSavedAndSerialisesPosts) {
  std::promise<void> open;
  committer_->gate = open.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return h_.PostWithKey("/rest/config/folder/delete", R"({"folder": "one"})");
  });
  // Waits until the first post is inside the commit before the second is sent, which settles which
  // of them holds the lock.
  ASSERT_TRUE(testutil::eventually([&] { return committer_->entered.load() == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return h_.PostWithKey("/rest/config/folder/delete", R"({"folder": "two"})");
  });
  // The timeout is the expected result: an answer within these 200 ms would mean the client was
  // told before the commit had finished.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(committer_->entered.load(), 1);  // the second waits for the lock
  open.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // Both deletes must count. Had the second post worked from a copy taken before the first was
  // applied, "one" would be back.
  EXPECT_EQ(folderIDs(), (std::vector<std::string>{"three"}));
  EXPECT_EQ(saved().Folders->size(), 1u);
}

// ---- The GUI's helpers, asked directly ----

// A service (not started) over a configuration of one folder, with a fake
// desktop opener.
class HelpersTest : public ::testing::Test {
 protected:
  HelpersTest() {
    config::FolderConfiguration f;
    f.ID = "docs";
    // The trailing slash is deliberate: the folder-opening test expects the configured path to be
    // passed on with it.
    f.Path = h_.Dir() / "docs/";
    h_.Cfg().Folders = std::vector<config::FolderConfiguration>{f};
  }
  // Builds a service over temporary files and stores it in svc_, where call() finds it. A later
  // call replaces the service, so one test can go through several setups.
  apiService& svc(std::function<void(apiServiceDeps&)> change = {}) {
    auto d = h_.Deps();
    d.cfg = h_.Wrapper();
    d.discoveryFile = h_.Dir() / "discovery";
    // Records the path and reports success, so no desktop program is started and tests can check
    // exactly what would have been opened.
    d.opener = [this](std::string_view p) {
      opened_.emplace_back(p);
      return base::Error();
    };
    // Runs after the defaults are set, so a test can override any of them.
    if (change) change(d);
    svc_ = newAPIService(std::move(d));
    return *svc_;
  }
  using handlerFn = void (apiService::*)(http::ResponseWriter&, http::Request&);
  // Invokes the handler through its member pointer, without routing or a network connection. Host
  // and peer default to loopback, and svc() must have been called first because svc_ is
  // dereferenced.
  http::testing::ResponseRecorder call(handlerFn fn, std::string method, std::string_view target,
                                       std::string body = {}, std::string host = "127.0.0.1:8886",
                                       std::string peer = "127.0.0.1:40000") {
    http::Header hd;
    hd.Set("Host", host);
    auto r = http::testing::NewRequest(std::move(method), target, hd, std::move(body));
    // The peer address is set apart from the Host header, so a test can make the two disagree.
    r.SetRemoteAddr(std::move(peer));
    http::testing::ResponseRecorder w;
    ((*svc_).*fn)(w, r);
    return w;
  }
  json bodyJSON(const http::testing::ResponseRecorder& w) { return json::parse(w.Body()); }

  GUIHarness h_;
  std::shared_ptr<apiService> svc_;
  std::vector<std::string> opened_;
};

// Names starting with "." or "@", plain files and dangling links are left out, while a link to a
// directory is listed like a directory. The unused filter parameter must not change the result.
TEST_F(HelpersTest, GetdirListsVisibleDirectoriesOnly) {
  svc();
  fs::testutil::TempDir d;
  // Writing a file below each name is what creates the directory.
  for (const char* e : {".x/.keep", "@y/.keep", "b/.keep", "A/.keep", "target/.keep"}) {
    d.Write(e, "");
  }
  d.Write("file", "");
  std::filesystem::create_directory_symlink(d / "target", d / "link");
  std::filesystem::create_symlink(d / "gone", d / "dangling");
  auto w = call(&apiService::getSystemGetdir, "GET",
                "/rest/system/getdir?filter=x&current=" + http::QueryEscape(d.path()));
  json want = json::parse(R"({"status": "ok", "data": []})");
  // JSON arrays compare in order, so this also fixes the sorting: "A" comes before "b".
  for (const char* n : {"A", "b", "link", "target"}) {
    want["data"].push_back({{"folder", true}, {"name", n}, {"type", "d"}});
  }
  EXPECT_EQ(bodyJSON(w), want);

  // An empty current asks for the roots, which here is the single entry "/".
  auto roots = call(&apiService::getSystemGetdir, "GET", "/rest/system/getdir?current=");
  EXPECT_EQ(
      bodyJSON(roots),
      json::parse(R"({"status": "ok", "data": [{"folder": true, "name": "/", "type": "d"}]})"));

  auto missing = bodyJSON(call(&apiService::getSystemGetdir, "GET",
                               "/rest/system/getdir?current=" + http::QueryEscape(d / "nope")));
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["faultMsg"], "stat error");
  EXPECT_THAT(missing["faultDetails"].get<std::string>(), HasSubstr("no such file or directory"));
}

TEST_F(HelpersTest, AdddirCreatesTheDirectoryWithItsParents) {
  svc();
  ::umask(022);
  h_.Dir().Write("exists/.keep", "");
  h_.Dir().Write("plain", "file");
  struct {
    std::string body;
    int status;
    std::string error, success, path;
  } cases[] = {
      {R"({"path": ""})", 200, "无效的目录路径", "", ""},
      {R"({"other": "x"})", 200, "无效的目录路径", "", ""},
      {json{{"path", h_.Dir() / "exists"}}.dump(), 200, "", "目录创建成功", h_.Dir() / "exists"},
      {json{{"path", h_.Dir() / "new/a/b"}}.dump(), 200, "", "目录创建成功", h_.Dir() / "new/a/b"},
      {json{{"path", h_.Dir() / "plain/sub"}}.dump(), 200, "not a directory", "",
       h_.Dir() / "plain/sub"},
      {R"({"path": 5})", 500, "", "", ""},
      {R"(["path"])", 500, "", "", ""},
      {"{", 500, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = call(&apiService::postSystemAdddir, "POST", "/rest/system/adddir", c.body);
    ASSERT_EQ(w.Code(), c.status) << w.Body();
    // Bodies that fail with 500 are checked by status alone; only the 200 answers are parsed as
    // JSON.
    if (c.status != 200) continue;
    auto j = bodyJSON(w);
    EXPECT_THAT(j["error"].get<std::string>(), HasSubstr(c.error));
    // An empty expected text is a substring of everything, so the emptiness is compared separately
    // to catch an unexpected error.
    EXPECT_EQ(j["error"].get<std::string>().empty(), c.error.empty());
    EXPECT_EQ(j["success"], c.success);
    EXPECT_EQ(j["path"], c.path);
  }
  struct stat st {};
  ASSERT_EQ(::stat((h_.Dir() / "new/a").c_str(), &st), 0);
  // Looks at a parent made on the way, not at the last directory: mode 0777 under the umask of 022
  // set above gives 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_directory(h_.Dir() / "new/a/b"));
}

TEST_F(HelpersTest, StoragePlacesInTheirOrder) {
  // This tree stands in for the machine's root through rootPrefix; the expected paths are written
  // without the prefix.
  fs::testutil::TempDir root;
  for (const char* d : {"mnt", "volume2", "Volumes", "extdisks/sdb", "extdisks/sda1",
                        "extdisks/sda", "data", "ro"}) {
    root.Write(std::string(d) + "/.keep", "");
  }
  root.Write("share", "a file, not a place");
  // Only the first and the sshfs entry qualify. The others each break one condition: mounted "ro",
  // type exactly "fuse", a device that is no path, an empty device, and a mount point that does
  // not exist.
  std::vector<util::mount::MountPoint> mounts = {
      {.Device = "/dev/sda1", .Path = "/", .Type = "ext4", .Opts = {"rw", "relatime"}},
      {.Device = "/dev/sdc1", .Path = "/ro", .Type = "ext4", .Opts = {"ro"}},
      {.Device = "/dev/fuse", .Path = "/data", .Type = "fuse", .Opts = {"rw"}},
      {.Device = "tmpfs", .Path = "/data", .Type = "tmpfs", .Opts = {"rw"}},
      {.Device = "", .Path = "/data", .Type = "ext4", .Opts = {"rw"}},
      {.Device = "/dev/sshfs", .Path = "/data", .Type = "fuse.sshfs", .Opts = {"nosuid", "rw"}},
      {.Device = "/dev/sdd1", .Path = "/missing", .Type = "ext4", .Opts = {"rw"}},
  };
  // Captured by reference and read on each request, so setting it later makes the mount table fail
  // without building a new service.
  bool tableFails = false;
  svc([&](apiServiceDeps& d) {
    d.storage.rootPrefix = root.path();
    d.storage.mounts = [&]() -> base::Result<std::vector<util::mount::MountPoint>> {
      if (tableFails) return base::Fail(base::NewError("wrong number of fields"));
      return mounts;
    };
  });
  json candidates = json::parse(R"([
    {"path": "/", "title": "根 /"},
    {"path": "/mnt", "title": "/mnt"},
    {"path": "/volume2", "title": "群晖 /volume2"},
    {"path": "/Volumes", "title": "MacOS /Volumes"},
    {"path": "/extdisks/sda", "title": "/extdisks/sda"},
    {"path": "/extdisks/sda1", "title": "/extdisks/sda1"},
    {"path": "/extdisks/sdb", "title": "/extdisks/sdb"}])");
  json all = candidates;
  // "/" now appears twice, once as a fixed candidate and once as a mount titled with its device;
  // the two are not merged.
  all.push_back({{"path", "/"}, {"title", "/dev/sda1"}});
  all.push_back({{"path", "/data"}, {"title", "/dev/sshfs"}});
  EXPECT_EQ(bodyJSON(call(&apiService::getSystemStoreages, "GET", "/rest/system/storeages")), all);
  tableFails = true;
  EXPECT_EQ(bodyJSON(call(&apiService::getSystemStoreages, "GET", "/rest/system/storeages")),
            candidates);
}

TEST_F(HelpersTest, SecretsAreNewAndValidate) {
  svc();
  auto a = bodyJSON(call(&apiService::getFolderSecretString, "GET", "/rest/svc/folder/secret"));
  auto b = bodyJSON(call(&apiService::getFolderSecretString, "GET", "/rest/svc/folder/secret"));
  EXPECT_NE(a["readWriteSecret"], b["readWriteSecret"]);
  const std::string rw = a["readWriteSecret"], ro = a["readOnlySecret"];
  auto rwKey = foldersecret::FromString(rw), roKey = foldersecret::FromString(ro);
  ASSERT_TRUE(rwKey && roKey);
  EXPECT_TRUE((*rwKey)->Writeable());
  EXPECT_FALSE((*roKey)->Writeable());
  // The read-write and read-only forms of one secret must share a hash, although only the first is
  // writeable.
  EXPECT_EQ((*rwKey)->Hash(), (*roKey)->Hash());

  auto validate = [&](const std::string& key) {
    return bodyJSON(call(&apiService::getFolderSecretValidate, "GET",
                         "/rest/svc/folder/secret_validate?key=" + http::QueryEscape(key)));
  };
  EXPECT_EQ(validate(rw), (json{{"validate", true},
                                {"error", ""},
                                {"perm", "rw"},
                                {"readWriteSecret", rw},
                                {"readOnlySecret", ro}}));
  // A read-only key validates but gives no read-write secret, so that field comes back empty.
  EXPECT_EQ(validate(ro), (json{{"validate", true},
                                {"error", ""},
                                {"perm", "ro"},
                                {"readWriteSecret", ""},
                                {"readOnlySecret", ro}}));
  EXPECT_EQ(validate(rw.substr(0, 49)), (json{{"validate", false}, {"error", "incorrect length"}}));
  // Fifty characters get past the length check that 49 failed, so changing the second character
  // reaches the next check and its different error.
  std::string v4 = rw.substr(0, 50);
  v4[1] = '4';
  EXPECT_EQ(validate(v4), (json{{"validate", false}, {"error", "Unsupport secrect"}}));
}

TEST_F(HelpersTest, OpenFolderOnlyForThisMachine) {
  svc();
  // The configured path as it stands; the versions store below it, cleaned.
  const std::string docs = h_.Dir() / "docs/";
  struct {
    std::string query, host, peer;
    int status;
    std::vector<std::string> opened;
    std::string log;
  } cases[] = {
      {"", "localhost:8886", "127.0.0.1:1", 200, {}, ""},
      {"folder=docs", "LOCALHOST:8886", "127.0.0.1:1", 200, {docs}, "Open folder [" + docs + "]"},
      {"folder=docs&category=normal", "[::1]:8886", "[::1]:1", 200, {docs}, ""},
      {"folder=docs&category=trash",
       "127.0.0.1:8886",
       "127.0.0.1:1",
       200,
       {docs + ".tarnwick/Archive"},
       ""},
      {"folder=docs",
       "192.168.1.2:8886",
       "127.0.0.1:1",
       200,
       {},
       "Open Folder: [192.168.1.2:8886]Remote access UI can not open directory"},
      {"folder=nope", "localhost:8886", "127.0.0.1:1", 500, {}, ""},
      // The Host is the client's word: a connection from elsewhere opens nothing.
      {"folder=docs",
       "localhost:8886",
       "192.0.2.1:40000",
       200,
       {},
       "Open Folder: [localhost:8886]Remote access UI can not open directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " from " + c.peer + " as " + c.host);
    // The list belongs to the fixture and would otherwise still hold paths from the previous case.
    opened_.clear();
    testutil::LogCapture log;
    auto w = call(&apiService::getOpenFolder, "GET", "/rest/svc/folder/openFolder?" + c.query, {},
                  c.host, c.peer);
    EXPECT_EQ(w.Code(), c.status);
    // A request refused for being remote still answers 200 with an empty body, so only the opened
    // list and the log tell it from a success.
    EXPECT_EQ(w.Body(), c.status == 500 ? "Invalid folder ID\n" : "");
    EXPECT_EQ(opened_, c.opened);
    EXPECT_THAT(log.text(), HasSubstr(c.log));
  }
}

// The lookup service answers with a 21-byte prefix, a JSON object and a closing ";". The handler
// strips that frame and returns the object, or answers 503 when the frame or its content does not
// fit.
TEST_F(HelpersTest, AddressLookupFramesTheServicesAnswer) {
  httpclient::testing::FakeServer srv;
  const std::string prefix = "var remote_ip_info = ";  // 21 bytes
  ASSERT_EQ(prefix.size(), 21u);
  std::string body;
  srv.Handle([&](const httpclient::testing::RecordedRequest&) {
    return httpclient::testing::FakeResponse{.body = body};
  });
  svc([&](apiServiceDeps& d) { d.ipLookupURL = srv.URL(""); });
  // Stores the body before the request is made, since the fake server reads it through a reference
  // when it answers.
  auto lookup = [&](std::string b) {
    body = std::move(b);
    return call(&apiService::IPLookup, "GET", "/rest/svc/ip/lookup?ip=1.2.3.4+x%26y");
  };
  auto ok = lookup(prefix + R"({"country":"中国","city":"<b>"})" + ";");
  EXPECT_EQ(ok.Code(), 200);
  // The object is written anew: keys sorted, two-space indent, angle brackets escaped, other
  // characters left as they are, and a newline at the end.
  EXPECT_EQ(ok.Body(), "{\n  \"city\": \"\\u003cb\\u003e\",\n  \"country\": \"中国\"\n}\n");
  ASSERT_FALSE(srv.Requests().empty());
  // The decoded address holds a space and "&", so it has to be encoded again or the "&" would
  // start a new parameter.
  EXPECT_EQ(srv.Requests()[0].target, "/iplookup/iplookup.php?format=js&ip=1.2.3.4+x%26y");

  // The prefix alone is 21 bytes, too short to hold the closing byte as well. One byte more, as in
  // the next case, passes the length check but leaves nothing to parse.
  auto short21 = lookup(prefix);
  EXPECT_EQ(short21.Code(), 503);
  EXPECT_EQ(short21.Body(), "api response malformat\n");
  auto empty22 = lookup(prefix + ";");
  EXPECT_EQ(empty22.Code(), 503);
  EXPECT_THAT(empty22.Body(), HasSubstr("parse error"));
  auto notJSON = lookup(prefix + "{nope};");
  EXPECT_EQ(notJSON.Code(), 503);
  EXPECT_THAT(notJSON.Body(), HasSubstr("parse error"));
}

TEST_F(HelpersTest, AddressLookupReadsOnlyTheFirst500Bytes) {
  httpclient::testing::FakeServer srv;
  // One 500-byte frame sent over and over: reading on would never end.
  std::string frame = "var remote_ip_info = {\"pad\":\"";
  // The opening text is 29 bytes and the ending 3, so 468 bytes of padding bring the frame to
  // exactly 500.
  frame += std::string(500 - frame.size() - 3, 'x') + "\"};";
  ASSERT_EQ(frame.size(), 500u);
  srv.Respond({.body = frame, .endless = true});
  svc([&](apiServiceDeps& d) { d.ipLookupURL = srv.URL(""); });
  auto w = call(&apiService::IPLookup, "GET", "/rest/svc/ip/lookup?ip=1.2.3.4");
  EXPECT_EQ(w.Code(), 200) << w.Body();
  // The whole padding of 468 bytes comes back, so the handler read the complete frame and stopped
  // at its end.
  EXPECT_EQ(json::parse(w.Body())["pad"].get<std::string>().size(), 500 - 32u);
}

TEST_F(HelpersTest, AddressLookupFailuresAnswer503) {
  // A port nothing listens on.
  std::string refused;
  {
    // Port 0 lets the system pick a free port. The listener is closed at the end of this block, so
    // a later connection to that address is refused.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    refused = "http://" + (*l)->Addr();
  }
  httpclient::testing::FakeServer silent;
  silent.Respond({.hang = true});
  struct {
    std::optional<std::string> url;
    std::string text;
  } cases[] = {
      {"", "address lookup not configured"},
      {refused, "Get \"" + refused},
      {silent.URL(""), "timed out"},
  };
  for (const auto& c : cases) {
    svc([&](apiServiceDeps& d) {
      d.ipLookupURL = c.url;
      // Keeps the case with the hanging server short.
      d.ipLookupTimeout = base::Milliseconds(300);
    });
    auto w = call(&apiService::IPLookup, "GET", "/rest/svc/ip/lookup?ip=1.2.3.4");
    EXPECT_EQ(w.Code(), 503) << *c.url;
    EXPECT_THAT(w.Body(), HasSubstr(c.text));
  }
}

TEST_F(HelpersTest, CustomDiscoveryFileIsReadAndReplacedWhole) {
  svc();
  // The file does not exist yet, which reads as an empty text and not as an error.
  EXPECT_EQ(bodyJSON(call(&apiService::getDiscoveryCustom, "GET", "/rest/discovery/custom")),
            (json{{"custom", ""}}));
  auto post = call(&apiService::postDiscoveryCustom, "POST", "/rest/discovery/custom",
                   "custom=tcp%3A%2F%2F127.0.0.1%3A1+a%0Asecond%0D%0Athird");
  EXPECT_EQ(post.Code(), 200);
  EXPECT_EQ(post.Body(), "");
  // The form is decoded once, "+" to a space and the escapes to their bytes; both kinds of line
  // ending are stored unchanged.
  const std::string three = "tcp://127.0.0.1:1 a\nsecond\r\nthird";
  EXPECT_EQ(h_.Dir().Read("discovery"), three);
  EXPECT_EQ(bodyJSON(call(&apiService::getDiscoveryCustom, "GET", "/rest/discovery/custom")),
            (json{{"custom", three}}));
  // A form without the custom field still replaces the file, leaving it empty.
  EXPECT_EQ(call(&apiService::postDiscoveryCustom, "POST", "/rest/discovery/custom", "x=1").Code(),
            200);
  EXPECT_EQ(h_.Dir().Read("discovery"), "");
}

// Makes the save fail at two stages: opening fails below a plain file, and the final rename fails
// over a directory. Each must answer 500 with its own log line and leave the existing data alone.
TEST_F(HelpersTest, FailedSaveOfTheDiscoveryFileIsReported) {
  h_.Dir().Write("plain", "a file");
  h_.Dir().Write("isdir/kept", "old");
  struct {
    std::string file, log;
  } cases[] = {
      {h_.Dir() / "plain/discovery", "Open discovery file:"},
      // The temporary file is written, its rename over a directory fails.
      {h_.Dir() / "isdir", "Saving discovery file:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    svc([&](apiServiceDeps& d) { d.discoveryFile = c.file; });
    testutil::LogCapture log;
    auto w = call(&apiService::postDiscoveryCustom, "POST", "/rest/discovery/custom", "custom=x");
    EXPECT_EQ(w.Code(), 500);
    EXPECT_FALSE(w.Body().empty());
    EXPECT_THAT(log.text(), HasSubstr(c.log));
  }
  EXPECT_EQ(h_.Dir().Read("plain"), "a file");
  EXPECT_EQ(h_.Dir().Read("isdir/kept"), "old");
}

TEST(GzipResponseWriter, WritesOneMemberOnlyWhenSomethingWasWritten) {
  http::testing::ResponseRecorder rec;
  {
    gzipResponseWriter gz(rec, 1);
    // An error that converts to false means success, so Close on an unused writer succeeds; the
    // recorder must stay empty, which also lets the second writer start on it.
    EXPECT_FALSE(gz.Close());
  }
  EXPECT_EQ(rec.Body(), "");
  gzipResponseWriter gz(rec, 1);
  ASSERT_FALSE(gz.Write("hello "));
  // A flush in the middle must not end the member: the text before and after it has to come back
  // from one decompression.
  ASSERT_FALSE(gz.Flush());
  ASSERT_FALSE(gz.Write(std::string(100000, 'z')));
  // Has to come before the body is read, because the member is complete only once Close has ended
  // it.
  ASSERT_FALSE(gz.Close());
  auto plain = auto_::Gunzip(rec.Body());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "hello " + std::string(100000, 'z'));
}

}  // namespace
}  // namespace tw::tarnwick
