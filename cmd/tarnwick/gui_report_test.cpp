// The usage-report preview: the version asked for, and nothing reset.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui_testing.h"
#include "usage_report.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using testutil::GUIHarness;

TEST(ReportPreview, AnswersTheAskedVersionWithoutResettingCounts) {
  reportFigures figures = processFigures();
  // The bench gives 1.5 only when it is asked for the weak figure, so the hashPerf check below
  // also shows which of the two the report takes.
  figures.cpuBench = [](int, base::Duration, bool weak) { return weak ? 1.5 : 2.5; };
  figures.memorySize = [] { return base::Result<int64_t>(int64_t{1} << 30); };
  model::testing::FakeRESTModel model;
  std::mutex mu;
  std::vector<std::pair<int, bool>> asked;  // guarded by mu
  // Records the version and the preview flag of each call, under mu because the service may call
  // from a thread of its own.
  model.onUsageReportingStats = [&](int version, bool preview) {
    std::lock_guard lk(mu);
    asked.emplace_back(version, preview);
    // blockStats exists only from version 3 here, so its presence in the answer shows which
    // version reached the model.
    return version >= 3 ? json{{"blockStats", {{"total", 4}}}} : json::object();
  };

  GUIHarness h;
  h.Cfg().Options.URUniqueID = "Pr3view0";
  auto deps = h.Deps();
  deps.model = &model;
  deps.usageFigures = &figures;
  h.Start(std::move(deps));

  struct Row {
    std::string query;
    int version;
  } rows[] = {
      {"", 3}, {"?version=x", 3}, {"?version=-2", 3}, {"?version=0", 3}, {"?version=2", 2},
  };
  // The empty, malformed, negative and zero versions all read as the default, 3; only "2" gets
  // through, and its answer lacks uptime and blockStats.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    auto res = h.WithKey("GET", "/rest/svc/report" + row.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Get("Content-Type"), "application/json; charset=utf-8");
    auto doc = json::parse(res.body);
    EXPECT_EQ(doc["urVersion"], row.version);
    EXPECT_EQ(doc["uniqueID"], "Pr3view0");
    EXPECT_EQ(doc["hashPerf"], 1.5);
    EXPECT_EQ(doc.contains("uptime"), row.version >= 3);
    EXPECT_EQ(doc.contains("blockStats"), row.version >= 3);
  }
  std::lock_guard lk(mu);
  // One call per request, each as a preview.
  ASSERT_EQ(asked.size(), std::size(rows));
  for (const auto& [version, preview] : asked) EXPECT_TRUE(preview) << version;
}

}  // namespace
}  // namespace tw::tarnwick
