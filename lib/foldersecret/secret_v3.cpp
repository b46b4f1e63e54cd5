/*
 * Builds version-3 keys from text, a seed or a random source, and signs and verifies with them
 * through libsecp256k1. Private bytes from read-write text and from seeds meet in fromPrivate,
 * which checks the scalar and computes its point; read-only text goes through parsePoint instead.
 * Both paths end in a SecretKeyV3, whose constructor derives the folder hash from the point alone,
 * so the two kinds of key for one folder agree on it. All curve calls share one context.
 */
#include "foldersecret/secret_v3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <secp256k1.h>

#include <optional>

#include "base/base32.h"
#include "foldersecret/helper.h"
#include "logger/logger.h"
#include "rand/securesource.h"
#include "sha256/sha256.h"

namespace tw::foldersecret {

namespace {

// One context for the process. After creation it is only read, which
// libsecp256k1 allows from any number of threads at once.
const secp256k1_context* ctx() {
  static const secp256k1_context* const c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

// Hashes the 32-byte digest of the data a second time; folder hashes and signatures both use this,
// so a change here would alter both.
sha256::Digest doubleSHA256(std::span<const uint8_t> data) {
  sha256::Digest once = sha256::Sum256(data);
  return sha256::Sum256(once);
}

std::array<uint8_t, 33> serializeCompressed(const secp256k1_pubkey& pub) {
  std::array<uint8_t, 33> out{};
  // On entry n is the room in the buffer and on return the bytes written. The size matches the
  // compressed form exactly: one prefix byte and 32 bytes of x.
  size_t n = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &n, &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<uint8_t, 65> serializeUncompressed(const secp256k1_pubkey& pub) {
  std::array<uint8_t, 65> out{};
  size_t n = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &n, &pub, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

// Nothing changes after construction, so one object can be shared between threads without a lock.
class SecretKeyV3 final : public SecretKeyIntf {
 public:
  using PrivKey = std::array<uint8_t, 32>;

  // `priv` is present exactly for a read-write key.
  SecretKeyV3(SecretKeyType perm, char version, std::optional<PrivKey> priv,
              const secp256k1_pubkey& pub)
      : perm_(perm), version_(version), privKey_(priv), pubKey_(pub) {
    // The uncompressed form is hashed even when the key came from compressed text. Parsing
    // recovers the full point, so both kinds of key feed the same 65 bytes to the hash.
    hash_ = doubleSHA256(serializeUncompressed(pub));
  }

  SecretKeyType Type() const override { return perm_ == kReadWrite ? kReadWrite : kReadOnly; }
  bool Writeable() const override { return perm_ == kReadWrite; }
  char Version() const override { return version_; }

  base::Result<std::string> WriteSecret() const override {
    // The permission and the presence of the scalar are both tested, so the optional is not
    // dereferenced while empty.
    if (perm_ != kReadWrite || !privKey_) {
      return base::Fail(base::NewError(std::string(kNotReadWriteText)));
    }
    return withPrefix('A', *privKey_);
  }

  base::Result<std::string> ReadSecret() const override {
    if (perm_ != kReadWrite && perm_ != kReadOnly) return base::Fail(ErrInvalidKey);
    return withPrefix('B', serializeCompressed(pubKey_));
  }

  HashBytes HashRaw() const override { return hash_; }
  std::string Hash() const override { return hexUpper(hash_); }
  bool Signature() const override { return true; }

  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> data) const override {
    if (perm_ != kReadWrite || !privKey_) return base::Fail(ErrNotPermSign);
    sha256::Digest digest = doubleSHA256(data);
    secp256k1_ecdsa_signature sig;
    // The RFC 6979 nonce makes signing deterministic; the library always
    // produces s in the lower half of the group order.
    if (secp256k1_ecdsa_sign(ctx(), &sig, digest.data(), privKey_->data(),
                             secp256k1_nonce_function_rfc6979, nullptr) != 1) {
      return base::Fail(base::NewError("signing failed"));
    }
    // DER needs at most 2 bytes for the sequence, 2 + 33 for r and 2 + 33 for s, which makes 72.
    // An integer takes the 33rd byte when its top bit is set, because a leading zero keeps it
    // positive.
    std::vector<uint8_t> der(72);
    size_t n = der.size();
    if (secp256k1_ecdsa_signature_serialize_der(ctx(), der.data(), &n, &sig) != 1) {
      return base::Fail(base::NewError("signing failed: DER encoding"));
    }
    // Signatures vary in length, so the unused tail is cut off; left in place it would count as
    // trailing bytes and make the signature malformed.
    der.resize(n);
    return der;
  }

  base::Result<bool> Verify(std::span<const uint8_t> data,
                            std::span<const uint8_t> signature) const override {
    secp256k1_ecdsa_signature sig;
    if (signature.empty() ||
        secp256k1_ecdsa_signature_parse_der(ctx(), &sig, signature.data(), signature.size()) != 1) {
      return base::Fail(base::NewError("malformed signature"));
    }
    // Plain ECDSA accepts either s of a pair; the library's check wants
    // the lower one.
    secp256k1_ecdsa_signature_normalize(ctx(), &sig, &sig);
    sha256::Digest digest = doubleSHA256(data);
    // A well-formed signature that does not match gives false, while one that cannot be parsed has
    // already returned an error.
    return secp256k1_ecdsa_verify(ctx(), &sig, digest.data(), &pubKey_) == 1;
  }

 private:
  std::string withPrefix(char letter, std::span<const uint8_t> key) const {
    std::string s{letter, version_};
    s += base32NoPad(key);
    return s;
  }

  const SecretKeyType perm_;
  const char version_;
  const std::optional<PrivKey> privKey_;
  const secp256k1_pubkey pubKey_;
  HashBytes hash_{};
};

// The read-write key of a private scalar; ErrInvalidKey when the bytes are
// not a usable scalar.
base::Result<SecretKey> fromPrivate(char version, std::span<const uint8_t> bytes) {
  // The length must be tested first, because the library reads 32 bytes from the pointer whatever
  // the span holds. The second test refuses zero and values at or above the group order.
  if (bytes.size() != 32 || secp256k1_ec_seckey_verify(ctx(), bytes.data()) != 1) {
    return base::Fail(ErrInvalidKey);
  }
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx(), &pub, bytes.data()) != 1) {
    return base::Fail(ErrInvalidKey);
  }
  SecretKeyV3::PrivKey priv{};
  std::copy(bytes.begin(), bytes.end(), priv.begin());
  return std::make_shared<const SecretKeyV3>(kReadWrite, version, priv, pub);
}

base::Result<secp256k1_pubkey> parsePoint(std::span<const uint8_t> encoded) {
  secp256k1_pubkey pub;
  // The empty span is caught here because its data pointer may be null. For the rest the library
  // checks length, prefix and curve equation. The cause lets callers match ErrInvalidKey while the
  // text stays specific.
  if (encoded.empty() ||
      secp256k1_ec_pubkey_parse(ctx(), &pub, encoded.data(), encoded.size()) != 1) {
    return base::Fail(base::NewErrorWithCause("malformed public key", ErrInvalidKey));
  }
  return pub;
}

}  // namespace

base::Result<SecretKey> UnmarshalTextV3(std::string_view text) {
  // This is a lower bound and not the exact size: read-write text has 2 + 52 = 54 characters and
  // read-only text 2 + 53 = 55. Wrong lengths above it are caught once the bytes are decoded.
  if (text.size() < 52) return base::Fail(base::NewError(std::string(kShortKeyText)));
  const SecretKeyType perm = static_cast<unsigned char>(text[0]);
  const char version = text[1];
  std::string rest = cleanKeyText(text.substr(2));
  if (perm != kReadWrite && perm != kReadOnly) return base::Fail(errTypeInvalid());
  // Surplus "=" after the last group are ignored by the decoder.
  auto bytes = base::Base32Decode(rest + "====");
  if (!bytes) return base::Fail(bytes.error());
  // The letter decides how the bytes are read: as a 32-byte scalar here, as an encoded point
  // below.
  if (perm == kReadWrite) return fromPrivate(version, *bytes);
  auto pub = parsePoint(*bytes);
  if (!pub) return base::Fail(pub.error());
  return std::make_shared<const SecretKeyV3>(kReadOnly, version, std::nullopt, *pub);
}

base::Result<MasterKey> bip32MasterKey(std::span<const uint8_t> seed) {
  static constexpr std::string_view kKey = "Bitcoin seed";
  uint8_t mac[64];
  unsigned int n = sizeof mac;
  if (HMAC(EVP_sha512(), kKey.data(), static_cast<int>(kKey.size()), seed.data(), seed.size(), mac,
           &n) == nullptr ||
      n != sizeof mac) {
    return base::Fail(base::NewError("bip32: HMAC-SHA512 failed"));
  }
  MasterKey mk;
  // The left 32 bytes of the MAC become the private key and the right 32 the chain code; swapping
  // them would give different keys for every seed.
  std::copy(mac, mac + 32, mk.privKey.begin());
  std::copy(mac + 32, mac + 64, mk.chainCode.begin());
  if (secp256k1_ec_seckey_verify(ctx(), mk.privKey.data()) != 1) {
    return base::Fail(base::NewError("bip32: the seed gives an unusable master key"));
  }
  return mk;
}

base::Result<SecretKey> newSecretV3FromSeed(std::span<const uint8_t> seed) {
  auto mk = bip32MasterKey(seed);
  if (!mk) return base::Fail(mk.error());
  // The chain code is dropped, since no child keys are derived here.
  return fromPrivate('3', mk->privKey);
}

SecretKey NewSecretV3(base::Reader& random) {
  std::array<uint8_t, 32> seed{};
  // ReadFull must fill all 32 bytes; a short read counts as a failure, so a partly zero seed is
  // not used.
  if (base::Error err = base::ReadFull(random, seed)) rand::RandomnessFailure(err);
  auto key = newSecretV3FromSeed(seed);
  if (!key) logger::DefaultLogger().Fatalf("creating a folder secret: {}", key.error());
  return *key;
}

base::Result<std::array<uint8_t, 33>> parsePublicKey(std::span<const uint8_t> encoded) {
  auto pub = parsePoint(encoded);
  if (!pub) return base::Fail(pub.error());
  // Whatever form came in, the point is written out compressed, so equal keys give equal bytes.
  return serializeCompressed(*pub);
}

}  // namespace tw::foldersecret
