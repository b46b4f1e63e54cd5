// One port for TLS and plain connections (the GUI's HTTP and HTTPS): the
// DowngradingListener looks at the first byte each client sends and serves
// it as the server side of TLS when that byte opens a TLS handshake, plain
// otherwise. Accept hands each connection on at once and the look happens
// on the first use of the connection, in the task that serves it, so a
// client that connects and says nothing holds up no one else. Owned by the
// server; Accept from one thread, Close and Addr from any.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls.h"

namespace tw::tlsutil {

// "failed to identify socket type": the first byte did not arrive.
extern const base::Error ErrIdentificationFailed;

// How long a connection may stay silent before it counts as plain.
inline constexpr base::Duration kIdentifyTimeout = base::Seconds(1);

// The first byte of a TLS handshake record.
inline constexpr uint8_t kTLSHandshakeRecord = 0x16;

// An accepted connection whose first byte was already read: Read hands that
// byte out first, alone, and then reads on from the connection. Every other
// operation goes to the connection. One reader and one writer at a time.
class UnionedConnection final : public net::Conn {
 public:
  UnionedConnection(std::unique_ptr<net::Conn> conn, uint8_t first)
      : conn_(std::move(conn)), first_(first) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  base::Error Close() override { return conn_->Close(); }
  void SetReadDeadline(const base::Time& t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(const base::Time& t) override { conn_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  const std::unique_ptr<net::Conn> conn_;
  std::optional<uint8_t> first_;  // touched only by the reader
};

// An accepted connection, not yet identified. Its first Read or Write (or
// IsTLS) looks at the first byte, for at most the identify time-out, and
// from then on it is the TLS server connection or the plain one. A silent
// or failing client is plain, without error. Close works from any thread,
// also during the look.
class DowngradedConn final : public net::Conn {
 public:
  DowngradedConn(std::unique_ptr<net::FdConn> conn, net::TLSContext tls,
                 base::Duration identifyTimeout);

  // Whether the connection speaks TLS; identifies it first.
  bool IsTLS();
  // The TLS connection after identification; null for a plain one.
  net::TLSConn* TLS();

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> buf) override;
  base::Error Close() override;
  // Kept across the look, which uses a read deadline of its own.
  void SetReadDeadline(const base::Time& t) override;
  void SetWriteDeadline(const base::Time& t) override { raw_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  void identify();

  // Set at construction. raw_ is the accepted socket, owned through active_
  // (or pending_ before the look) and alive as long as this object.
  net::FdConn* const raw_;
  const net::TLSContext tls_;
  const base::Duration identifyTimeout_;

  std::mutex mu_;                         // one look, whichever caller comes first
  std::unique_ptr<net::FdConn> pending_;  // guarded by mu_
  std::atomic<bool> identified_{false};
  // Written once under mu_ before identified_ is set, read-only after.
  std::unique_ptr<net::Conn> active_;
  net::TLSConn* tlsConn_ = nullptr;
  std::atomic<int64_t> readDeadlineNs_{0};  // the caller's, 0 for none
};

// What AcceptNoWrapTLS found: the connection (the UnionedConnection when
// the first byte came), whether it starts with TLS, and
// ErrIdentificationFailed with the bare connection when the byte did not
// come.
struct Identified {
  std::unique_ptr<net::Conn> conn;
  bool isTLS = false;
  base::Error err;
};

class DowngradingListener {
 public:
  DowngradingListener(std::unique_ptr<net::TCPListener> inner, net::TLSContext tls,
                      base::Duration identifyTimeout = kIdentifyTimeout);

  // The next connection, at once, unidentified; the listener's accept error
  // unchanged.
  base::Result<std::unique_ptr<DowngradedConn>> Accept();
  // The next connection with its first byte looked at here, in the
  // caller's thread: conn null and err set on an accept error.
  Identified AcceptNoWrapTLS();
  base::Error Close() { return inner_->Close(); }
  std::string Addr() const { return inner_->Addr(); }

 private:
  const std::unique_ptr<net::TCPListener> inner_;
  const net::TLSContext tls_;
  const base::Duration identifyTimeout_;
};

}  // namespace tw::tlsutil
