#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "base/time.h"
#include "net/internal.h"

namespace tw::net {

namespace {

// Plain text handed to OpenSSL per call, so a large write holds at most
// this much (plus record overhead) in memory before it is sent.
constexpr size_t kWriteChunk = 64 * 1024;
// Bytes taken from the inner connection per read: four full records.
constexpr size_t kReadChunk = 4 * (16 * 1024 + 256);

// The reason of the newest OpenSSL error on this thread's queue.
std::string lastError() {
  unsigned long code = 0;
  while (unsigned long c = ERR_get_error()) code = c;
  if (code == 0) return "internal error";
  if (const char* r = ERR_reason_error_string(code)) return r;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The error of an OpenSSL call that failed with SSL_get_error code e.
base::Error sslError(int e, const std::string& why) {
  if (e == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
  return base::NewError("tls: " + why);
}

// Outcome of one OpenSSL call, taken while the lock is held.
struct callResult {
  int rc = 0;
  int err = SSL_ERROR_NONE;
  std::string why;
};

callResult outcome(ssl_st* ssl, int rc) {
  callResult r{.rc = rc};
  if (rc != 1) {
    r.err = SSL_get_error(ssl, rc);
    if (r.err == SSL_ERROR_SSL || r.err == SSL_ERROR_SYSCALL) r.why = lastError();
  }
  return r;
}

}  // namespace

TLSContext::TLSContext(ssl_ctx_st* ctx) : ctx_(ctx, SSL_CTX_free) {}

namespace {

SSL* newSession(const TLSContext& ctx) {
  if (!ctx) base::Bug("tls: session without a context");
  SSL* ssl = SSL_new(ctx.Native());
  if (ssl == nullptr) base::Bug("tls: new session: " + lastError());
  return ssl;
}

}  // namespace

std::unique_ptr<TLSConn> TLSConn::Client(std::unique_ptr<Conn> conn, const TLSContext& ctx) {
  return std::unique_ptr<TLSConn>(new TLSConn(std::move(conn), newSession(ctx), false));
}

std::unique_ptr<TLSConn> TLSConn::Server(std::unique_ptr<Conn> conn, const TLSContext& ctx) {
  return std::unique_ptr<TLSConn>(new TLSConn(std::move(conn), newSession(ctx), true));
}

namespace {

long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

// The two ends of a session's byte path as OpenSSL sees them: it reads
// records from the TLSConn's input chunk and appends the records it makes
// to its output vector. Both are touched only under the TLSConn's lock, and
// no byte is copied more than once on either side.
struct tlsBuffers {
  static int inRead(BIO* b, char* out, size_t n, size_t* got) {
    auto& q = static_cast<TLSConn*>(BIO_get_data(b))->inQ_;
    BIO_clear_retry_flags(b);
    size_t avail = q.len - q.off;
    if (avail == 0) {
      // "Wait for more", never the end of the stream: that is for the
      // inner connection to report.
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    size_t m = std::min(n, avail);
    std::memcpy(out, q.data.get() + q.off, m);
    q.off += m;
    *got = m;
    return 1;
  }

  static int outWrite(BIO* b, const char* in, size_t n, size_t* written) {
    auto& v = static_cast<TLSConn*>(BIO_get_data(b))->outQ_;
    v.insert(v.end(), in, in + n);
    *written = n;
    return 1;
  }

  static const BIO_METHOD* method(bool input) {
    static const BIO_METHOD* const methods[2] = {make(false), make(true)};
    return methods[input ? 1 : 0];
  }

  static BIO_METHOD* make(bool input) {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                 input ? "tw tls in" : "tw tls out");
    if (m == nullptr) base::Bug("tls: out of memory for a BIO method");
    if (input) {
      BIO_meth_set_read_ex(m, inRead);
    } else {
      BIO_meth_set_write_ex(m, outWrite);
    }
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, create);
    return m;
  }
};

TLSConn::TLSConn(std::unique_ptr<Conn> conn, ssl_st* ssl, bool server)
    : conn_(std::move(conn)), server_(server), ssl_(ssl) {
  BIO* rbio = BIO_new(tlsBuffers::method(true));
  BIO* wbio = BIO_new(tlsBuffers::method(false));
  if (rbio == nullptr || wbio == nullptr) base::Bug("tls: out of memory for buffers");
  BIO_set_data(rbio, this);
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio, wbio);
  if (server_) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TLSConn::~TLSConn() {
  Close();
  SSL_free(ssl_);  // frees both BIOs
}

base::Error TLSConn::flush() {
  std::lock_guard sl(sendMu_);
  {
    std::lock_guard lk(mu_);
    if (outQ_.empty()) return writeErr_;
    out_.swap(outQ_);  // out_ is empty here
  }
  if (!writeErr_) {
    if (auto err = conn_->Write(out_)) writeErr_ = err;
  }
  out_.clear();
  return writeErr_;
}

base::Error TLSConn::fill() {
  if (!in_.data) in_.data = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  auto n = conn_->Read(std::span<uint8_t>(in_.data.get(), kReadChunk));
  if (!n) return n.error();
  std::lock_guard lk(mu_);
  if (inQ_.off == inQ_.len) {
    // OpenSSL asks for more only once it took everything: swap, no copy.
    std::swap(inQ_.data, in_.data);
    inQ_.len = *n;
    inQ_.off = 0;
    return {};
  }
  size_t left = inQ_.len - inQ_.off;
  auto joined = std::make_unique_for_overwrite<uint8_t[]>(std::max(left + *n, kReadChunk));
  std::memcpy(joined.get(), inQ_.data.get() + inQ_.off, left);
  std::memcpy(joined.get() + left, in_.data.get(), *n);
  inQ_ = {std::move(joined), left + *n, 0};
  return {};
}

base::Error TLSConn::runHandshake() {
  while (true) {
    callResult r;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = outcome(ssl_, SSL_do_handshake(ssl_));
    }
    // Also after a failure: the alert OpenSSL wrote tells the peer why.
    auto sent = flush();
    if (r.rc == 1) return sent ? base::Wrap(sent, "tls handshake") : base::Error();
    if (r.err == SSL_ERROR_ZERO_RETURN) return base::Wrap(base::ErrEOF, "tls handshake");
    if (r.err != SSL_ERROR_WANT_READ) return sslError(r.err, r.why);
    if (sent) return base::Wrap(sent, "tls handshake");
    if (auto err = fill()) return base::Wrap(err, "tls handshake");
  }
}

base::Error TLSConn::Handshake() {
  if (handshakeDone_.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(hsMu_);
  if (handshakeDone_ || handshakeErr_) return handshakeErr_;
  handshakeErr_ = runHandshake();
  if (!handshakeErr_) handshakeDone_.store(true, std::memory_order_release);
  return handshakeErr_;
}

base::Error TLSConn::HandshakeWithin(base::Duration timeout) {
  base::Time deadline = base::Time::UnixNano(nowNs()).Add(timeout);
  conn_->SetReadDeadline(deadline);
  conn_->SetWriteDeadline(deadline);
  auto err = Handshake();
  conn_->SetReadDeadline(base::Time());
  conn_->SetWriteDeadline(base::Time());
  return err;
}

base::Result<size_t> TLSConn::Read(std::span<uint8_t> buf) {
  if (closed_) return base::Fail(ErrClosed);
  if (auto err = Handshake()) return base::Fail(err);
  while (true) {
    callResult r;
    size_t n = 0;
    bool reply = false;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = outcome(ssl_, SSL_read_ex(ssl_, buf.data(), buf.size(), &n));
      reply = !outQ_.empty();
    }
    // A key update or an alert that reading produced; a failure to send it
    // is the writer's to report.
    if (reply) (void)flush();
    if (r.rc == 1) return n;
    if (closed_) return base::Fail(ErrClosed);
    if (r.err != SSL_ERROR_WANT_READ) return base::Fail(sslError(r.err, r.why));
    if (auto err = fill()) {
      if (closed_) return base::Fail(ErrClosed);
      if (!base::Is(err, base::ErrEOF)) return base::Fail(err);
      std::lock_guard lk(mu_);
      bool partial = SSL_has_pending(ssl_) != 0 || inQ_.off < inQ_.len;
      return base::Fail(partial ? base::ErrUnexpectedEOF : base::ErrEOF);
    }
  }
}

base::Error TLSConn::Write(std::span<const uint8_t> buf) {
  if (closed_) return ErrClosed;
  if (auto err = Handshake()) return err;
  size_t done = 0;
  while (done < buf.size()) {
    size_t chunk = std::min(kWriteChunk, buf.size() - done);
    size_t n = 0;
    callResult r;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = outcome(ssl_, SSL_write_ex(ssl_, buf.data() + done, chunk, &n));
    }
    auto sent = flush();
    // A Close meanwhile may have shut the session down under this write.
    if ((r.rc != 1 || sent) && closed_) return ErrClosed;
    if (r.rc != 1) return sslError(r.err, r.why);
    if (sent) return sent;
    done += n;
  }
  return {};
}

base::Error TLSConn::Close() {
  if (closed_.exchange(true)) return {};
  // A write in flight holds sendMu_; then the alert is skipped, so that
  // Close never waits behind a blocked send.
  if (handshakeDone_ && sendMu_.try_lock()) {
    std::lock_guard sl(sendMu_, std::adopt_lock);
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      SSL_shutdown(ssl_);
      out_.swap(outQ_);
      ERR_clear_error();
    }
    if (!writeErr_ && !out_.empty()) {
      // A deadline long past: sent only when the socket takes it at once.
      conn_->SetWriteDeadline(base::Time::Unix(0, 1));
      (void)conn_->Write(out_);
    }
  }
  return conn_->Close();
}

void TLSConn::SetReadDeadline(const base::Time& t) { conn_->SetReadDeadline(t); }

void TLSConn::SetWriteDeadline(const base::Time& t) { conn_->SetWriteDeadline(t); }

std::string TLSConn::LocalAddr() const { return conn_->LocalAddr(); }

std::string TLSConn::RemoteAddr() const { return conn_->RemoteAddr(); }

std::string TLSConn::NegotiatedProtocol() const {
  std::lock_guard lk(mu_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

uint16_t TLSConn::CipherSuite() const {
  std::lock_guard lk(mu_);
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c == nullptr ? 0 : static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
}

namespace {

Certificate derOf(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  Certificate der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

}  // namespace

std::vector<Certificate> TLSConn::PeerCertificates() const {
  std::lock_guard lk(mu_);
  std::vector<Certificate> out;
  // A server's list from OpenSSL leaves out the client's own certificate.
  if (server_) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) out.push_back(derOf(leaf));
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); i++) out.push_back(derOf(sk_X509_value(chain, i)));
  }
  return out;
}

base::Error VerifyHostname(std::span<const uint8_t> der, std::string_view name) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x) return base::NewError("x509: malformed certificate");
  std::string n(name);
  bool isIP = false;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    isIP = true;
  }
  int ok = isIP ? X509_check_ip_asc(x.get(), n.c_str(), 0)
                : X509_check_host(x.get(), n.data(), n.size(), 0, nullptr);
  if (ok == 1) return {};
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(x.get());
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
              static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return base::NewError("x509: certificate is valid for " + cn + ", not " + n);
}

}  // namespace tw::net
