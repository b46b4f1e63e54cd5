// Block requests of 128 KiB through the whole stack of a device connection
// on loopback: a peer asks, over TLS and its own protocol connection, the
// connection service's device (handler, unlimited rate limiter, protocol
// connection) whose model serves the blocks from a file and checks each
// against its hash. Beside it, the bare TLS stream over the same loopback
// in the same 128 KiB writes, the ceiling of any request traffic. The file
// (256 MiB, fixed seed) is made once per run and removed at exit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/context.h"
#include "base/supervisor.h"
#include "config/wrapper.h"
#include "connections/service.h"
#include "db/leveldb_dbinstance.h"
#include "logger/logger.h"
#include "model_bench.h"
#include "net/listener.h"
#include "net/tls.h"
#include "protocol/hello.h"
#include "protocol/protocol.h"
#include "sha256/sha256.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"

namespace {

using namespace tw;

constexpr size_t kBlock = 128 << 10;
constexpr size_t kBlocks = 2048;  // 256 MiB
constexpr size_t kStreamPerIteration = 16 << 20;

// The services' log lines would drown the figures.
const bool kQuiet = [] {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return true;
}();

// Removed at exit, with the certificates and the file.
tw::bench::benchDir& dir() {
  static tw::bench::benchDir d;
  return d;
}

const tlsutil::Certificate& certificate(const std::string& which) {
  static std::map<std::string, tlsutil::Certificate> made;
  if (auto it = made.find(which); it != made.end()) return it->second;
  auto c = tlsutil::NewCertificate(dir().path() + "/" + which + "-cert.pem",
                                   dir().path() + "/" + which + "-key.pem", "tarnwick", 0);
  if (!c) std::abort();
  return made.emplace(which, *c).first->second;
}

net::TLSContext context(const std::string& which) {
  auto ctx = tlsutil::NewDeviceContext(certificate(which));
  if (!ctx) std::abort();
  return *ctx;
}

protocol::DeviceID idOf(const std::string& which) {
  return protocol::NewDeviceID(certificate(which).Leaf());
}

// The folder "f" with the file "big" and the hash of every block.
struct bigFile {
  std::string folder = dir().path() + "/f";
  std::vector<sha256::Digest> hashes;
};

const bigFile& file() {
  static bigFile* f = [] {
    auto* b = new bigFile();
    std::filesystem::create_directories(b->folder);
    std::ofstream out(b->folder + "/big", std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(kBlock, '\0');
    for (size_t i = 0; i < kBlocks; i++) {
      for (size_t j = 0; j < kBlock; j += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      b->hashes.push_back(sha256::Sum256(block));
    }
    return b;
  }();
  return *f;
}

// The serving device: its model holds folder "f" shared with the peer, and
// its connection service listens on a loopback port.
class server {
 public:
  explicit server(int port) {
    const auto me = idOf("server");
    auto cfg = config::New(me);
    cfg.Options.ListenAddresses = {"tcp4://127.0.0.1:" + std::to_string(port)};
    cfg.Options.NATEnabled = false;
    cfg.Options.RelaysEnabled = false;
    cfg.Options.ProgressUpdateIntervalS = -1;
    config::DeviceConfiguration peer;
    peer.DeviceID = idOf("peer");
    cfg.Devices->push_back(peer);
    auto f = config::NewFolderConfiguration(me, "f", "", fs::FilesystemTypeBasic, file().folder);
    f.Devices->push_back({peer.DeviceID, {}});
    cfg.Folders->push_back(f);
    db_ = std::move(*db::Open(dbDir_.path() + "/index"));
    wrapper_ = config::Wrap(dbDir_.path() + "/config.bin", cfg, bus_);
    model_ = model::NewModel(*wrapper_, me, "tarnwick", "v1.0.0", *db_, {}, tracker_,
                             {.factories = runners_.Table(), .bus = &bus_});
    wrapper_->Unsubscribe(model_);
    model_->AddFolder(f);
    model_->StartFolder("f");
    connections::ServiceOptions opts;
    opts.bus = &bus_;
    svc_ = connections::NewService(*wrapper_, me, *model_, context("server"), "bep/1.0", "tarnwick",
                                   opts);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, c = ctx] { (void)svc_->Serve(c); });
  }
  ~server() {
    cancel_();
    serving_.join();
    model_->CloseDevice(idOf("peer"));
    while (model_->Connection(idOf("peer")))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    connections::waitForConnsGone();
    svc_.reset();
    model_.reset();
  }

 private:
  tw::bench::benchDir dbDir_;
  events::Logger bus_;
  tw::bench::nullTracker tracker_;
  model::testing::FakeRunnerFactory runners_;
  std::unique_ptr<db::Instance> db_;
  std::unique_ptr<config::Wrapper> wrapper_;
  std::shared_ptr<model::Model> model_;
  std::shared_ptr<connections::Service> svc_;
  std::function<void()> cancel_;
  std::thread serving_;
};

// Answers nothing; the asking side only needs its responses.
class quietPeer final : public protocol::Model {
 public:
  void Closed(protocol::Connection&, const base::Error&) override {}
  void ClusterConfig(const protocol::DeviceID&, protocol::ClusterConfig) override {}
  void DownloadProgress(const protocol::DeviceID&, const std::string&,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {}
  void Index(const protocol::DeviceID&, const std::string&,
             std::vector<protocol::FileInfo>) override {}
  void IndexUpdate(const protocol::DeviceID&, const std::string&,
                   std::vector<protocol::FileInfo>) override {}
  base::Error Request(const protocol::DeviceID&, const std::string&, const std::string&, int64_t,
                      std::span<const uint8_t>, uint32_t, bool, std::span<uint8_t>) override {
    return protocol::ErrNoSuchFile;
  }
};

int freePort() {
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l) std::abort();
  return (*l)->Port();
}

std::unique_ptr<net::Conn> connectLoopback(int port) {
  for (int attempt = 0; attempt < 1000; attempt++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      return std::make_unique<net::FdConn>(fd);
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the listener is starting
  }
  std::abort();
}

// The asking peer: TLS, hello, its protocol connection and its cluster
// configuration, which the server's model answers with its own.
struct peer {
  explicit peer(int port) {
    tls = net::TLSConn::Client(connectLoopback(port), context("peer"));
    if (tls->Handshake()) std::abort();
    protocol::Hello h{.DeviceName = "peer", .ClientName = "tarnwick", .ClientVersion = "v1.0.0"};
    if (protocol::ExchangeHello(*tls, *tls, h).second) std::abort();
    conn = protocol::NewConnection(idOf("server"), *tls, *tls, receiver, "bench",
                                   protocol::CompressMetadata, base::RealClock());
    conn->Start();
    protocol::ClusterConfig cc;
    protocol::Folder f{.ID = "f"};
    f.Devices.push_back(protocol::Device{.ID = idOf("server")});
    f.Devices.push_back(protocol::Device{.ID = idOf("peer")});
    cc.Folders.push_back(f);
    conn->ClusterConfig(cc);
  }
  ~peer() {
    (void)tls->Close();
    conn.reset();
  }
  // One block; aborts the run on any failure.
  void fetch(size_t i) {
    auto data = conn->Request("f", "big", static_cast<int64_t>(i * kBlock), kBlock,
                              file().hashes[i], 0, false);
    if (!data || data->size() != kBlock) std::abort();
  }

  quietPeer receiver;
  std::unique_ptr<net::TLSConn> tls;
  std::unique_ptr<protocol::Connection> conn;
};

// Requests with `inFlight` of them outstanding at any time.
void BM_Requests(benchmark::State& state) {
  const size_t inFlight = static_cast<size_t>(state.range(0));
  (void)file();
  const int port = freePort();
  server s(port);
  peer p(port);
  p.fetch(0);  // the connection is up and the folder shared
  std::atomic<size_t> next{0};
  for (auto _ : state) {
    // Each iteration fetches 128 blocks (16 MiB).
    std::vector<std::thread> askers;
    std::atomic<int64_t> left{128};
    for (size_t t = 0; t < inFlight; t++) {
      askers.emplace_back([&] {
        while (left.fetch_sub(1) > 0) p.fetch(next.fetch_add(1) % kBlocks);
      });
    }
    for (auto& a : askers) a.join();
  }
  state.SetBytesProcessed(state.iterations() * 128 * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_Requests)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare TLS stream: 16 MiB per iteration in 128 KiB writes.
void BM_TLSStream(benchmark::State& state) {
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l) std::abort();
  auto client = net::TLSConn::Client(connectLoopback((*l)->Port()), context("peer"));
  auto accepted = (*l)->Accept();
  auto server = net::TLSConn::Server(std::move(*accepted), context("server"));
  auto hs = std::async(std::launch::async, [&] { return client->Handshake(); });
  if (server->Handshake() || hs.get()) std::abort();

  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;  // guarded by mu
  std::thread drain([&] {
    std::vector<uint8_t> buf(kBlock);
    while (auto n = client->Read(buf)) {
      std::lock_guard lk(mu);
      received += *n;
      if (received % kStreamPerIteration == 0) cv.notify_one();
    }
  });
  std::vector<uint8_t> block(kBlock, 0x5a);
  size_t sent = 0;
  for (auto _ : state) {
    for (size_t n = 0; n < kStreamPerIteration; n += kBlock) {
      if (server->Write(block)) std::abort();
    }
    sent += kStreamPerIteration;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return received >= sent; });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kStreamPerIteration));
  (void)server->Close();
  (void)client->Close();
  drain.join();
}
BENCHMARK(BM_TLSStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
