// A full index of 100,000 records from one model to another over a
// socketpair: the sender walks its local records and sends them in batches,
// the receiver's protocol connection decodes them and its model stores them
// in the folder's FileSet. Records per second, and the process's peak heap
// growth during the exchange (the receiver's, beside the sender's single
// batch in flight). The baseline stores the same records straight into a
// FileSet in batches of 1000, without connection or model.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/wrapper.h"
#include "db/leveldb_dbinstance.h"
#include "db/set.h"
#include "model/model.h"
#include "model/pairconn_testing.h"
#include "net/conn.h"
#include "osutil/memstats.h"

namespace {

using namespace tw;

constexpr int kRecords = 100000;
constexpr size_t kBatch = 1000;

protocol::DeviceID device(uint8_t b) {
  std::array<uint8_t, protocol::DeviceID::kLength> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}
const protocol::DeviceID kA = device(0xA1), kB = device(0xB2);

// A record as a scan of small files makes it: one block.
std::vector<protocol::FileInfo> records(protocol::ShortID by) {
  std::vector<protocol::FileInfo> out(kRecords);
  for (int i = 0; i < kRecords; i++) {
    auto& f = out[static_cast<size_t>(i)];
    f.Name = "dir" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt";
    f.Size = 4096;
    f.ModifiedS = 1700000000 + i;
    f.Permissions = 0644;
    f.ModifiedBy = by;
    f.Version.Counters = {{by, 1}};
    protocol::BlockInfo b;
    b.Size = 4096;
    std::array<uint8_t, 32> h{};
    h.fill(static_cast<uint8_t>(i));
    h[0] = static_cast<uint8_t>(i >> 8);
    h[1] = static_cast<uint8_t>(i >> 16);
    b.Hash = protocol::BlockHash(std::span<const uint8_t>(h));
    f.Blocks = {b};
  }
  return out;
}

std::string tempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tw-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

class nullTracker final : public modelview::TrackerService {
 public:
  void SetModel(modelview::TrackerModel*) override {}
  void AddTrackerFolder(const config::FolderConfiguration&) override {}
  void RemoveTrackerFolder(const config::FolderConfiguration&) override {}
  base::Error SetupFolderDevice(const config::FolderConfiguration&, const protocol::DeviceID&,
                                const std::string&) override {
    return {};
  }
  void KeepFolderDevice(const std::string&, const protocol::DeviceID&) override {}
  void NoKeepFolderDevice(const std::string&, const protocol::DeviceID&) override {}
};

// One device with the folder "f" shared with the other; the folder is added
// (no runner: nothing is pulled).
struct node {
  node(const protocol::DeviceID& self, const protocol::DeviceID& peer)
      : dir(tempDir()), db(std::move(*db::Open(dir + "/index"))) {
    auto cfg = config::New(self);
    cfg.Options.ProgressUpdateIntervalS = -1;
    config::DeviceConfiguration p;
    p.DeviceID = peer;
    cfg.Devices->push_back(p);
    auto f = config::NewFolderConfiguration(self, "f", "", fs::FilesystemTypeBasic, dir + "/f");
    f.Devices->push_back({peer, {}});
    cfg.Folders->push_back(f);
    wrapper = config::Wrap(dir + "/config.bin", cfg, bus);
    model = model::NewModel(*wrapper, self, "tarnwick", "v1.0.0", *db, {}, tracker, {.bus = &bus});
    model->AddFolder(f);
  }
  ~node() {
    model.reset();
    wrapper.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  events::Logger bus;
  std::unique_ptr<db::Instance> db;
  nullTracker tracker;
  std::unique_ptr<config::Wrapper> wrapper;
  std::shared_ptr<model::Model> model;
};

// As the allocator in use counts it (tcmalloc's where linked).
size_t heapInUse() { return osutil::ReadMemoryFigures().inUseBytes; }

// Samples the heap in use until stopped; the peak above the start.
class heapWatch {
 public:
  heapWatch()
      : base_(heapInUse()), peak_(base_), t_([this] {
          while (!stop_.load()) {
            size_t now = heapInUse();
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  size_t Stop() {
    stop_.store(true);
    t_.join();
    return peak_.load() - base_;
  }

 private:
  size_t base_;
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

void BM_FullIndexExchange(benchmark::State& state) {
  node a(kA, kB);
  a.model->folderFiles("f")->Update(protocol::LocalDeviceID, records(kA.Short()));
  size_t peak = 0;
  for (auto _ : state) {
    node b(kB, kA);
    auto sub = b.bus.Subscribe(events::kRemoteIndexUpdated);
    auto [sa, sb] = net::SocketPair();
    auto ab = std::make_shared<model::testing::pairConnection>(kB, std::move(sa), *a.model, "a-b",
                                                               "tcp-client");
    auto ba = std::make_shared<model::testing::pairConnection>(kA, std::move(sb), *b.model, "b-a",
                                                               "tcp-server");
    heapWatch heap;
    auto start = std::chrono::steady_clock::now();
    a.model->AddConnection(ab, {"b", "tarnwick", "v1.0.0"});
    b.model->AddConnection(ba, {"a", "tarnwick", "v1.0.0"});
    int64_t received = 0;
    while (received < kRecords) {
      auto ev = sub->C().Recv();
      if (!ev) break;
      received += (*ev->Data)["items"].get<int64_t>();
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    peak = std::max(peak, heap.Stop());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (received != kRecords) state.SkipWithError("not every record arrived");
    (void)ab->Close();
    ab->WaitClosed();
    ba->WaitClosed();
    b.bus.Unsubscribe(sub);
    b.model.reset();  // joins its senders before the connections go
    a.model->CloseDevice(kB);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_FullIndexExchange)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreDirect(benchmark::State& state) {
  auto all = records(kA.Short());
  for (auto& f : all) f.Sequence = &f - all.data() + 1;
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = tempDir();
    {
      auto db = std::move(*db::Open(dir + "/index"));
      auto set = db::NewFileSet("f", fs::NewFilesystem(fs::FilesystemTypeBasic, dir + "/f"), *db);
      heapWatch heap;
      state.ResumeTiming();
      for (size_t i = 0; i < all.size(); i += kBatch) {
        std::vector<protocol::FileInfo> batch(all.begin() + static_cast<ptrdiff_t>(i),
                                              all.begin() + static_cast<ptrdiff_t>(i + kBatch));
        set->Update(kA, batch);
      }
      state.PauseTiming();
      peak = std::max(peak, heap.Stop());
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_StoreDirect)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
