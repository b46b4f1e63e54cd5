#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "bcrypt.h"
#include "config/storedforms.h"
#include "gui.h"
#include "gui_testing.h"
#include "startup_testing.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testutil::GUIHarness;

protocol::DeviceID deviceOf(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return protocol::DeviceID(a);
}

// A committer that holds its commit until released, or refuses.
class gateCommitter final : public config::Committer {
 public:
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override {
    entered.fetch_add(1);
    if (gate.valid()) gate.wait();
    return true;
  }
  std::string String() const override { return "gateCommitter"; }
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    return refuse;
  }
  std::atomic<int> entered{0};
  std::shared_future<void> gate;
  base::Error refuse;
};

class PiecewiseTest : public ::testing::Test {
 protected:
  PiecewiseTest() {
    auto& c = h_.Cfg();
    c.Folders = std::vector<config::FolderConfiguration>{};
    for (const char* id : {"one", "two", "three"}) {
      config::FolderConfiguration f;
      f.ID = id;
      f.Path = h_.Dir() / id;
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
      if (d.DeviceID == testutil::testDeviceID()) d.Name = "me";
    }
    c.GUI.User = "admin";
    c.GUI.Password = bcryptHash("pw", 4).value();
    h_.Start();
    h_.Wrapper()->Subscribe(committer_);
  }
  ~PiecewiseTest() override { h_.Wrapper()->Unsubscribe(committer_); }

  std::vector<std::string> folderIDs() {
    std::vector<std::string> out;
    for (const auto& f : h_.Wrapper()->FolderList()) out.push_back(f.ID);
    return out;
  }
  config::Configuration saved() {
    auto w = config::Load(h_.ConfigPath(), testutil::testDeviceID());
    if (!w) ADD_FAILURE() << w.error().Text();
    return w ? (*w)->RawCopy() : config::Configuration{};
  }

  std::string readFileText() {
    std::ifstream in(h_.ConfigPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  GUIHarness h_;
  std::shared_ptr<gateCommitter> committer_ = std::make_shared<gateCommitter>();
};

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
  EXPECT_THAT(shared, ::testing::Contains(deviceOf(8)));
  // Absent keys are zero: no delay means no watching, and the delay its
  // cleaned value.
  EXPECT_FALSE(four.FSWatcherEnabled);
  EXPECT_EQ(four.FSWatcherDelayS, 10);

  res = h_.PostWithKey(
      "/rest/config/folder",
      json{{"id", "two"}, {"label", "Two"}, {"path", h_.Dir() / "two"}, {"devices", json::array()}}
          .dump());
  ASSERT_EQ(res.status, 200) << res.body;
  auto [two, found] = h_.Wrapper()->Folder("two");
  EXPECT_EQ(two.Label, "Two");
  ASSERT_TRUE(two.Devices);
  std::vector<protocol::DeviceID> twoShared;
  for (const auto& d : *two.Devices) twoShared.push_back(d.DeviceID);
  EXPECT_THAT(twoShared, ::testing::Contains(deviceOf(7)));
  EXPECT_EQ(saved().Folders->size(), 4u);
}

TEST_F(PiecewiseTest, BadBodiesAndRefusals) {
  testutil::LogCapture log;
  struct {
    const char* path;
    const char* body;
    const char* warning;
  } cases[] = {
      {"/rest/config/folder", "{nope", "Decoding posted folder:"},
      {"/rest/config/folder", "[1]", "Decoding posted folder:"},
      {"/rest/config/options", "{nope", "Decoding posted options:"},
      {"/rest/config/options", "{\"gui\": 5}", "Decoding posted options:"},
      {"/rest/config/folder/delete", "{nope", "postConfigDeleteFolder Decoding:"},
      {"/rest/config/folder/delete", "\"one\"", "postConfigDeleteFolder Decoding:"},
  };
  for (const auto& c : cases) {
    auto res = h_.PostWithKey(c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path << " " << c.body;
    EXPECT_THAT(log.text(), HasSubstr(c.warning));
  }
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
  EXPECT_EQ(folderIDs(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(readFileText(), before);
}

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
  const auto doc = saved();
  for (const auto& f : *doc.Folders) stored.push_back(f.ID);
  EXPECT_EQ(stored, (std::vector<std::string>{"one", "three"}));
}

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
         EXPECT_TRUE(c.Options.RelaysEnabled);
         EXPECT_EQ(c.Options.ReleasesURL, config::kDefaultReleasesURL);
         EXPECT_EQ(c.Options.ReconnectIntervalS, 9);
       }},
      {"theme only",
       {{"gui", {{"theme", "x"}}}},
       [&](const config::Configuration& c) {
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
             EXPECT_EQ(d.Name, "renamed");
           } else {
             EXPECT_THAT(d.Name, ::testing::StartsWith("peer"));
           }
         }
       }},
      {"empty name keeps names",
       {{"deviceName", ""}},
       [](const config::Configuration& c) {
         for (const auto& d : *c.Devices) EXPECT_NE(d.Name, "");
       }},
      {"stored hash kept",
       {{"gui", {{"password", hash}}}},
       [&](const config::Configuration& c) { EXPECT_EQ(c.GUI.Password, hash); }},
      {"plain password hashed",
       {{"gui", {{"password", "new pw"}}}},
       [](const config::Configuration& c) {
         EXPECT_TRUE(c.GUI.Password.starts_with("$2b$10$"));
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
    c.check(h_.Wrapper()->RawCopy());
    c.check(saved());
  }
}

TEST_F(PiecewiseTest, AnswersOnlyAfterTheChangeIsAppliedAndSavedAndSerialisesPosts) {
  std::promise<void> open;
  committer_->gate = open.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return h_.PostWithKey("/rest/config/folder/delete", R"({"folder": "one"})");
  });
  ASSERT_TRUE(testutil::eventually([&] { return committer_->entered.load() == 1; }));
  auto second = std::async(std::launch::async, [&] {
    return h_.PostWithKey("/rest/config/folder/delete", R"({"folder": "two"})");
  });
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(committer_->entered.load(), 1);  // the second waits for the lock
  open.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(folderIDs(), (std::vector<std::string>{"three"}));
  EXPECT_EQ(saved().Folders->size(), 1u);
}

}  // namespace
}  // namespace tw::tarnwick
