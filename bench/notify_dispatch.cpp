// The change watcher's cost per kernel event: decoding and translating a
// full read of the inotify descriptor, and dispatching events through the
// watch tree to a receiver several directories below a recursive
// registration.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/inotify.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "notify/event_inotify.h"
#include "notify/tree_nonrecursive.h"
#include "notify/watcher_inotify.h"

namespace {

using namespace tw::notify;

class nullWatcher : public watcher {
 public:
  tw::base::Error Watch(const std::string&, Event) override { return {}; }
  tw::base::Error Rewatch(const std::string&, Event, Event) override { return {}; }
  tw::base::Error Unwatch(const std::string&) override { return {}; }
  bool Watched(const std::string&) override { return true; }
  tw::base::Error Close() override { return {}; }
};

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "notify-bench.XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  char* real = ::realpath(made, nullptr);
  std::string path = real;
  ::free(real);
  return path;
}

void BM_DecodeAndTransform(benchmark::State& state) {
  std::string dir = makeTempDir();
  inotify w(std::make_shared<tw::base::Chan<EventInfo>>(1));
  const Event kinds = InModify | InCreate | InDelete | InMovedFrom | InMovedTo;
  if (w.Watch(dir, kinds)) state.SkipWithError("watch failed");
  // The kernel answers a second watch of the directory with its descriptor.
  auto wd = systemKernel().AddWatch(w.fdForTest(), dir, encode(kinds));
  if (!wd) state.SkipWithError("no descriptor");
  // A full read: records of 16 bytes and a name padded to 16.
  std::vector<uint8_t> buf;
  while (buf.size() + 32 <= kReadBufferBytes) {
    uint8_t rec[32] = {};
    int32_t id = *wd;
    uint32_t mask = IN_MODIFY, cookie = 0, len = 16;
    std::memcpy(rec, &id, 4);
    std::memcpy(rec + 4, &mask, 4);
    std::memcpy(rec + 8, &cookie, 4);
    std::memcpy(rec + 12, &len, 4);
    std::memcpy(rec + 16, "some-file.txt", 13);
    buf.insert(buf.end(), rec, rec + 32);
  }
  for (auto _ : state) {
    auto out = w.transform(decodeRecords(buf));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(buf.size() / 32 * state.iterations()));
  w.Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecodeAndTransform);

void BM_DispatchDeepRecursive(benchmark::State& state) {
  std::string dir = makeTempDir();
  std::filesystem::create_directories(dir + "/a/b/c/d");
  auto c = std::make_shared<tw::base::Chan<EventInfo>>(kTreeQueueSize);
  nonrecursiveTree t(c, std::make_unique<nullWatcher>());
  auto r = std::make_shared<tw::base::Chan<EventInfo>>(1024);
  if (t.Watch(dir + "/...", r, nullptr, {InModify})) state.SkipWithError("watch failed");
  const EventInfo ev(InModify, dir + "/a/b/c/d/file", InotifyEvent{1, IN_MODIFY, 0});
  constexpr int kEvents = 1000;
  for (auto _ : state) {
    // The receiver holds them all, so none is dropped.
    for (int i = 0; i < kEvents; i++) (void)c->Send(ev);
    for (int i = 0; i < kEvents; i++) (void)r->Recv();
  }
  state.SetItemsProcessed(kEvents * state.iterations());
  t.Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DispatchDeepRecursive)->UseRealTime();

}  // namespace
