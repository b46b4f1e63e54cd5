// The static asset server through the REST API service on 127.0.0.1, over
// kept-alive connections: the root path stored gzip and decompressed per
// request, and 20 scripts joined and compressed per request. The baseline
// is a kept-alive ping of the same service, so the figures show what the
// asset answers cost beyond the filter chain. Also the copy of an
// application-sized asset table (282 files, 1.7 MB compressed), against
// one copy of the same bytes in one piece.
#include <benchmark/benchmark.h>

#include "auto/assetgen.h"
#include "auto/assets.h"
#include "auto/table.h"
#include "gui_testing.h"
#include "logger/logger.h"

namespace tw::tarnwick {
namespace {

using http::testing::CurlClient;

// Text that compresses about as well as the application's scripts: words
// from a small vocabulary in a fixed pseudo-random order.
std::string scriptLike(size_t bytes, uint64_t seed) {
  static const char* words[] = {"function", "var",    "return", "this", "scope", "$http",
                                "if",       "else",   "{",      "}",    "(",     ")",
                                "folder",   "device", "=",      ";\n",  "null",  "true"};
  std::string out;
  uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (out.size() < bytes) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out += words[(x >> 33) % std::size(words)];
    out.push_back(' ');
  }
  out.resize(bytes);
  return out;
}

auto_::AssetMap benchTable() {
  auto_::AssetMap m;
  // The size of the application's page.
  m["default/index.html"] = auto_::gen::GzipMember(scriptLike(32917, 1));
  for (int i = 0; i < 20; i++) {
    m["default/tarnwick/s" + std::to_string(i) + ".js"] =
        auto_::gen::GzipMember(scriptLike(4700, 100 + i));
  }
  return m;
}

std::string concatTarget() {
  std::string t = "/tarnwick/??";
  for (int i = 0; i < 20; i++) t += (i ? ",s" : "s") + std::to_string(i) + ".js";
  return t;
}

// state.range(0): 0 ping, 1 root path gzip, 2 root path plain, 3 joined
// scripts gzip.
void BM_Statics(benchmark::State& state) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  testutil::GUIHarness h;
  auto d = h.Deps();
  d.assets = benchTable();
  d.assetsGenerated = base::Time::Unix(1526809672, 0);
  h.Start(std::move(d));
  const int kind = static_cast<int>(state.range(0));
  const std::string path = kind == 0 ? "/rest/system/ping" : kind == 3 ? concatTarget() : "/";
  std::vector<std::string> headers = {"X-API-Key: " + std::string(testutil::kTestAPIKey)};
  if (kind != 2) headers.push_back("Accept-Encoding: gzip");
  CurlClient kept;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto res = kept.Do({.url = h.URL(path), .headers = headers});
    if (res.status != 200) state.SkipWithError("request failed");
    bytes += static_cast<int64_t>(res.body.size());
  }
  state.SetBytesProcessed(bytes);
  static const char* labels[] = {"ping (baseline)", "root path, gzip", "root path, plain",
                                 "20 scripts joined, gzip"};
  state.SetLabel(labels[kind]);
}
BENCHMARK(BM_Statics)->DenseRange(0, 3)->UseRealTime();

// An application-sized table: 282 entries, 1,729,051 compressed bytes.
struct bigTable {
  std::string blob;
  std::vector<std::string> keys;
  std::vector<auto_::internal::TableEntry> entries;
  auto_::internal::EmbeddedTable table{};

  bigTable() {
    constexpr size_t kFiles = 282, kBytes = 1729051;
    blob = scriptLike(kBytes, 7);
    uint64_t off = 0;
    for (size_t i = 0; i < kFiles; i++) {
      keys.push_back("default/assets/images/file" + std::to_string(i) + ".svg");
      const uint64_t size = i + 1 < kFiles ? kBytes / kFiles : kBytes - off;
      entries.push_back({nullptr, off, size});
      off += size;
    }
    for (size_t i = 0; i < kFiles; i++) entries[i].key = keys[i].c_str();
    table = {entries.data(), entries.size(), reinterpret_cast<const unsigned char*>(blob.data()),
             1526809672};
  }
};

// state.range(0): 1 the table's copy, 0 the bytes copied in one piece.
void BM_Assets(benchmark::State& state) {
  static const bigTable t;
  const bool table = state.range(0) != 0;
  for (auto _ : state) {
    if (table) {
      auto m = auto_::internal::Copy(t.table);
      benchmark::DoNotOptimize(m);
    } else {
      std::string copy = t.blob;
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(t.blob.size()));
  state.SetLabel(table ? "Assets copy, 282 entries" : "one copy of the bytes (baseline)");
}
BENCHMARK(BM_Assets)->Arg(1)->Arg(0);

}  // namespace
}  // namespace tw::tarnwick
