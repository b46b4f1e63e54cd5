// GET "/rest/system/status", which the GUI polls all the time: the handler
// alone over a recorder, and through the running service on 127.0.0.1 on
// a kept-alive connection. The baseline is ping through the same service,
// so the second figure shows what building the status costs on the wire.
#include <benchmark/benchmark.h>

#include "gui_testing.h"
#include "http/httptest.h"
#include "logger/logger.h"

namespace tw::tarnwick {
namespace {

void BM_StatusHandler(benchmark::State& state) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  testutil::GUIHarness h;
  h.Start();
  for (auto _ : state) {
    http::testing::ResponseRecorder w;
    auto r = http::testing::NewRequest("GET", "/rest/system/status");
    h.Svc().getSystemStatus(w, r);
    benchmark::DoNotOptimize(w.Body());
  }
}
BENCHMARK(BM_StatusHandler);

// state.range(0): 1 asks for the status, 0 pings.
void BM_ThroughServer(benchmark::State& state) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  testutil::GUIHarness h;
  h.Start();
  const std::string url = h.URL(state.range(0) ? "/rest/system/status" : "/rest/system/ping");
  const std::vector<std::string> key = {"X-API-Key: " + std::string(testutil::kTestAPIKey)};
  http::testing::CurlClient c;
  for (auto _ : state) {
    auto res = c.Do({.url = url, .headers = key});
    if (res.status != 200) state.SkipWithError("request failed");
  }
  state.SetLabel(state.range(0) ? "status" : "ping");
}
BENCHMARK(BM_ThroughServer)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace tw::tarnwick
