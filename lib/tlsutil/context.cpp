/*
 * Builds OpenSSL contexts from a record of settings, and reads the certificate back out of a built
 * context. The device and GUI functions only fill in the record; one builder applies it step by
 * step and stops at the first failure with a text that begins "tls context: ". The server's
 * protocol names travel with the context: the builder stores them in an extra-data slot, the
 * selection callback reads them during a handshake, and they are deleted with the context.
 */
#include "tlsutil/context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tlsutil/internal.h"

namespace tw::tlsutil {

namespace {

// A server's ALPN names in wire form (length-prefixed), kept with its
// context and freed with it.
int alpnIndex() {
  // The slot number is allocated once per process, on first use, and shared by all contexts, each
  // storing its own string under it. For a context that stored none the callback gets null, which
  // delete accepts.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(ptr);
      });
  return index;
}

std::string alpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    // The length has to fit one byte and ALPN has no empty names, so only names of 1 to 255 bytes
    // are kept. "bep/1.0" becomes the byte 7 and its seven characters, 8 bytes in all; a next name
    // would follow without a separator.
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Picks the first of the server's names that the client offers; without
// one the handshake goes on with no protocol.
int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void*) {
  auto* ours =
      static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alpnIndex()));
  if (ours == nullptr) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* picked = nullptr;
  // The server's list comes first, so its order decides. Without a common name OpenSSL still
  // points picked at a fallback, so the return value must be tested and not the pointer.
  if (SSL_select_next_proto(&picked, outlen, reinterpret_cast<const unsigned char*>(ours->data()),
                            static_cast<unsigned int>(ours->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = picked;
  return SSL_TLSEXT_ERR_OK;
}

// Any certificate passes the TLS layer; the caller checks the device ID.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

// Takes its reason from the error queue and empties it, so it belongs directly after the call that
// failed.
base::Error fail(std::string_view what) {
  return base::NewError("tls context: " + std::string(what) + ": " + opensslError());
}

base::Error useCertificate(SSL_CTX* ctx, const Certificate& cert) {
  // Leaf reads the front of the chain, so cert must not be empty; BuildContext checks that before
  // calling.
  const auto& leaf = cert.Leaf();
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(leaf.size()), leaf.data()) != 1) {
    return fail("certificate");
  }
  for (size_t i = 1; i < cert.Chain().size(); i++) {
    const auto& der = cert.Chain()[i];
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // The context takes over x only on success. After a failure x is still owned here, and
    // X509_free accepts the null of a failed parse.
    if (x == nullptr || SSL_CTX_add0_chain_cert(ctx, x) != 1) {
      X509_free(x);
      return fail("certificate chain");
    }
  }
  // The key follows the leaf because OpenSSL compares it with the certificate already set.
  if (SSL_CTX_use_PrivateKey(ctx, cert.PrivateKey()) != 1) return fail("private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("private key");
  return {};
}

}  // namespace

base::Result<net::TLSContext> BuildContext(const ContextSettings& s) {
  // Drops leftovers of earlier calls on this thread, so that fail reports an error from this
  // build.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (raw == nullptr) return base::Fail(fail("new"));
  net::TLSContext ctx(raw);  // frees raw on every way out

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION);
  std::string ciphers;
  // Joins the names with colons, none before the first: A and B become "A:B". OpenSSL skips names
  // it does not know and fails only when no suite is left. An empty list keeps the library's
  // default.
  for (const auto& c : s.tls12Ciphers) ciphers += (ciphers.empty() ? "" : ":") + c;
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(raw, ciphers.c_str()) != 1) {
    return base::Fail(fail("cipher suites"));
  }
  if (s.serverOrder) SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Resumption has several routes, each closed on its own: the option stops TLS 1.2 tickets, the
  // zero count stops those of TLS 1.3, and the cache mode stops resumption by session ID.
  if (!s.resumption) {
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(raw, 0);  // TLS 1.3 tickets
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  }
  // This flag alone makes a server ask for a certificate; insisting on one would take a further
  // flag. acceptAny overrides each chain error, without which a self-signed peer would end the
  // handshake.
  if (s.peerCertificates) SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, acceptAny);
  if (!s.certificate.Empty()) {
    if (auto err = useCertificate(raw, s.certificate)) return base::Fail(err);
  }
  // One context can serve both roles: the list set first is what a client offers, the callback is
  // what a server uses to choose.
  if (!s.protocols.empty()) {
    std::string wire = alpnWire(s.protocols);
    // Note the inverted convention: 0 is success here.
    if (SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size())) != 0) {
      return base::Fail(fail("application protocols"));
    }
    // The text is moved only after the call above, which made its own copy. From here the context
    // owns the string.
    SSL_CTX_set_ex_data(raw, alpnIndex(), new std::string(std::move(wire)));
    SSL_CTX_set_alpn_select_cb(raw, selectProtocol, nullptr);
  }
  return ctx;
}

// RSA and ECDSA suites are both listed because the certificate may hold either kind of key; in TLS
// 1.2 only suites that match it can be chosen.
ContextSettings DeviceSettings(const Certificate& cert) {
  return {
      .certificate = cert,
      .protocols = {std::string(kBEPProtocol)},
      .peerCertificates = true,
      .tls12Ciphers =
          {
              "ECDHE-RSA-CHACHA20-POLY1305",    // 0xCCA8
              "ECDHE-ECDSA-CHACHA20-POLY1305",  // 0xCCA9
              "ECDHE-RSA-AES256-GCM-SHA384",    // 0xC030
              "ECDHE-ECDSA-AES256-GCM-SHA384",  // 0xC02C
              "ECDHE-RSA-AES128-GCM-SHA256",    // 0xC02F
              "ECDHE-ECDSA-AES128-GCM-SHA256",  // 0xC02B
              "ECDHE-RSA-AES128-SHA",           // 0xC013
              "ECDHE-ECDSA-AES128-SHA",         // 0xC009
              "ECDHE-RSA-AES256-SHA",           // 0xC014
              "ECDHE-ECDSA-AES256-SHA",         // 0xC00A
          },
      .serverOrder = true,
      .resumption = false,
  };
}

base::Result<net::TLSContext> NewDeviceContext(const Certificate& cert) {
  return BuildContext(DeviceSettings(cert));
}

// Settings not named here keep the defaults of ContextSettings, so a changed default there changes
// the GUI as well.
ContextSettings GUISettings(const Certificate& cert) {
  return {
      .certificate = cert,
      .tls12Ciphers =
          {
              "ECDHE-RSA-AES128-GCM-SHA256",    // 0xC02F
              "ECDHE-ECDSA-AES128-GCM-SHA256",  // 0xC02B
              "ECDHE-RSA-AES128-SHA",           // 0xC013
              "ECDHE-ECDSA-AES128-SHA",         // 0xC009
              "ECDHE-RSA-AES256-SHA",           // 0xC014
              "ECDHE-ECDSA-AES256-SHA",         // 0xC00A
              "AES128-SHA",                     // 0x002F
              "AES256-SHA",                     // 0x0035
              "ECDHE-RSA-DES-CBC3-SHA",         // 0xC012
              "DES-CBC3-SHA",                   // 0x000A
          },
      .resumption = true,
  };
}

base::Result<net::TLSContext> NewGUIContext(const Certificate& cert) {
  return BuildContext(GUISettings(cert));
}

Certificate ContextCertificate(const net::TLSContext& ctx) {
  if (!ctx) return {};
  X509* leaf = SSL_CTX_get0_certificate(ctx.Native());
  EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx.Native());
  if (leaf == nullptr || key == nullptr) return {};
  auto der = [](X509* x) {
    // A failed measurement is negative and becomes 0 here; cast directly, it would ask for an
    // enormous buffer.
    net::Certificate out(static_cast<size_t>(std::max(i2d_X509(x, nullptr), 0)));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
  };
  std::vector<net::Certificate> chain{der(leaf)};
  STACK_OF(X509)* extra = nullptr;
  // OpenSSL keeps the leaf apart from the extra certificates, so appending these after it restores
  // the order that Chain promises.
  if (SSL_CTX_get0_chain_certs(ctx.Native(), &extra) == 1 && extra != nullptr) {
    for (int i = 0; i < sk_X509_num(extra); i++) chain.push_back(der(sk_X509_value(extra, i)));
  }
  // The context only lends its key. The added reference is the one the shared pointer gives back,
  // so the result may outlive ctx and the key is not freed twice.
  EVP_PKEY_up_ref(key);
  return Certificate(std::move(chain), std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

}  // namespace tw::tlsutil
