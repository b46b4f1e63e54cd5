// TLS on a Conn: the client or server side of a TLS session over a connected
// Conn (a TCP FdConn, the downgrading listener's connection, a relay
// session), which the TLSConn owns. OpenSSL works on buffers of the
// TLSConn here and the bytes travel through the inner Conn, so its deadlines and its Close
// from any thread hold unchanged: a deadline set on the TLSConn bounds the
// handshake and every read and write, and Close wakes blocked callers at
// once. One reader thread and one writer thread may use a TLSConn at the
// same time, as with any Conn; the handshake runs once, on whichever comes
// first of Handshake, Read and Write. The contexts come from lib/tlsutil.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "net/conn.h"

struct ssl_st;
struct ssl_ctx_st;

namespace tw::net {

// The DER bytes of one X.509 certificate.
using Certificate = std::vector<uint8_t>;

// A shared handle on an OpenSSL context (SSL_CTX): the settings of one kind
// of TLS connection. Copies share the context; safe from any thread once
// built.
class TLSContext {
 public:
  TLSContext() = default;
  // Takes over the caller's reference to ctx.
  explicit TLSContext(ssl_ctx_st* ctx);

  ssl_ctx_st* Native() const { return ctx_.get(); }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  std::shared_ptr<ssl_ctx_st> ctx_;
};

class TLSConn final : public Conn {
 public:
  // The two sides of a session over conn with the settings of ctx, which
  // must be a built context.
  static std::unique_ptr<TLSConn> Client(std::unique_ptr<Conn> conn, const TLSContext& ctx);
  static std::unique_ptr<TLSConn> Server(std::unique_ptr<Conn> conn, const TLSContext& ctx);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Runs the handshake unless it ran; every later call returns its outcome.
  // The connection's deadlines bound it.
  base::Error Handshake();
  // The timed handshake: both deadlines are now + timeout while it runs and
  // are cleared afterwards, whatever the outcome.
  base::Error HandshakeWithin(base::Duration timeout);

  // The end of the stream is ErrEOF (the peer's close_notify, or the inner
  // connection ending between records), ErrUnexpectedEOF inside a record.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // A failed send leaves the record stream cut; every later Write then
  // returns that failure.
  base::Error Write(std::span<const uint8_t> buf) override;
  // Sends close_notify when no write is in flight and the socket takes it
  // at once, then closes the inner connection.
  base::Error Close() override;
  void SetReadDeadline(const base::Time& t) override;
  void SetWriteDeadline(const base::Time& t) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;

  // After the handshake: the application protocol both sides agreed on
  // ("" when none), the cipher suite's IANA code, and the certificates the
  // peer presented, its own first (empty when it sent none).
  std::string NegotiatedProtocol() const;
  uint16_t CipherSuite() const;
  std::vector<Certificate> PeerCertificates() const;

  Conn& Underlying() { return *conn_; }

 private:
  friend struct tlsBuffers;  // the OpenSSL side of inQ_ and outQ_

  TLSConn(std::unique_ptr<Conn> conn, ssl_st* ssl, bool server);
  base::Error runHandshake();
  // Sends what OpenSSL has written into its output buffer.
  base::Error flush();
  // Reads once from the inner connection into OpenSSL's input buffer.
  base::Error fill();

  // Set at construction.
  const std::unique_ptr<Conn> conn_;
  const bool server_;

  // Received bytes [off, len) of data, not yet taken by OpenSSL.
  struct chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t len = 0;
    size_t off = 0;
  };

  // The session and the bytes between it and the inner connection; guarded
  // by mu_, which is held only for OpenSSL calls and never across inner I/O.
  mutable std::mutex mu_;
  ssl_st* const ssl_;
  chunk inQ_;
  std::vector<uint8_t> outQ_;  // written by OpenSSL, not yet sent

  // One handshake, whichever thread comes first.
  std::mutex hsMu_;
  std::atomic<bool> handshakeDone_{false};
  base::Error handshakeErr_;  // guarded by hsMu_

  // Guarded by sendMu_, which makes each take-and-send one step so records
  // leave in the order OpenSSL made them. Taken before mu_.
  std::mutex sendMu_;
  std::vector<uint8_t> out_;
  base::Error writeErr_;

  // Touched only by the thread that reads (the handshake runs before any
  // read gets here): the next chunk to receive into, swapped into inQ_.
  chunk in_;

  std::atomic<bool> closed_{false};
};

// Checks a certificate against a host name (or IP address text) by the
// X.509 rules; a certificate without DNS names is checked by its common
// name. Fails with "x509: certificate is valid for <cn>, not <name>".
base::Error VerifyHostname(std::span<const uint8_t> der, std::string_view name);

}  // namespace tw::net
