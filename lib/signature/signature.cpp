/*
 * Verifies in stages, each able to end the check with its own error: the key's PEM block is
 * decoded and its algorithm tested, the signature's block is parsed and encoded afresh, the data
 * is read to its end and hashed, and the hash text goes to OpenSSL. The data comes third, so a
 * malformed key or signature consumes none of it. OpenSSL's error queue belongs to the thread and
 * outlives a call, so the helpers empty it to keep an old reason out of a later message.
 */
#include "signature/signature.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sha256/sha256.h"

namespace tw::signature {

const base::Error ErrUnsupportedKeyFormat = base::NewError("unsupported public key format");
const base::Error ErrUnsupportedSignatureFormat = base::NewError("unsupported signature format");
const base::Error ErrIncorrectSignature = base::NewError("incorrect signature");

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The oldest queued OpenSSL reason, the queue emptied.
std::string takeSSLError() {
  // An empty queue gives code 0, and the reason lookup returns null for a code it has no text for;
  // both end in the fallback text.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "malformed data";
}

// The bytes of the first PEM block of any type; empty when there is none.
std::vector<uint8_t> firstPEMBlock(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (bio == nullptr) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::vector<uint8_t> out;
  // An empty block and a missing one give the same empty result. On failure the three pointers may
  // still be null, which OPENSSL_free accepts.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1 && len > 0) {
    out.assign(data, data + len);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Text without a PEM block queues an error, which would otherwise be the oldest one when a later
  // step asks for its reason.
  ERR_clear_error();
  return out;
}

base::Result<std::unique_ptr<EVP_PKEY, PKeyFree>> loadPublicKey(std::string_view pem) {
  const auto der = firstPEMBlock(pem);
  if (der.empty()) return base::Fail(ErrUnsupportedKeyFormat);
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PKeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (key == nullptr) return base::Fail(base::NewError("parsing public key: " + takeSSLError()));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return base::Fail(ErrUnsupportedKeyFormat);
  return key;
}

// The signature re-encoded from its r and s: the verifier refuses bytes after
// the DER sequence, which are to be ignored.
base::Result<std::vector<uint8_t>> unmarshalSignature(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (sig == nullptr) return base::Fail(base::NewError("decoding signature: " + takeSSLError()));
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself, and it must be released with OPENSSL_free.
  const int n = i2d_ECDSA_SIG(sig.get(), &out);
  if (n <= 0) return base::Fail(base::NewError("encoding signature: " + takeSSLError()));
  std::vector<uint8_t> bytes(out, out + n);
  OPENSSL_free(out);
  return bytes;
}

// The hexadecimal text of the data's SHA-256 digest.
base::Result<std::string> hashReader(base::Reader& r) {
  auto h = sha256::New();
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return base::Fail(n.error());
    }
    // Only the *n bytes just read are hashed; the rest of the buffer may hold an earlier round's
    // data.
    h->Write(std::span<const uint8_t>(buf.data(), *n));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : h->Sum()) {
    // High four bits first: 0xa7 gives 'a' and then '7', so 32 digest bytes become 64 characters.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  return hex;
}

}  // namespace

base::Error Verify(std::string_view publicKeyPEM, std::string_view signaturePEM,
                   base::Reader& data) {
  auto key = loadPublicKey(publicKeyPEM);
  if (!key) return key.error();
  const auto sigDER = firstPEMBlock(signaturePEM);
  if (sigDER.empty()) return ErrUnsupportedSignatureFormat;
  auto sig = unmarshalSignature(sigDER);
  if (!sig) return sig.error();
  auto hash = hashReader(data);
  if (!hash) return hash.error();

  // No digest is set: the 64 characters are the hash value itself, all 512
  // bits of it (the P-521 order is longer, so nothing is cut).
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) {
    return base::NewError("preparing verification: " + takeSSLError());
  }
  // 1 means a match, 0 a mismatch and a negative value an error in the check; the last two are
  // reported alike.
  const int ok =
      EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(),
                      reinterpret_cast<const unsigned char*>(hash->data()), hash->size());
  ERR_clear_error();
  if (ok != 1) return ErrIncorrectSignature;
  return {};
}

}  // namespace tw::signature
