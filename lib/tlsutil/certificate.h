// Certificates: the device's X.509 certificate, whose SHA-256 is the device
// ID, and the GUI's HTTPS certificate, each with its private key. Start-up
// and the REST API service load or create them here and build their TLS
// contexts from them (tlsutil/context.h). Stateless; any thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls.h"

struct evp_pkey_st;

namespace tw::tlsutil {

// A certificate chain with its private key, as a TLS context presents it.
// A plain value; copies share the key, which nothing changes.
class Certificate {
 public:
  Certificate() = default;
  Certificate(std::vector<net::Certificate> chain, std::shared_ptr<evp_pkey_st> key)
      : chain_(std::move(chain)), key_(std::move(key)) {}

  // DER certificates, the own one first.
  const std::vector<net::Certificate>& Chain() const { return chain_; }
  const net::Certificate& Leaf() const { return chain_.front(); }
  evp_pkey_st* PrivateKey() const { return key_.get(); }
  bool Empty() const { return chain_.empty() || key_ == nullptr; }

 private:
  std::vector<net::Certificate> chain_;
  std::shared_ptr<evp_pkey_st> key_;
};

// Reads a PEM certificate file (its "CERTIFICATE" blocks, the own one first)
// and a PEM key file, and checks that the key belongs to the first
// certificate ("tls: private key does not match public key").
base::Result<Certificate> LoadX509KeyPair(std::string_view certFile, std::string_view keyFile);

// Makes a self-signed certificate for commonName with a new key (ECDSA on
// P-384 when numBits is below 1, else RSA of numBits), writes both as PEM
// files and returns the pair loaded back. The certificate: a random 63-bit
// serial, the common name alone as subject and issuer, valid from now to
// 2049-12-31 23:59:59 UTC, key usage digital signature and key
// encipherment, extended key usage server then client authentication, not
// a CA. Both files are written in full beside their targets before either
// replaces its target, the key first, so neither is ever seen half-written
// and a failure before the renames leaves both as they were. Failures read
// "generate key: …", "create cert: …", "save cert: …" or "save key: …".
// The key file, like every atomically written file, has mode 0600.
base::Result<Certificate> NewCertificate(std::string_view certFile, std::string_view keyFile,
                                         std::string_view commonName, int numBits);

}  // namespace tw::tlsutil
