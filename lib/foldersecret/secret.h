// Folder secrets: a folder shared by a secret has the secret's text as its
// ID. "A" texts grant read-write, "B" texts read-only; both texts of one
// secret give the same folder hash, which names the folder to peers and to
// the tracker. Version-3 secrets also sign and verify file records.
// Keys never change after they are made: share them freely between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::foldersecret {

// The permission letter's character code.
using SecretKeyType = int;
inline constexpr SecretKeyType kReadWrite = 'A';
inline constexpr SecretKeyType kReadOnly = 'B';

// The 32-byte folder hash.
using HashBytes = std::array<uint8_t, 32>;

// "The key does not have permission to sign".
extern const base::Error ErrNotPermSign;
// "invalid secret key".
extern const base::Error ErrInvalidKey;

// A parsed or new folder secret of either version.
class SecretKeyIntf {
 public:
  virtual ~SecretKeyIntf() = default;

  virtual SecretKeyType Type() const = 0;
  virtual bool Writeable() const = 0;
  // The version character, '2' or '3'.
  virtual char Version() const = 0;
  // The read-write text; fails for a read-only key.
  virtual base::Result<std::string> WriteSecret() const = 0;
  // The read-only text, which either permission can give.
  virtual base::Result<std::string> ReadSecret() const = 0;
  // The text the key was made for: WriteSecret or ReadSecret by permission.
  // It is the secret itself: never log it, log Hash instead.
  std::string String() const;
  virtual HashBytes HashRaw() const = 0;
  // The folder hash as 64 upper-case hexadecimal characters.
  virtual std::string Hash() const = 0;
  // Whether file records of folders with this secret are signed.
  virtual bool Signature() const = 0;
  virtual base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> data) const = 0;
  // True when `signature` is valid for `data`; an error when the signature
  // cannot be parsed at all.
  virtual base::Result<bool> Verify(std::span<const uint8_t> data,
                                    std::span<const uint8_t> signature) const = 0;
};

using SecretKey = std::shared_ptr<const SecretKeyIntf>;

// Parses a secret text of either version. Lenient about what users type
// after the two-character prefix: case, dashes, blanks, 0/1/8 for O/I/B.
base::Result<SecretKey> FromString(std::string_view text);
// True when FromString accepts the text.
bool Validate(std::string_view text);
// A fresh read-write version-3 secret from the secure random source.
SecretKey NewSecretKey();

}  // namespace tw::foldersecret
