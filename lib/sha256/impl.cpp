// OpenSSL 3 deprecates the low-level SHA256_* functions in favour of EVP;
// they remain part of libcrypto and are what the alternative is made of.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "sha256/impl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/error.h"

namespace tw::sha256::internal {

namespace {

// OpenSSL's clean-up at exit drops the thread key whose destructor frees a
// thread's error state, so a detached task that ends during exit would
// leave its state behind. The process's memory goes at exit anyway.
[[maybe_unused]] const int kNoCleanUpAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// Fetched once: an implicit fetch on every init costs more than hashing a
// short input.
const EVP_MD* sha256MD() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) base::Bug("sha256: OpenSSL offers no SHA256 digest");
    return m;
  }();
  return md;
}

class EVPHasher final : public Hasher {
 public:
  EVPHasher() : ctx_(EVP_MD_CTX_new()), scratch_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || scratch_ == nullptr) base::Bug("sha256: out of memory");
    Reset();
  }
  ~EVPHasher() override {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_CTX_free(scratch_);
  }
  EVPHasher(const EVPHasher&) = delete;
  EVPHasher& operator=(const EVPHasher&) = delete;

  void Write(std::span<const uint8_t> data) override {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  Digest Sum() override {
    Digest d{};
    // Finalize a copy so the hasher can go on being written.
    if (EVP_MD_CTX_copy_ex(scratch_, ctx_) != 1) base::Bug("sha256: digest copy failed");
    unsigned int n = 0;
    EVP_DigestFinal_ex(scratch_, d.data(), &n);
    return d;
  }
  Digest Final() override {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return d;
  }
  void Reset() override {
    if (EVP_DigestInit_ex(ctx_, sha256MD(), nullptr) != 1) base::Bug("sha256: digest init failed");
  }

 private:
  EVP_MD_CTX* ctx_;
  EVP_MD_CTX* scratch_;
};

class DirectHasher final : public Hasher {
 public:
  DirectHasher() { Reset(); }

  void Write(std::span<const uint8_t> data) override {
    SHA256_Update(&ctx_, data.data(), data.size());
  }
  Digest Sum() override {
    Digest d{};
    SHA256_CTX c = ctx_;  // a plain struct: finalize a copy
    SHA256_Final(d.data(), &c);
    return d;
  }
  Digest Final() override {
    Digest d{};
    SHA256_Final(d.data(), &ctx_);
    return d;
  }
  void Reset() override { SHA256_Init(&ctx_); }

 private:
  SHA256_CTX ctx_;
};

}  // namespace

std::unique_ptr<Hasher> NewWith(Impl impl) {
  if (impl == Impl::kAlternative) return std::make_unique<DirectHasher>();
  return std::make_unique<EVPHasher>();
}

Digest Sum256With(Impl impl, std::span<const uint8_t> data) {
  Digest d{};
  if (impl == Impl::kAlternative) {
    // Not SHA256(), which in OpenSSL 3 goes through EVP again.
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(d.data(), &c);
    return d;
  }
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, sha256MD(), nullptr) != 1)
    base::Bug("sha256: digest failed");
  return d;
}

}  // namespace tw::sha256::internal
