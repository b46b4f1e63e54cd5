/*
 * Checks version-3 keys against OpenSSL as a second implementation. Keys come from fixed seeds, so
 * each run sees the same scalars, and the helpers recompute points, digests, nonces and DER
 * encodings without libsecp256k1. The tests then compare text forms, hashes and signatures with
 * those results, and feed in malformed keys, points and signatures to see which error comes back.
 * The last ones cover key creation from a random source, including one that runs dry, and use of
 * one key by several threads.
 */
#include "foldersecret/secret_v3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base32.h"
#include "foldersecret/helper.h"

namespace tw::foldersecret {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "0a1f" gives 0x0A and 0x1F; an odd last digit would be dropped.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The high four bits come first, so 0x0A prints as "0a" and each byte keeps its two digits, which
// lets the result be compared with the vectors as text.
std::string toHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 0xF]);
  }
  return s;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A seed of 32 equal bytes gives a repeatable key, and different fill values give unrelated ones.
SecretKey keyFromSeed(uint8_t fill) {
  Bytes seed(32, fill);
  auto k = newSecretV3FromSeed(seed);
  if (!k) ADD_FAILURE() << k.error().Text();
  return *k;
}

// The read-write text of an arbitrary 32-byte scalar.
std::string rwText(std::span<const uint8_t> scalar) { return "A3" + base32NoPad(scalar); }

// ---- OpenSSL, the second implementation the results are checked against.

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
// These deleters let unique_ptr release OpenSSL objects even when an ASSERT leaves a test early.
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

std::unique_ptr<EC_GROUP, GroupFree> curve() {
  return std::unique_ptr<EC_GROUP, GroupFree>(EC_GROUP_new_by_curve_name(NID_secp256k1));
}

BN bnOf(std::span<const uint8_t> b) {
  return BN(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Pads with zeros on the left to exactly len bytes. Without that, a number with a zero top byte
// would come out short and fail as a scalar for its length.
Bytes bnBytes(const BIGNUM* b, int len) {
  Bytes out(len);
  BN_bn2binpad(b, out.data(), len);
  return out;
}

BN order() {
  auto g = curve();
  // The group owns the number returned by get0, and the group is freed at the end of this
  // function, so a copy has to be handed out.
  return BN(BN_dup(EC_GROUP_get0_order(g.get())));
}

// The point priv*G in the given SEC 1 form.
Bytes opensslPublicKey(std::span<const uint8_t> priv, point_conversion_form_t form) {
  auto g = curve();
  std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(g.get()));
  BN k = bnOf(priv);
  EXPECT_EQ(EC_POINT_mul(g.get(), p.get(), k.get(), nullptr, nullptr, nullptr), 1);
  // 65 bytes hold the longest form; the compressed one uses 33, and the resize below cuts the
  // rest.
  Bytes out(65);
  size_t n = EC_POINT_point2oct(g.get(), p.get(), form, out.data(), out.size(), nullptr);
  out.resize(n);
  return out;
}

// The point of a SEC 1 encoding, re-encoded in the given form.
Bytes opensslReencode(std::span<const uint8_t> point, point_conversion_form_t form) {
  auto g = curve();
  std::unique_ptr<EC_POINT, PointFree> p(EC_POINT_new(g.get()));
  EXPECT_EQ(EC_POINT_oct2point(g.get(), p.get(), point.data(), point.size(), nullptr), 1);
  Bytes out(65);
  size_t n = EC_POINT_point2oct(g.get(), p.get(), form, out.data(), out.size(), nullptr);
  out.resize(n);
  return out;
}

Bytes sha256(std::span<const uint8_t> data) {
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// OpenSSL's ECDSA verification of a DER signature over a 32-byte digest.
bool opensslVerify(std::span<const uint8_t> point, std::span<const uint8_t> digest,
                   std::span<const uint8_t> der) {
  // OpenSSL 3 builds a key from named parameters, here the curve name and the encoded point; no
  // private part is given, so the key can verify and nothing more.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> fctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(fctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
  // The key holds its own data after fromdata, so the parameters and their builder can go before
  // the key is used.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(raw);
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> vctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
  // A mismatch returns 0 and an error a negative number, so the comparison with 1 counts both as
  // not verified.
  return EVP_PKEY_verify(vctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

struct RS {
  BN r, s;
};
RS parseDER(std::span<const uint8_t> der) {
  // The decoder moves p past what it has read, so p falls short of the end if bytes follow the
  // sequence.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(sig, nullptr);
  EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the DER sequence";
  // A failed decode is already recorded by the EXPECT above; zeros let the caller go on without a
  // null pointer.
  if (!sig) return {BN(BN_new()), BN(BN_new())};
  return {BN(BN_dup(ECDSA_SIG_get0_r(sig.get()))), BN(BN_dup(ECDSA_SIG_get0_s(sig.get())))};
}

Bytes encodeDER(const BIGNUM* r, const BIGNUM* s) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  // set0 takes ownership of both numbers, so copies are passed and the caller's r and s stay
  // valid.
  ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
  // With a null pointer here OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &out);
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Bytes hmac256(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &n);
  return out;
}

Bytes cat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The RFC 6979 nonce (HMAC-SHA256 DRBG) of a private key and a digest.
Bytes rfc6979Nonce(std::span<const uint8_t> priv, std::span<const uint8_t> digest) {
  BN n = order();
  BN h = bnOf(digest);
  BN_CTX* bctx = BN_CTX_new();
  // The RFC feeds the digest reduced modulo the group order into the generator. For a digest below
  // n this changes nothing, for one at or above n it subtracts n once.
  BN_nnmod(h.get(), h.get(), n.get(), bctx);
  Bytes h1 = bnBytes(h.get(), 32);
  // These are the starting values the RFC prescribes: V is 32 bytes of 0x01 and K is 32 bytes of
  // 0x00.
  Bytes v(32, 0x01), k(32, 0x00);
  const Bytes zero{0x00}, one{0x01};
  // Two rounds mix the private key and the digest into the state, told apart by a 0x00 or 0x01
  // byte after V. The order of these four updates is part of the result.
  k = hmac256(k, cat({v, zero, priv, h1}));
  v = hmac256(k, v);
  k = hmac256(k, cat({v, one, priv, h1}));
  v = hmac256(k, v);
  for (;;) {
    v = hmac256(k, v);
    BN cand = bnOf(v);
    // A candidate must lie between 1 and n-1; one outside updates the state and tries again. This
    // is very rare, as n is close to 2^256.
    if (!BN_is_zero(cand.get()) && BN_cmp(cand.get(), n.get()) < 0) break;
    k = hmac256(k, cat({v, zero}));
    v = hmac256(k, v);
  }
  BN_CTX_free(bctx);
  return v;
}

// ---- Tests.

TEST(SecretV3, BIP32MasterKeyMatchesPublishedVectors) {
  struct Row {
    const char* seed;
    const char* priv;
    const char* chain;
  } rows[] = {
      {"000102030405060708090a0b0c0d0e0f",
       "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35",
       "873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e"
       "7b7875726f6c696663605d5a5754514e4b484542",
       "4b03d6fc340455b363f51020ad3ecca4f0850280cf436c70c727923f6db46c3e",
       "60499f801b896d83179a4374aeb7822aaeaceaa0db1f85ee3e904c4defbd9689"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.seed);
    auto mk = bip32MasterKey(fromHex(r.seed));
    ASSERT_TRUE(mk) << mk.error().Text();
    // Both halves are compared, so a swap of key and chain code would show up here.
    EXPECT_EQ(toHex(mk->privKey), r.priv);
    EXPECT_EQ(toHex(mk->chainCode), r.chain);
  }
}

TEST(SecretV3, KeyFromSeedIsTheMasterKeyAndItsPointOnTheCurve) {
  Bytes seed = fromHex("000102030405060708090a0b0c0d0e0f");
  auto key = newSecretV3FromSeed(seed);
  ASSERT_TRUE(key);
  Bytes priv = fromHex("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
  // The private key printed in the first vector must come back unchanged inside the read-write
  // text.
  EXPECT_EQ(*(*key)->WriteSecret(), rwText(priv));
  Bytes pub = opensslPublicKey(priv, POINT_CONVERSION_COMPRESSED);
  EXPECT_EQ(*(*key)->ReadSecret(), "B3" + base32NoPad(pub));
  // The folder hash is the double SHA-256 of the uncompressed point.
  Bytes uncompressed = opensslPublicKey(priv, POINT_CONVERSION_UNCOMPRESSED);
  HashBytes raw = (*key)->HashRaw();
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), sha256(sha256(uncompressed)));
  EXPECT_EQ((*key)->Hash().size(), 64u);
  EXPECT_EQ((*key)->Hash(), hexUpper(raw));
}

TEST(SecretV3, ReadWriteAndReadOnlyTextsShareTheHash) {
  SecretKey rw = keyFromSeed(7);
  std::string rwt = *rw->WriteSecret();
  std::string rot = *rw->ReadSecret();
  // 32 bytes are 256 bits and need 52 base32 characters, 54 with the prefix. The compressed point
  // has 33 bytes, 264 bits, so it needs 53 characters and gives 55.
  EXPECT_EQ(rwt.size(), 54u);
  EXPECT_EQ(rwt.substr(0, 2), "A3");
  EXPECT_EQ(rot.size(), 55u);
  EXPECT_EQ(rot.substr(0, 2), "B3");
  EXPECT_EQ(rw->String(), rwt);
  EXPECT_TRUE(rw->Writeable());
  EXPECT_EQ(rw->Type(), kReadWrite);
  EXPECT_EQ(rw->Version(), '3');
  EXPECT_TRUE(rw->Signature());

  auto parsedRW = UnmarshalTextV3(rwt);
  ASSERT_TRUE(parsedRW);
  EXPECT_EQ((*parsedRW)->String(), rwt);
  EXPECT_EQ((*parsedRW)->Hash(), rw->Hash());

  auto ro = UnmarshalTextV3(rot);
  ASSERT_TRUE(ro) << ro.error().Text();
  // The read-only key has no scalar, so an equal hash shows that the hash depends on the point
  // alone.
  EXPECT_EQ((*ro)->Hash(), rw->Hash());
  EXPECT_EQ(*(*ro)->ReadSecret(), rot);
  EXPECT_EQ((*ro)->String(), rot);
  EXPECT_FALSE((*ro)->Writeable());
  EXPECT_EQ((*ro)->Type(), kReadOnly);
  auto w = (*ro)->WriteSecret();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "This is not a read-write key");
}

TEST(SecretV3, TypedVariantsParseToTheSameKey) {
  SecretKey key = keyFromSeed(9);
  std::string rwt = *key->WriteSecret();
  std::string body = rwt.substr(2);
  std::string lower = body;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  std::string dashed;
  for (size_t i = 0; i < body.size(); i++) {
    // A separator goes in before each seventh character, a dash at 7, 21 and 35 and a space at 14,
    // 28 and 42, so both kinds are tried in one text.
    if (i > 0 && i % 7 == 0) dashed += (i % 14 == 0) ? " " : "-";
    dashed += body[i];
  }
  for (const std::string& t : {"A3" + lower, "A3" + dashed, "A3" + body + "===="}) {
    SCOPED_TRACE(t.size());
    auto k = UnmarshalTextV3(t);
    ASSERT_TRUE(k) << k.error().Text();
    // Printing gives the canonical text again, without the separators, lower case or padding that
    // were typed.
    EXPECT_EQ((*k)->String(), rwt);
  }
}

TEST(SecretV3, SigningIsDeterministicAndVerifies) {
  SecretKey key = keyFromSeed(1);
  Bytes data = bytesOf("file record bytes");
  auto s1 = key->Sign(data);
  auto s2 = key->Sign(data);
  ASSERT_TRUE(s1);
  ASSERT_TRUE(s2);
  // Equal bytes for equal input show that no fresh randomness enters the signature.
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(*key->Verify(data, *s1), true);
  for (size_t i = 0; i < data.size(); i++) {
    Bytes changed = data;
    // One bit is flipped in each byte in turn, so every position of the data is shown to be
    // covered by the signature.
    changed[i] ^= 0x01;
    auto v = key->Verify(changed, *s1);
    ASSERT_TRUE(v) << "a one-byte change is a failed check, not an error";
    EXPECT_FALSE(*v) << "byte " << i;
  }
  // Another key's signature does not verify.
  auto other = keyFromSeed(2)->Sign(data);
  EXPECT_EQ(*key->Verify(data, *other), false);
}

TEST(SecretV3, ReadOnlyKeyVerifiesButCannotSign) {
  SecretKey rw = keyFromSeed(3);
  auto ro = UnmarshalTextV3(*rw->ReadSecret());
  ASSERT_TRUE(ro);
  Bytes data = bytesOf("abc");
  auto s = (*ro)->Sign(data);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrNotPermSign));
  EXPECT_EQ(s.error().Text(), "The key does not have permission to sign");
  // The signature comes from the read-write key and is checked with the public half parsed from
  // text, as a reader of the folder would do.
  EXPECT_EQ(*(*ro)->Verify(data, *rw->Sign(data)), true);
}

TEST(SecretV3, SignatureIsStrictDERWithLowSAndOpenSSLVerifiesIt) {
  BN n = order();
  BN half(BN_dup(n.get()));
  // The group order is odd, so the shift gives (n-1)/2, which is the largest s that counts as low.
  BN_rshift1(half.get(), half.get());
  for (uint8_t fill = 1; fill <= 4; fill++) {
    SecretKey key = keyFromSeed(fill);
    auto pointText = key->ReadSecret();
    // The point is taken from the read-only text, so OpenSSL checks the signature with what
    // another device would receive.
    auto point = base::Base32Decode(pointText->substr(2) + "====");
    ASSERT_TRUE(point);
    for (int m = 0; m < 16; m++) {
      Bytes data = bytesOf("message " + std::to_string(m));
      auto der = key->Sign(data);
      ASSERT_TRUE(der);
      RS rs = parseDER(*der);
      // Re-encoding through OpenSSL gives the same bytes: shortest integers.
      EXPECT_EQ(encodeDER(rs.r.get(), rs.s.get()), *der);
      EXPECT_LE(BN_cmp(rs.s.get(), half.get()), 0) << "s above n/2";
      EXPECT_TRUE(opensslVerify(*point, sha256(sha256(data)), *der));
      Bytes changed = data;
      // Flips the top bit of the first character, 'm' (0x6D) to 0xED, so the digest differs and
      // the same signature must fail.
      changed[0] ^= 0x80;
      EXPECT_FALSE(opensslVerify(*point, sha256(sha256(changed)), *der));
    }
  }
}

TEST(SecretV3, NonceIsTheRFC6979NonceOfKeyAndDigest) {
  auto g = curve();
  BN n = order();
  for (uint8_t fill = 1; fill <= 3; fill++) {
    Bytes seed(32, fill);
    auto mk = bip32MasterKey(seed);
    ASSERT_TRUE(mk);
    SecretKey key = *newSecretV3FromSeed(seed);
    for (int m = 0; m < 4; m++) {
      Bytes data = bytesOf("record " + std::to_string(m));
      Bytes digest = sha256(sha256(data));
      // Signing hides its nonce, but r depends on it, so the test computes the expected nonce and
      // compares the r it leads to.
      Bytes k = rfc6979Nonce(mk->privKey, digest);
      // r is the x coordinate of k*G, reduced modulo n.
      Bytes kG = opensslPublicKey(k, POINT_CONVERSION_UNCOMPRESSED);
      // Byte 0 of the uncompressed form is the 0x04 prefix, bytes 1 to 32 are x and the remaining
      // 32 are y.
      BN x = bnOf(std::span(kG).subspan(1, 32));
      BN_CTX* bctx = BN_CTX_new();
      BN_nnmod(x.get(), x.get(), n.get(), bctx);
      BN_CTX_free(bctx);
      RS rs = parseDER(*key->Sign(data));
      EXPECT_EQ(BN_cmp(rs.r.get(), x.get()), 0) << "fill " << int(fill) << " message " << m;
    }
  }
}

TEST(SecretV3, HighSFormOfASignatureStillVerifies) {
  SecretKey key = keyFromSeed(5);
  Bytes data = bytesOf("x");
  RS rs = parseDER(*key->Sign(data));
  BN n = order();
  BN highS(BN_new());
  // If (r, s) is valid then so is (r, n-s). Signing yields the low s, so the difference is the
  // high one, and Verify has to normalize it before the library accepts it.
  BN_sub(highS.get(), n.get(), rs.s.get());
  Bytes high = encodeDER(rs.r.get(), highS.get());
  EXPECT_EQ(*key->Verify(data, high), true);
}

TEST(SecretV3, MalformedSignatureIsAnError) {
  SecretKey key = keyFromSeed(5);
  Bytes data = bytesOf("x");
  Bytes der = *key->Sign(data);
  Bytes trailing = der;
  trailing.push_back(0);
  // In order: nothing at all, a sequence without integers, a signature cut by one byte, one with a
  // byte too many, and 64 bytes that do not begin with a sequence tag.
  for (const Bytes& bad :
       {Bytes{}, Bytes{0x30, 0x00}, Bytes(der.begin(), der.end() - 1), trailing, Bytes(64, 0x11)}) {
    SCOPED_TRACE(toHex(bad));
    auto v = key->Verify(data, bad);
    // An error is expected here and not a false result, which is kept for well-formed signatures
    // that do not match.
    EXPECT_FALSE(v.has_value());
  }
}

TEST(SecretV3, UnusableReadWriteKeysAreRefused) {
  BN n = order();
  // n and n+1 test the limit from the refused side; n-1 below tests it from the accepted side, so
  // an off-by-one in the range check would show.
  BN nPlus1(BN_dup(n.get()));
  BN_add_word(nPlus1.get(), 1);
  Bytes ones(32, 0xFF);
  struct Row {
    std::string name;
    std::string text;
  } rows[] = {
      {"zero scalar", rwText(Bytes(32, 0))},
      {"group order", rwText(bnBytes(n.get(), 32))},
      {"above group order", rwText(bnBytes(nPlus1.get(), 32))},
      {"all ones", rwText(ones)},
      {"33 bytes", "A3" + base32NoPad(Bytes(33, 0x01))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto k = UnmarshalTextV3(r.text);
    ASSERT_FALSE(k);
    EXPECT_TRUE(base::Is(k.error(), ErrInvalidKey)) << k.error().Text();
  }
  // n-1 is the largest usable scalar.
  BN nMinus1(BN_dup(n.get()));
  BN_sub_word(nMinus1.get(), 1);
  EXPECT_TRUE(UnmarshalTextV3(rwText(bnBytes(nMinus1.get(), 32))));
}

TEST(SecretV3, ParseErrors) {
  std::string good = *keyFromSeed(4)->WriteSecret();
  std::string ro = *keyFromSeed(4)->ReadSecret();
  // The first base32 letter holds the top five bits of the prefix byte. They are zero for 0x02 and
  // 0x03, so the letter is A, and changing it to E sets the bit worth 0x20. The point is then
  // refused for its prefix.
  std::string notOnCurve = ro;
  notOnCurve[2] = notOnCurve[2] == 'A' ? 'E' : 'A';  // 0x02/0x03 prefix becomes 0x00/0x22...
  struct Row {
    std::string name;
    std::string text;
    std::string want;
  } rows[] = {
      {"51 bytes", good.substr(0, 51), "key invalid: incorrect length"},
      {"lower-case permission", "a" + good.substr(1), "secret key type invalid"},
      {"unknown permission", "C" + good.substr(1), "secret key type invalid"},
      {"not base32", "A3" + std::string(51, 'A') + "9", "illegal base32 data at input byte 51"},
      {"read-only text that is no point", notOnCurve, "malformed public key"},
  };
  // Each row is rejected at a different step or for a different input: length, permission letter,
  // base32 decoding, point parsing. The 9 follows 51 valid characters, which is why the decoder
  // reports position 51.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto k = UnmarshalTextV3(r.text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), r.want);
  }
}

TEST(SecretV3, PublicKeyParsesInEverySECForm) {
  Bytes priv = fromHex("e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35");
  Bytes compressed = opensslPublicKey(priv, POINT_CONVERSION_COMPRESSED);
  Bytes uncompressed = opensslPublicKey(priv, POINT_CONVERSION_UNCOMPRESSED);
  Bytes hybrid = opensslPublicKey(priv, POINT_CONVERSION_HYBRID);
  // The hybrid form carries x and y in full like the uncompressed one, and its prefix 0x06 or 0x07
  // also states whether y is even or odd.
  ASSERT_EQ(hybrid.size(), 65u);
  ASSERT_TRUE(hybrid[0] == 0x06 || hybrid[0] == 0x07);
  for (const Bytes& form : {compressed, uncompressed, hybrid}) {
    auto p = parsePublicKey(form);
    ASSERT_TRUE(p) << toHex(form);
    EXPECT_EQ(Bytes(p->begin(), p->end()), compressed);
  }
  // A hybrid prefix that lies about the parity of y, a wrong prefix, and a
  // point off the curve are refused.
  Bytes badHybrid = hybrid;
  // Turns 0x06 into 0x07 or back, so the prefix contradicts the y that follows it.
  badHybrid[0] ^= 0x01;
  Bytes badPrefix = compressed;
  badPrefix[0] = 0x05;
  Bytes offCurve = uncompressed;
  // Changes the lowest bit of y. For a given x the curve has just y and p-y, and the altered value
  // is neither.
  offCurve[64] ^= 0x01;
  for (const Bytes& bad :
       {badHybrid, badPrefix, offCurve, Bytes(compressed.begin(), compressed.end() - 1), Bytes{}}) {
    auto p = parsePublicKey(bad);
    ASSERT_FALSE(p) << toHex(bad);
    EXPECT_TRUE(base::Is(p.error(), ErrInvalidKey));
  }
  // OpenSSL reads our compressed encoding as the same point.
  EXPECT_EQ(opensslReencode(compressed, POINT_CONVERSION_UNCOMPRESSED), uncompressed);
}

TEST(SecretV3, NewSecretKeyGivesFreshReadWriteKeys) {
  SecretKey a = NewSecretKey();
  SecretKey b = NewSecretKey();
  std::string w = *a->WriteSecret();
  std::string r = *a->ReadSecret();
  EXPECT_EQ(w.size(), 54u);
  EXPECT_TRUE(w.starts_with("A3"));
  EXPECT_EQ(r.size(), 55u);
  EXPECT_TRUE(r.starts_with("B3"));
  // Two keys from the same call must differ; equal ones would mean the seed is not fresh.
  EXPECT_NE(w, *b->WriteSecret());
  EXPECT_EQ((*UnmarshalTextV3(r))->Hash(), a->Hash());
}

// A random source that reads a fixed seed, or fails.
class FixedReader final : public base::Reader {
 public:
  explicit FixedReader(Bytes data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once the data is used up each further read fails, so a caller that wants more than was given
    // gets an error and not a short buffer.
    if (pos_ == data_.size()) return base::Fail(base::NewError("source exhausted"));
    // Hands out no more than the buffer takes or the data still holds, and pos_ remembers where
    // the next read starts.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

TEST(SecretV3, NewKeyIsTheMasterKeyOfTheSeedRead) {
  Bytes seed(32, 0x42);
  FixedReader rd(seed);
  SecretKey k = NewSecretV3(rd);
  // Signing aside, a key is fixed by its seed, so equal texts show that NewSecretV3 used exactly
  // the 32 bytes it read.
  EXPECT_EQ(*k->WriteSecret(), *(*newSecretV3FromSeed(seed))->WriteSecret());
}

// The source holds 31 bytes and the seed needs 32. The first read delivers 31, the next one fails,
// and the process must end with the message instead of returning a key from an incomplete seed.
TEST(SecretV3DeathTest, FailingRandomSourceEndsTheProcess) {
  EXPECT_DEATH(
      {
        FixedReader rd(Bytes(31, 1));
        NewSecretV3(rd);
      },
      "randomness failure");
}

TEST(SecretV3, KeysAreSharedAcrossThreads) {
  SecretKey key = keyFromSeed(6);
  Bytes data = bytesOf("shared");
  // The signature is made once before the threads start; as signing is deterministic, each thread
  // must reproduce it byte for byte.
  Bytes want = *key->Sign(data);
  std::vector<std::thread> ts;
  // The counter is atomic because four threads may raise it together, and it is compared with zero
  // after all of them have been joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        if (*key->Sign(data) != want || !*key->Verify(data, want)) bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tw::foldersecret
