// Pings through the REST API service on 127.0.0.1: kept-alive connections
// and a new connection per request, plain and TLS. The baselines are the
// bare HTTP server with a one-line handler and no filters, kept alive and
// with new connections, plain, so the figures show what the filter chain,
// the one-port listener and TLS cost.
#include <benchmark/benchmark.h>

#include <future>

#include "gui_testing.h"
#include "http/server.h"
#include "logger/logger.h"
#include "net/listener.h"

namespace tw::tarnwick {
namespace {

using http::testing::CurlClient;

void BM_BareServer(benchmark::State& state) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l) std::abort();
  const std::string url = "http://" + (*l)->Addr() + "/rest/system/ping";
  http::Server server(http::PlainListener(std::move(*l)),
                      [](http::ResponseWriter& w, http::Request&) {
                        (void)w.Write("{\n  \"ping\": \"pong\"\n}\n");
                      });
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  const bool keep = state.range(0) != 0;
  CurlClient kept;
  for (auto _ : state) {
    auto res = keep ? kept.Do({.url = url}) : http::testing::Fetch({.url = url});
    if (res.status != 200) state.SkipWithError("ping failed");
  }
  server.Close();
  (void)serving.get();
  state.SetLabel(keep ? "kept-alive, plain" : "new connection, plain");
}
BENCHMARK(BM_BareServer)->Arg(1)->Arg(0)->UseRealTime();

// state.range(0): 1 keeps the connection; state.range(1): 1 speaks TLS.
void BM_Ping(benchmark::State& state) {
  const bool keep = state.range(0) != 0, tls = state.range(1) != 0;
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  testutil::GUIHarness h;
  h.Start();
  const std::string url = h.URL("/rest/system/ping", tls);
  const std::vector<std::string> key = {"X-API-Key: " + std::string(testutil::kTestAPIKey)};
  CurlClient kept;
  for (auto _ : state) {
    auto res = keep ? kept.Do({.url = url, .headers = key})
                    : http::testing::Fetch({.url = url, .headers = key});
    if (res.status != 200) state.SkipWithError("ping failed");
  }
  state.SetLabel(std::string(keep ? "kept-alive" : "new connection") + (tls ? ", TLS" : ", plain"));
}
BENCHMARK(BM_Ping)->ArgsProduct({{1, 0}, {0, 1}})->UseRealTime();

}  // namespace
}  // namespace tw::tarnwick
