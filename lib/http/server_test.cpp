/*
 * Runs a real server on a loopback port and checks what its clients see: framing of answers, body
 * and head limits, time-outs, the connection cap and shutdown. start() listens, wraps the listener
 * and runs Serve() on a thread whose result waits in a future; stop() closes the server, collects
 * that result and then destroys the server. Requests go through curl where ordinary ones do, and
 * through a raw socket where a test must stop halfway, stay idle or watch the connection close.
 * Where timing matters, a promise holds the handler until the test lets the answer go.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/threadlimit_testing.h"
#include "fs/testing.h"
#include "http/curl_testing.h"
#include "net/listener.h"
#include "tlsutil/certificate.h"
#include "tlsutil/context.h"

namespace tw::http {
namespace {

using testing::CurlClient;
using testing::CurlRequest;
using testing::Fetch;

// A raw client socket, for what curl will not send.
class rawConn {
 public:
  explicit rawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use ASSERT, so a failed connect ends the test process. Success means
    // only that the kernel has queued the connection; the server may not have accepted it yet.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~rawConn() { ::close(fd_); }
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would kill
  // the tests. The result is dropped because the tests judge by what they read back.
  void Send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the text holds want, the peer closes or the wait ends.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds wait) {
    // The deadline is fixed once, so an answer arriving in many small pieces cannot stretch the
    // wait.
    auto end = std::chrono::steady_clock::now() + wait;
    // got_ keeps everything received since the connection was made, so text that came with an
    // earlier read is found without touching the socket.
    while (got_.find(want) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close (0) and an error such as a reset (-1) both count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Whether the server closed the connection within the wait.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    // No handler here writes this text, so the read ends by a close or by the time running out.
    // Bytes that arrive meanwhile stay in got_ for a later ReadUntil.
    ReadUntil("\x01never\x02", wait);
    return closed_;
  }

 private:
  int fd_;
  std::string got_;
  bool closed_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  ~ServerTest() override { stop(); }

  // A failed ASSERT in here leaves start() but not the test that called it; server_ is then still
  // null, which stop() accepts.
  void start(Handler h, ServerOptions opts = {}, bool tls = false) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    // Port 0 above lets the kernel pick a free port. It must be read before the listener is moved
    // away below.
    port_ = (*l)->Port();
    std::unique_ptr<Listener> listener;
    if (tls) {
      auto cert = tlsutil::NewCertificate(dir_ / "cert.pem", dir_ / "key.pem", "tarnwick", 0);
      ASSERT_TRUE(cert) << cert.error().Text();
      auto ctx = tlsutil::NewGUIContext(*cert);
      ASSERT_TRUE(ctx) << ctx.error().Text();
      listener = DowngradingListener(std::move(*l), *ctx);
    } else {
      listener = PlainListener(std::move(*l));
    }
    server_ = std::make_unique<Server>(std::move(listener), std::move(h), opts);
    // Serve() blocks until the server is closed, so it gets a thread of its own.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void stop() {
    // Null when start() failed or the test has already shut the server down itself. The future's
    // result can be taken once, so this return also prevents a second get().
    if (!server_) return;
    // Close() has to come first, as get() waits for Serve() to return; the server may be destroyed
    // only after that, because the serving thread uses it.
    server_->Close();
    EXPECT_TRUE(base::Is(serving_.get(), ErrServerClosed));
    server_.reset();
  }
  std::string url(std::string_view path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }

  fs::testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<base::Error> serving_;
};

TEST_F(ServerTest, PlainAndTLSShareThePort) {
  start(
      [](ResponseWriter& w, Request& r) {
        w.Headers().Set("Content-Type", "application/json");
        (void)w.Write(r.TLS() ? "tls " : "plain ");
        (void)w.Write(r.Method());
      },
      {}, true);
  for (bool tls : {false, true}) {
    for (const char* method : {"GET", "POST"}) {
      auto res = Fetch({.method = method, .url = url("/x", tls)});
      ASSERT_EQ(res.error, "");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, std::string(tls ? "tls " : "plain ") + method);
      // The handler writes twice without flushing, yet the length is that of the whole answer:
      // "tls " and "GET" give 7.
      EXPECT_EQ(res.Get("Content-Length"), std::to_string(res.body.size()));
      EXPECT_EQ(res.Get("Content-Type"), "application/json");
    }
  }
  // TLS 1.1 is below what the GUI accepts.
  auto old = Fetch({.url = url("/x", true), .tls11Only = true});
  EXPECT_NE(old.error, "");
}

TEST_F(ServerTest, FlushedAnswersGoChunkedAndUntypedOnesAsPlainText) {
  start([](ResponseWriter& w, Request& r) {
    (void)w.Write("part one,");
    // A flush sends the head while the total length is still unknown, which leaves chunked framing
    // as the way to mark the end.
    if (r.Path() == "/flush") (void)w.Flush();
    (void)w.Write(" part two");
  });
  auto whole = Fetch({.url = url("/whole")});
  EXPECT_EQ(whole.body, "part one, part two");
  // Two writes of 9 bytes each, joined before the head is sent.
  EXPECT_EQ(whole.Get("Content-Length"), "18");
  EXPECT_EQ(whole.Get("Transfer-Encoding"), "");
  EXPECT_EQ(whole.Get("Content-Type"), "text/plain; charset=utf-8");
  auto flushed = Fetch({.url = url("/flush")});
  EXPECT_EQ(flushed.body, "part one, part two");
  EXPECT_EQ(flushed.Get("Content-Length"), "");
  EXPECT_EQ(flushed.Get("Transfer-Encoding"), "chunked");
}

TEST_F(ServerTest, BodiesStopAtTheCap) {
  constexpr size_t kCap = 4096;
  std::atomic<int> handled{0};
  start(
      [&](ResponseWriter& w, Request& r) {
        auto body = ReadBodyOrAnswer(w, r);
        // ReadBodyOrAnswer has already written the 413, so the handler must add nothing.
        if (!body) return;
        handled++;
        (void)w.Write(std::to_string(body->size()));
      },
      {.maxBodyBytes = kCap});
  // The sizes sit on both sides of the limit: 4096 bytes pass and 4097 do not. A chunked body
  // declares no length up front, so there the server has to count what arrives.
  struct {
    size_t size;
    bool chunked;
    long status;
    const char* body;
  } cases[] = {
      {kCap, false, 200, "4096"},
      {kCap + 1, false, 413, "request body too large\n"},
      {kCap, true, 200, "4096"},
      {kCap + 1, true, 413, "request body too large\n"},
  };
  int want = 0;
  for (const auto& c : cases) {
    CurlRequest req{.method = "POST", .url = url("/"), .body = std::string(c.size, 'x')};
    if (c.chunked) req.headers.push_back("Transfer-Encoding: chunked");
    auto res = Fetch(req);
    ASSERT_EQ(res.error, "") << c.size;
    EXPECT_EQ(res.status, c.status) << c.size << " chunked " << c.chunked;
    EXPECT_EQ(res.body, c.body) << c.size;
    if (c.status == 200) want++;
  }
  EXPECT_EQ(handled, want);
}

TEST_F(ServerTest, ReadTimeOutDropsSlowAndIdleClientsButNotSlowAnswers) {
  std::promise<void> release;
  // A shared future lets several handler calls wait on the same promise, and calls made after the
  // release pass straight through.
  auto released = release.get_future().share();
  start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/slow") released.wait();
        (void)w.Write("done");
      },
      {.readTimeout = base::Milliseconds(150)});
  constexpr auto kLong = std::chrono::seconds(5);

  rawConn half(port_);
  // The blank line that ends the head is missing, so the server is left waiting for the rest of
  // the request.
  half.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(half.ClosedWithin(kLong));

  rawConn idle(port_);
  // This request is complete and asks for no close, so the connection stays open after the answer
  // until the 150 ms run out.
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("done", kLong).find("done"), std::string::npos);
  EXPECT_TRUE(idle.ClosedWithin(kLong));

  rawConn slow(port_);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Past the read time-out the answer is still awaited.
  EXPECT_FALSE(slow.ClosedWithin(std::chrono::milliseconds(400)));
  release.set_value();
  EXPECT_NE(slow.ReadUntil("done", kLong).find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, AtTheConnectionCapTheNextClientWaits) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  start(
      [&](ResponseWriter& w, Request& r) {
        calls++;
        if (r.Path() == "/hold") released.wait();
        (void)w.Write("ok");
        // Without this, keep-alive could hold the single slot after the first answer and leave
        // /next waiting. It may follow the Write because nothing has been flushed yet.
        w.Headers().Set("Connection", "close");
      },
      {.maxConnections = 1});
  rawConn first(port_);
  first.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  while (calls.load() == 0) std::this_thread::yield();
  // Fetch blocks until it has an answer, so it runs on another thread while this one checks that
  // it is still waiting.
  auto second = std::async(std::launch::async, [&] { return Fetch({.url = url("/next")}); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(calls, 1);
  release.set_value();
  auto res = second.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(calls, 2);
}

using ServerDeathTest = ServerTest;

// googletest runs suites whose names end in DeathTest before the others.
TEST_F(ServerDeathTest, AClientThatFindsNoThreadIsTurnedAwayAndTheServerGoesOn) {
  start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  base::testing::ExpectUnderThreadLimit(0, [this] {
    using base::testing::Check;
    rawConn first(port_);
    first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string refused = first.ReadUntil("\r\n\r\n", std::chrono::seconds(10));
    // Both parts matter: no byte of an answer, and a close rather than a mere time-out, which
    // would also leave the text empty.
    bool ok = Check(refused.empty() && first.ClosedWithin(std::chrono::seconds(10)),
                    "first client closed without an answer, got: " + refused);
    ok &= Check(server_->ActiveConnections() == 0, "active connections");
    // Once a thread comes free, the next client is served.
    ok &= Check(base::testing::AllowNewThreads(1), "raising the limit");
    rawConn second(port_);
    second.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The lower-case text matches the body; the OK of the status line does not end the read early.
    const std::string answer = second.ReadUntil("ok", std::chrono::seconds(10));
    ok &= Check(answer.starts_with("HTTP/1.1 200"), "second client's answer: " + answer);
    return ok;
  });
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  start([](ResponseWriter& w, Request& r) {
    auto body = ReadBodyOrAnswer(w, r);
    if (body) (void)w.Write(std::to_string(body->size()));
  });
  rawConn c(port_);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\nExpect: 100-continue\r\n\r\n");
  // The client sends its body only after the interim answer.
  auto got = c.ReadUntil("100 Continue\r\n\r\n", std::chrono::seconds(5));
  // An ASSERT, since sending the body without the interim answer would prove nothing.
  ASSERT_NE(got.find("HTTP/1.1 100 Continue"), std::string::npos) << got;
  c.Send(std::string(2048, 'x'));
  got = c.ReadUntil("2048", std::chrono::seconds(5));
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
}

TEST_F(ServerTest, OversizedHeadIs431AndGarbageIs400) {
  std::atomic<int> calls{0};
  start([&](ResponseWriter&, Request&) { calls++; }, {.maxHeaderBytes = 1024});
  rawConn big(port_);
  // The padding alone, 2000 bytes, exceeds the 1024 allowed for the head.
  big.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_NE(big.ReadUntil("\r\n\r\n", std::chrono::seconds(5)).find("HTTP/1.1 431"),
            std::string::npos);
  rawConn bad(port_);
  bad.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(bad.ReadUntil("\r\n\r\n", std::chrono::seconds(5)).find("HTTP/1.1 400"),
            std::string::npos);
  rawConn noHost(port_);
  // HTTP/1.1 requires a Host header, so this otherwise well-formed request is refused too.
  noHost.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(noHost.ReadUntil("\r\n\r\n", std::chrono::seconds(5)).find("HTTP/1.1 400"),
            std::string::npos);
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, CloseStopsAcceptingButKeepsConnections) {
  start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  CurlClient kept;
  ASSERT_EQ(kept.Do({.url = url("/")}).status, 200);
  server_->Close();
  // This takes the future's one result, so the test must reset server_ at its end to keep stop()
  // from asking again.
  EXPECT_TRUE(base::Is(serving_.get(), ErrServerClosed));
  EXPECT_EQ(kept.Do({.url = url("/")}).status, 200);
  EXPECT_NE(Fetch({.url = url("/")}).error, "");
  server_.reset();
}

TEST_F(ServerTest, EndKeepAliveClosesIdleConnectionsNowAndOthersAfterTheirAnswer) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      // A promise can be set once, so this test may send /slow a single time.
      entered.set_value();
      released.wait();
    }
    (void)w.Write("answer " + r.Path());
  });
  const auto wait = std::chrono::seconds(10);
  rawConn idle(port_);
  idle.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.ReadUntil("answer /a", wait).find("answer /a"), std::string::npos);
  rawConn busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits until the handler is running, so that EndKeepAlive() meets a connection in the middle of
  // an answer.
  entered.get_future().wait();

  rawConn fresh(port_);  // accepted, its request not yet sent
  // connect() can return before the server accepts, so the count is polled, for at least 10
  // seconds (1000 times 10 ms) before giving up.
  for (int i = 0; i < 1000 && server_->ActiveConnections() < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->ActiveConnections(), 3u);

  server_->EndKeepAlive();
  EXPECT_TRUE(idle.ClosedWithin(wait));
  // A connection that has not yet sent its first request is not treated as idle: it still gets one
  // answer, marked as the last.
  fresh.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string first = fresh.ReadUntil("answer /b", wait);
  EXPECT_NE(first.find("answer /b"), std::string::npos) << first;
  EXPECT_NE(first.find("Connection: close"), std::string::npos) << first;
  release.set_value();
  const std::string got = busy.ReadUntil("answer /slow", wait);
  EXPECT_NE(got.find("answer /slow"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(busy.ClosedWithin(wait));
}

}  // namespace
}  // namespace tw::http
