/*
 * Tells TLS clients from plain ones by their first byte, then replays that byte so the next reader
 * sees the stream whole. DowngradedConn does this lazily, on first use, while AcceptNoWrapTLS does
 * it before returning; both wait in firstByte and replay through UnionedConnection. In
 * DowngradedConn, active_ may be touched only after identify() has returned or identified_ has
 * been read as true.
 */
#include "tlsutil/downgrade.h"

#include <algorithm>

#include "base/clock.h"

namespace tw::tlsutil {

const base::Error ErrIdentificationFailed = base::NewError("failed to identify socket type");

namespace {

// Reads the first byte, waiting at most timeout, and then puts back the
// read deadline `restore` (a zero Time for none).
base::Result<uint8_t> firstByte(net::Conn& conn, base::Duration timeout,
                                const base::Time& restore) {
  conn.SetReadDeadline(base::RealClock().Now().Add(timeout));
  uint8_t b = 0;
  auto n = conn.Read({&b, 1});
  // Put back before the result is checked, so a failed look does not leave an expired deadline
  // behind that would fail later reads too.
  conn.SetReadDeadline(restore);
  if (!n) return base::Fail(n.error());
  return b;
}

}  // namespace

base::Result<size_t> UnionedConnection::Read(std::span<uint8_t> buf) {
  if (!first_) return conn_->Read(buf);
  // An empty buffer has no room for the byte, which stays for the next call.
  if (buf.empty()) return size_t{0};
  buf[0] = *first_;
  first_.reset();
  // Returns with the one byte rather than reading on, since a further read could block while data
  // is already at hand.
  return size_t{1};
}

DowngradedConn::DowngradedConn(std::unique_ptr<net::FdConn> conn, net::TLSContext tls,
                               base::Duration identifyTimeout)
    : raw_(conn.get()),
      tls_(std::move(tls)),
      identifyTimeout_(identifyTimeout),
      pending_(std::move(conn)) {}

void DowngradedConn::identify() {
  // The acquire pairs with the release store at the end, making active_ and tlsConn_ visible
  // without the lock. Callers that waited for mu_ check again, because pending_ has been moved
  // from by then.
  if (identified_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(mu_);
  if (identified_) return;
  int64_t restoreNs = readDeadlineNs_.load();
  auto b = firstByte(*pending_, identifyTimeout_,
                     restoreNs == 0 ? base::Time() : base::Time::UnixNano(restoreNs));
  // Later calls of SetReadDeadline reach raw_ directly; one made during
  // the look must survive it.
  if (int64_t now = readDeadlineNs_.load(); now != restoreNs) {
    raw_->SetReadDeadline(now == 0 ? base::Time() : base::Time::UnixNano(now));
  }
  if (!b) {
    // Silent, gone or closed: plain, and the server meets what follows.
    active_ = std::move(pending_);
  } else if (*b == kTLSHandshakeRecord) {
    auto tls =
        net::TLSConn::Server(std::make_unique<UnionedConnection>(std::move(pending_), *b), tls_);
    tlsConn_ = tls.get();
    active_ = std::move(tls);
  } else {
    active_ = std::make_unique<UnionedConnection>(std::move(pending_), *b);
  }
  identified_.store(true, std::memory_order_release);
}

bool DowngradedConn::IsTLS() {
  identify();
  return tlsConn_ != nullptr;
}

net::TLSConn* DowngradedConn::TLS() {
  identify();
  return tlsConn_;
}

base::Result<size_t> DowngradedConn::Read(std::span<uint8_t> buf) {
  identify();
  return active_->Read(buf);
}

base::Error DowngradedConn::Write(std::span<const uint8_t> buf) {
  identify();
  return active_->Write(buf);
}

base::Error DowngradedConn::Close() {
  // Takes no lock: identify() holds mu_ for the whole look, and waiting for it could delay the
  // close by the full time-out.
  if (identified_.load(std::memory_order_acquire)) return active_->Close();
  // Wakes a look in progress; the connection then counts as plain.
  return raw_->Close();
}

void DowngradedConn::SetReadDeadline(const base::Time& t) {
  // Stored before it is set on the socket. If the look's restore then overwrites the socket's
  // deadline, identify() still finds the new value and applies it again.
  readDeadlineNs_ = t.IsZero() ? 0 : t.UnixNanos();
  raw_->SetReadDeadline(t);
}

DowngradingListener::DowngradingListener(std::unique_ptr<net::TCPListener> inner,
                                         net::TLSContext tls, base::Duration identifyTimeout)
    : inner_(std::move(inner)), tls_(std::move(tls)), identifyTimeout_(identifyTimeout) {}

base::Result<std::unique_ptr<DowngradedConn>> DowngradingListener::Accept() {
  auto conn = inner_->Accept();
  if (!conn) return base::Fail(conn.error());
  return std::make_unique<DowngradedConn>(std::move(*conn), tls_, identifyTimeout_);
}

Identified DowngradingListener::AcceptNoWrapTLS() {
  auto conn = inner_->Accept();
  if (!conn) return {.err = conn.error()};
  auto b = firstByte(**conn, identifyTimeout_, base::Time());
  // A time-out and a failed read give the same error here; the cause held in b is dropped.
  if (!b) return {.conn = std::move(*conn), .err = ErrIdentificationFailed};
  return {.conn = std::make_unique<UnionedConnection>(std::move(*conn), *b),
          .isTLS = *b == kTLSHandshakeRecord};
}

}  // namespace tw::tlsutil
