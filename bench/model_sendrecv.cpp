// Two models in one process, each with a real send-receive runner, joined
// over a socketpair: from the moment they connect until the second holds
// everything the first has (index exchange, need walk, copiers, puller,
// finisher, database updates). 10,000 files of 4 KiB (files per second) and
// one 1 GiB file (bytes per second), with the processor time both devices
// spent meanwhile (cpu_us: per file, or per MiB). Compare with
// protocol_requests, the bare 128 KiB requests over the protocol
// connection. Folders live in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "config/wrapper.h"
#include "db/leveldb_dbinstance.h"
#include "db/set.h"
#include "model/model.h"
#include "model/pairconn_testing.h"
#include "net/conn.h"

namespace {

using namespace tw;

protocol::DeviceID device(uint8_t b) {
  std::array<uint8_t, protocol::DeviceID::kLength> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}
const protocol::DeviceID kA = device(0xA1), kB = device(0xB2);

// The processor time of the whole process so far, user and system.
double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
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

// One device serving the folder "f" with the program's runners.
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
    f.FSWatcherEnabled = false;
    (void)f.CreateRoot();
    (void)f.CreateMarker();
    cfg.Folders->push_back(f);
    wrapper = config::Wrap(dir + "/config.bin", cfg, bus);
    model = model::NewModel(*wrapper, self, "tarnwick", "v1.0.0", *db, {}, tracker, {.bus = &bus});
    root = std::make_unique<base::Supervisor>(base::SupervisorSpec{.name = "main"});
    root->Add(model);
    root->ServeBackground();
    model->AddFolder(f);
    model->StartFolder("f");
  }
  ~node() {
    Shutdown();
    wrapper.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  // Stops the runners and the model; its connections must have closed.
  void Shutdown() {
    root.reset();
    if (model) wrapper->Unsubscribe(model);
    model.reset();
  }
  int64_t LocalFiles() { return model->folderFiles("f")->LocalSize().Files; }

  std::string dir;
  events::Logger bus;
  std::unique_ptr<db::Instance> db;
  nullTracker tracker;
  std::unique_ptr<config::Wrapper> wrapper;
  std::shared_ptr<model::Model> model;
  std::unique_ptr<base::Supervisor> root;
};

void writeFile(const std::string& path, size_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> buf(std::min<size_t>(size, 1 << 20) / 8 + 1);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  for (size_t left = size; left > 0;) {
    for (auto& w : buf) w = gen();
    const size_t n = std::min(left, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Connects a fresh second device to a, and times until it holds `files`;
// the processor time of both devices meanwhile, divided by per, is the
// counter cpu_us.
void pullAll(benchmark::State& state, node& a, int64_t files, double per) {
  double cpu = 0;
  for (auto _ : state) {
    node b(kB, kA);
    auto [sa, sb] = net::SocketPair();
    auto ab = std::make_shared<model::testing::pairConnection>(kB, std::move(sa), *a.model, "a-b",
                                                               "tcp-client");
    auto ba = std::make_shared<model::testing::pairConnection>(kA, std::move(sb), *b.model, "b-a",
                                                               "tcp-server");
    const double cpu0 = processCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    a.model->AddConnection(ab, {"b", "tarnwick", "v1.0.0"});
    b.model->AddConnection(ba, {"a", "tarnwick", "v1.0.0"});
    const auto deadline = start + std::chrono::minutes(10);
    while (b.LocalFiles() < files && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    cpu += processCPUSeconds() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (b.LocalFiles() < files) state.SkipWithError("the second device never caught up");
    (void)ab->Close();
    ab->WaitClosed();
    ba->WaitClosed();
    b.Shutdown();
    a.model->CloseDevice(kB);
  }
  state.counters["cpu_us"] = cpu * 1e6 / per / static_cast<double>(state.iterations());
}

void BM_SmallFiles(benchmark::State& state) {
  constexpr int kFiles = 10000;
  node a(kA, kB);
  for (int i = 0; i < kFiles; i++) {
    writeFile(a.dir + "/f/d" + std::to_string(i / 100) + "/file" + std::to_string(i), 4096,
              static_cast<uint64_t>(i));
  }
  if (auto err = a.model->ScanFolder("f")) state.SkipWithError(err.Text().c_str());
  pullAll(state, a, kFiles, kFiles);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_SmallFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OneGiBFile(benchmark::State& state) {
  constexpr size_t kSize = size_t{1} << 30;
  node a(kA, kB);
  writeFile(a.dir + "/f/big", kSize, 1);
  if (auto err = a.model->ScanFolder("f")) state.SkipWithError(err.Text().c_str());
  pullAll(state, a, 1, static_cast<double>(kSize >> 20));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_OneGiBFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
