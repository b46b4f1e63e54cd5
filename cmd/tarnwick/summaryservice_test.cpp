#include "summaryservice.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "config/config.h"
#include "fs/testing.h"
#include "gui_testing.h"
#include "model/fake_restmodel.h"
#include "modelview/fake_connection.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using testutil::eventually;

protocol::DeviceID dev(uint8_t b) {
  return protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, b));
}

// The service on a fake clock and its own bus. Folders: "f1" shared with
// devices a and b, "f2" with b, "f3" with nobody. Device a is connected,
// b is not; the own device answers as connected too, to show it is skipped.
class SummaryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::New(own);
    cfg.Folders.emplace();
    auto folder = [&](const char* id, std::vector<protocol::DeviceID> devs) {
      config::FolderConfiguration f;
      f.ID = id;
      f.Path = dir / id;
      f.Devices.emplace();
      f.Devices->push_back({own});
      for (const auto& d : devs) f.Devices->push_back({d});
      cfg.Folders->push_back(f);
    };
    folder("f1", {a, b});
    folder("f2", {b});
    folder("f3", {});
    wrapper = config::Wrap(dir / "config.xml", cfg, bus);
    model.onConnection =
        [this](const protocol::DeviceID& d) -> std::shared_ptr<modelview::Connection> {
      return d == a || d == own ? conn : nullptr;
    };
    model.onCompletion = [](const protocol::DeviceID&, const std::string& f) {
      return model::FolderCompletion{.CompletionPct = 50, .NeedBytes = f == "f1" ? 10 : 20};
    };
    sub = bus.Subscribe(events::kFolderSummary | events::kFolderCompletion);
    svc = std::make_unique<folderSummaryService>(*wrapper, model, own, bus, clock);
    svc->ServeBackground();
    // Both loops wait: the listener subscribed, the calculator's first
    // timer is the one timer on the clock.
    settle();
    ASSERT_EQ(clock.Pending(), 1u);
  }
  void TearDown() override {
    svc->Stop();
    bus.Unsubscribe(sub);
  }

  void post(events::EventType t, json data) { bus.Log(t, std::move(data)); }
  void update(const std::string& folder) { post(events::kLocalIndexUpdated, {{"folder", folder}}); }
  static json syncedToIdle(const std::string& folder) {
    return {{"folder", folder}, {"from", "syncing"}, {"to", "idle"}};
  }

  // Moves what the service posted into got.
  void drain() {
    while (auto e = sub->C().TryRecv()) {
      if ((*e->Data)["folder"] != "barrier") got.push_back(*e);
    }
  }
  // Returns once the listener handled everything posted so far: a folder
  // that went from syncing to idle reaches the calculator at once, and
  // only after the events before it.
  void settle() {
    ASSERT_TRUE(eventually([&] {
      post(events::kStateChanged, syncedToIdle("barrier"));
      for (int i = 0; i < 100; i++) {
        while (auto e = sub->C().TryRecv()) {
          if ((*e->Data)["folder"] == "barrier") return true;
          got.push_back(*e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return false;
    }));
  }
  // Lets the calculator's timer fire after `wait` and waits for the pass
  // to end (its timer set again).
  void pass(base::Duration wait = kSummaryMinWait) {
    ASSERT_EQ(clock.Pending(), 1u);
    clock.Advance(wait);
    ASSERT_TRUE(clock.BlockUntilPending(1));
    drain();
  }
  // The folders of the summaries posted since the last call, and the
  // (folder, device) pairs of the completions.
  std::multiset<std::string> summaries() {
    drain();
    std::multiset<std::string> out;
    for (const auto& e : got) {
      if (e.Type == events::kFolderSummary) out.insert((*e.Data)["folder"].get<std::string>());
    }
    return out;
  }
  std::vector<json> completions() {
    std::vector<json> out;
    for (const auto& e : got) {
      if (e.Type == events::kFolderCompletion) out.push_back(*e.Data);
    }
    return out;
  }

  fs::testutil::TempDir dir;
  base::FakeClock clock;
  events::Logger bus{clock};
  const protocol::DeviceID own = testutil::testDeviceID(), a = dev(1), b = dev(2);
  std::shared_ptr<modelview::testing::FakeConnection> conn =
      std::make_shared<modelview::testing::FakeConnection>(a);
  std::unique_ptr<config::Wrapper> wrapper;
  model::testing::FakeRESTModel model;
  std::shared_ptr<events::Subscription> sub;
  std::unique_ptr<folderSummaryService> svc;
  std::vector<events::Event> got;
};

TEST_F(SummaryServiceTest, SummariesOnlyWhileTheGUIPolls) {
  // Many updates, no poll yet: folders collect, nothing is sent.
  for (int i = 0; i < 3; i++) update("f1");
  post(events::kRemoteIndexUpdated, {{"folder", "f2"}});
  post(events::kRemoteDownloadProgress, {{"folder", "f3"}, {"device", b.String()}});
  settle();
  pass();
  EXPECT_TRUE(summaries().empty());

  // After a poll the next pass sends one per collected folder.
  svc->gotEventRequest();
  pass();
  EXPECT_EQ(summaries(), (std::multiset<std::string>{"f1", "f2", "f3"}));
  auto sent = got;
  ASSERT_EQ(sent.size(), 4u);  // and a's completion of f1
  EXPECT_EQ(*sent[0].Data, json({{"folder", "f1"}, {"summary", *folderSummary(model, "f1")}}));
  got.clear();

  // Past 60 s since that poll, updates collect again until the next one.
  for (int i = 0; i < 30; i++) pass();
  update("f2");
  settle();
  pass();
  EXPECT_TRUE(summaries().empty());
  svc->gotEventRequest();
  pass();
  EXPECT_EQ(summaries(), (std::multiset<std::string>{"f2"}));
}

TEST_F(SummaryServiceTest, ConnectedDeviceGetsItsFoldersAndCompletions) {
  svc->gotEventRequest();
  post(events::kDeviceConnected, {{"id", a.String()}, {"addr", "127.0.0.1:22000"}});
  post(events::kDeviceConnected, {{"id", "not an ID"}});
  settle();
  pass();
  // f1 is the one folder shared with a; of its devices only a is
  // connected (b is not, the own device never counts).
  EXPECT_EQ(summaries(), (std::multiset<std::string>{"f1"}));
  EXPECT_EQ(completions(), (std::vector<json>{{{"completion", 50.0},
                                               {"needBytes", 10},
                                               {"needItems", 0},
                                               {"globalBytes", 0},
                                               {"needDeletes", 0},
                                               {"folder", "f1"},
                                               {"device", a.String()}}}));
  // A device sharing nothing adds nothing.
  got.clear();
  post(events::kDeviceConnected, {{"id", dev(9).String()}});
  settle();
  pass();
  EXPECT_TRUE(summaries().empty());
}

TEST_F(SummaryServiceTest, SyncingToIdleSendsAtOnce) {
  // No poll ever: the change still gets its summary at once, and the
  // folder leaves the collected set.
  update("f2");
  update("f3");
  settle();
  ASSERT_TRUE(eventually([&] {
    post(events::kStateChanged, syncedToIdle("f2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return summaries().count("f2") > 0;
  }));
  settle();  // every hand-over of f2 handled
  got.clear();
  // Other changes are not summaries.
  post(events::kStateChanged, {{"folder", "f1"}, {"from", "scanning"}, {"to", "idle"}});
  post(events::kStateChanged, {{"folder", "f1"}, {"from", "idle"}, {"to", "syncing"}});
  settle();
  svc->gotEventRequest();
  pass();
  EXPECT_EQ(summaries(), (std::multiset<std::string>{"f3"}));
}

TEST_F(SummaryServiceTest, FailedSummaryIsSkippedNotRetried) {
  model.onPullErrors = [](const std::string& f) -> base::Result<std::vector<model::FileError>> {
    if (f == "f2") return base::Fail(base::NewError("folder is not running"));
    return std::vector<model::FileError>{};
  };
  auto pullErrorCalls = [&](const std::string& f) {
    int n = 0;
    for (const auto& c : model.Calls()) n += c.op == "PullErrors" && c.folder == f;
    return n;
  };
  svc->gotEventRequest();
  update("f1");
  update("f2");
  settle();
  pass();
  EXPECT_EQ(summaries(), (std::multiset<std::string>{"f1"}));
  EXPECT_EQ(pullErrorCalls("f2"), 1);
  pass();
  EXPECT_EQ(pullErrorCalls("f2"), 1);
}

TEST_F(SummaryServiceTest, PassesWaitTwiceTheirTimePlusTwoSeconds) {
  // The first pass comes at 2 s.
  clock.Advance(kSummaryMinWait - base::Milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u);
  // A pass that takes 1 s: the next comes 4 s after its end.
  svc->gotEventRequest();
  update("f1");
  settle();
  model.onState = [this](const std::string&) {
    clock.Advance(base::Seconds(1));
    return model::FolderStateReport{};
  };
  pass(base::Milliseconds(1));
  ASSERT_EQ(summaries().size(), 1u);
  model.onState = nullptr;
  clock.Advance(base::Seconds(4) - base::Milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u);
  pass(base::Milliseconds(1));
  // An empty pass takes no time: 2 s again.
  clock.Advance(kSummaryMinWait - base::Milliseconds(1));
  EXPECT_EQ(clock.Pending(), 1u);
  pass(base::Milliseconds(1));
}

TEST_F(SummaryServiceTest, StopWaitsForTheLoopsAndEndsThem) {
  svc->gotEventRequest();
  update("f1");
  settle();
  std::promise<void> release;
  std::promise<void> entered;
  auto released = release.get_future().share();
  model.onState = [&](const std::string&) {
    entered.set_value();
    released.wait();
    return model::FolderStateReport{};
  };
  clock.Advance(kSummaryMinWait);
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { svc->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  // Neither loop runs any more: no timer, nothing taken from the bus.
  EXPECT_EQ(clock.Pending(), 0u);
  const size_t calls = model.Calls().size();
  post(events::kStateChanged, syncedToIdle("f1"));
  update("f1");
  svc->gotEventRequest();
  clock.Advance(base::Seconds(10));
  EXPECT_EQ(model.Calls().size(), calls);
}

}  // namespace
}  // namespace tw::tarnwick
