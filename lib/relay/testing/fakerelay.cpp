/*
 * Runs a relay on two listening ports, with an accept thread for each port and a thread for each
 * tracked connection. On the relay port a device joins and stays in joined_ until its connection
 * ends, or a peer sends a connect request, which may lead to openSession. That registers a random
 * key in sessions_ and sends the joined device its invitation; two joins of the key on the session
 * port are then piped together. Shared state is guarded by mu_, and cv_ wakes the Wait methods
 * after the changes they look for. Helpers for certificates, ports and captured logs follow.
 */
#include "relay/testing/fakerelay.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "logger/logger.h"
#include "net/addr.h"
#include "net/ip.h"
#include "rand/pseudo.h"
#include "relay/client/client.h"
#include "relay/protocol/protocol.h"

namespace tw::relay::testing {

using tw::protocol::DeviceID;

namespace {

// Bounds the TLS handshake on the relay port and the wait for the first message on the session
// port.
constexpr base::Duration kHandshakeLimit = base::Seconds(10);

protocol::Message success() { return protocol::Response{.Code = 0, .Message = "success"}; }

bool isSuccess(const protocol::Message& m) {
  auto* r = std::get_if<protocol::Response>(&m);
  return r != nullptr && r->Code == 0;
}

// Any length other than kLength gives nullopt, so the copy into the fixed array cannot overrun and
// a malformed ID in a connect request counts as a device that is not joined.
std::optional<DeviceID> deviceIDOf(const std::vector<uint8_t>& b) {
  if (b.size() != DeviceID::kLength) return std::nullopt;
  std::array<uint8_t, DeviceID::kLength> a;
  std::copy(b.begin(), b.end(), a.begin());
  return DeviceID(a);
}

std::vector<uint8_t> idBytes(const DeviceID& id) {
  return std::vector<uint8_t>(id.Bytes().begin(), id.Bytes().end());
}

// Copies from one side to the other until either fails.
void pipe(net::Conn& from, net::Conn& to) {
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    // Read yields a byte count or an error, while Write yields an error that is true on failure.
    // Closing both ends afterwards makes the pipe of the opposite direction fail too, so both
    // threads finish together.
    auto n = from.Read(buf);
    if (!n || to.Write(std::span(buf.data(), *n))) break;
  }
  (void)from.Close();
  (void)to.Close();
}

}  // namespace

// One device's live relay connection. It is held by shared_ptr so that Send, Drop and openSession
// can go on using it after releasing mu_, even if the device leaves joined_ meanwhile.
struct FakeRelay::joined {
  std::shared_ptr<net::TLSConn> conn;
  std::mutex writeMu;  // tests and connect requests write at once
};

// A key that has been handed out but not yet joined twice; first is null until the first join
// arrives.
struct FakeRelay::session {
  std::shared_ptr<net::Conn> first;  // the join that waits for its partner
};

base::Result<std::unique_ptr<FakeRelay>> FakeRelay::Start(FakeRelayOptions opts) {
  std::unique_ptr<FakeRelay> r(new FakeRelay(std::move(opts)));
  auto s = client::RelaySettings(r->opts_.cert);
  s.peerCertificates = true;  // ask for the device's certificate
  if (!r->opts_.alpn) s.protocols.clear();
  auto ctx = tlsutil::BuildContext(s);
  // A failed return from here on destroys r, whose destructor runs Stop; no thread has started yet
  // and the listeners may still be null, which Stop checks for.
  if (!ctx) return base::Fail(ctx.error());
  r->ctx_ = *ctx;
  auto rl = net::Listen("tcp", net::JoinHostPort(r->opts_.host, std::to_string(r->opts_.port)));
  if (!rl) return base::Fail(rl.error());
  auto sl =
      net::Listen("tcp", net::JoinHostPort(r->opts_.host, std::to_string(r->opts_.sessionPort)));
  if (!sl) return base::Fail(sl.error());
  r->relayListener_ = std::move(*rl);
  r->sessionListener_ = std::move(*sl);
  // Read back from the listeners, because with port 0 in the options the system picks the number.
  r->port_ = r->relayListener_->Port();
  r->sessionPort_ = r->sessionListener_->Port();
  // The threads keep a plain pointer, which stays valid when the unique_ptr moves to the caller.
  // The context, listeners and ports are set before the threads start and not reassigned later, so
  // they are read without mu_.
  FakeRelay* self = r.get();
  self->spawn([self] { self->acceptLoop(*self->relayListener_, false); });
  self->spawn([self] { self->acceptLoop(*self->sessionListener_, true); });
  return r;
}

FakeRelay::FakeRelay(FakeRelayOptions opts) : opts_(std::move(opts)) {}

FakeRelay::~FakeRelay() { Stop(); }

void FakeRelay::spawn(std::function<void()> fn) {
  std::lock_guard g(mu_);
  // Checked under the same lock that guards threads_, so no thread can be added once Stop has set
  // stopped_.
  if (stopped_) return;
  threads_.emplace_back(std::move(fn));
}

void FakeRelay::Stop() {
  std::vector<std::shared_ptr<net::Conn>> conns;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    conns = conns_;
  }
  cv_.notify_all();
  if (relayListener_) (void)relayListener_->Close();
  if (sessionListener_) (void)sessionListener_->Close();
  for (auto& c : conns) (void)c->Close();
  // Threads are swapped out under mu_ but joined without it, since they take mu_ themselves before
  // they end. The loop finishes when a round finds no threads, so a second Stop, such as the
  // destructor's, returns at once.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard g(mu_);
      threads.swap(threads_);
      // Connections registered while stopping.
      for (auto& c : conns_) (void)c->Close();
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
}

// Taken from the leaf alone, so a certificate from ChainOfTwo gives the same ID as its leaf.
DeviceID FakeRelay::ID() const { return tw::protocol::NewDeviceID(opts_.cert.Leaf()); }

std::string FakeRelay::URL(bool pinned) const {
  std::string u = "relay://" + net::JoinHostPort(opts_.host, std::to_string(port_));
  if (pinned) u += "/?id=" + ID().String();
  return u;
}

bool FakeRelay::track(const std::shared_ptr<net::Conn>& conn) {
  {
    std::lock_guard g(mu_);
    // Testing stopped_ and adding to conns_ under one lock means a connection is either in the
    // list that Stop closes or refused and closed here.
    if (!stopped_) {
      conns_.push_back(conn);
      return true;
    }
  }
  (void)conn->Close();
  return false;
}

void FakeRelay::acceptLoop(net::TCPListener& l, bool sessions) {
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      // Stop closes the listener, which ends the loop; other accept errors are retried.
      if (base::Is(c.error(), net::ErrClosed)) return;
      continue;
    }
    {
      std::lock_guard g(mu_);
      // Only relay port connections count, and they count before the TLS handshake, so one that
      // fails its handshake is included.
      accepted_ += sessions ? 0 : 1;
    }
    if (sessions) {
      std::shared_ptr<net::Conn> conn = std::move(*c);
      if (track(conn)) spawn([this, conn] { serveSessionConn(conn); });
    } else {
      // The handshake itself runs in serveRelayConn on the connection's own thread, so a slow peer
      // does not hold up the accept loop.
      std::shared_ptr<net::TLSConn> tls = net::TLSConn::Server(std::move(*c), ctx_);
      if (track(tls)) spawn([this, tls] { serveRelayConn(tls); });
    }
  }
}

void FakeRelay::serveRelayConn(std::shared_ptr<net::TLSConn> conn) {
  if (conn->HandshakeWithin(kHandshakeLimit)) {
    (void)conn->Close();
    return;
  }
  auto certs = conn->PeerCertificates();
  // Peers that present no certificate all share the EmptyDeviceID entry.
  const DeviceID id =
      certs.empty() ? tw::protocol::EmptyDeviceID : tw::protocol::NewDeviceID(certs.front());
  auto first = protocol::ReadMessage(*conn);
  if (!first) {
    (void)conn->Close();
    return;
  }

  if (auto* req = std::get_if<protocol::ConnectRequest>(&*first)) {
    std::optional<protocol::Message> answer;
    bool wantedJoined = false;
    {
      // The scripted answer and the joined state are copied out together; openSession below locks
      // mu_ itself, so it must be called after this lock is released.
      std::lock_guard g(mu_);
      connectRequests_++;
      answer = connectAnswer_;
      if (auto wanted = deviceIDOf(req->ID)) wantedJoined = joined_.count(*wanted) > 0;
    }
    cv_.notify_all();
    // A scripted answer wins, then a session if the wanted device is joined, then code 1. The
    // joined device gets ServerSocket true and the requester false.
    if (!answer && wantedJoined) {
      // The requester's address stays empty: it stands for this relay.
      auto inv = openSession(*deviceIDOf(req->ID), id, true, {});
      inv.Address.clear();
      answer = inv;
    }
    if (!answer) answer = protocol::Response{.Code = 1, .Message = "not connected"};
    (void)protocol::WriteMessage(*conn, *answer);
    (void)conn->Close();
    return;
  }
  if (!std::holds_alternative<protocol::JoinRelayRequest>(*first)) {
    (void)conn->Close();
    return;
  }

  const protocol::Message answer = opts_.joinAnswer ? *opts_.joinAnswer : success();
  // The answer is written before the device enters joined_, so no invitation or Send can come
  // ahead of it. A client may therefore see success slightly before Invite can find it; WaitJoined
  // closes that gap.
  if (protocol::WriteMessage(*conn, answer) || !isSuccess(answer)) {
    (void)conn->Close();
    return;
  }
  auto j = std::make_shared<joined>();
  j->conn = conn;
  {
    std::lock_guard g(mu_);
    // A second join with the same ID replaces the first entry, while joins_ keeps counting both.
    joined_[id] = j;
    joins_[id]++;
  }
  cv_.notify_all();
  // Reads until the connection fails, which is also how Drop and Stop end this thread. Messages
  // other than Pong are read and ignored.
  for (;;) {
    auto m = protocol::ReadMessage(*conn);
    if (!m) break;
    if (std::holds_alternative<protocol::Pong>(*m)) {
      {
        std::lock_guard g(mu_);
        pongs_[id]++;
      }
      cv_.notify_all();
    }
  }
  (void)conn->Close();
  {
    std::lock_guard g(mu_);
    // Erases only its own entry: if the device has joined again meanwhile, the map holds the newer
    // connection and must keep it.
    if (auto it = joined_.find(id); it != joined_.end() && it->second == j) joined_.erase(it);
  }
  cv_.notify_all();
}

protocol::SessionInvitation FakeRelay::openSession(const DeviceID& to, const DeviceID& from,
                                                   bool serverSocket,
                                                   std::vector<uint8_t> address) {
  std::vector<uint8_t> key(32);
  for (auto& b : key) b = static_cast<uint8_t>(rand::Pseudo().Intn(256));
  std::shared_ptr<joined> target;
  {
    std::lock_guard g(mu_);
    // Registered before the invitation is sent, so a device that joins the session at once finds
    // its key.
    sessions_[key] = std::make_shared<session>();
    if (auto it = joined_.find(to); it != joined_.end()) target = it->second;
  }
  if (target) {
    protocol::SessionInvitation inv{.From = idBytes(from),
                                    .Key = key,
                                    .Address = std::move(address),
                                    .Port = static_cast<uint16_t>(sessionPort_),
                                    .ServerSocket = serverSocket};
    // Keeps this write from mixing with a concurrent Send on the same connection; mu_ is not held
    // while writing.
    std::lock_guard w(target->writeMu);
    (void)protocol::WriteMessage(*target->conn, inv);
  }
  auto ip = net::ParseIP(opts_.host);
  std::vector<uint8_t> relayIP;
  // A host that is not an IP literal leaves the address empty.
  if (ip) relayIP.assign(ip->Bytes().begin(), ip->Bytes().end());
  // The mirror image of the invitation above: the same key and port, but From names the joined
  // device and the role is reversed.
  return protocol::SessionInvitation{.From = idBytes(to),
                                     .Key = key,
                                     .Address = relayIP,
                                     .Port = static_cast<uint16_t>(sessionPort_),
                                     .ServerSocket = !serverSocket};
}

std::optional<protocol::SessionInvitation> FakeRelay::Invite(const DeviceID& to,
                                                             const DeviceID& from,
                                                             bool serverSocket,
                                                             std::vector<uint8_t> address) {
  {
    std::lock_guard g(mu_);
    // If the device leaves between this check and openSession, nothing is sent to it, yet the
    // other side's invitation is still returned.
    if (joined_.count(to) == 0) return std::nullopt;
  }
  return openSession(to, from, serverSocket, std::move(address));
}

void FakeRelay::serveSessionConn(std::shared_ptr<net::Conn> conn) {
  // The deadline covers only the first message and is reset afterwards, since waiting for a
  // partner or piping may take longer.
  conn->SetReadDeadline(base::RealClock().Now().Add(kHandshakeLimit));
  auto m = protocol::ReadMessage(*conn);
  conn->SetReadDeadline({});
  if (!m) {
    (void)conn->Close();
    return;
  }
  std::optional<protocol::Message> scripted;
  std::shared_ptr<session> s;
  std::vector<uint8_t> key;
  // Any other message leaves key empty, which matches no session because openSession makes keys of
  // 32 bytes.
  if (auto* join = std::get_if<protocol::JoinSessionRequest>(&*m)) key = join->Key;
  {
    std::lock_guard g(mu_);
    sessionJoins_++;
    scripted = sessionAnswer_;
    if (auto it = sessions_.find(key); it != sessions_.end()) s = it->second;
  }
  cv_.notify_all();
  if (scripted) {
    (void)protocol::WriteMessage(*conn, *scripted);
    // Silent until the other end closes it (or Stop does).
    uint8_t b[64];
    // Incoming bytes are discarded until Read fails. A close by Stop ends the loop as well and is
    // counted like one by the other end.
    while (conn->Read(b)) {
    }
    {
      std::lock_guard g(mu_);
      sessionsClosed_++;
    }
    cv_.notify_all();
    return;
  }
  if (!s) {
    (void)protocol::WriteMessage(*conn,
                                 protocol::Response{.Code = 1, .Message = "no such session"});
    (void)conn->Close();
    return;
  }
  std::shared_ptr<net::Conn> partner;
  {
    std::lock_guard g(mu_);
    if (!s->first) {
      // This thread ends here, while the session keeps the connection alive for the partner's
      // thread. No answer is sent yet, so the first side hears success only once both have joined.
      s->first = conn;
      return;  // the partner's join does the rest
    }
    partner = s->first;
    // A key serves one pair: a third join of it is told "no such session".
    sessions_.erase(key);
  }
  if (protocol::WriteMessage(*partner, success()) || protocol::WriteMessage(*conn, success())) {
    (void)partner->Close();
    (void)conn->Close();
    return;
  }
  // One thread for each direction. If Stop has already begun, spawn does nothing, and the pipe
  // below ends because the tracked connections are closed.
  spawn([partner, conn] { pipe(*partner, *conn); });
  pipe(*conn, *partner);
}

bool FakeRelay::WaitJoined(const DeviceID& id, bool joined, base::Duration limit) {
  std::unique_lock g(mu_);
  // Returns the predicate's value at the end, so a timeout gives false and a state already reached
  // returns at once.
  return cv_.wait_for(g, std::chrono::nanoseconds(limit.Nanoseconds()),
                      [&] { return (joined_.count(id) > 0) == joined; });
}

int FakeRelay::Joins(const DeviceID& id) {
  std::lock_guard g(mu_);
  // An unknown device gets an entry of 0 here.
  return joins_[id];
}

bool FakeRelay::WaitJoins(const DeviceID& id, int n, base::Duration limit) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::nanoseconds(limit.Nanoseconds()),
                      [&] { return joins_[id] >= n; });
}

base::Error FakeRelay::Send(const DeviceID& to, const protocol::Message& m) {
  std::shared_ptr<joined> j;
  {
    std::lock_guard g(mu_);
    if (auto it = joined_.find(to); it != joined_.end()) j = it->second;
  }
  if (!j) return base::NewError("not joined");
  std::lock_guard w(j->writeMu);
  return protocol::WriteMessage(*j->conn, m);
}

bool FakeRelay::WaitPongs(const DeviceID& id, int n, base::Duration limit) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::nanoseconds(limit.Nanoseconds()),
                      [&] { return pongs_[id] >= n; });
}

void FakeRelay::Drop(const DeviceID& id) {
  std::shared_ptr<joined> j;
  {
    std::lock_guard g(mu_);
    if (auto it = joined_.find(id); it != joined_.end()) j = it->second;
  }
  // Only closes the connection; the device leaves joined_ when its read loop notices, so wait with
  // WaitJoined(id, false) before relying on it.
  if (j) (void)j->conn->Close();
}

void FakeRelay::SetConnectAnswer(std::optional<protocol::Message> answer) {
  std::lock_guard g(mu_);
  connectAnswer_ = std::move(answer);
}

void FakeRelay::SetSessionAnswer(std::optional<protocol::Message> answer) {
  std::lock_guard g(mu_);
  sessionAnswer_ = std::move(answer);
}

int FakeRelay::ConnectRequests() {
  std::lock_guard g(mu_);
  return connectRequests_;
}

int FakeRelay::Accepted() {
  std::lock_guard g(mu_);
  return accepted_;
}

bool FakeRelay::WaitSessionsClosed(int n, base::Duration limit) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::nanoseconds(limit.Nanoseconds()),
                      [&] { return sessionsClosed_ >= n; });
}

int FakeRelay::SessionJoins() {
  std::lock_guard g(mu_);
  return sessionJoins_;
}

// The lock is held while a certificate is made, so concurrent callers with one key share one
// result. The returned reference stays valid because map entries do not move and none is erased.
// The number which only separates entries: ("a", 0) and ("a", 1) are two certificates with the
// same name.
const tlsutil::Certificate& Cert(const std::string& name, int which) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, tlsutil::Certificate> made;
  std::lock_guard lk(mu);
  auto key = std::make_pair(name, which);
  if (auto it = made.find(key); it != made.end()) return it->second;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/tw-relay-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) base::Bug("mkdtemp failed");
  const std::string d = dir;
  auto c = tlsutil::NewCertificate(d + "/cert.pem", d + "/key.pem", name, 0);
  if (!c) base::Bug("certificate: " + c.error().Text());
  std::filesystem::remove_all(d);
  return made.emplace(key, *c).first->second;
}

tlsutil::Certificate ChainOfTwo(const tlsutil::Certificate& leaf,
                                const tlsutil::Certificate& other) {
  std::vector<net::Certificate> chain{leaf.Leaf(), other.Leaf()};
  // The deleter frees nothing; it holds a copy of leaf, which keeps the borrowed key alive as long
  // as the new certificate uses it.
  auto key = std::shared_ptr<evp_pkey_st>(leaf.PrivateKey(), [keep = leaf](evp_pkey_st*) {});
  return tlsutil::Certificate(std::move(chain), std::move(key));
}

int FreePort() {
  // Port 0 asks the system for a free port; the listener is released on return, so the caller can
  // bind that number.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l) base::Bug("listen: " + l.error().Text());
  return (*l)->Port();
}

Logs::Logs() {
  // The callback captures this and replaces the default logger's output, so two Logs must not live
  // at once: the first destroyed would clear the output of the other.
  logger::DefaultLogger().SetOutput([this](std::string_view line) {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  });
  logger::DefaultLogger().SetDebug("relay", true);
  logger::DefaultLogger().SetDebug("connections", true);
}

Logs::~Logs() {
  logger::DefaultLogger().SetDebug("relay", false);
  logger::DefaultLogger().SetDebug("connections", false);
  // Detaches the callback before the members it writes to are destroyed.
  logger::DefaultLogger().SetOutput(nullptr);
}

size_t Logs::Count(std::initializer_list<std::string_view> parts) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : lines_) {
    // Adds 1 for a line that holds all parts in any order; an empty list of parts matches every
    // line.
    n += std::all_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return l.find(p) != std::string::npos; });
  }
  return n;
}

bool Logs::WaitFor(std::initializer_list<std::string_view> parts, base::Duration limit) {
  std::unique_lock lk(mu_);
  // Lines captured before the call count too, so a match already logged returns at once.
  return cv_.wait_for(lk, std::chrono::nanoseconds(limit.Nanoseconds()), [&] {
    for (const auto& l : lines_) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view p) { return l.find(p) != std::string::npos; })) {
        return true;
      }
    }
    return false;
  });
}

std::string Logs::Dump() {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

}  // namespace tw::relay::testing
