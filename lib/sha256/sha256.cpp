#include "sha256/sha256.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace tw::sha256 {

namespace {

class EVPHasher final : public Hasher {
 public:
  EVPHasher() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~EVPHasher() override { EVP_MD_CTX_free(ctx_); }
  EVPHasher(const EVPHasher&) = delete;
  EVPHasher& operator=(const EVPHasher&) = delete;

  void Write(std::span<const uint8_t> data) override {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  Digest Sum() override {
    Digest d{};
    // Finalize a copy so the hasher can go on being written.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(c, ctx_);
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, d.data(), &n);
    EVP_MD_CTX_free(c);
    return d;
  }
  void Reset() override {
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      base::Bug("sha256: digest init failed");
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<Hasher> New() { return std::make_unique<EVPHasher>(); }

Digest Sum256(std::span<const uint8_t> data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

}  // namespace tw::sha256
