#include "protocol/protocol.h"

#include <fmt/core.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/quote.h"
#include "base/select.h"
#include "base/spin.h"
#include "base/thread.h"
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

// A Response's bytes beside its data: the ID, the code and the data's length,
// with their tags.
constexpr size_t kResponseOverhead = 64;

// One outgoing message. `done` runs once, when the message leaves the
// outbox: on the thread that writes it (the writer, or the sender itself
// while the writer idles) as soon as its bytes are in the frame buffer (or
// encoding failed), or where it is dropped because the connection closed. It gets the message, so
// buffers it holds can go back to their pool.
struct asyncMessage {
  Message msg;
  std::function<void(Message&)> done;
  // A served block: msg is a Response whose Data holds kResponseHeadroom
  // spare bytes and then the block (see writeFramedResponse).
  bool framed = false;

  void raiseDone() {
    if (done) std::exchange(done, nullptr)(msg);
  }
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

// Some microseconds of pause instructions before the writer sleeps: under
// steady traffic the next message usually comes sooner than a sleep and a
// wake-up through the kernel would take.
constexpr int kWriterSpins = 400;

// A wake-up permit for one thread, like a binary semaphore: park returns once
// unpark was called since the last park returned, and may return without
// one, so callers recheck what they wait for. The hand-overs on the path of
// every block sleep here instead of in a condition variable: waking one costs
// one system call and no lock, and an unpark that finds its thread still
// running costs none. Any thread may unpark; only the owner parks.
class parker {
 public:
  void park() {
    int32_t s = kEmpty;
    if (state_.compare_exchange_strong(s, kParked, std::memory_order_acquire)) {
      do {
        syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kParked, nullptr, nullptr, 0);
      } while (state_.load(std::memory_order_acquire) == kParked);
    }
    // A read-modify-write: it sees the latest unpark, and with it everything
    // its caller did before.
    state_.exchange(kEmpty, std::memory_order_acquire);
  }
  void unpark() {
    if (state_.exchange(kNotified, std::memory_order_release) == kParked) {
      syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

 private:
  static constexpr int32_t kEmpty = 0, kParked = 1, kNotified = 2;
  std::atomic<int32_t> state_{kEmpty};
};

// The way to the writer, in the order the writer takes the messages. A
// sender either waits until the writer has taken its message (send, the
// hand-over of an unbuffered channel) or leaves it queued (post) when what
// it waits for next comes only after the write anyway: a request's answer,
// a served block's done. Senders queue in arrival order instead of waking
// one another in turn, and the writer takes everything queued at once, so
// it meets the lock once per run of messages, not once per message. A
// std::mutex (not the lock factory's) because, like a channel, this is a
// primitive whose critical sections never block. Safe from any thread;
// take and dropTaken only on the writer.
class outbox {
 public:
  // Waits until the writer takes the message: true; false when the outbox
  // is closed first (the message is then dropped, its done raised).
  bool send(asyncMessage am) {
    waiter w;
    auto i = std::make_unique<item>(std::move(am), &w);
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      i->am.raiseDone();
      return false;
    }
    pushLocked(std::move(i));
    if (writerWaits_ && !writing_) writer_.unpark();
    // Taken or dropped under mu_: w lives until then.
    w.cv.wait(lk, [&] { return w.taken || w.dropped; });
    return w.taken;
  }

  // Queues the message without waiting; its ticket for withdraw, or 0 when
  // the outbox is closed (the message is then dropped, its done raised).
  uint64_t post(asyncMessage am) {
    auto i = std::make_unique<item>(std::move(am), nullptr);  // outside mu_
    std::unique_lock lk(mu_);
    if (closed_) {
      lk.unlock();
      i->am.raiseDone();
      return 0;
    }
    const uint64_t ticket = pushLocked(std::move(i));
    // While another thread writes, that one wakes the writer as it stops.
    const bool wake = writerWaits_ && !writing_;
    lk.unlock();
    // Outside mu_, so that the writer does not wake into a held lock.
    if (wake) writer_.unpark();
    return ticket;
  }

  // The right to write a message on the calling thread: taken when nothing
  // is queued and nobody writes, so the message is next on the wire as if
  // the writer had taken it, without waking the writer. The caller writes
  // and then calls endWrite with the write's outcome. False when the outbox
  // is closed or a write failed.
  bool tryWrite() {
    std::lock_guard lk(mu_);
    if (closed_ || failed_ || writing_ || !q_.empty()) return false;
    writing_ = true;
    return true;
  }
  // The same right while messages are queued, which the caller then writes
  // first (takeNext): for a connection whose reader writes too, with no
  // writer task to take them.
  bool tryWriteQueued() {
    std::lock_guard lk(mu_);
    if (closed_ || failed_ || writing_) return false;
    writing_ = true;
    return true;
  }
  // For a tryWrite caller between its writes: the next queued message,
  // which it then writes too, as the writer would have next (sparing the
  // writer's wake-up); nullopt when nothing is queued or the outbox closed.
  std::optional<asyncMessage> takeNext() {
    std::unique_ptr<item> i;
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.empty()) return std::nullopt;
      i = std::move(q_.front());
      q_.pop_front();
      if (i->w) {
        i->w->taken = true;
        i->w->cv.notify_one();  // under mu_: the sender cannot leave before
        i->w = nullptr;
      }
    }
    return std::move(i->am);
  }
  // A failure goes to the writer, which closes the connection as if its own
  // write had failed.
  void endWrite(const base::Error& err) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      if (err && !failed_) failed_ = err;
      wake = writerWaits_ && (!q_.empty() || failed_);
    }
    if (wake) writer_.unpark();
  }
  // The first failure given to endWrite; for the writer once take has
  // returned nullopt.
  base::Error failure() {
    std::lock_guard lk(mu_);
    return failed_;
  }

  // Drops the posted message of `ticket` unless the writer took it already.
  void withdraw(uint64_t ticket) {
    std::unique_ptr<item> dropped;
    {
      std::lock_guard lk(mu_);
      auto it =
          std::find_if(q_.begin(), q_.end(), [&](const auto& i) { return i->ticket == ticket; });
      if (it == q_.end()) return;
      dropped = std::move(*it);
      q_.erase(it);
    }
    dropped->am.raiseDone();
  }

  // The writer: the next message, waiting for one; nullopt once closed or
  // once a tryWrite caller's write failed.
  std::optional<asyncMessage> take() {
    if (taken_.empty() && !takeAll()) return std::nullopt;
    std::unique_ptr<item> i = std::move(taken_.front());
    taken_.pop_front();
    return std::move(i->am);
  }
  // The writer, as it stops: drops what it took and has not written.
  void dropTaken() {
    for (auto& i : taken_) i->am.raiseDone();
    taken_.clear();
  }

  // Drops every queued message (raising their done) and wakes the writer
  // and every waiting sender; later sends fail.
  void close() {
    std::deque<std::unique_ptr<item>> dropped;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      ready_.store(true, std::memory_order_release);
      dropped.swap(q_);
      for (auto& i : dropped) {
        if (!i->w) continue;
        i->w->dropped = true;
        i->w->cv.notify_one();
        i->w = nullptr;
      }
    }
    writer_.unpark();
    for (auto& i : dropped) i->am.raiseDone();
  }

 private:
  // A sender waiting in send, on its stack.
  struct waiter {
    std::condition_variable cv;
    bool taken = false;    // guarded by mu_
    bool dropped = false;  // guarded by mu_
  };
  struct item {
    item(asyncMessage m, waiter* wt) : am(std::move(m)), w(wt) {}
    asyncMessage am;
    waiter* w;            // null for a posted message
    uint64_t ticket = 0;  // set under mu_
  };

  uint64_t pushLocked(std::unique_ptr<item> i) {
    i->ticket = nextTicket_++;
    const uint64_t ticket = i->ticket;
    q_.push_back(std::move(i));
    ready_.store(true, std::memory_order_release);
    return ticket;
  }

  // Moves everything queued to taken_, waiting for something and for the
  // right to write; false once closed. The writer holds that right from
  // here until it has written what it took.
  bool takeAll() {
    for (int n = 0; n < kWriterSpins && !ready_.load(std::memory_order_acquire); n++) {
      base::SpinPause();
    }
    std::unique_lock lk(mu_);
    if (std::exchange(writerHolds_, false)) writing_ = false;
    while (!closed_ && !failed_ && (q_.empty() || writing_)) {
      writerWaits_ = true;
      lk.unlock();
      writer_.park();
      lk.lock();
      writerWaits_ = false;
    }
    if (closed_ || failed_) return false;
    writing_ = writerHolds_ = true;
    taken_.swap(q_);
    ready_.store(false, std::memory_order_relaxed);
    for (auto& i : taken_) {
      if (!i->w) continue;
      i->w->taken = true;
      i->w->cv.notify_one();  // under mu_: the sender cannot leave before
      i->w = nullptr;
    }
    return true;
  }

  std::mutex mu_;
  parker writer_;
  // Guarded by mu_.
  std::deque<std::unique_ptr<item>> q_;
  uint64_t nextTicket_ = 1;
  bool writerWaits_ = false;
  bool writing_ = false;  // the writer or a tryWrite caller writes
  base::Error failed_;    // a tryWrite caller's write failed
  bool closed_ = false;
  // Whether q_ may hold messages, or the outbox closed: read by the spinning
  // writer without mu_, written under it.
  std::atomic<bool> ready_{false};
  // Touched only by the writer: taken, not yet handed out, and whether it
  // holds the right to write (writing_) for them.
  std::deque<std::unique_ptr<item>> taken_;
  bool writerHolds_ = false;
};

// The reply queue of one waiting request: room for one result, ended by
// delivering a result or by the close. Only the party that removed the
// request from the awaiting table ends it, so that happens once; its waiter
// may also give up on it. Shared by the waiter and the awaiting table; safe
// from any thread.
class replySlot {
 public:
  enum State : int { kWaiting, kDelivered, kClosed, kGivenUp };

  void deliver(asyncResult r) {
    res_ = std::move(r);
    end(kDelivered);
  }
  void close() { end(kClosed); }
  void giveUp() { end(kGivenUp); }

  // A buffer for the answer's data, taken by the waiter while the request
  // travels: the reader reads the data into it instead of allocating (and
  // clearing) one on the path every response takes.
  void offer(std::vector<uint8_t> buf) {
    {
      std::lock_guard lk(mu_);
      if (state_ == kWaiting && !buffer_.has_value()) {
        buffer_ = std::move(buf);
        return;
      }
    }
    pool().put(std::move(buf));  // answered already
  }
  // The reader: the offered buffer, or an empty one; it is offered once.
  std::vector<uint8_t> takeBuffer() {
    std::lock_guard lk(mu_);
    std::vector<uint8_t> b = std::move(buffer_).value_or(std::vector<uint8_t>());
    buffer_ = std::vector<uint8_t>();  // taken: nothing more is offered
    return b;
  }

  ~replySlot() {
    if (buffer_ && buffer_->capacity() > 0) pool().put(std::move(*buffer_));
  }

  // Waits until the slot is ended and tells how; a delivered result is then
  // in *out. Only one waiter.
  State wait(asyncResult* out) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (state_ != kWaiting) {
          if (state_ == kDelivered) *out = std::move(res_);
          return state_;
        }
      }
      waiter_.park();
    }
  }

 private:
  // The first end wins.
  void end(State s) {
    {
      std::lock_guard lk(mu_);
      if (state_ != kWaiting) return;
      state_ = s;
    }
    // Outside mu_, so that the waiter does not wake into a held lock; the
    // slot is shared, so it outlives this.
    waiter_.unpark();
  }

  std::mutex mu_;  // a primitive like the outbox: never held while blocking
  parker waiter_;
  // Guarded by mu_.
  State state_ = kWaiting;
  asyncResult res_;  // written once before state_ leaves kWaiting
  // Offered and not taken; an empty one once taken.
  std::optional<std::vector<uint8_t>> buffer_;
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
      outbox_.close();
    }
    // The reader ends once the stream's owner has closed the stream; it is
    // the only one that starts request tasks, so it goes first.
    if (reader_.joinable()) reader_.join();
    stopRequests();
    std::vector<std::jthread> workers;
    {
      std::lock_guard g(reqMu_);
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
  // Runs the reader on the calling thread, serving requests there too.
  void runInline();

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

  // Hands the message to the writer and waits until it is taken; false when
  // the connection closed first (the message is then dropped).
  bool send(Message msg) { return outbox_.send(asyncMessage{std::move(msg), {}}); }

  void close(const base::Error& err);
  base::Error readerLoop();
  base::Error handle(Message& msg, int& state);
  void handleResponse(protocol::Response resp);
  // Queues the request for a task; an error when no task exists to take
  // it and none can be started.
  base::Error dispatchRequest(protocol::Request req);
  void stopRequests();
  void workerLoop(parker& p);
  void handleRequest(protocol::Request req, std::vector<uint8_t> buf);
  void requestDone();
  void writerLoop();
  // Writes one message; raises its done.
  base::Error write(asyncMessage& am);
  // Writes the message on the calling thread when the writer has nothing
  // queued and is not writing (saving the writer's wake-up, and the wait for
  // it), otherwise posts it: kWritten, the ticket of the posted message, or
  // 0 when the connection is closed (the message is then dropped). A failed
  // write here closes the connection through the writer.
  // Up to `more` messages queued meanwhile are written next on this thread
  // too, sparing the writer's wake-up.
  uint64_t writeOrPost(asyncMessage am, int more);
  static constexpr uint64_t kWritten = ~uint64_t{0};
  void pingSender();
  void pingReceiver();
  // Inline: writes what other threads queued while this one wrote.
  void drainOutbox();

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
  // Run by runInline, without tasks of its own; read by the reader only.
  bool inline_ = false;

  sync::Mutex awaitingMut_;
  // Guarded by awaitingMut_: the reply queue of each waiting request.
  std::unordered_map<int32_t, std::shared_ptr<replySlot>> awaiting_;
  int32_t nextID_ = 0;  // guarded by awaitingMut_
  // The largest block asked for so far (at most kMaxRequestSize): a
  // response's buffer up to that size is taken at once, a size that we
  // chose, not the peer.
  std::atomic<int32_t> largestAsked_{0};
  sync::Mutex idxMut_;  // held while an index message waits at the outbox

  outbox outbox_;  // closed right after the closed signal is raised

  // The request tasks, started as needed up to kMaxRequestsInFlight. A
  // std::mutex with a plain condition variable and parkers: handing a
  // request to a task is a channel's work, on the path of every block
  // served, and no critical section here blocks.
  std::mutex reqMu_;
  std::condition_variable slotCv_;  // a request finished, or stopping
  // Guarded by reqMu_.
  struct servedRequest {
    protocol::Request req;
    std::vector<uint8_t> buf;  // for its block; empty for a size out of bounds
  };
  std::deque<servedRequest> queued_;
  // Queued, in service, or answered but not yet taken by the writer: the
  // blocks this connection holds for the peer.
  size_t inFlight_ = 0;
  bool readerWaits_ = false;  // for a free slot
  // The parkers of the tasks waiting for work, the latest last; each is
  // woken for one queued request.
  std::vector<parker*> idle_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
  std::deque<parker> parkers_;  // one per task, kept until the connection goes

  std::jthread reader_, writer_, pingSender_, pingReceiver_;
};

void rawConnection::Start() {
  if (started_.exchange(true)) return;
  auto start = [](std::jthread& t, std::function<void()> fn) {
    auto r = base::StartThread(std::move(fn));
    if (!r) return r.error();
    t = std::move(*r);
    return base::Error();
  };
  // The reader last: once it runs, it reports the end. A task that cannot
  // start ends the connection here instead, and the others end with it.
  base::Error err = start(writer_, [this] { writerLoop(); });
  if (!err) err = start(pingSender_, [this] { pingSender(); });
  if (!err) err = start(pingReceiver_, [this] { pingReceiver(); });
  if (!err) err = start(reader_, [this] { close(readerLoop()); });
  if (err) close(err);
}

void rawConnection::runInline() {
  if (started_.exchange(true)) return;
  inline_ = true;
  close(readerLoop());
}

void rawConnection::drainOutbox() {
  if (!outbox_.tryWriteQueued()) return;  // the writing thread takes them
  base::Error err;
  while (auto am = outbox_.takeNext()) {
    if (Closed()) {
      am->raiseDone();
      continue;
    }
    if ((err = write(*am))) break;
  }
  outbox_.endWrite(err);
}

void rawConnection::close(const base::Error& err) {
  if (closing_.exchange(true)) return;
  // The cause may carry a peer's text.
  l().Debugf("close due to {}", base::Quote(err.Text()));
  raiseClosed_();
  // Before the waiting requests fail: a request that enters the awaiting
  // table after this finds the outbox closed and gives up by itself.
  outbox_.close();
  std::unordered_map<int32_t, std::shared_ptr<replySlot>> waiting;
  {
    sync::LockGuard g(awaitingMut_);
    waiting.swap(awaiting_);
  }
  for (auto& [id, reply] : waiting) reply->close();
  stopRequests();
  receiver_.Closed(*this, err);
}

// ---- Reading ----

base::Error rawConnection::readerLoop() {
  int state = 0;  // 0 until the first cluster configuration, then 1
  readAhead ra(cr_);
  const ResponseBuffer bufferFor = [this](int32_t id, size_t) {
    sync::LockGuard g(awaitingMut_);
    auto it = awaiting_.find(id);
    return it == awaiting_.end() ? std::vector<uint8_t>() : it->second->takeBuffer();
  };
  for (;;) {
    if (Closed()) return ErrClosed;
    if (inline_) {
      drainOutbox();
      if (auto err = outbox_.failure()) return err;
    }
    const int32_t asked = largestAsked_.load(std::memory_order_relaxed);
    auto msg = readMessage(ra, asked > 0 ? static_cast<size_t>(asked) + kResponseOverhead : 0,
                           bufferFor);
    ra.Release();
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
            return dispatchRequest(std::move(m));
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
  std::shared_ptr<replySlot> reply;
  {
    sync::LockGuard g(awaitingMut_);
    auto it = awaiting_.find(resp.ID);
    if (it == awaiting_.end()) return;  // nobody waits for it
    reply = std::move(it->second);
    awaiting_.erase(it);
  }
  // The slot has room for its one result: this never waits.
  reply->deliver(asyncResult{std::move(resp.Data), lookupError(resp.Code)});
}

// ---- Serving requests ----

// How many messages queued meanwhile a request task that wrote its response
// writes after it before it leaves the rest to the writer.
constexpr int kServedMore = 16;

base::Error rawConnection::dispatchRequest(protocol::Request req) {
  if (inline_) {
    // Served here, before the next message is read: one at a time.
    std::vector<uint8_t> buf;
    if (req.Size >= 0 && req.Size <= kMaxRequestSize) {
      buf = pool().get(kResponseHeadroom + static_cast<size_t>(req.Size));
    }
    {
      std::lock_guard lk(reqMu_);
      inFlight_++;
    }
    handleRequest(std::move(req), std::move(buf));
    return {};
  }
  std::unique_lock lk(reqMu_);
  // Waits while every slot is taken: the bound on blocks held for the peer.
  readerWaits_ = true;
  slotCv_.wait(lk, [&] { return stopping_ || inFlight_ < kMaxRequestsInFlight; });
  readerWaits_ = false;
  if (stopping_) return {};
  inFlight_++;
  // The block's buffer, taken here rather than on the request task, once
  // the slot is ours: the buffers of served blocks then come and go on one
  // thread instead of on every task, so that under churn (a peer asking
  // for blocks while our own received ones are let go) the allocator reuses
  // memory instead of handing pages back and faulting them in anew.
  // Room in front of the block for the frame's first bytes.
  std::vector<uint8_t> buf;
  if (req.Size >= 0 && req.Size <= kMaxRequestSize) {
    lk.unlock();
    buf = pool().get(kResponseHeadroom + static_cast<size_t>(req.Size));
    lk.lock();
    if (stopping_) {
      lk.unlock();
      pool().put(std::move(buf));
      return {};
    }
  }
  queued_.push_back({std::move(req), std::move(buf)});
  if (idle_.empty()) {
    if (workers_.size() < kMaxRequestsInFlight) {
      // Each task started here takes one of the queued requests that no idle
      // task will: with inFlight_ bounded, so are the tasks.
      parker* p = &parkers_.emplace_back();
      auto t = base::StartThread([this, p] { workerLoop(*p); });
      if (t) {
        workers_.push_back(std::move(*t));
      } else {
        parkers_.pop_back();
        // A busy task takes the request when it is done; with none, nothing
        // ever would.
        if (workers_.empty()) return base::Wrap(t.error(), "serving a request");
      }
    }
    return {};  // else a task takes it when it is done with its request
  }
  parker* p = idle_.back();
  idle_.pop_back();
  lk.unlock();  // the woken task would only wait for reqMu_
  p->unpark();
  return {};
}

void rawConnection::stopRequests() {
  std::vector<parker*> idle;
  {
    std::lock_guard g(reqMu_);
    stopping_ = true;
    queued_.clear();  // not yet in service: dropped with the connection
    idle.swap(idle_);
  }
  for (parker* p : idle) p->unpark();
  slotCv_.notify_all();
}

void rawConnection::workerLoop(parker& p) {
  std::unique_lock lk(reqMu_);
  for (;;) {
    while (!stopping_ && queued_.empty()) {
      if (std::find(idle_.begin(), idle_.end(), &p) == idle_.end()) idle_.push_back(&p);
      lk.unlock();
      p.park();
      lk.lock();
    }
    // Not idle any more, should it have found work before being woken.
    std::erase(idle_, &p);
    if (stopping_) return;
    servedRequest sr = std::move(queued_.front());
    queued_.pop_front();
    lk.unlock();
    handleRequest(std::move(sr.req), std::move(sr.buf));
    lk.lock();
  }
}

// The response of a request leaves the outbox: written or dropped.
void rawConnection::requestDone() {
  std::unique_lock lk(reqMu_);
  inFlight_--;
  if (!readerWaits_) return;
  lk.unlock();
  slotCv_.notify_one();
}

void rawConnection::handleRequest(protocol::Request req, std::vector<uint8_t> buf) {
  protocol::Response resp;
  resp.ID = req.ID;
  // The task is done with the request once the writer took its response;
  // the slot stays taken until then, so the blocks waiting for the writer
  // count against the bound too.
  auto done = [this](Message&) { requestDone(); };
  if (req.Size < 0 || req.Size > kMaxRequestSize) {
    resp.Code = ErrorCodeInvalidFile;
    writeOrPost(asyncMessage{std::move(resp), done}, kServedMore);
    return;
  }
  // buf (from the reader) has room in front of the block for the frame's
  // first bytes, so that the block is sent from here without a copy.
  auto err = receiver_.Request(id_, req.Folder, req.Name, req.Offset, req.Hash, req.WeakHash,
                               req.FromTemporary, std::span(buf).subspan(kResponseHeadroom));
  if (err) {
    pool().put(std::move(buf));
    resp.Code = lookupCode(err);
    writeOrPost(asyncMessage{std::move(resp), done}, kServedMore);
    return;
  }
  resp.Data = std::move(buf);
  // The block goes back to the pool once it is written, or dropped at the
  // close.
  writeOrPost(asyncMessage{std::move(resp),
                           [this](Message& m) {
                             pool().put(std::move(std::get<protocol::Response>(m).Data));
                             requestDone();
                           },
                           true},
              kServedMore);
}

// ---- Requesting ----

base::Result<std::vector<uint8_t>> rawConnection::Request(
    const base::Context& ctx, const std::string& folder, const std::string& name, int64_t offset,
    int32_t size, std::span<const uint8_t> hash, uint32_t weakHash, bool fromTemporary) {
  if (Closed()) return base::Fail(ErrClosed);
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto reply = std::make_shared<replySlot>();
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
  // No block is larger than kMaxRequestSize; neither is a buffer taken on a
  // peer's claim.
  const int32_t expected = std::min(size, kMaxRequestSize);
  for (int32_t seen = largestAsked_.load(std::memory_order_relaxed);
       expected > seen && !largestAsked_.compare_exchange_weak(seen, expected);) {
  }
  // Written here when the writer is idle, else queued without waiting for
  // the writer to take it: the answer comes only after that anyway, and the
  // close ends the wait below as it would end the one at the outbox.
  const uint64_t ticket = writeOrPost(asyncMessage{std::move(req), {}}, 0);
  if (ticket == 0) {
    forget();
    return base::Fail(ErrClosed);
  }
  // Taken now that the request is on its way, beside its round trip.
  if (expected > 0 && static_cast<size_t>(expected) >= kDirectResponseMin) {
    reply->offer(pool().get(static_cast<size_t>(expected)));
  }
  asyncResult res;
  const uint64_t onCancel = ctx.AddCallback([reply] { reply->giveUp(); });
  const replySlot::State how = reply->wait(&res);
  ctx.RemoveCallback(onCancel);
  if (how == replySlot::kGivenUp) {
    // Not sent at all when the writer has not taken it yet.
    if (ticket != kWritten) outbox_.withdraw(ticket);
    forget();
    return base::Fail(ctx.Err());
  }
  if (how == replySlot::kClosed) return base::Fail(ErrClosed);  // closed without a result
  if (res.err) return base::Fail(res.err);
  return std::move(res.val);
}

// ---- Writing and keep-alive ----

void rawConnection::writerLoop() {
  for (;;) {
    std::optional<asyncMessage> am = outbox_.take();
    if (!am) {
      if (auto err = outbox_.failure()) {
        close(err);
        outbox_.dropTaken();
      }
      return;
    }
    if (Closed()) {
      // Taken as the connection closed: dropped with the rest.
      am->raiseDone();
      outbox_.dropTaken();
      return;
    }
    if (auto err = write(*am)) {
      close(err);
      outbox_.dropTaken();
      return;
    }
  }
}

base::Error rawConnection::write(asyncMessage& am) {
  auto raise = [&am] { am.raiseDone(); };
  base::Error err;
  if (am.framed) {
    auto& resp = std::get<protocol::Response>(am.msg);
    err = writeFramedResponse(cw_, resp.ID, resp.Data, compression_, raise);
  } else {
    err = writeMessage(cw_, am.msg, compression_, raise);
  }
  am.raiseDone();  // in case the frame failed before its bytes were in
  return err;
}

uint64_t rawConnection::writeOrPost(asyncMessage am, int more) {
  // Before Start, messages wait for the writer.
  if (!started_.load(std::memory_order_acquire) || !outbox_.tryWrite()) {
    return outbox_.post(std::move(am));
  }
  const bool closed = Closed();
  base::Error err;
  std::optional<asyncMessage> next = std::move(am);
  for (bool own = true;; own = false) {
    if (own ? closed : Closed()) {
      next->raiseDone();  // dropped with the rest, as the writer would
      break;
    }
    if ((err = write(*next))) break;
    if (more-- <= 0 || !(next = outbox_.takeNext())) break;
  }
  outbox_.endWrite(err);
  return closed ? 0 : kWritten;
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

void RunInline(Connection& conn) { static_cast<rawConnection&>(conn).runInline(); }

}  // namespace tw::protocol
