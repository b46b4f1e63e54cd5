// Bulk transfer over loopback TCP with and without TLS, in the 128 KiB
// writes of block responses: the cost device connections pay for TLS.
// Each iteration sends 16 MiB and waits until the reader has all of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "net/listener.h"
#include "net/tls.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"

namespace {

using namespace tw;

constexpr size_t kWriteSize = 128 * 1024;
// This has to stay a multiple of kWriteSize: 16 MiB / 128 KiB gives 128 writes an iteration. A
// remainder would be counted as sent without being written, and transfer would wait for it
// forever.
constexpr size_t kPerIteration = 16 << 20;

// Port 0 lets the kernel pick a free port. The connect completes against the listener's backlog
// before Accept is called, so one thread can do both. The connecting end comes first in the pair,
// the accepted end second.
std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> tcpPair() {
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>((*l)->Port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  auto s = (*l)->Accept();
  return {std::make_unique<net::FdConn>(fd), std::move(*s)};
}

const tlsutil::Certificate& certificate() {
  static const tlsutil::Certificate cert = [] {
    char dir[] = "/tmp/tw-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    std::string d = dir;
    auto c = tlsutil::NewCertificate(d + "/cert.pem", d + "/key.pem", "tarnwick", 0);
    ::unlink((d + "/cert.pem").c_str());
    ::unlink((d + "/key.pem").c_str());
    ::rmdir(dir);
    // Checked after the cleanup, since aborting earlier would leave the directory behind.
    if (!c) std::abort();
    return *c;
  }();
  return cert;
}

// Device contexts, TLS 1.3 or held to TLS 1.2.
std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> tlsPair(bool tls12) {
  auto ctx = tlsutil::NewDeviceContext(certificate());
  if (!ctx) std::abort();
  if (tls12) SSL_CTX_set_max_proto_version(ctx->Native(), TLS1_2_VERSION);
  auto [c, s] = tcpPair();
  auto client = net::TLSConn::Client(std::move(c), *ctx);
  auto server = net::TLSConn::Server(std::move(s), *ctx);
  // Each side waits for messages from the other, so the two handshakes must run at the same time;
  // in sequence on one thread they would block.
  auto hs = std::async(std::launch::async, [&] { return client->Handshake(); });
  if (server->Handshake() || hs.get()) std::abort();
  return {std::move(client), std::move(server)};
}

void transfer(benchmark::State& state, net::Conn& writer, net::Conn& reader) {
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;  // guarded by mu
  std::thread drain([&] {
    std::vector<uint8_t> buf(kWriteSize);
    while (auto n = reader.Read(buf)) {
      std::lock_guard lk(mu);
      received += *n;
      // The writer starts no new iteration until this one has arrived, so no read spans two
      // iterations and the total lands exactly on 16 MiB, 32 MiB and so on. One wake-up per
      // iteration is enough.
      if (received % kPerIteration == 0) cv.notify_one();
    }
  });
  std::vector<uint8_t> block(kWriteSize, 0x5A);
  size_t sent = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kPerIteration / kWriteSize; i++) {
      if (writer.Write(block)) std::abort();
    }
    sent += kPerIteration;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return received >= sent; });
  }
  // The drain loop ends only once Read yields no value, so the connections are closed before the
  // join.
  writer.Close();
  reader.Close();
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}

void BM_PlainTCP(benchmark::State& state) {
  auto [a, b] = tcpPair();
  transfer(state, *a, *b);
}
BENCHMARK(BM_PlainTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TLS(benchmark::State& state) {
  bool tls12 = state.range(0) == 12;
  auto [a, b] = tlsPair(tls12);
  state.SetLabel(tls12 ? "TLS 1.2, 0xCCA9" : "TLS 1.3");
  transfer(state, *a, *b);
}
BENCHMARK(BM_TLS)->Arg(13)->Arg(12)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
