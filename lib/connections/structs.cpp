#include "connections/structs.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "connections/limiter.h"
#include "net/addr.h"
#include "net/ip.h"
#include "protocol/protocol.h"

namespace tw::connections {

const base::Error errDisabled = base::NewError("disabled by configuration");
const base::Error errDeprecated = base::NewError("deprecated protocol");

std::string_view connTypeString(connType t) {
  switch (t) {
    case connTypeRelayClient:
      return "relay-client";
    case connTypeRelayServer:
      return "relay-server";
    case connTypeTCPClient:
      return "tcp-client";
    case connTypeTCPServer:
      return "tcp-server";
  }
  return "unknown-type";
}

std::string_view connTypeTransport(connType t) {
  switch (t) {
    case connTypeRelayClient:
    case connTypeRelayServer:
      return "relay";
    case connTypeTCPClient:
    case connTypeTCPServer:
      return "tcp";
  }
  return "unknown";
}

std::string internalConn::Transport() const {
  std::string transport(connTypeTransport(type_));
  auto hp = net::SplitHostPort(LocalAddr());
  if (!hp) return transport;
  auto ip = net::ParseIP(hp->first);
  if (!ip) return transport;
  return transport + (ip->v4 ? "4" : "6");
}

std::string internalConn::String() const { return LocalAddr() + "-" + RemoteAddr() + "/" + Type(); }

namespace {

// The pair a device connection consists of, while it lives: the
// authenticated connection, its limited reading and writing sides, the
// receiver that stands between the protocol connection and the model, and
// the protocol connection, which borrows the others.
struct connPair;

// Set while a connection's task is inside one of its receiver's calls: the
// pair whose task it is. A handle dropped there must not tear the pair down
// in place, since that waits for the very task.
thread_local const connPair* tOwnTask = nullptr;

class ownTask {
 public:
  explicit ownTask(const connPair* p) : prev_(tOwnTask) { tOwnTask = p; }
  ~ownTask() { tOwnTask = prev_; }
  ownTask(const ownTask&) = delete;
  ownTask& operator=(const ownTask&) = delete;

 private:
  const connPair* const prev_;
};

// Tears down pairs whose last handle went on one of their own tasks. One
// thread for the process, started at the first such pair. Never destroyed,
// so that a connection ending while the process exits finds it.
class retirer {
 public:
  static retirer& get() {
    static retirer* r = new retirer;
    return *r;
  }

  void retire(std::unique_ptr<connPair> p) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(p));
      if (!started_) {
        // Out of threads, the pair waits for the next retirement to try
        // again.
        if (auto t = base::StartThread([this] { run(); })) {
          started_ = true;
          t->detach();
        }
      }
    }
    cv_.notify_all();
  }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::unique_ptr<connPair>> queue_;
  bool started_ = false;
};

// Hands the protocol connection's messages to the model, marking the task
// as the connection's own. On Closed it first closes the TLS connection,
// which ends a reader still blocked in it, and reports the device
// connection (not the bare protocol connection) as closed.
class receiver final : public protocol::Model {
 public:
  receiver(modelview::Model& model, internalConn& conn, const connPair* pair)
      : model_(model), conn_(conn), pair_(pair) {}

  void Closed(protocol::Connection& raw, const base::Error& err) override {
    ownTask t(pair_);
    (void)conn_.Close();
    // Declared after t: when this is the last handle, it goes while the
    // task is still marked as the connection's own.
    std::shared_ptr<modelview::Connection> owner = owner_.lock();
    if (owner) {
      model_.Closed(*owner, err);
    } else {
      model_.Closed(raw, err);
    }
  }
  void ClusterConfig(const protocol::DeviceID& id, protocol::ClusterConfig config) override {
    ownTask t(pair_);
    model_.ClusterConfig(id, std::move(config));
  }
  void DownloadProgress(const protocol::DeviceID& id, const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    ownTask t(pair_);
    model_.DownloadProgress(id, folder, std::move(updates));
  }
  void Index(const protocol::DeviceID& id, const std::string& folder,
             std::vector<protocol::FileInfo> files) override {
    ownTask t(pair_);
    model_.Index(id, folder, std::move(files));
  }
  void IndexUpdate(const protocol::DeviceID& id, const std::string& folder,
                   std::vector<protocol::FileInfo> files) override {
    ownTask t(pair_);
    model_.IndexUpdate(id, folder, std::move(files));
  }
  base::Error Request(const protocol::DeviceID& id, const std::string& folder,
                      const std::string& name, int64_t offset, std::span<const uint8_t> hash,
                      uint32_t weakHash, bool fromTemporary, std::span<uint8_t> buf) override {
    ownTask t(pair_);
    return model_.Request(id, folder, name, offset, hash, weakHash, fromTemporary, buf);
  }

  // Set once, before the protocol connection starts.
  std::weak_ptr<modelview::Connection> owner_;

 private:
  modelview::Model& model_;
  internalConn& conn_;
  const connPair* const pair_;
};

// How many pairs live, for tests that wait for the last teardown.
class pairCount {
 public:
  static pairCount& get() {
    static pairCount* c = new pairCount;  // never destroyed: pairs may outlive statics
    return *c;
  }
  void add(int d) {
    {
      std::lock_guard lk(mu_);
      live_ += d;
    }
    cv_.notify_all();
  }
  void waitZero() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return live_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t live_ = 0;  // guarded by mu_
};

struct connPair {
  connPair() { pairCount::get().add(1); }
  ~connPair() {
    // The protocol connection's reader leaves only when the stream fails.
    (void)conn->Close();
    proto.reset();
    recv.reset();
    reader.reset();
    writer.reset();
    conn.reset();
    pairCount::get().add(-1);
  }

  std::unique_ptr<internalConn> conn;
  std::unique_ptr<base::Reader> reader;
  std::unique_ptr<base::Writer> writer;
  std::unique_ptr<receiver> recv;
  std::unique_ptr<protocol::Connection> proto;
};

void retirer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !queue_.empty(); });
    std::unique_ptr<connPair> p = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    p.reset();
    lk.lock();
  }
}

class completeConn final : public modelview::Connection {
 public:
  explicit completeConn(std::unique_ptr<connPair> p) : p_(std::move(p)) {}
  ~completeConn() override {
    if (tOwnTask == p_.get()) retirer::get().retire(std::move(p_));
  }
  completeConn(const completeConn&) = delete;
  completeConn& operator=(const completeConn&) = delete;

  // The transport's side.
  base::Error Close() override { return p_->conn->Close(); }
  int Priority() const override { return p_->conn->Priority(); }
  std::string RemoteAddr() const override { return p_->conn->RemoteAddr(); }
  std::string String() const override { return p_->conn->String(); }
  std::string Transport() const override { return p_->conn->Transport(); }
  std::string Type() const override { return p_->conn->Type(); }

  // The protocol connection's side.
  bool Closed() const override { return p_->proto->Closed(); }
  void ClusterConfig(protocol::ClusterConfig config) override {
    p_->proto->ClusterConfig(std::move(config));
  }
  void DownloadProgress(const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    p_->proto->DownloadProgress(folder, std::move(updates));
  }
  protocol::DeviceID ID() const override { return p_->proto->ID(); }
  base::Error Index(const std::string& folder, std::vector<protocol::FileInfo> files) override {
    return p_->proto->Index(folder, std::move(files));
  }
  base::Error IndexUpdate(const std::string& folder,
                          std::vector<protocol::FileInfo> files) override {
    return p_->proto->IndexUpdate(folder, std::move(files));
  }
  std::string Name() const override { return p_->proto->Name(); }
  using modelview::Connection::Request;
  base::Result<std::vector<uint8_t>> Request(const base::Context& ctx, const std::string& folder,
                                             const std::string& name, int64_t offset, int32_t size,
                                             std::span<const uint8_t> hash, uint32_t weakHash,
                                             bool fromTemporary) override {
    return p_->proto->Request(ctx, folder, name, offset, size, hash, weakHash, fromTemporary);
  }
  void Start() override { p_->proto->Start(); }
  protocol::Statistics Statistics() const override { return p_->proto->Statistics(); }

  connPair& pair() { return *p_; }

 private:
  std::unique_ptr<connPair> p_;
};

}  // namespace

std::shared_ptr<modelview::Connection> newCompleteConn(std::unique_ptr<internalConn> conn,
                                                       const protocol::DeviceID& id, limiter& lim,
                                                       bool isLAN, modelview::Model& model,
                                                       protocol::Compression compression,
                                                       base::Clock& clock) {
  auto p = std::make_unique<connPair>();
  p->conn = std::move(conn);
  auto [r, w] = lim.getLimiters(id, p->conn->TLS(), p->conn->TLS(), isLAN);
  p->reader = std::move(r);
  p->writer = std::move(w);
  p->recv = std::make_unique<receiver>(model, *p->conn, p.get());
  p->proto = protocol::NewConnection(id, *p->reader, *p->writer, *p->recv, p->conn->String(),
                                     compression, clock);
  auto c = std::make_shared<completeConn>(std::move(p));
  c->pair().recv->owner_ = c;
  return c;
}

void waitForConnsGone() { pairCount::get().waitZero(); }

}  // namespace tw::connections
