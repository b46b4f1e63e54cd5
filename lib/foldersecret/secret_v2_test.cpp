/*
 * Checks the version-2 key type through its text form. The helpers build a fixed secret, its
 * checked text and an independent OpenSSL hash, and the tests compare the derivations, the round
 * trip from read-write to read-only text, the missing signatures and the copying of the hash
 * against them.
 */
#include "foldersecret/secret_v2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "foldersecret/helper.h"
#include "foldersecret/v2/luhn.h"

namespace tw::foldersecret {
namespace {

Secret32 sampleSecret() {
  Secret32 s{};
  // The bytes run 3, 10, 17 up to 220, so all differ and a swapped or dropped byte would change
  // the hash.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(i * 7 + 3);
  return s;
}

std::string v2Text(char letter, const Secret32& bytes) {
  return std::string{letter, '2'} + *v2::Luhnify(base32NoPad(bytes));
}

// SHA-256 through OpenSSL of the two inputs with 0x35 added to every byte.
std::vector<uint8_t> shiftedSHA256(std::string_view prefix, const Secret32& bytes) {
  std::vector<uint8_t> in;
  // The sum is cut back to eight bits, so 'A' (0x41) becomes 0x76 and a byte of 0xFF wraps to
  // 0x34.
  for (char c : prefix) in.push_back(static_cast<uint8_t>(c + 0x35));
  for (uint8_t b : bytes) in.push_back(static_cast<uint8_t>(b + 0x35));
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

TEST(SecretV2, BytemoveAddsTheConstantModulo256) {
  EXPECT_TRUE(Bytemove(std::string_view()).empty());
  // With a constant of 0x35, 0xCA lands exactly on 0xFF and 0xFF wraps round, so both sides of the
  // overflow are covered.
  const uint8_t in[] = {0x00, 0x10, 0xCA, 0xFF};
  auto out = Bytemove(in);
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(out[i], static_cast<uint8_t>(in[i] + kBytemoveConstant));
}

TEST(SecretV2, DerivationsAreShiftedSHA256) {
  Secret32 secret = sampleSecret();
  Secret32 rsecret = generateReadSecretV2(secret);
  EXPECT_EQ(std::vector<uint8_t>(rsecret.begin(), rsecret.end()), shiftedSHA256("A2", secret));
  HashBytes hash = generateHashV2(rsecret);
  EXPECT_EQ(std::vector<uint8_t>(hash.begin(), hash.end()), shiftedSHA256("B2", rsecret));
  // Pinned: the constant and the derivation decide every version-2 folder
  // hash that devices exchange, so neither may change.
  EXPECT_EQ(hexUpper(hash), "9B4A6BD03080AC07CE4B17A14A06B3CE8534341DBBC049F2651D5DD32C045517");
}

TEST(SecretV2, ReadWriteAndReadOnlyTextsShareTheHash) {
  Secret32 secret = sampleSecret();
  std::string rwt = v2Text('A', secret);
  // Letter and version, 52 base32 characters and four check characters.
  ASSERT_EQ(rwt.size(), 58u);
  auto rw = UnmarshalTextV2(rwt);
  ASSERT_TRUE(rw) << rw.error().Text();
  EXPECT_EQ((*rw)->String(), rwt);
  EXPECT_EQ(*(*rw)->WriteSecret(), rwt);
  EXPECT_TRUE((*rw)->Writeable());
  EXPECT_EQ((*rw)->Type(), kReadWrite);
  EXPECT_EQ((*rw)->Version(), '2');
  EXPECT_FALSE((*rw)->Signature());

  std::string rot = *(*rw)->ReadSecret();
  EXPECT_EQ(rot, v2Text('B', generateReadSecretV2(secret)));
  // Parsing the read secret starts the derivation one step later and must still arrive at the same
  // hash.
  auto ro = UnmarshalTextV2(rot);
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)->Hash(), (*rw)->Hash());
  EXPECT_EQ((*ro)->HashRaw(), (*rw)->HashRaw());
  EXPECT_EQ(*(*ro)->ReadSecret(), rot);
  EXPECT_EQ((*ro)->String(), rot);
  EXPECT_FALSE((*ro)->Writeable());
  EXPECT_EQ((*ro)->Type(), kReadOnly);
  auto w = (*ro)->WriteSecret();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "This is not a read-write key");
}

TEST(SecretV2, DoesNotSignAndAcceptsEverySignature) {
  auto k = UnmarshalTextV2(v2Text('A', sampleSecret()));
  ASSERT_TRUE(k);
  const uint8_t data[] = {1, 2, 3};
  auto s = (*k)->Sign(data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unsupport signature");
  EXPECT_EQ(*(*k)->Verify(data, {}), true);
  const uint8_t junk[] = {0xFF};
  EXPECT_EQ(*(*k)->Verify({}, junk), true);
}

TEST(SecretV2, HashRawIsACopy) {
  auto k = UnmarshalTextV2(v2Text('A', sampleSecret()));
  HashBytes h = (*k)->HashRaw();
  // Changing the returned array must leave the hash inside the shared key as it was.
  h[0] ^= 0xFF;
  EXPECT_NE((*k)->HashRaw(), h);
}

}  // namespace
}  // namespace tw::foldersecret
