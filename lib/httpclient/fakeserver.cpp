/*
 * Serves scripted HTTP or HTTPS answers, and proxies requests, on 127.0.0.1. A connServer accepts
 * connections and gives each a thread that runs its owner's serve(). FakeServer reads one request,
 * records it and answers from its script; RecordingProxy records it and joins the client to the
 * routed address. Script, routes and records are shared between those threads and the test, so
 * both sides take the owner's mu_. The owners' destructors drop the connServer first, which joins
 * its threads while that state still exists.
 */
#include "httpclient/fakeserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/io.h"
#include "net/addr.h"
#include "tlsutil/context.h"

namespace tw::httpclient::testing {

namespace {

// Bounds on what a fake reads of one request.
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 16 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, hence the casts. The size test before it
           // keeps the comparison from running past the end of b.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string headerOf(const std::vector<HeaderField>& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool writeAll(net::Conn& c, std::string_view s) {
  // Write returns an error that is true on failure, so the negation gives true for success.
  return !c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Reads one request (head and Content-Length body); false when the client
// went away or sent something else.
bool readRequest(net::Conn& c, RecordedRequest& r) {
  std::string buf;
  size_t end;
  uint8_t chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the 65536-byte bound by at most one chunk of
    // 4096.
    if (buf.size() > kMaxHead) return false;
    auto n = c.Read(chunk);
    if (!n || *n == 0) return false;
    buf.append(reinterpret_cast<char*>(chunk), *n);
  }
  // These views point into buf, which must not change until the header loop is done.
  std::string_view head(buf.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  // The target lies between the first and last space. In "GET /a HTTP/1.1" they are at 3 and 6, so
  // it is the 2 characters from 4. With fewer than two spaces the line is refused.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // lineEnd is the end of the line just handled. It is npos after the last header, or at once when
  // there are none. A line without a colon is passed over.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  // The reads for the head may have taken in the start of the body, which begins after the 4-byte
  // blank line mark.
  r.body = buf.substr(end + 4);
  size_t want = 0;
  if (auto cl = headerOf(r.headers, "Content-Length"); !cl.empty()) want = std::stoul(cl);
  if (want > kMaxBody) return false;
  while (r.body.size() < want) {
    auto n = c.Read(chunk);
    if (!n || *n == 0) return false;
    r.body.append(reinterpret_cast<char*>(chunk), *n);
  }
  // Cuts off anything beyond the declared length. Without a Content-Length that is everything, as
  // want is 0.
  r.body.resize(want);
  return true;
}

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Copies from one connection to the other until either ends, then closes
// both so the opposite copy ends too.
void pipe(net::Conn& from, net::Conn& to) {
  uint8_t buf[16384];
  while (true) {
    auto n = from.Read(buf);
    if (!n || *n == 0 || to.Write(std::span<const uint8_t>(buf, *n))) break;
  }
  from.Close();
  to.Close();
}

// A plain connect to an IPv4 host:port: never through a proxy, whatever
// the environment says.
std::unique_ptr<net::Conn> dialLoopback(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  // Only numeric IPv4 addresses are accepted; a name gives nullptr.
  if (inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr) != 1) return nullptr;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<net::FdConn>(fd);
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const { return headerOf(headers, name); }

connServer::connServer(Handler h) : handler_(std::move(h)) {
  // Port 0 lets the system pick a free port, so fakes can run side by side. Addr() then gives the
  // real one.
  auto l = net::Listen("tcp4", "127.0.0.1:0");
  if (!l) base::Bug("fake server: " + l.error().Text());
  listener_ = std::move(*l);
  addr_ = listener_->Addr();
  // Started last, since the thread uses listener_ at once. The loop ends when Accept fails, as it
  // does after the destructor closes the listener.
  loop_ = std::thread([this] {
    while (auto c = listener_->Accept()) {
      // Shared by the handler and conns_, so the destructor can close a connection that its
      // handler is still reading.
      std::shared_ptr<net::Conn> conn(std::move(*c));
      accepted_++;
      std::lock_guard lk(mu_);
      conns_.push_back(conn);
      handlers_.emplace_back([this, conn] { handler_(*conn); });
    }
  });
}

// The order matters. Closing the listener and joining the loop means no connection can be added
// any more; closing the connections then wakes handlers blocked in a read, and only after that can
// they be joined.
connServer::~connServer() {
  listener_->Close();
  loop_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
}

FakeServer::FakeServer(Options opts) : opts_(std::move(opts)) {
  if (!opts_.certificate.Empty()) {
    tlsutil::ContextSettings s;
    s.certificate = opts_.certificate;
    s.peerCertificates = opts_.requestClientCertificate;
    auto ctx = tlsutil::BuildContext(s);
    if (!ctx) base::Bug("fake server: " + ctx.error().Text());
    ctx_ = *ctx;
  }
  // Made last: a client may connect at once, and serve() reads ctx_.
  server_ = std::make_unique<connServer>([this](net::Conn& c) { serve(c); });
}

FakeServer::~FakeServer() { server_.reset(); }

void FakeServer::Handle(Script s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

void FakeServer::Respond(FakeResponse r) {
  // The response is captured by value, so each request gets its own copy.
  Handle([r](const RecordedRequest&) { return r; });
}

std::string FakeServer::URL(std::string_view path) const {
  return (ctx_ ? "https://" : "http://") + Addr() + std::string(path);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeServer::serve(net::Conn& raw) {
  // The connection belongs to connServer; a TLS session needs one it owns,
  // so it wraps a forwarding view.
  struct view final : net::Conn {
    explicit view(net::Conn& c) : c_(c) {}
    base::Result<size_t> Read(std::span<uint8_t> b) override { return c_.Read(b); }
    base::Error Write(std::span<const uint8_t> b) override { return c_.Write(b); }
    base::Error Close() override { return c_.Close(); }
    void SetReadDeadline(const base::Time& t) override { c_.SetReadDeadline(t); }
    void SetWriteDeadline(const base::Time& t) override { c_.SetWriteDeadline(t); }
    std::string LocalAddr() const override { return c_.LocalAddr(); }
    std::string RemoteAddr() const override { return c_.RemoteAddr(); }
    net::Conn& c_;
  };
  std::unique_ptr<net::TLSConn> tls;
  net::Conn* c = &raw;
  RecordedRequest r;
  if (ctx_) {
    tls = net::TLSConn::Server(std::make_unique<view>(raw), ctx_);
    // A failed handshake leaves no record, so tests can take an empty Requests() to mean that
    // nothing was sent.
    if (tls->Handshake()) return;
    r.tls = true;
    r.clientCertificates = tls->PeerCertificates();
    c = tls.get();
  }
  if (!readRequest(*c, r)) return;
  Script script;
  {
    std::lock_guard lk(mu_);
    // Recorded before answering: a client that has its answer finds the request on record, and a
    // test can wait for a request that will hang.
    requests_.push_back(r);
    // Copied so that the script runs without mu_ and may itself call Requests() or Handle().
    script = script_;
  }
  FakeResponse resp = script ? script(r) : FakeResponse{};
  if (resp.hang) {
    uint8_t b[1];
    // Discards input until the client leaves or the destructor closes the connection.
    while (auto n = c->Read(b)) {
      if (*n == 0) break;
    }
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     (resp.reason.empty() ? reasonOf(resp.status) : resp.reason) + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  // This tells the client where the body ends, since on plain HTTP conns_ keeps the socket open
  // after this handler returns. An endless body has no such end.
  if (!resp.endless) head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!writeAll(*c, head)) return;
  if (resp.endless) {
    if (resp.body.empty()) resp.body.assign(16384, 'x');
    while (writeAll(*c, resp.body)) {
    }
    return;
  }
  // A HEAD answer keeps the Content-Length of the body but leaves the body out.
  if (r.method != "HEAD") writeAll(*c, resp.body);
  if (tls) tls->Close();
}

RecordingProxy::RecordingProxy() {
  server_ = std::make_unique<connServer>([this](net::Conn& c) { serve(c); });
}

RecordingProxy::~RecordingProxy() { server_.reset(); }

void RecordingProxy::Route(std::string host, std::string address) {
  std::lock_guard lk(mu_);
  routes_[std::move(host)] = std::move(address);
}

std::vector<RecordedRequest> RecordingProxy::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void RecordingProxy::serve(net::Conn& c) {
  RecordedRequest r;
  if (!readRequest(c, r)) return;
  std::string hostPort = r.target;
  if (r.method != "CONNECT") {
    size_t scheme = hostPort.find("://");
    if (scheme != std::string::npos) hostPort.erase(0, scheme + 3);
    hostPort = hostPort.substr(0, hostPort.find('/'));
  }
  std::string host = hostPort;
  if (auto hp = net::SplitHostPort(hostPort)) host = hp->first;
  std::string route;
  {
    std::lock_guard lk(mu_);
    // Recorded before the route is looked up, so refused hosts show up as well.
    requests_.push_back(r);
    if (auto it = routes_.find(host); it != routes_.end()) route = it->second;
  }
  if (route.empty()) {
    writeAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  auto up = dialLoopback(route);
  if (!up) {
    writeAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (r.method == "CONNECT") {
    // The client waits for this answer before it starts TLS. From here on the proxy only copies
    // bytes.
    if (!writeAll(c, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  } else {
    std::string req = r.method + " " + r.target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers) req += k + ": " + v + "\r\n";
    req += "\r\n" + r.body;
    if (!writeAll(*up, req)) return;
  }
  // One thread for each direction. It uses up and c by reference, so it must be joined before this
  // function returns.
  std::thread back([&] { pipe(*up, c); });
  pipe(c, *up);
  back.join();
}

}  // namespace tw::httpclient::testing
