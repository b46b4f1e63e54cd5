// Two costs of the REST API the GUI feels. sendJSON of a full need page
// (65,536 entries), against nlohmann's own indented dump of the same value
// as the baseline; each reports MB/s and the peak of heap bytes the call
// held. And one event answering many waiting event polls through the
// running service, against one event answering a single poll.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "gui_testing.h"
#include "http/httptest.h"
#include "logger/logger.h"

namespace {

// Heap bytes in use and their peak, counted by the global allocator below.
std::atomic<int64_t> gInUse{0}, gPeak{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const int64_t now = gInUse += static_cast<int64_t>(malloc_usable_size(p));
  for (int64_t peak = gPeak.load(); now > peak && !gPeak.compare_exchange_weak(peak, now);) {
  }
  return p;
}

}  // namespace

void* operator new(size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n) { return counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept {
  if (!p) return;
  gInUse -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace tw::tarnwick {
namespace {

nlohmann::ordered_json needPage() {
  std::vector<db::FileInfoTruncated> files(65536);
  for (size_t i = 0; i < files.size(); i++) {
    auto& f = files[i];
    f.Name =
        "photos/2026/holiday <" + std::to_string(i % 100) + ">/IMG_" + std::to_string(i) + ".jpg";
    f.Size = static_cast<int64_t>(i) * 4096;
    f.Permissions = 0644;
    f.ModifiedS = 1767225600 + static_cast<int64_t>(i);
    f.Sequence = static_cast<int64_t>(i);
  }
  return nlohmann::ordered_json{{"progress", nlohmann::ordered_json::array()},
                                {"queued", nlohmann::ordered_json::array()},
                                {"rest", toNeedSlice(files)},
                                {"page", 1},
                                {"perpage", 65536}};
}

// state.range(0): 1 sendJSON, 0 the baseline dump.
void BM_NeedPageJSON(benchmark::State& state) {
  const nlohmann::ordered_json page = needPage();
  int64_t bytes = 0, peak = 0;
  for (auto _ : state) {
    const int64_t before = gInUse.load();
    gPeak = before;
    if (state.range(0)) {
      http::testing::ResponseRecorder w;
      sendOrderedJSON(w, page);
      bytes += static_cast<int64_t>(w.Body().size());
      benchmark::DoNotOptimize(w.Body());
    } else {
      std::string s = page.dump(2);
      bytes += static_cast<int64_t>(s.size());
      benchmark::DoNotOptimize(s);
    }
    peak = std::max(peak, gPeak.load() - before);
  }
  state.SetBytesProcessed(bytes);
  state.counters["peakMB"] = static_cast<double>(peak) / (1 << 20);
  state.SetLabel(state.range(0) ? "sendJSON" : "baseline dump(2)");
}
BENCHMARK(BM_NeedPageJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// state.range(0) polls wait on the same event stream; one event answers
// them all. Starting the polls is not timed.
void BM_EventAnswersPolls(benchmark::State& state) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  testutil::GUIHarness h;
  h.Start();
  const std::string base = h.URL("/rest/events?events=Starting&timeout=60&since=");
  const std::vector<std::string> key = {"X-API-Key: " + std::string(testutil::kTestAPIKey)};
  // The first poll makes the subscription.
  (void)http::testing::Fetch(
      {.url = h.URL("/rest/events?events=Starting&timeout=0"), .headers = key});
  const int n = static_cast<int>(state.range(0));
  int64_t since = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<int> answered{0};
    std::vector<std::thread> polls;
    for (int i = 0; i < n; i++) {
      polls.emplace_back([&] {
        auto r = http::testing::Fetch({.url = base + std::to_string(since), .headers = key});
        if (r.status == 200 && r.body.size() > 3) answered++;
      });
    }
    // Every poll waits in the buffer by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
    h.Bus().Log(events::kStarting, nlohmann::json{{"home", "/"}});
    for (auto& t : polls) t.join();
    since++;
    if (answered != n) state.SkipWithError("a poll went unanswered");
  }
  state.SetLabel(std::to_string(n) + " polls");
}
BENCHMARK(BM_EventAnswersPolls)
    ->Arg(1)
    ->Arg(200)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::tarnwick
