// Tests and benchmarks only: a device connection over one end of a
// socketpair, made the way the connection service makes one: a protocol
// connection over the stream, with this object standing between it and the
// model so the model sees in Closed the object it registered. It owns the
// stream and closes it once the end is reported; destroy it only after
// that, and never on one of its own tasks. Safe from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "modelview/connection.h"
#include "net/conn.h"
#include "protocol/protocol.h"

namespace tw::model::testing {

// Passes every byte on to the stream and, when asked, keeps a copy.
class tapWriter final : public base::Writer {
 public:
  explicit tapWriter(base::Writer& w) : w_(w) {}
  base::Error Write(std::span<const uint8_t> buf) override {
    {
      std::lock_guard lk(mu_);
      if (keep_) bytes_.insert(bytes_.end(), buf.begin(), buf.end());
    }
    return w_.Write(buf);
  }
  void Keep() {
    std::lock_guard lk(mu_);
    keep_ = true;
  }
  std::string Bytes() {
    std::lock_guard lk(mu_);
    return std::string(bytes_.begin(), bytes_.end());
  }

 private:
  base::Writer& w_;
  std::mutex mu_;
  bool keep_ = false;
  std::vector<uint8_t> bytes_;
};

class pairConnection final : public modelview::Connection {
 public:
  pairConnection(const protocol::DeviceID& peer, std::unique_ptr<net::FdConn> stream,
                 protocol::Model& model, std::string name, std::string type,
                 protocol::Compression compression = protocol::CompressMetadata)
      : stream_(std::move(stream)),
        tap_(*stream_),
        receiver_(*this, model),
        name_(std::move(name)),
        type_(std::move(type)),
        inner_(protocol::NewConnection(peer, *stream_, tap_, receiver_, name_, compression,
                                       base::RealClock())) {}
  ~pairConnection() override {
    (void)stream_->Close();
    inner_.reset();
  }
  pairConnection(const pairConnection&) = delete;
  pairConnection& operator=(const pairConnection&) = delete;

  // Waits (real time, at most 10 s) until the end was reported.
  bool WaitClosed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return closed_; });
  }
  // What we write from now on is kept, for a look at the wire.
  tapWriter& Tap() { return tap_; }

  // ---- modelview::Connection ----

  base::Error Close() override { return stream_->Close(); }
  int Priority() const override { return 10; }
  std::string RemoteAddr() const override { return "127.0.0.1:22000"; }
  std::string String() const override { return "127.0.0.1:22001-127.0.0.1:22000/" + type_; }
  std::string Transport() const override { return "tcp"; }
  std::string Type() const override { return type_; }

  bool Closed() const override { return inner_->Closed(); }
  void ClusterConfig(protocol::ClusterConfig config) override {
    inner_->ClusterConfig(std::move(config));
  }
  void DownloadProgress(const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    inner_->DownloadProgress(folder, std::move(updates));
  }
  protocol::DeviceID ID() const override { return inner_->ID(); }
  base::Error Index(const std::string& folder, std::vector<protocol::FileInfo> files) override {
    return inner_->Index(folder, std::move(files));
  }
  base::Error IndexUpdate(const std::string& folder,
                          std::vector<protocol::FileInfo> files) override {
    return inner_->IndexUpdate(folder, std::move(files));
  }
  std::string Name() const override { return name_; }
  using Connection::Request;
  base::Result<std::vector<uint8_t>> Request(const base::Context& ctx, const std::string& folder,
                                             const std::string& name, int64_t offset, int32_t size,
                                             std::span<const uint8_t> hash, uint32_t weakHash,
                                             bool fromTemporary) override {
    return inner_->Request(ctx, folder, name, offset, size, hash, weakHash, fromTemporary);
  }
  void Start() override { inner_->Start(); }
  protocol::Statistics Statistics() const override { return inner_->Statistics(); }

 private:
  // Hands the protocol connection's calls to the model, with this object
  // as the connection that ended.
  class receiver final : public protocol::Model {
   public:
    receiver(pairConnection& c, protocol::Model& m) : c_(c), m_(m) {}
    void Closed(protocol::Connection&, const base::Error& err) override {
      (void)c_.stream_->Close();
      m_.Closed(c_, err);
      {
        std::lock_guard lk(c_.mu_);
        c_.closed_ = true;
      }
      c_.cv_.notify_all();
    }
    void ClusterConfig(const protocol::DeviceID& id, protocol::ClusterConfig config) override {
      m_.ClusterConfig(id, std::move(config));
    }
    void DownloadProgress(const protocol::DeviceID& id, const std::string& folder,
                          std::vector<protocol::FileDownloadProgressUpdate> updates) override {
      m_.DownloadProgress(id, folder, std::move(updates));
    }
    void Index(const protocol::DeviceID& id, const std::string& folder,
               std::vector<protocol::FileInfo> files) override {
      m_.Index(id, folder, std::move(files));
    }
    void IndexUpdate(const protocol::DeviceID& id, const std::string& folder,
                     std::vector<protocol::FileInfo> files) override {
      m_.IndexUpdate(id, folder, std::move(files));
    }
    base::Error Request(const protocol::DeviceID& id, const std::string& folder,
                        const std::string& name, int64_t offset, std::span<const uint8_t> hash,
                        uint32_t weakHash, bool fromTemporary, std::span<uint8_t> buf) override {
      return m_.Request(id, folder, name, offset, hash, weakHash, fromTemporary, buf);
    }

   private:
    pairConnection& c_;
    protocol::Model& m_;
  };

  // Set at construction; inner_ last, since it borrows the rest.
  std::unique_ptr<net::FdConn> stream_;
  tapWriter tap_;
  receiver receiver_;
  const std::string name_;
  const std::string type_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  std::unique_ptr<protocol::Connection> inner_;
};

}  // namespace tw::model::testing
