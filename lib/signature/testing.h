// Test support: a P-521 key pair made at run time and signatures in the
// forms the release checks meet. Tests only; one thread per pair.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sha256/sha256.h"

namespace tw::signature::testing {

// The PEM form of DER bytes under the given type.
inline std::string PEMEncode(std::string_view type, std::string_view der) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio(bio.get(), std::string(type).c_str(), "",
                reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// The lower-case hexadecimal SHA-256 of data: the hash value that is signed.
inline std::string HexDigest(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : sha256::Sum256(data)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

class KeyPair {
 public:
  // A fresh pair on `curve` ("P-521" unless told otherwise), or RSA when
  // curve is "RSA".
  explicit KeyPair(const char* curve = "P-521")
      : key_(std::string_view(curve) == "RSA"
                 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve),
             &EVP_PKEY_free) {
    if (key_ == nullptr) throw std::runtime_error("key generation failed");
  }

  std::string PublicPEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    return bioText(bio.get());
  }
  std::string PrivatePEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
  }

  // The DER signature of the given hash value, taken as it stands.
  std::string SignRaw(std::string_view hashValue) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), &EVP_PKEY_CTX_free);
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(hashValue.data());
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, in, hashValue.size()) != 1) {
      throw std::runtime_error("sign failed");
    }
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                      hashValue.size()) != 1) {
      throw std::runtime_error("sign failed");
    }
    sig.resize(len);
    return sig;
  }

  // A release signature of `message` in PEM form: over the hexadecimal digest.
  std::string Sign(std::string_view message) const {
    return PEMEncode("SIGNATURE", SignRaw(HexDigest(message)));
  }
  // The same over the 32 raw digest bytes, the mistake a signer could make.
  std::string SignDigestBytes(std::string_view message) const {
    const auto d = sha256::Sum256(message);
    return PEMEncode("SIGNATURE",
                     SignRaw(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
  }

 private:
  static std::string bioText(BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    return std::string(p, static_cast<size_t>(n));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace tw::signature::testing
