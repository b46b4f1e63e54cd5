// Key building on the record-merge path (a numbered folder and device, one
// reused buffer per merge) and the namespaced store's small reads and writes,
// which the modification-time overlay pays per file operation.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "db/leveldb_dbinstance.h"
#include "db/namespaced.h"

namespace {

struct tempDB {
  tempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dbbench.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = std::move(tw::db::Open(dir).value());
  }
  ~tempDB() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<tw::db::Instance> db;
};

void BM_DeviceKeyInto(benchmark::State& state) {
  tempDB t;
  const std::string device(32, '\xaa');
  const std::string name = "photos/2024/holiday/img_0001.jpg";
  std::string buf;
  for (auto _ : state) {
    if (t.db->deviceKeyInto(buf, "default", device, name)) state.SkipWithError("key");
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_DeviceKeyInto);

void BM_NamespacedPutBytesThenBytes(benchmark::State& state) {
  tempDB t;
  auto kv = tw::db::NewNamespacedKV(*t.db, t.db->mtimesKey("default").value());
  const std::string value(30, 't');
  int i = 0;
  for (auto _ : state) {
    auto key = "dir/file" + std::to_string(i++ % 1000);
    kv.PutBytes(key, value);
    benchmark::DoNotOptimize(kv.Bytes(key));
  }
}
BENCHMARK(BM_NamespacedPutBytesThenBytes);

}  // namespace
