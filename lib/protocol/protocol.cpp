#include "protocol/protocol.h"

#include <fmt/core.h>
#include <utf8proc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <unordered_map>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/select.h"
#include "protocol/bufferpool.h"
#include "protocol/checks.h"
#include "protocol/counting.h"
#include "protocol/debug.h"
#include "protocol/framing.h"
#include "sync/sync.h"

namespace tw::protocol {

const base::Error ErrClosed = base::NewError("connection closed");
const base::Error ErrTimeout = base::NewError("read timeout");
const base::Error ErrGeneric = base::NewError("generic error");
const base::Error ErrNoSuchFile = base::NewError("no such file");
const base::Error ErrInvalid = base::NewError("file is invalid");

namespace {

ErrorCode lookupCode(const base::Error& err) {
  if (!err) return ErrorCodeNoError;
  if (base::Is(err, ErrNoSuchFile)) return ErrorCodeNoSuchFile;
  if (base::Is(err, ErrInvalid)) return ErrorCodeInvalidFile;
  return ErrorCodeGeneric;
}

base::Error lookupError(ErrorCode code) {
  switch (code) {
    case ErrorCodeNoError:
      return {};
    case ErrorCodeNoSuchFile:
      return ErrNoSuchFile;
    case ErrorCodeInvalidFile:
      return ErrInvalid;
    default:
      return ErrGeneric;
  }
}

// The name in Unicode NFC; unchanged when it is not valid UTF-8.
std::string nfc(const std::string& name) {
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return name;
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                        static_cast<utf8proc_ssize_t>(name.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return name;
  std::string s(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return s;
}

// One queued outgoing message. `done` runs once its bytes are in the frame
// buffer (or encoding failed), with the message, so buffers it holds can go
// back to their pool; a message dropped at the close just frees them.
struct asyncMessage {
  Message msg;
  std::function<void(Message&)> done;
};

// The outcome of one request.
struct asyncResult {
  std::vector<uint8_t> val;
  base::Error err;
};

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

class rawConnection final : public Connection {
 public:
  rawConnection(const DeviceID& id, base::Reader& r, base::Writer& w, Model& receiver,
                std::string name, Compression compression, base::Clock& clock)
      : id_(id),
        name_(std::move(name)),
        receiver_(receiver),
        compression_(compression),
        clock_(clock),
        cr_(r, clock),
        cw_(w, clock) {
    auto [ctx, raise] = base::WithCancel(base::Background());
    closed_ = ctx;
    raiseClosed_ = std::move(raise);
  }

  ~rawConnection() override {
    if (started_) {
      close(ErrClosed);
    } else {
      raiseClosed_();
    }
    // The reader ends once the stream's owner has closed the stream; it is
    // the only one that starts request tasks, so it goes first.
    if (reader_.joinable()) reader_.join();
    stopRequests();
    std::vector<std::jthread> workers;
    {
      sync::LockGuard g(reqMu_);
      workers.swap(workers_);
    }
    workers.clear();  // joins
    writer_ = {};
    pingSender_ = {};
    pingReceiver_ = {};
  }

  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  // ---- Connection ----

  bool Closed() const override { return closed_.Done(); }

  void ClusterConfig(protocol::ClusterConfig config) override { send(std::move(config)); }

  void DownloadProgress(const std::string& folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    send(protocol::DownloadProgress{folder, std::move(updates)});
  }

  DeviceID ID() const override { return id_; }

  base::Error Index(const std::string& folder, std::vector<FileInfo> files) override {
    return sendIndex<protocol::Index>(folder, std::move(files));
  }

  base::Error IndexUpdate(const std::string& folder, std::vector<FileInfo> files) override {
    return sendIndex<protocol::IndexUpdate>(folder, std::move(files));
  }

  std::string Name() const override { return name_; }

  using Connection::Request;
  base::Result<std::vector<uint8_t>> Request(const base::Context& ctx, const std::string& folder,
                                             const std::string& name, int64_t offset, int32_t size,
                                             std::span<const uint8_t> hash, uint32_t weakHash,
                                             bool fromTemporary) override;

  void Start() override;

  protocol::Statistics Statistics() const override { return {clock_.Now(), cr_.Tot(), cw_.Tot()}; }

 private:
  template <typename M>
  base::Error sendIndex(const std::string& folder, std::vector<FileInfo> files) {
    if (Closed()) return ErrClosed;
    for (auto& f : files) f.Name = nfc(f.Name);
    // Held until the writer has taken the message, so index messages never
    // interleave; the send ends at the close, so this cannot hang.
    sync::LockGuard g(idxMut_);
    if (!send(M{folder, std::move(files)})) return ErrClosed;
    return {};
  }

  // Hands the message to the writer; false when the connection closed
  // first (the message is then dropped). Senders line up on sendMut_ so
  // that one at a time waits at the hand-over: every waiter there is woken
  // by every change of it. The wait ends at the close, so the line moves.
  bool send(Message msg, std::function<void(Message&)> done = {}) {
    sync::LockGuard g(sendMut_);
    return !outbox_.Send(asyncMessage{std::move(msg), std::move(done)}, closed_);
  }

  void close(const base::Error& err);
  base::Error readerLoop();
  base::Error handle(Message& msg, int& state);
  void handleResponse(protocol::Response resp);
  void dispatchRequest(protocol::Request req);
  void stopRequests();
  void workerLoop();
  void handleRequest(protocol::Request req);
  void writerLoop();
  void pingSender();
  void pingReceiver();

  // Set at construction.
  const DeviceID id_;
  const std::string name_;
  Model& receiver_;
  const Compression compression_;
  base::Clock& clock_;
  countingReader cr_;
  countingWriter cw_;
  base::Context closed_;  // raised once, by close
  std::function<void()> raiseClosed_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> started_{false};

  sync::Mutex awaitingMut_;
  // Guarded by awaitingMut_: the reply queue of each waiting request.
  std::unordered_map<int32_t, std::shared_ptr<base::Chan<asyncResult>>> awaiting_;
  int32_t nextID_ = 0;  // guarded by awaitingMut_
  sync::Mutex idxMut_;  // taken before sendMut_

  sync::Mutex sendMut_;
  base::Chan<asyncMessage> outbox_{0};  // drained by the writer only

  // The request tasks, started as needed up to kMaxRequestsInFlight.
  sync::Mutex reqMu_;
  std::condition_variable_any workCv_;  // a request was queued, or stopping
  std::condition_variable_any slotCv_;  // a request finished, or stopping
  // Guarded by reqMu_.
  std::deque<protocol::Request> queued_;
  size_t inFlight_ = 0;  // queued or in service
  size_t idle_ = 0;      // tasks waiting for work
  bool stopping_ = false;
  std::vector<std::jthread> workers_;

  std::jthread reader_, writer_, pingSender_, pingReceiver_;
};

void rawConnection::Start() {
  if (started_.exchange(true)) return;
  reader_ = std::jthread([this] { close(readerLoop()); });
  writer_ = std::jthread([this] { writerLoop(); });
  pingSender_ = std::jthread([this] { pingSender(); });
  pingReceiver_ = std::jthread([this] { pingReceiver(); });
}

void rawConnection::close(const base::Error& err) {
  if (closing_.exchange(true)) return;
  // The cause may carry a peer's text.
  l().Debugf("close due to {}", base::Quote(err.Text()));
  raiseClosed_();
  std::unordered_map<int32_t, std::shared_ptr<base::Chan<asyncResult>>> waiting;
  {
    sync::LockGuard g(awaitingMut_);
    waiting.swap(awaiting_);
  }
  for (auto& [id, reply] : waiting) reply->Close();
  stopRequests();
  receiver_.Closed(*this, err);
}

// ---- Reading ----

base::Error rawConnection::readerLoop() {
  int state = 0;  // 0 until the first cluster configuration, then 1
  for (;;) {
    if (Closed()) return ErrClosed;
    auto msg = readMessage(cr_);
    if (!msg) {
      if (msg.error() == errUnknownMessage) continue;
      return msg.error();
    }
    if (auto err = handle(*msg, state)) return err;
  }
}

base::Error rawConnection::handle(Message& msg, int& state) {
  auto outOfOrder = [&](std::string_view what) {
    return base::NewError(fmt::format("protocol error: {} message in state {}", what, state));
  };
  return std::visit(
      overloaded{
          [&](protocol::ClusterConfig& m) -> base::Error {
            l().Debugf("read ClusterConfig message");
            receiver_.ClusterConfig(id_, std::move(m));
            state = 1;
            return {};
          },
          [&](protocol::Index& m) -> base::Error {
            l().Debugf("read Index message");
            if (state == 0) return outOfOrder("index");
            if (auto err = checkIndexConsistency(m.Files)) {
              return base::Wrap(err, "protocol error: index");
            }
            l().Debugf("Index({}, {}, {} file)", id_, base::Quote(m.Folder), m.Files.size());
            receiver_.Index(id_, m.Folder, std::move(m.Files));
            return {};
          },
          [&](protocol::IndexUpdate& m) -> base::Error {
            l().Debugf("read IndexUpdate message");
            if (state == 0) return outOfOrder("index update");
            if (auto err = checkIndexConsistency(m.Files)) {
              return base::Wrap(err, "protocol error: index update");
            }
            l().Debugf("queueing IndexUpdate({}, {}, {} files)", id_, base::Quote(m.Folder),
                       m.Files.size());
            receiver_.IndexUpdate(id_, m.Folder, std::move(m.Files));
            return {};
          },
          [&](protocol::Request& m) -> base::Error {
            l().Debugf("read Request message");
            if (state == 0) return outOfOrder("request");
            if (auto err = checkFilename(m.Name)) {
              return base::NewErrorWithCause(
                  fmt::format("protocol error: request: {}: {}", base::Quote(m.Name), err.Text()),
                  err);
            }
            dispatchRequest(std::move(m));
            return {};
          },
          [&](protocol::Response& m) -> base::Error {
            l().Debugf("read Response message");
            if (state == 0) return outOfOrder("response");
            handleResponse(std::move(m));
            return {};
          },
          [&](protocol::DownloadProgress& m) -> base::Error {
            l().Debugf("read DownloadProgress message");
            if (state == 0) return outOfOrder("download progress");
            receiver_.DownloadProgress(id_, m.Folder, std::move(m.Updates));
            return {};
          },
          [&](Ping&) -> base::Error {
            l().Debugf("read Ping message");
            if (state == 0) return outOfOrder("ping");
            return {};  // its arrival renewed the last-read time
          },
          [&](protocol::Close& m) -> base::Error {
            l().Debugf("read Close message");
            return base::NewError(m.Reason);
          },
      },
      msg);
}

void rawConnection::handleResponse(protocol::Response resp) {
  std::shared_ptr<base::Chan<asyncResult>> reply;
  {
    sync::LockGuard g(awaitingMut_);
    auto it = awaiting_.find(resp.ID);
    if (it == awaiting_.end()) return;  // nobody waits for it
    reply = std::move(it->second);
    awaiting_.erase(it);
  }
  // The queue has room for its one result: this never waits.
  reply->TrySend(asyncResult{std::move(resp.Data), lookupError(resp.Code)});
  reply->Close();
}

// ---- Serving requests ----

void rawConnection::dispatchRequest(protocol::Request req) {
  std::unique_lock lk(reqMu_);
  // Waits while every task is busy: the bound on requests in service.
  slotCv_.wait(lk, [&] { return stopping_ || inFlight_ < kMaxRequestsInFlight; });
  if (stopping_) return;
  inFlight_++;
  queued_.push_back(std::move(req));
  if (queued_.size() > idle_ && workers_.size() < kMaxRequestsInFlight) {
    // Each task started here takes one of the queued requests that no idle
    // task will: with inFlight_ bounded, so are the tasks.
    workers_.emplace_back([this] { workerLoop(); });
  } else {
    workCv_.notify_one();
  }
}

void rawConnection::stopRequests() {
  {
    sync::LockGuard g(reqMu_);
    stopping_ = true;
    queued_.clear();  // not yet in service: dropped with the connection
  }
  workCv_.notify_all();
  slotCv_.notify_all();
}

void rawConnection::workerLoop() {
  std::unique_lock lk(reqMu_);
  for (;;) {
    idle_++;
    workCv_.wait(lk, [&] { return stopping_ || !queued_.empty(); });
    idle_--;
    if (stopping_) return;
    protocol::Request req = std::move(queued_.front());
    queued_.pop_front();
    lk.unlock();
    handleRequest(std::move(req));
    lk.lock();
    inFlight_--;
    slotCv_.notify_one();
  }
}

void rawConnection::handleRequest(protocol::Request req) {
  protocol::Response resp;
  resp.ID = req.ID;
  if (req.Size < 0 || req.Size > kMaxRequestSize) {
    resp.Code = ErrorCodeInvalidFile;
    send(std::move(resp));
    return;
  }
  std::vector<uint8_t> buf = pool().get(static_cast<size_t>(req.Size));
  auto err = receiver_.Request(id_, req.Folder, req.Name, req.Offset, req.Hash, req.WeakHash,
                               req.FromTemporary, buf);
  if (err) {
    pool().put(std::move(buf));
    resp.Code = lookupCode(err);
    send(std::move(resp));
    return;
  }
  resp.Data = std::move(buf);
  // The block goes back to the pool once the writer has copied it.
  send(std::move(resp),
       [](Message& m) { pool().put(std::move(std::get<protocol::Response>(m).Data)); });
}

// ---- Requesting ----

base::Result<std::vector<uint8_t>> rawConnection::Request(
    const base::Context& ctx, const std::string& folder, const std::string& name, int64_t offset,
    int32_t size, std::span<const uint8_t> hash, uint32_t weakHash, bool fromTemporary) {
  if (Closed()) return base::Fail(ErrClosed);
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto reply = std::make_shared<base::Chan<asyncResult>>(1);
  int32_t id = 0;
  {
    sync::LockGuard g(awaitingMut_);
    id = takeRequestID(&nextID_, [&](int32_t i) { return awaiting_.contains(i); });
    awaiting_.emplace(id, reply);
  }
  // Once forgotten, an answer finds no entry and handleResponse drops it.
  auto forget = [&] {
    sync::LockGuard g(awaitingMut_);
    awaiting_.erase(id);
  };
  protocol::Request req{
      id, folder, nfc(name), offset, size, {hash.begin(), hash.end()}, fromTemporary, weakHash};
  {
    // In line with the other senders (see send), but the wait at the
    // hand-over also ends with ctx.
    sync::LockGuard g(sendMut_);
    asyncMessage am{std::move(req), {}};
    switch (base::Select(outbox_.OnSend(&am), closed_.OnDone(), ctx.OnDone())) {
      case 0:
        break;
      case 1:
        forget();
        return base::Fail(ErrClosed);
      default:
        forget();
        return base::Fail(ctx.Err());
    }
  }
  asyncResult res;
  bool ok = false;
  if (base::Select(reply->OnRecv(&res, &ok), ctx.OnDone()) == 1) {
    forget();
    return base::Fail(ctx.Err());
  }
  if (!ok) return base::Fail(ErrClosed);  // closed without a result
  if (res.err) return base::Fail(res.err);
  return std::move(res.val);
}

// ---- Writing and keep-alive ----

void rawConnection::writerLoop() {
  for (;;) {
    asyncMessage am;
    bool ok = false;
    if (base::Select(closed_.OnDone(), outbox_.OnRecv(&am, &ok)) == 0 || !ok) return;
    auto err = writeMessage(cw_, am.msg, compression_, [&am] {
      if (am.done) am.done(am.msg);
    });
    if (err) {
      close(err);
      return;
    }
  }
}

void rawConnection::pingSender() {
  base::Ticker ticker = clock_.NewTicker(PingSendInterval);
  for (;;) {
    if (base::Select(closed_.OnDone(), ticker.C().OnRecv()) == 0) return;
    const base::Duration since = clock_.Now().Sub(cw_.Last());
    if (since < PingSendInterval) {
      l().Debugf("{} ping skipped after wr {}", id_, since);
      continue;
    }
    l().Debugf("{} ping -> after {}", id_, since);
    send(Ping{});
  }
}

void rawConnection::pingReceiver() {
  base::Ticker ticker = clock_.NewTicker(PingReceiveInterval);
  for (;;) {
    if (base::Select(closed_.OnDone(), ticker.C().OnRecv()) == 0) return;
    const base::Duration since = clock_.Now().Sub(cr_.Last());
    if (since > ReceiveTimeout) {
      l().Debugf("{} ping timeout {}", id_, since);
      close(ErrTimeout);
    }
    l().Debugf("{} last read within {}", id_, since);
  }
}

}  // namespace

std::unique_ptr<Connection> NewConnection(const DeviceID& id, base::Reader& r, base::Writer& w,
                                          Model& receiver, std::string name,
                                          Compression compression, base::Clock& clock) {
  return std::make_unique<rawConnection>(id, r, w, receiver, std::move(name), compression, clock);
}

}  // namespace tw::protocol
