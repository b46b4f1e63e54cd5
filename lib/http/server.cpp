/*
 * Accepts connections from a Listener and runs the read, handle and answer loop of each on a
 * thread of its own. Serve records a connection in conns_, starts its thread in serveConn and
 * joins it on a later round. serveConn parses a head with Beast, builds the Request and hands the
 * handler a connWriter, whose Finish sends what is left. connStream carries the bytes between
 * Beast and net::Conn both ways. mu_ guards the list, the count and the flags through which Close
 * and EndKeepAlive reach the running threads.
 */
#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <limits>

#include "base/clock.h"
#include "base/thread.h"
#include "net/listener.h"
#include "tlsutil/downgrade.h"

namespace tw::http {

const base::Error ErrServerClosed = base::NewError("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Writes of up to this size are gathered into one before they reach the
// connection, so a head and a small body leave as one segment (and one TLS
// record) rather than one per field.
constexpr size_t kGatherBytes = 16 * 1024;
// The slice of a body read at once.
constexpr size_t kBodyChunkBytes = 64 * 1024;
// Pauses after a failed Accept, doubling up to the longest.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

// Puts connection errors in terms Beast can pass through. All four results are among those
// quietEnd accepts, so a transport failure while a head is read ends the connection without a 400.
error_code toErrorCode(const base::Error& err) {
  if (base::Is(err, base::ErrEOF)) return asio::error::eof;
  if (base::Is(err, net::ErrDeadline)) return asio::error::timed_out;
  if (base::Is(err, net::ErrClosed)) return asio::error::operation_aborted;
  return asio::error::connection_reset;
}

// A net::Conn as Beast's synchronous stream.
class connStream {
 public:
  explicit connStream(net::Conn& c) : c_(c) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    // One Read into the first buffer that has room is enough: a short count is a normal result for
    // a stream, and Beast calls again for more. When no buffer has room the result is 0 without an
    // error.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      auto n = c_.Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        ec = toErrorCode(n.error());
        return 0;
      }
      ec = {};
      return *n;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends the entire sequence, unlike a usual write_some. A 300-byte head and a 2000-byte body
  // leave as one write of 2300; with a 40000-byte body the 300 go first and the body follows
  // directly from its own memory, uncopied. After a failure the count covers only the pieces whose
  // send succeeded.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    size_t total = 0;
    gather_.clear();
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      std::span<const uint8_t> bytes(static_cast<const uint8_t*>(b.data()), b.size());
      if (gather_.size() + b.size() <= kGatherBytes) {
        gather_.insert(gather_.end(), bytes.begin(), bytes.end());
        continue;
      }
      // The gathered bytes precede this buffer in the stream, so they must go out before it is
      // sent or starts a new gathering.
      if (!send(gather_, ec)) return total;
      total += gather_.size();
      gather_.clear();
      if (b.size() <= kGatherBytes) {
        gather_.insert(gather_.end(), bytes.begin(), bytes.end());
        continue;
      }
      if (!send(bytes, ec)) return total;
      total += b.size();
    }
    if (!send(gather_, ec)) return total;
    total += gather_.size();
    ec = {};
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool send(std::span<const uint8_t> bytes, error_code& ec) {
    // Nothing to send counts as success, so write_some can call this with an empty gather_.
    if (bytes.empty()) return true;
    if (auto err = c_.Write(bytes)) {
      ec = toErrorCode(err);
      return false;
    }
    return true;
  }

  net::Conn& c_;
  std::vector<uint8_t> gather_;
};

// Statuses 1xx, 204 and 304 never carry a body; bytes sent after one would be read as the start of
// the next answer.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Header values reach the wire on one line each.
std::string oneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

template <class Body>
void copyFields(const Header& h, bhttp::response<Body>& res) {
  for (const auto& [k, v] : h.Fields()) {
    // The length 5 is given because the set contains a NUL, at which a plain C string would end
    // and lose the space after it. A name holding one of these would break the field line, so the
    // field is left out.
    if (k.empty() || k.find_first_of(std::string_view("\r\n:\0 ", 5)) != std::string::npos) {
      continue;
    }
    // insert keeps fields of the same name side by side, which several Set-Cookie fields need; set
    // would keep only the last.
    res.insert(beast::string_view(k), oneLine(v));
  }
  if (!h.Has("Date")) res.set(bhttp::field::date, FormatDate(base::RealClock().Now()));
}

// The answer to one request. Buffers the body until the handler returns
// (then "Content-Length") or flushes (then chunked, for HTTP/1.1 clients).
class connWriter final : public ResponseWriter {
 public:
  connWriter(connStream& s, bool head, bool http11) : s_(s), head_(head), http11_(http11) {}

  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    // A status outside 100 to 999 is ignored like a repeated one. status_ then stays 0 and the
    // next Write, Flush or Finish makes it 200.
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }
  base::Error Write(std::string_view data) override {
    // Has no effect once a status is set, so this only supplies the default.
    WriteHeader(200);
    if (err_) return err_;
    // Counted even when the body is dropped below: the answer to HEAD states this number as its
    // Content-Length.
    bytes_ += static_cast<int64_t>(data.size());
    if (head_ || !bodyAllowed(status_)) return {};
    buf_.append(data);
    return {};
  }
  base::Error Flush() override {
    WriteHeader(200);
    if (err_) return err_;
    if (!headSent_) sendHead();
    if (!err_ && !buf_.empty()) sendBody();
    return err_;
  }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return bytes_; }

  // After the handler: sends what is left. keepAlive false makes the answer
  // the last on the connection.
  void Finish(bool keepAlive) {
    WriteHeader(200);
    keepAlive_ = keepAlive && !EqualFold(header_.Get("Connection"), "close");
    if (!headSent_) {
      sendWhole();
      return;
    }
    if (!buf_.empty()) sendBody();
    // A chunked body ends with an empty last chunk; without it the client would keep waiting for
    // more.
    if (chunked_ && !err_) {
      error_code ec;
      asio::write(s_, bhttp::make_chunk_last(), ec);
      fail(ec);
    }
  }
  // Whether the connection may carry another request.
  bool Reusable() const { return keepAlive_ && !err_; }
  bool HeadSent() const { return headSent_; }

 private:
  void fail(const error_code& ec) {
    // The first error stays. From then on Write and Flush return it, and Reusable is false.
    if (ec && !err_) err_ = base::NewError("write response: " + ec.message());
  }

  void sendWhole() {
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    copyFields(header_, res);
    if (bodyAllowed(status_)) {
      if (bytes_ > 0 && !header_.Has("Content-Type")) {
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      // Set after copyFields, so the real count replaces a length the handler gave. It is bytes_
      // and not the size of buf_, because buf_ is empty for HEAD.
      res.content_length(static_cast<uint64_t>(bytes_));
      if (!head_) res.body() = std::move(buf_);
    } else {
      res.erase(bhttp::field::content_length);
    }
    res.keep_alive(keepAlive_);
    headSent_ = true;
    error_code ec;
    bhttp::write(s_, res, ec);
    fail(ec);
    buf_.clear();
  }

  // The head of an answer whose body follows in parts.
  void sendHead() {
    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(status_));
    copyFields(header_, res);
    if (bodyAllowed(status_)) {
      if (!header_.Has("Content-Type")) {
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      if (head_) {
        // No body follows.
      } else if (http11_ && !header_.Has("Content-Length")) {
        res.chunked(true);
        chunked_ = true;
      } else if (!header_.Has("Content-Length")) {
        // An HTTP/1.0 client reads the body up to the end of the connection.
        streamRaw_ = true;
        keepAlive_ = false;
      }
    }
    res.keep_alive(keepAlive_ && !streamRaw_);
    headSent_ = true;
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    error_code ec;
    bhttp::write_header(s_, sr, ec);
    fail(ec);
  }

  void sendBody() {
    error_code ec;
    // The callers check that buf_ is not empty. That matters here, since a chunk of size zero
    // would end the body early.
    if (chunked_) {
      asio::write(s_, bhttp::make_chunk(asio::buffer(buf_)), ec);
    } else {
      asio::write(s_, asio::buffer(buf_), ec);
    }
    fail(ec);
    buf_.clear();
  }

  connStream& s_;
  const bool head_;
  const bool http11_;
  Header header_;
  int status_ = 0;
  int64_t bytes_ = 0;
  std::string buf_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool streamRaw_ = false;
  bool keepAlive_ = true;
  base::Error err_;
};

// A failure the server answers itself before any handler runs; the
// connection ends after it.
void answerAndClose(connStream& s, int status, std::string_view text) {
  connWriter w(s, false, true);
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text);
  w.Finish(false);
}

// Tells a connection that ended, timed out or was closed from one that sent something unparsable.
// Only the latter gets a 400.
bool quietEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::timed_out ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
}

// Turns off Nagle's delay, which could hold back a small write until earlier data is acknowledged.
// connStream already gathers small pieces. A failure is ignored, as it costs only speed.
void setNoDelay(net::FdConn& c) {
  int one = 1;
  ::setsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class plainListener final : public Listener {
 public:
  explicit plainListener(std::unique_ptr<net::TCPListener> l) : l_(std::move(l)) {}
  base::Result<Accepted> Accept() override {
    auto c = l_->Accept();
    if (!c) return base::Fail(c.error());
    setNoDelay(**c);
    return Accepted{std::move(*c), nullptr};
  }
  base::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  const std::unique_ptr<net::TCPListener> l_;
};

class downgradingListener final : public Listener {
 public:
  downgradingListener(std::unique_ptr<net::TCPListener> l, net::TLSContext tls,
                      base::Duration identifyTimeout)
      : l_(std::move(l)), tls_(std::move(tls)), identifyTimeout_(identifyTimeout) {}
  base::Result<Accepted> Accept() override {
    auto c = l_->Accept();
    if (!c) return base::Fail(c.error());
    setNoDelay(**c);
    auto conn = std::make_unique<tlsutil::DowngradedConn>(std::move(*c), tls_, identifyTimeout_);
    // The closure keeps a plain pointer. Moving the unique_ptr does not move the object, so it
    // holds as long as the connection lives; isTLS must not be called after that.
    auto* raw = conn.get();
    return Accepted{std::move(conn), [raw] { return raw->IsTLS(); }};
  }
  base::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  const std::unique_ptr<net::TCPListener> l_;
  const net::TLSContext tls_;
  const base::Duration identifyTimeout_;
};

}  // namespace

std::unique_ptr<Listener> PlainListener(std::unique_ptr<net::TCPListener> l) {
  return std::make_unique<plainListener>(std::move(l));
}

std::unique_ptr<Listener> DowngradingListener(std::unique_ptr<net::TCPListener> l,
                                              net::TLSContext tls, base::Duration identifyTimeout) {
  return std::make_unique<downgradingListener>(std::move(l), std::move(tls), identifyTimeout);
}

struct Server::connection {
  std::unique_ptr<net::Conn> conn;
  std::function<bool()> isTLS;
  // Declared after conn and isTLS, so it is destroyed before them: a jthread joins in its
  // destructor, and the thread uses both.
  std::jthread thread;
  // Guarded by the server's mu_.
  bool done = false;
  bool idle = false;  // waiting for the next request's head
};

Server::Server(std::unique_ptr<Listener> listener, Handler handler, ServerOptions opts)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      opts_(opts),
      addr_(listener_->Addr()) {}

// The order matters: closing the connections first ends their requests, and only then can the
// joins finish.
Server::~Server() {
  Close();
  CloseConnections();
  std::list<connection> all;
  {
    std::lock_guard lk(mu_);
    // The joins must happen without mu_, which each thread takes to mark itself done. splice moves
    // the list nodes without copying, so the references the threads hold stay valid.
    all.splice(all.end(), conns_);
  }
  for (auto& c : all) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void Server::Close() {
  {
    std::lock_guard lk(mu_);
    // Set before the listener closes, so that a Serve whose Accept fails because of it finds
    // closed_ and returns ErrServerClosed. The notify wakes a Serve that waits at the cap or in a
    // pause.
    closed_ = true;
  }
  cv_.notify_all();
  (void)listener_->Close();
}

void Server::CloseConnections() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) (void)c.conn->Close();
}

void Server::EndKeepAlive() {
  std::lock_guard lk(mu_);
  // The flag and the idle marks change under one lock. A connection has either marked itself idle
  // already and is closed below, or it sees the flag in setIdle and leaves its loop. One that
  // waits for its first request is never marked idle and so is spared.
  noKeepAlive_ = true;
  for (auto& c : conns_) {
    if (c.idle && !c.done) (void)c.conn->Close();
  }
}

size_t Server::ActiveConnections() {
  std::lock_guard lk(mu_);
  return active_;
}

void Server::reapLocked(std::unique_lock<std::mutex>& lk) {
  std::list<connection> ended;
  for (auto it = conns_.begin(); it != conns_.end();) {
    // Taken first, because splice moves the node into ended, where stepping on from it would walk
    // the wrong list.
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), conns_, it);
    it = next;
  }
  if (ended.empty()) return;
  // Others can use the server while the joins run. The state may have changed when the lock is
  // back, so the caller must look at closed_ and active_ again, as Serve does in its wait.
  lk.unlock();
  for (auto& c : ended) c.thread.join();
  ended.clear();
  lk.lock();
}

base::Error Server::Serve() {
  // Zero after a successful start. Failures in a row give 5, 10, 20, 40, 80, 160, 320 and 640 ms,
  // then 1000 ms each time.
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    {
      std::unique_lock lk(mu_);
      reapLocked(lk);
      // Waiting before Accept rather than after it leaves clients beyond the cap in the listen
      // queue, without a descriptor or a thread spent on them.
      cv_.wait(lk, [&] { return closed_ || active_ < opts_.maxConnections; });
      if (closed_) return ErrServerClosed;
    }
    auto a = listener_->Accept();
    if (!a) {
      std::unique_lock lk(mu_);
      if (closed_) return ErrServerClosed;
      // The listener was closed by other means than Close; retrying could not succeed.
      if (base::Is(a.error(), net::ErrClosed)) return a.error();
      // Out of descriptors and the like: wait for some to come free.
      pause = pause.count() == 0
                  ? kFirstAcceptPause
                  : std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
      // The predicate lets Close cut the pause short; the top of the loop then returns.
      cv_.wait_for(lk, pause, [&] { return closed_; });
      continue;
    }
    std::unique_lock lk(mu_);
    // conns_ is a std::list, so this reference, which the thread keeps, survives adding and
    // removing other connections.
    auto& c = conns_.emplace_back();
    c.conn = std::move(a->conn);
    c.isTLS = std::move(a->isTLS);
    // The thread waits for mu_ before it can end and mark c done.
    auto t = base::StartThread([this, &c] {
      serveConn(c);
      {
        // done and active_ change together: whoever holds mu_ sees a connection either as running
        // and counted or as ended and ready to be joined. The notify afterwards lets a Serve
        // waiting at the cap go on.
        std::lock_guard g(mu_);
        c.done = true;
        active_--;
      }
      cv_.notify_all();
    });
    if (t) {
      active_++;
      c.thread = std::move(*t);
      pause = std::chrono::milliseconds(0);
      continue;
    }
    // Out of threads: this client is turned away, and the next accept
    // waits as when out of descriptors.
    (void)c.conn->Close();
    // mu_ has been held since emplace_back, so the last element is still c. It was never counted
    // in active_.
    conns_.pop_back();
    pause = pause.count() == 0
                ? kFirstAcceptPause
                : std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
    cv_.wait_for(lk, pause, [&] { return closed_; });
  }
}

void Server::serveConn(connection& c) {
  net::Conn& conn = *c.conn;
  connStream stream(conn);
  // Lives as long as the connection: a read may take in bytes past the current message, and the
  // next request's parser has to start with them.
  beast::flat_buffer buffer;
  auto armDeadline = [&] {
    if (opts_.readTimeout > base::Duration{}) {
      conn.SetReadDeadline(base::RealClock().Now().Add(opts_.readTimeout));
    }
  };
  // Armed before isTLS is asked, since telling TLS from plain depends on the client's first byte.
  // The first round of the loop does not arm it again, so that wait counts against the first
  // request's time.
  armDeadline();
  const bool tls = c.isTLS ? c.isTLS() : false;
  const std::string remote = conn.RemoteAddr();
  std::vector<char> scratch;

  // Records the mark and reports, under the same lock, whether connections may still be kept
  // alive.
  auto setIdle = [&](bool idle) {
    std::lock_guard lk(mu_);
    c.idle = idle;
    return !noKeepAlive_;
  };
  for (bool first = true;; first = false) {
    if (!first) armDeadline();
    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    // Our own cap applies as the handler reads. (An absent limit is
    // compared wrongly by Boost 1.74's parser: every body would exceed it.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    // A new connection's first request is still served: its client has not
    // seen the connection used, so a close now would lose that request.
    if (!first && !setIdle(true)) break;
    bhttp::read_header(stream, buffer, p, ec);
    // The result is ignored on purpose: a request whose head has arrived is still answered, even
    // if EndKeepAlive came in the meantime.
    setIdle(false);
    if (ec == bhttp::error::header_limit) {
      answerAndClose(stream, 431, "431 Request Header Fields Too Large");
      break;
    }
    if (ec) {
      if (!quietEnd(ec)) answerAndClose(stream, 400, "400 Bad Request");
      break;
    }

    auto& msg = p.get();
    Header h;
    for (const auto& f : msg) h.Add(std::string(f.name_string()), std::string(f.value()));
    // Beast gives the version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    const bool http11 = msg.version() >= 11;
    if (http11 && !h.Has("Host")) {
      answerAndClose(stream, 400, "400 Bad Request: missing required Host header");
      break;
    }
    // h is copied into the request, not moved, because the Expect field is read from it below.
    auto req = Request::Parse(std::string(msg.method_string()),
                              std::string_view(msg.target().data(), msg.target().size()), h);
    if (!req) {
      answerAndClose(stream, 400, "400 Bad Request");
      break;
    }
    req->SetRemoteAddr(remote);
    req->SetTLS(tls);

    connWriter w(stream, req->Method() == "HEAD", http11);
    bool bodyFailed = false;
    const bool expectContinue = http11 && EqualFold(h.Get("Expect"), "100-continue");
    // Captures this round's parser, writer and flag by reference, so the reader may run only while
    // the handler does. Each failure sets bodyFailed, which keeps the connection from being reused
    // at an unknown place in the stream.
    req->SetBodyReader([&]() -> base::Result<std::string> {
      std::string body;
      if (p.is_done()) return body;
      // A declared length over the cap is refused before a byte is read or "100 Continue" is sent.
      // A chunked body declares none and is caught while reading.
      if (auto n = p.content_length(); n && *n > opts_.maxBodyBytes) {
        bodyFailed = true;
        return base::Fail(ErrBodyTooLarge);
      }
      // Once the head of the answer is out, an interim answer would land in the middle of it.
      if (expectContinue && !w.HeadSent()) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        error_code wec;
        bhttp::write(stream, cont, wec);
        if (wec) {
          bodyFailed = true;
          return base::Fail(base::NewError("write 100 Continue: " + wec.message()));
        }
      }
      scratch.resize(kBodyChunkBytes);
      while (!p.is_done()) {
        // Beast fills this slice and lowers size by what it used; need_buffer only says that the
        // slice is full. A 100000-byte body takes two rounds: 65536 bytes with size 0 left, then
        // 34464 with 31072 left.
        p.get().body().data = scratch.data();
        p.get().body().size = scratch.size();
        error_code rec;
        bhttp::read(stream, buffer, p, rec);
        if (rec == bhttp::error::need_buffer) rec = {};
        if (rec) {
          bodyFailed = true;
          return base::Fail(base::NewError("read body: " + rec.message()));
        }
        size_t got = scratch.size() - p.get().body().size;
        // Checked before appending, so body never grows past the cap.
        if (body.size() + got > opts_.maxBodyBytes) {
          bodyFailed = true;
          return base::Fail(ErrBodyTooLarge);
        }
        body.append(scratch.data(), got);
      }
      return body;
    });

    try {
      handler_(w, *req);
    } catch (const std::exception&) {
      // A handler's failure costs its request only.
      if (!w.HeadSent()) {
        // Drops the fields set before the failure, such as a Content-Type or cookies meant for
        // another answer.
        w.Headers() = Header();
        Error(w, "Internal Server Error", 500);
      }
      w.Finish(false);
      break;
    }
    // A body the handler left unread stays on the connection: it is not
    // read on anyone's behalf, the connection ends instead.
    const bool more = setIdle(false);
    w.Finish(more && p.keep_alive() && p.is_done() && !bodyFailed);
    // Asks the writer rather than repeating the condition above, since a failed write or the
    // handler's own "Connection: close" also rules out another request.
    if (!w.Reusable()) break;
  }
  (void)conn.Close();
}

}  // namespace tw::http
