// Tests only: an in-memory device connection. It records what is sent to
// the peer, serves block requests through a function, and on Close reports
// Closed to its receiver once, from a thread of its own (as a real
// connection's reader does), so a model may close it under its locks. Safe
// from any thread; not to be destroyed from its receiver's Closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modelview/connection.h"

namespace tw::modelview::testing {

class FakeConnection final : public Connection {
 public:
  struct IndexCall {
    std::string kind;  // "Index" or "IndexUpdate"
    std::string folder;
    std::vector<protocol::FileInfo> files;
  };
  // A message in the order sent: its kind and the folders it names (every
  // folder a cluster configuration lists).
  struct SentMessage {
    std::string kind;  // "ClusterConfig", "Index" or "IndexUpdate"
    std::vector<std::string> folders;
  };
  struct RequestCall {
    std::string folder, name;
    int64_t offset = 0;
    int32_t size = 0;
    bool fromTemporary = false;
    base::Context ctx;  // the requester's: serve may wait on it
  };

  explicit FakeConnection(protocol::DeviceID id, std::string type = "tcp-client", int priority = 10,
                          std::string remoteAddr = "127.0.0.1:22000")
      : id_(id), type_(std::move(type)), priority_(priority), remote_(std::move(remoteAddr)) {}
  ~FakeConnection() override {
    if (closer_.joinable()) closer_.join();
  }
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  // The receiver told of the close; none by default. Set before Close.
  void SetReceiver(protocol::Model* receiver) {
    std::lock_guard lk(mu_);
    receiver_ = receiver;
  }

  // ---- Connection ----

  base::Error Close() override {
    protocol::Model* receiver = nullptr;
    {
      std::lock_guard lk(mu_);
      closeCalls++;
      if (closed_) return {};
      closed_ = true;
      receiver = receiver_;
      if (receiver != nullptr) {
        closer_ = std::thread([this, receiver] {
          receiver->Closed(*this, closeReason);
          record([&] { closedReported++; });
        });
      }
    }
    cv_.notify_all();
    return {};
  }
  // Ends the connection with the reason, reporting Closed to the receiver
  // on the calling thread, as a real connection does when its tasks cannot
  // start. Only once, and not after Close.
  void EndNow(const base::Error& reason) {
    protocol::Model* receiver = nullptr;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      receiver = receiver_;
    }
    cv_.notify_all();
    if (receiver != nullptr) receiver->Closed(*this, reason);
    record([&] { closedReported++; });
  }
  int Priority() const override { return priority_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string String() const override { return localAddr + "-" + remote_ + "/" + type_; }
  std::string Transport() const override { return type_.rfind("relay", 0) == 0 ? "relay" : "tcp"; }
  std::string Type() const override { return type_; }

  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void ClusterConfig(protocol::ClusterConfig config) override {
    record([&] {
      if (closed_) return;
      SentMessage m{"ClusterConfig", {}};
      for (const auto& f : config.Folders) m.folders.push_back(f.ID);
      sent.push_back(std::move(m));
      clusterConfigs.push_back(std::move(config));
    });
  }
  void DownloadProgress(const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    record([&] {
      if (!closed_) progress.push_back(protocol::DownloadProgress{folder, std::move(updates)});
    });
  }
  protocol::DeviceID ID() const override { return id_; }
  base::Error Index(const std::string& folder, std::vector<protocol::FileInfo> files) override {
    return index("Index", folder, std::move(files));
  }
  base::Error IndexUpdate(const std::string& folder,
                          std::vector<protocol::FileInfo> files) override {
    return index("IndexUpdate", folder, std::move(files));
  }
  std::string Name() const override { return name; }
  using Connection::Request;
  base::Result<std::vector<uint8_t>> Request(const base::Context& ctx, const std::string& folder,
                                             const std::string& file, int64_t offset, int32_t size,
                                             std::span<const uint8_t>, uint32_t,
                                             bool fromTemporary) override {
    RequestCall c{folder, file, offset, size, fromTemporary, ctx};
    bool isClosed = false;
    record([&] {
      isClosed = closed_;
      requests.push_back(c);
    });
    if (isClosed) return base::Fail(protocol::ErrClosed);
    return serve(c);
  }
  void Start() override {
    record([&] { starts++; });
    if (onStart) onStart(*this);
  }
  protocol::Statistics Statistics() const override {
    std::lock_guard lk(mu_);
    return stats;
  }

  // ---- Inspection ----

  // Waits (at most 10 s, real time) until pred, run under the lock, holds.
  bool WaitFor(const std::function<bool(FakeConnection&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pred(*this); });
  }
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lk(mu_);
    return f(*this);
  }

  // Set before use.
  std::string name = "fake";
  std::string localAddr = "127.0.0.1:22001";
  base::Error closeReason = protocol::ErrClosed;
  // Runs in Start, on the starting thread, after it is counted.
  std::function<void(FakeConnection&)> onStart;
  // Answers block requests; by default "no such file".
  std::function<base::Result<std::vector<uint8_t>>(const RequestCall&)> serve =
      [](const RequestCall&) -> base::Result<std::vector<uint8_t>> {
    return base::Fail(protocol::ErrNoSuchFile);
  };

  // Guarded by the lock; read through Locked or WaitFor.
  protocol::Statistics stats;
  int starts = 0;
  int closeCalls = 0;
  int closedReported = 0;
  std::vector<protocol::ClusterConfig> clusterConfigs;
  std::vector<IndexCall> indexes;
  std::vector<SentMessage> sent;
  std::vector<protocol::DownloadProgress> progress;
  std::vector<RequestCall> requests;

 private:
  base::Error index(const char* kind, const std::string& folder,
                    std::vector<protocol::FileInfo> files) {
    bool isClosed = false;
    record([&] {
      isClosed = closed_;
      if (closed_) return;
      sent.push_back({kind, {folder}});
      indexes.push_back({kind, folder, std::move(files)});
    });
    return isClosed ? protocol::ErrClosed : base::Error();
  }
  template <typename F>
  void record(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }

  const protocol::DeviceID id_;
  const std::string type_;
  const int priority_;
  const std::string remote_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  protocol::Model* receiver_ = nullptr;
  std::thread closer_;
};

}  // namespace tw::modelview::testing
