#include "metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "gui_testing.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;

TEST(MetricsTimerTest, CountsSumsRatesAndPercentiles) {
  base::FakeClock clock;
  metrics::Timer t(clock);
  EXPECT_EQ(t.Snap().p99, 0);
  // 1 … 100 ms within the first tick.
  for (int i = 1; i <= 100; i++) t.Update(base::Milliseconds(i));
  auto s = t.Snap();
  EXPECT_EQ(s.count, 100);
  EXPECT_EQ(s.sumNs, base::Milliseconds(5050).Nanoseconds());
  EXPECT_EQ(s.rate1, 0);  // no tick yet
  EXPECT_DOUBLE_EQ(s.p50, 50.5e6);
  EXPECT_DOUBLE_EQ(s.p95, 95.95e6);
  EXPECT_DOUBLE_EQ(s.p99, 99.99e6);

  // The first tick: 100 requests in 5 s.
  clock.Advance(metrics::kTickInterval);
  s = t.Snap();
  EXPECT_DOUBLE_EQ(s.rate1, 20);
  EXPECT_DOUBLE_EQ(s.rate15, 20);
  // A quiet minute (12 ticks, seen at once) takes the one-minute rate to
  // 1/e of itself, the others less far.
  clock.Advance(base::Minutes(1));
  s = t.Snap();
  EXPECT_NEAR(s.rate1, 20 / std::exp(1.0), 1e-9);
  EXPECT_NEAR(s.rate5, 20 / std::exp(0.2), 1e-9);
  EXPECT_NEAR(s.rate15, 20 / std::exp(1.0 / 15), 1e-9);
  EXPECT_EQ(s.count, 100);
}

TEST(MetricsTimerTest, SampleStaysBounded) {
  base::FakeClock clock;
  metrics::Timer t(clock);
  // Far more values than the sample keeps; the quantiles still follow
  // the whole stream (uniform over 0 … 9999 ms).
  for (int i = 0; i < 20000; i++) t.Update(base::Milliseconds(i % 10000));
  auto s = t.Snap();
  EXPECT_EQ(s.count, 20000);
  EXPECT_NEAR(s.p50 / 1e6, 5000, 600);
  EXPECT_NEAR(s.p95 / 1e6, 9500, 300);
}

TEST(MetricsRegistryTest, BoundedNumberOfTimers) {
  base::FakeClock clock;
  metrics::Registry reg(clock, 2);
  auto* a = reg.GetOrRegisterTimer("/rest/a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(reg.GetOrRegisterTimer("/rest/b"), nullptr);
  EXPECT_EQ(reg.GetOrRegisterTimer("/rest/c"), nullptr);
  EXPECT_EQ(reg.GetOrRegisterTimer("/rest/a"), a);
  EXPECT_EQ(reg.Snapshots().size(), 2u);
}

// Timers through the server: the registry on a fake clock, and a route
// that takes 7 ms of it.
TEST(HTTPMetricsTest, TimesRequestsByPath) {
  base::FakeClock clock;
  metrics::Registry reg(clock, 4);
  testutil::GUIHarness h;
  h.Cfg().GUI.Debugging = true;
  auto deps = h.Deps();
  deps.metrics = &reg;
  deps.extraRoutes = [&](http::ServeMux& get, http::ServeMux&) {
    get.Handle("/rest/slow", [&](http::ResponseWriter&, http::Request&) {
      clock.Advance(base::Milliseconds(7));
    });
  };
  h.Start(std::move(deps));
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(h.WithKey("GET", "/rest/slow?n=" + std::to_string(i)).status, 200);
  EXPECT_EQ(h.WithKey("GET", "/rest/nosuch").status, 404);

  auto r = h.WithKey("GET", "/rest/debug/httpmetrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.Get("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(r.body.empty());
  EXPECT_NE(r.body.back(), '\n');
  EXPECT_NE(r.body.find("\n  \""), std::string::npos);  // indented by two
  auto m = json::parse(r.body);
  // The listing's own path is timed once it answered.
  EXPECT_EQ(m["/rest/debug/httpmetrics"]["count"], 0);
  EXPECT_EQ(m["/rest/nosuch"]["count"], 1);
  const json slow = m["/rest/slow"];
  EXPECT_EQ(slow["count"], 2);
  EXPECT_EQ(slow["sumMs"], 14);
  EXPECT_EQ(slow["ratesPerS"], json({0.0, 0.0, 0.0}));
  EXPECT_EQ(slow["percentilesMs"], json({7.0, 7.0, 7.0}));

  // The registry holds four timers: a fifth path is served, not timed.
  ASSERT_EQ(h.WithKey("GET", "/rest/system/ping").status, 200);
  auto fifth = h.WithKey("GET", "/rest/svc/lang");
  EXPECT_EQ(fifth.status, 200);
  m = json::parse(h.WithKey("GET", "/rest/debug/httpmetrics").body);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_FALSE(m.contains("/rest/svc/lang"));
  EXPECT_EQ(m["/rest/debug/httpmetrics"]["count"], 1);
}

}  // namespace
}  // namespace tw::tarnwick
