// The usage-reporting service on a fake clock: when reports go out, what
// the collector receives, what is logged, and how configuration changes
// reach the loop without ever waiting for it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/model_testing.h"
#include "usage_report.h"

namespace tw::tarnwick {
namespace {

using model::testing::LogCapture;
using nlohmann::json;

constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr std::string_view kCollector = "https://127.0.0.1:9/newdata";

class fakeConnections final : public usageConnections {
 public:
  std::string NATType() const override { return "unknown"; }
};

// Records every post; answers with `answer`, or, while hanging, waits until
// released or the post's context ends.
class recordingPoster final : public reportPoster {
 public:
  struct Request {
    std::string url;
    std::string contentType;
    std::string body;
    bool insecure = false;
    base::Duration timeout;
  };

  base::Error Post(const base::Context& ctx, const std::string& url, std::string_view contentType,
                   const std::string& body, bool insecure, base::Duration timeout) override {
    std::unique_lock lk(mu_);
    requests_.push_back({url, std::string(contentType), body, insecure, timeout});
    cv_.notify_all();
    if (!hang_) return answer_;
    const uint64_t cb = ctx.AddCallback([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lk, [&] { return !hang_ || ctx.Done(); });
    lk.unlock();
    ctx.RemoveCallback(cb);
    return ctx.Done() ? ctx.Err() : answer_;
  }

  void SetAnswer(base::Error err) {
    std::lock_guard lk(mu_);
    answer_ = std::move(err);
  }
  void SetHang(bool hang) {
    std::lock_guard lk(mu_);
    hang_ = hang;
    cv_.notify_all();
  }
  // Waits until n requests came; false when they did not within the limit.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWaitLimit, [&] { return requests_.size() >= n; });
  }
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  base::Error answer_;
  bool hang_ = false;
};

reportFigures quickFigures() {
  reportFigures f = processFigures();
  f.cpuBench = [](int, base::Duration, bool weak) { return weak ? 100.5 : 200.25; };
  f.memorySize = [] { return base::Result<int64_t>(int64_t{1} << 30); };
  f.memoryObtained = [] { return uint64_t{8} << 20; };
  f.numCPU = [] { return 2; };
  f.uptime = [] { return base::Seconds(42); };
  f.resolve = [](std::string_view host) { return net::ParseIP(host); };
  f.noUpgrade = [] { return false; };
  return f;
}

class UsageServiceTest : public model::testing::ModelFixture {
 protected:
  // The service over a model and configuration with reporting at
  // `accepted`, the first report due after 100 s.
  void Start(int accepted) {
    cfg.Options.URAccepted = accepted;
    cfg.Options.URInitialDelayS = 100;
    cfg.Options.URUniqueID = "Qz7kP2mX";
    cfg.Options.URURL = std::string(kCollector);
    Make();
    svc = newUsageReportingService(*wrapper, *model, std::make_unique<fakeConnections>(), poster,
                                   {.clock = &svcClock, .figures = &figures});
    Serve_();
  }
  void Serve_() {
    served = std::thread([this] { (void)svc->Serve({}); });
    ASSERT_TRUE(svcClock.BlockUntilPending(1));
  }
  void StopService() {
    if (svc) svc->Stop();
    if (served.joinable()) served.join();
  }
  // Stops and drops the service, the model and the configuration, for a
  // test that starts again.
  void Restart() {
    StopService();
    if (wrapper && svc) wrapper->Unsubscribe(svc);
    svc.reset();
    Close();
    poster = std::make_shared<recordingPoster>();
    logs.Clear();
  }
  ~UsageServiceTest() override { Restart(); }

  // Waits until n log lines hold the text.
  bool WaitForLog(std::string_view text, size_t n) {
    for (auto end = std::chrono::steady_clock::now() + kWaitLimit;
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (logs.Count({text}) >= n) return true;
    }
    return false;
  }

  // Moves the service's clock on and waits until the loop armed its timer
  // again, which it does before it reports.
  void Advance(base::Duration d) {
    svcClock.Advance(d);
    ASSERT_TRUE(svcClock.BlockUntilPending(1));
  }
  // Changes the options; the change must not wait for the loop.
  void ChangeOptions(const std::function<void(config::OptionsConfiguration&)>& edit) {
    auto opts = wrapper->Options();
    edit(opts);
    auto done = std::async(std::launch::async, [&] { wrapper->SetOptions(opts).waiter.Wait(); });
    ASSERT_EQ(done.wait_for(kWaitLimit), std::future_status::ready) << "the commit waited";
  }

  LogCapture logs;
  base::FakeClock svcClock;
  reportFigures figures = quickFigures();
  std::shared_ptr<recordingPoster> poster = std::make_shared<recordingPoster>();
  std::shared_ptr<usageReportingService> svc;
  std::thread served;
};

TEST_F(UsageServiceTest, FirstReportAfterTheInitialDelayThenDaily) {
  Start(3);
  Advance(base::Seconds(99));
  EXPECT_EQ(poster->Requests().size(), 0u);
  Advance(base::Seconds(1));
  ASSERT_TRUE(poster->WaitFor(1));
  Advance(base::Hours(24) - base::Seconds(1));
  EXPECT_EQ(poster->Requests().size(), 1u);
  Advance(base::Seconds(1));
  ASSERT_TRUE(poster->WaitFor(2));
  EXPECT_TRUE(WaitForLog("INFO: Sent usage report (version 3)", 2));
  StopService();

  auto reqs = poster->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.url, kCollector);
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_FALSE(r.insecure);
    EXPECT_EQ(r.timeout, kReportPostTimeout);
    auto doc = json::parse(r.body);
    EXPECT_EQ(doc["urVersion"], 3);
    EXPECT_EQ(doc["uniqueID"], "Qz7kP2mX");
  }
}

TEST_F(UsageServiceTest, NothingIsSentOrLoggedUnlessAccepted) {
  for (int accepted : {0, 1, -1}) {
    SCOPED_TRACE(accepted);
    Start(accepted);
    Advance(base::Seconds(100));
    Advance(base::Hours(24));
    Advance(base::Hours(24));
    StopService();
    EXPECT_EQ(poster->Requests().size(), 0u);
    EXPECT_EQ(logs.Count({"usage report"}) + logs.Count({"Usage report"}), 0u);
    Restart();
  }
}

TEST_F(UsageServiceTest, Version2IsSentAsEncoded) {
  Start(2);
  cfg.Options.URPostInsecurely = true;
  ChangeOptions([](auto& o) { o.URPostInsecurely = true; });
  Advance(base::Seconds(100));
  ASSERT_TRUE(poster->WaitFor(1));
  EXPECT_TRUE(WaitForLog("INFO: Sent usage report (version 2)", 1));
  StopService();

  auto r = poster->Requests().at(0);
  EXPECT_TRUE(r.insecure);
  EXPECT_EQ(r.contentType, "application/json");
  // Exactly the document of version 2 in its wire form.
  EXPECT_EQ(r.body,
            encodeReport(reportData(*wrapper, *model, fakeConnections(), 2, false, figures)));
  EXPECT_FALSE(json::parse(r.body).contains("uptime"));
}

TEST_F(UsageServiceTest, AFailedPostIsLoggedAndTheNextComesADayLater) {
  Start(3);
  poster->SetAnswer(base::NewError("dial tcp 127.0.0.1:9: connection refused"));
  Advance(base::Seconds(100));
  ASSERT_TRUE(poster->WaitFor(1));
  Advance(base::Hours(24) - base::Seconds(1));
  EXPECT_EQ(poster->Requests().size(), 1u);
  Advance(base::Seconds(1));
  ASSERT_TRUE(poster->WaitFor(2));
  EXPECT_TRUE(WaitForLog("INFO: Usage report: dial tcp 127.0.0.1:9: connection refused", 2));
  StopService();
  EXPECT_EQ(logs.Count({"Sent usage report"}), 0u);
}

TEST_F(UsageServiceTest, ReportingOptionChangesSendAtOnce) {
  struct Row {
    std::string what;
    std::function<void(config::OptionsConfiguration&)> edit;
    std::string url;
  } rows[] = {
      {"accepting", [](auto& o) { o.URAccepted = 3; }, std::string(kCollector)},
      {"a new ID", [](auto& o) { o.URUniqueID = "Nw1dQ9aa"; }, std::string(kCollector)},
      {"a new collector", [](auto& o) { o.URURL = "https://127.0.0.1:10/newdata"; },
       "https://127.0.0.1:10/newdata"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Start(-1);
    ChangeOptions([](auto& o) { o.URAccepted = 3; });
    ASSERT_TRUE(poster->WaitFor(1));
    // Options that do not concern the report leave the loop alone.
    ChangeOptions([](auto& o) { o.MaxSendKbps = 7; });
    if (row.what != "accepting") {
      ChangeOptions(row.edit);
      ASSERT_TRUE(poster->WaitFor(2));
    }
    const size_t sent = poster->Requests().size();
    EXPECT_EQ(poster->Requests().back().url, row.url);
    // The initial delay no longer counts; the next is a day after this one.
    Advance(base::Hours(24) - base::Seconds(1));
    EXPECT_EQ(poster->Requests().size(), sent);
    Advance(base::Seconds(1));
    ASSERT_TRUE(poster->WaitFor(sent + 1));
    StopService();
    EXPECT_EQ(poster->Requests().back().url, row.url);
    Restart();
  }
}

TEST_F(UsageServiceTest, CommitsNeverWaitForTheLoop) {
  Start(3);
  // A collector that never answers holds the loop in its post.
  poster->SetHang(true);
  ChangeOptions([](auto& o) { o.URUniqueID = "first111"; });
  ASSERT_TRUE(poster->WaitFor(1));
  // Both ask while the loop posts: one more report afterwards, not two.
  ChangeOptions([](auto& o) { o.URUniqueID = "second22"; });
  ChangeOptions([](auto& o) { o.URURL = "https://127.0.0.1:11/newdata"; });
  poster->SetHang(false);
  ASSERT_TRUE(poster->WaitFor(2));
  Advance(base::Hours(1));
  EXPECT_EQ(poster->Requests().size(), 2u);
  EXPECT_EQ(json::parse(poster->Requests()[1].body)["uniqueID"], "second22");

  // Stopped, the service drops requests, and a post cut short by the stop
  // is not reported.
  poster->SetHang(true);
  ChangeOptions([](auto& o) { o.URUniqueID = "third333"; });
  ASSERT_TRUE(poster->WaitFor(3));
  StopService();
  EXPECT_EQ(logs.Count({"Usage report:"}), 0u);
  poster->SetHang(false);
  ChangeOptions([](auto& o) { o.URUniqueID = "fourth44"; });

  // A new Serve starts afresh: the dropped request is not there, the
  // initial delay counts again, and force-runs reach it.
  Serve_();
  Advance(base::Seconds(99));
  EXPECT_EQ(poster->Requests().size(), 3u);
  ChangeOptions([](auto& o) { o.URUniqueID = "fifth555"; });
  ASSERT_TRUE(poster->WaitFor(4));
  EXPECT_EQ(json::parse(poster->Requests()[3].body)["uniqueID"], "fifth555");
}

TEST_F(UsageServiceTest, CommitsBeforeTheFirstServeAreDropped) {
  cfg.Options.URAccepted = 3;
  cfg.Options.URInitialDelayS = 100;
  cfg.Options.URURL = std::string(kCollector);
  Make();
  svc = newUsageReportingService(*wrapper, *model, std::make_unique<fakeConnections>(), poster,
                                 {.clock = &svcClock, .figures = &figures});
  ChangeOptions([](auto& o) { o.URUniqueID = "early111"; });
  Serve_();
  Advance(base::Seconds(99));
  EXPECT_EQ(poster->Requests().size(), 0u);
  Advance(base::Seconds(1));
  ASSERT_TRUE(poster->WaitFor(1));
  EXPECT_EQ(json::parse(poster->Requests()[0].body)["uniqueID"], "early111");
}

}  // namespace
}  // namespace tw::tarnwick
