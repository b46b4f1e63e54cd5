// Version-2 folder secrets: a 32-byte secret from which the read secret and
// the folder hash are derived by hashing. They do not sign; the system only
// reads them (new secrets are version 3). Internal to the component and its
// tests; everyone else goes through secret.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foldersecret/secret.h"

namespace tw::foldersecret {

using Secret32 = std::array<uint8_t, 32>;

class SecretKeyV2 final : public SecretKeyIntf {
 public:
  // A read-write key: derives the read secret and the hash from `secret`.
  static SecretKeyV2 ReadWrite(char version, const Secret32& secret);
  // A read-only key: derives the hash from `rsecret`.
  static SecretKeyV2 ReadOnly(char version, const Secret32& rsecret);

  SecretKeyType Type() const override;
  bool Writeable() const override { return perm_ == kReadWrite; }
  char Version() const override { return version_; }
  base::Result<std::string> WriteSecret() const override;
  base::Result<std::string> ReadSecret() const override;
  HashBytes HashRaw() const override { return hash_; }
  std::string Hash() const override;
  bool Signature() const override { return false; }
  // Always "unsupport signature".
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> data) const override;
  // Always true: version-2 folders carry no signatures.
  base::Result<bool> Verify(std::span<const uint8_t> data,
                            std::span<const uint8_t> signature) const override;

 private:
  SecretKeyV2() = default;

  SecretKeyType perm_ = 0;
  char version_ = 0;
  Secret32 secret_{};  // all zero in a read-only key
  Secret32 rsecret_{};
  HashBytes hash_{};
};

// Parses a version-2 text: 52 characters of key material, or 56 with a
// check character after each group of 13.
base::Result<SecretKey> UnmarshalTextV2(std::string_view text);

// SHA-256 of Bytemove("A2") and Bytemove(secret).
Secret32 generateReadSecretV2(const Secret32& secret);
// SHA-256 of Bytemove("B2") and Bytemove(rsecret).
HashBytes generateHashV2(const Secret32& rsecret);

}  // namespace tw::foldersecret
