/*
 * Turns version-2 key text into a key object and back into text. Parsing cleans the text, takes
 * out the check characters if they are there, decodes 32 bytes and gives them to one of the two
 * factories. Derivation runs one way, from secret to read secret to hash, so a read-only key ends
 * at the same hash as the read-write key it came from but cannot lead back to the secret.
 */
#include "foldersecret/secret_v2.h"

#include "base/base32.h"
#include "foldersecret/helper.h"
#include "foldersecret/v2/luhn.h"
#include "sha256/sha256.h"

namespace tw::foldersecret {

namespace {

// The letter, the version character and the Luhn-checked base32 of 32 bytes.
std::string secretv2string(char letter, char version, const Secret32& bytes) {
  // 32 bytes give 52 base32 characters, four groups of 13, so the checked text has 56 and the
  // result 58 with letter and version. The input size is fixed by the type, so a failure is a
  // programming error and not something a caller could handle.
  auto checked = v2::Luhnify(base32NoPad(bytes));
  if (!checked) base::Bug("version-2 secret text: " + checked.error().Text());
  return std::string{letter, version} + *checked;
}

sha256::Digest hashOfMoved(std::string_view prefix, const Secret32& bytes) {
  auto h = sha256::New();
  h->Write(Bytemove(prefix));
  h->Write(Bytemove(bytes));
  return h->Sum();
}

}  // namespace

Secret32 generateReadSecretV2(const Secret32& secret) { return hashOfMoved("A2", secret); }

HashBytes generateHashV2(const Secret32& rsecret) { return hashOfMoved("B2", rsecret); }

SecretKeyV2 SecretKeyV2::ReadWrite(char version, const Secret32& secret) {
  SecretKeyV2 k;
  k.perm_ = kReadWrite;
  k.version_ = version;
  k.secret_ = secret;
  // The hash is taken from the read secret, so this must be set first.
  k.rsecret_ = generateReadSecretV2(secret);
  k.hash_ = generateHashV2(k.rsecret_);
  return k;
}

SecretKeyV2 SecretKeyV2::ReadOnly(char version, const Secret32& rsecret) {
  SecretKeyV2 k;
  k.perm_ = kReadOnly;
  k.version_ = version;
  k.rsecret_ = rsecret;
  k.hash_ = generateHashV2(rsecret);
  return k;
}

SecretKeyType SecretKeyV2::Type() const {
  if (perm_ != kReadWrite && perm_ != kReadOnly) base::Bug("invalid secret type");
  return perm_;
}

base::Result<std::string> SecretKeyV2::WriteSecret() const {
  if (perm_ != kReadWrite) return base::Fail(base::NewError(std::string(kNotReadWriteText)));
  return secretv2string('A', version_, secret_);
}

base::Result<std::string> SecretKeyV2::ReadSecret() const {
  if (perm_ != kReadWrite && perm_ != kReadOnly) return base::Fail(ErrInvalidKey);
  return secretv2string('B', version_, rsecret_);
}

std::string SecretKeyV2::Hash() const { return hexUpper(hash_); }

base::Result<std::vector<uint8_t>> SecretKeyV2::Sign(std::span<const uint8_t>) const {
  return base::Fail(base::NewError("unsupport signature"));
}

base::Result<bool> SecretKeyV2::Verify(std::span<const uint8_t>, std::span<const uint8_t>) const {
  return true;
}

base::Result<SecretKey> UnmarshalTextV2(std::string_view text) {
  // This lower bound makes text[0], text[1] and substr(2) valid; the exact length is tested after
  // cleaning, which can shorten the text.
  if (text.size() < 20) return base::Fail(base::NewError(std::string(kShortKeyText)));
  const SecretKeyType perm = static_cast<unsigned char>(text[0]);
  const char version = text[1];
  std::string rest = cleanKeyText(text.substr(2));
  if (perm != kReadWrite && perm != kReadOnly) return base::Fail(errTypeInvalid());
  if (rest.size() == 56) {
    auto plain = v2::Unluhnify(rest);
    if (!plain) return base::Fail(plain.error());
    rest = *plain;
  } else if (rest.size() != 52) {
    // The text is left out: it may be a mistyped secret.
    return base::Fail(base::NewError("Folder Key invalid: incorrect length"));
  }
  // 52 characters are six groups of eight and four left over, so four "=" complete the last group.
  auto bytes = base::Base32Decode(rest + "====");
  if (!bytes) return base::Fail(bytes.error());
  // The decoder skips line breaks, so 52 characters can hold fewer bytes.
  if (bytes->size() != 32)
    return base::Fail(base::NewError("Folder Key invalid: incorrect length"));
  Secret32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (perm == kReadWrite)
    return std::make_shared<const SecretKeyV2>(SecretKeyV2::ReadWrite(version, key));
  return std::make_shared<const SecretKeyV2>(SecretKeyV2::ReadOnly(version, key));
}

}  // namespace tw::foldersecret
