// The usage-reporting service on a fake clock, posting through the
// project's HTTP client to a fake collector on 127.0.0.1: when reports go
// out, what the collector receives, what is logged, and how configuration
// changes reach the loop without ever waiting for it.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "httpclient/fakeserver.h"
#include "httpclient/testca.h"
#include "model/model_testing.h"
#include "usage_report.h"

namespace tw::tarnwick {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using model::testing::LogCapture;
using nlohmann::json;

constexpr auto kWaitLimit = std::chrono::seconds(10);

class fakeConnections final : public usageConnections {
 public:
  std::string NATType() const override { return "unknown"; }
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

// Polls (real time, bounded) until pred holds.
template <typename Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + kWaitLimit;
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (pred()) return true;
  }
  return pred();
}

class UsageServiceTest : public model::testing::ModelFixture {
 protected:
  // The service over a model and configuration with reporting at
  // `accepted`, posting to the collector, the first report due after 100 s.
  void Start(int accepted, const FakeServer& to) { Start(accepted, to.URL("/newdata")); }
  void Start(int accepted, const std::string& url) {
    cfg.Options.URAccepted = accepted;
    cfg.Options.URInitialDelayS = 100;
    cfg.Options.URUniqueID = "Qz7kP2mX";
    cfg.Options.URURL = url;
    Make();
    svc = newUsageReportingService(
        *wrapper, *model, std::make_unique<fakeConnections>(),
        {.clock = &svcClock, .figures = &figures, .postTimeout = postTimeout});
    Serve();
  }
  void Serve() {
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
    logs.Clear();
  }
  ~UsageServiceTest() override { Restart(); }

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
  bool WaitForLog(std::string_view text, size_t n = 1) {
    return eventually([&] { return logs.Count({text}) >= n; });
  }
  static bool WaitForRequests(const FakeServer& srv, size_t n) {
    return eventually([&] { return srv.Requests().size() >= n; });
  }

  LogCapture logs;
  base::FakeClock svcClock;
  reportFigures figures = quickFigures();
  base::Duration postTimeout = kReportPostTimeout;
  std::shared_ptr<usageReportingService> svc;
  std::thread served;
};

TEST_F(UsageServiceTest, FirstReportAfterTheInitialDelayThenDaily) {
  FakeServer collector;
  Start(3, collector);
  Advance(base::Seconds(99));
  EXPECT_EQ(collector.Requests().size(), 0u);
  Advance(base::Seconds(1));
  ASSERT_TRUE(WaitForLog("INFO: Sent usage report (version 3)", 1));
  Advance(base::Hours(24) - base::Seconds(1));
  EXPECT_EQ(collector.Requests().size(), 1u);
  Advance(base::Seconds(1));
  ASSERT_TRUE(WaitForLog("INFO: Sent usage report (version 3)", 2));
  StopService();

  auto reqs = collector.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/newdata");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto doc = json::parse(r.body);
    EXPECT_EQ(doc["urVersion"], 3);
    EXPECT_EQ(doc["uniqueID"], "Qz7kP2mX");
  }
}

TEST_F(UsageServiceTest, NothingIsSentOrLoggedUnlessAccepted) {
  FakeServer collector;
  for (int accepted : {0, 1, -1}) {
    SCOPED_TRACE(accepted);
    Start(accepted, collector);
    Advance(base::Seconds(100));
    Advance(base::Hours(24));
    Advance(base::Hours(24));
    StopService();
    EXPECT_EQ(collector.Requests().size(), 0u);
    EXPECT_EQ(logs.Count({"usage report"}) + logs.Count({"Usage report"}), 0u);
    Restart();
  }
}

TEST_F(UsageServiceTest, Version2IsPostedExactlyAsEncoded) {
  FakeServer collector;
  // The answer is not looked at: an error status still counts as sent.
  collector.Respond({.status = 500, .body = "collector broken"});
  Start(2, collector);
  Advance(base::Seconds(100));
  ASSERT_TRUE(WaitForLog("INFO: Sent usage report (version 2)"));
  StopService();

  auto r = collector.Requests().at(0);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            encodeReport(reportData(*wrapper, *model, fakeConnections(), 2, false, figures)));
  EXPECT_FALSE(json::parse(r.body).contains("uptime"));
  EXPECT_EQ(logs.Count({"Usage report:"}), 0u);
}

TEST_F(UsageServiceTest, FailedPostsAreLoggedAndTheNextComesADayLater) {
  // A collector that accepts and never answers fails at the time limit.
  postTimeout = base::Milliseconds(300);
  std::string refused;
  {
    FakeServer gone;
    refused = gone.URL("/newdata");
  }
  FakeServer silent;
  silent.Respond({.hang = true});
  struct Row {
    std::string what;
    std::string url;
    std::string err;
    std::string cause;
  } rows[] = {
      {"refused", refused, "INFO: Usage report: Post \"" + refused + "\": ", "connect"},
      {"silent", silent.URL("/newdata"),
       "INFO: Usage report: Post \"" + silent.URL("/newdata") + "\": ", "timed out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Start(3, row.url);
    Advance(base::Seconds(100));
    ASSERT_TRUE(WaitForLog(row.err, 1));
    Advance(base::Hours(24) - base::Seconds(1));
    EXPECT_EQ(logs.Count({row.err}), 1u);
    Advance(base::Seconds(1));
    ASSERT_TRUE(WaitForLog(row.err, 2));
    StopService();
    EXPECT_EQ(logs.Count({row.err, row.cause}), 2u);
    EXPECT_EQ(logs.Count({"Sent usage report"}), 0u);
    Restart();
  }
  EXPECT_GE(silent.Requests().size(), 2u);
}

TEST_F(UsageServiceTest, HTTPSCollectorsAreVerifiedUnlessPostingInsecurely) {
  httpclient::testing::TestCA ca;
  ca.InstallAsDefault();
  struct Row {
    std::string what;
    tlsutil::Certificate cert;
    bool insecure;
    bool sent;
  } rows[] = {
      {"trusted", ca.Issue(), false, true},
      {"unknown authority", httpclient::testing::SelfSigned(), false, false},
      {"unknown authority, posting insecurely", httpclient::testing::SelfSigned(), true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeServer collector({.certificate = row.cert});
    cfg.Options.URPostInsecurely = row.insecure;
    Start(3, collector);
    Advance(base::Seconds(100));
    ASSERT_TRUE(WaitForLog(row.sent ? "Sent usage report" : "Usage report:"));
    StopService();
    EXPECT_EQ(collector.Requests().size(), row.sent ? 1u : 0u);
    Restart();
  }
}

TEST_F(UsageServiceTest, ReportingOptionChangesSendAtOnce) {
  FakeServer collector, other;
  struct Row {
    std::string what;
    std::function<void(config::OptionsConfiguration&)> edit;
    const FakeServer& to;
  } rows[] = {
      {"accepting", [](auto& o) { o.URAccepted = 3; }, collector},
      {"a new ID", [](auto& o) { o.URUniqueID = "Nw1dQ9aa"; }, collector},
      {"a new collector", [&](auto& o) { o.URURL = other.URL("/newdata"); }, other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before = row.to.Requests().size();
    Start(-1, collector);
    ChangeOptions([](auto& o) { o.URAccepted = 3; });
    ASSERT_TRUE(WaitForLog("Sent usage report", 1));
    // Options that do not concern the report leave the loop alone.
    ChangeOptions([](auto& o) { o.MaxSendKbps = 7; });
    size_t sent = 1;
    if (row.what != "accepting") {
      ChangeOptions(row.edit);
      ASSERT_TRUE(WaitForLog("Sent usage report", ++sent));
    }
    // The initial delay no longer counts; the next is a day after the last.
    Advance(base::Hours(24) - base::Seconds(1));
    EXPECT_EQ(logs.Count({"Sent usage report"}), sent);
    Advance(base::Seconds(1));
    ASSERT_TRUE(WaitForLog("Sent usage report", sent + 1));
    StopService();
    EXPECT_EQ(row.to.Requests().size(), before + (&row.to == &collector ? sent + 1 : 2));
    Restart();
  }
}

TEST_F(UsageServiceTest, CommitsNeverWaitForTheLoop) {
  postTimeout = base::Milliseconds(500);
  FakeServer silent;
  silent.Respond({.hang = true});
  FakeServer collector;
  Start(3, silent);
  // The loop is held by a collector that never answers, and commits go on.
  ChangeOptions([](auto& o) { o.URUniqueID = "first111"; });
  ASSERT_TRUE(WaitForRequests(silent, 1));
  ChangeOptions([](auto& o) { o.URUniqueID = "second22"; });
  ChangeOptions([&](auto& o) { o.URURL = collector.URL("/newdata"); });
  // Both requests came while the loop posted: one more report, not two.
  ASSERT_TRUE(WaitForLog("Sent usage report"));
  Advance(base::Hours(1));
  EXPECT_EQ(collector.Requests().size(), 1u);
  EXPECT_EQ(json::parse(collector.Requests()[0].body)["uniqueID"], "second22");
  EXPECT_EQ(logs.Count({"Usage report:"}), 1u);
  StopService();
  Restart();

  // Stop ends a post under way, which is then not reported; requests made
  // while stopped are dropped, and a new Serve starts afresh.
  postTimeout = base::Minutes(10);
  Start(3, silent);
  ChangeOptions([](auto& o) { o.URUniqueID = "third333"; });
  ASSERT_TRUE(WaitForRequests(silent, 2));
  auto stopped = std::async(std::launch::async, [&] { StopService(); });
  ASSERT_EQ(stopped.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(logs.Count({"Usage report:"}), 0u);
  ChangeOptions([&](auto& o) { o.URURL = collector.URL("/newdata"); });
  Serve();
  Advance(base::Seconds(99));
  EXPECT_EQ(collector.Requests().size(), 1u);
  ChangeOptions([](auto& o) { o.URUniqueID = "fourth44"; });
  ASSERT_TRUE(WaitForRequests(collector, 2));
  EXPECT_EQ(json::parse(collector.Requests()[1].body)["uniqueID"], "fourth44");
}

TEST_F(UsageServiceTest, CommitsBeforeTheFirstServeAreDropped) {
  FakeServer collector;
  cfg.Options.URAccepted = 3;
  cfg.Options.URInitialDelayS = 100;
  cfg.Options.URURL = collector.URL("/newdata");
  Make();
  svc = newUsageReportingService(*wrapper, *model, std::make_unique<fakeConnections>(),
                                 {.clock = &svcClock, .figures = &figures});
  ChangeOptions([](auto& o) { o.URUniqueID = "early111"; });
  Serve();
  Advance(base::Seconds(99));
  EXPECT_EQ(collector.Requests().size(), 0u);
  Advance(base::Seconds(1));
  ASSERT_TRUE(WaitForRequests(collector, 1));
  EXPECT_EQ(json::parse(collector.Requests()[0].body)["uniqueID"], "early111");
}

}  // namespace
}  // namespace tw::tarnwick
