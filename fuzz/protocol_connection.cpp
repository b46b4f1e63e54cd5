// A connection's handling of what a peer sends: the input is the peer's
// byte stream, its hello and then the frames, which a real connection reads
// and hands to a fake model once the hello exchange succeeded. Whatever
// arrives, the connection closes once (at the end of the stream at the
// latest), hands the model nothing before the cluster configuration, no
// file name that fails the name checks and no request larger than the
// largest block; it answers requests and, when the frames hold a response,
// matches it to the one request of its own that waits (ID 0).
//
// The connection reads and serves on the fuzzer's thread (RunInline): no
// task of its own, so no thread starts for an input, and no ping or
// time-out runs. Only an input whose frames hold a response starts one
// thread, the one whose request waits for it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "logger/logger.h"
#include "protocol/checks.h"
#include "protocol/framing.h"
#include "protocol/hello.h"
#include "protocol/protocol.h"
#include "protocol/testing.h"

using namespace tw;
using namespace tw::protocol;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whether the frames hold a response; only then is a request of our own
// worth the thread it costs.
bool hasResponse(const uint8_t* data, size_t size) {
  testing::BytesReader r(std::vector<uint8_t>(data, data + size));
  for (;;) {
    auto m = readMessage(r);
    if (!m) {
      if (m.error() == errUnknownMessage) continue;
      return false;
    }
    if (std::holds_alternative<Response>(*m)) return true;
  }
}

// Holds the peer's bytes back until the connection has written our own
// request, so the request waits before any response can arrive. The
// connection's first read tells the requesting thread that it may ask: the
// reader runs, so the request is written at once rather than queued.
class GatedReader final : public base::Reader {
 public:
  GatedReader(std::vector<uint8_t> b, bool open) : inner_(std::move(b)), open_(open) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    {
      std::unique_lock lk(mu_);
      if (!reading_) {
        reading_ = true;
        cv_.notify_all();
      }
      cv_.wait(lk, [&] { return open_; });
    }
    return inner_.Read(buf);
  }
  void WaitReading() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return reading_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  testing::BytesReader inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  bool reading_ = false;
};

// Discards what the connection writes; the first write opens the reader.
class OpeningWriter final : public base::Writer {
 public:
  explicit OpeningWriter(GatedReader& r) : r_(r) {}
  base::Error Write(std::span<const uint8_t>) override {
    r_.Open();
    return {};
  }

 private:
  GatedReader& r_;
};

class CheckingModel final : public Model {
 public:
  void Closed(Connection&, const base::Error&) override { check(closed_.fetch_add(1) == 0); }
  void ClusterConfig(const DeviceID&, protocol::ClusterConfig) override { ready_ = true; }
  void DownloadProgress(const DeviceID&, const std::string&,
                        std::vector<FileDownloadProgressUpdate>) override {
    check(ready_);
  }
  void Index(const DeviceID&, const std::string&, std::vector<FileInfo> files) override {
    checkFiles(files);
  }
  void IndexUpdate(const DeviceID&, const std::string&, std::vector<FileInfo> files) override {
    checkFiles(files);
  }
  base::Error Request(const DeviceID&, const std::string&, const std::string& name, int64_t,
                      std::span<const uint8_t>, uint32_t, bool, std::span<uint8_t> buf) override {
    check(ready_);
    check(!checkFilename(name));
    check(buf.size() <= static_cast<size_t>(kMaxRequestSize));
    if (name.size() % 2 == 1) return ErrNoSuchFile;
    return {};
  }
  int closed() const { return closed_.load(); }

 private:
  void checkFiles(const std::vector<FileInfo>& files) {
    check(ready_);
    for (const FileInfo& f : files) check(!checkFilename(f.Name));
  }

  std::atomic<bool> ready_ = false;  // the reader sets it, request tasks read it
  std::atomic<int> closed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // Our hello goes out first, as the connections layer sends it.
    testing::BytesReader peer(std::vector<uint8_t>(data, data + size));
    testing::CapturingWriter ours;
    auto [hello, err] = ExchangeHello(peer, ours, Hello{"fuzz", "tarnwick", "v1.0.0"});
    if (err) return 0;
    data += peer.Consumed();
    size -= peer.Consumed();
  }
  const bool request = hasResponse(data, size);
  GatedReader r(std::vector<uint8_t>(data, data + size), !request);
  OpeningWriter w(r);
  CheckingModel model;
  base::FakeClock clock;  // never advanced: no pings, no time-outs
  auto conn = NewConnection(DeviceID(), r, w, model, "fuzz", CompressMetadata, clock);
  std::thread requester;
  if (request) {
    requester = std::thread([&] {
      r.WaitReading();
      // Answered by a response of the peer or ended by the close.
      (void)conn->Request("folder", "file", 0, 16, {}, 0, false);
    });
  }
  RunInline(*conn);
  // The request ends at the latest when the stream ends and closes.
  if (requester.joinable()) requester.join();
  conn.reset();
  check(model.closed() == 1);
  return 0;
}
