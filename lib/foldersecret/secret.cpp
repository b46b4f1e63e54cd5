/*
 * Chooses the parser for a folder secret by its second character and passes it the whole text,
 * prefix included. New secrets are made as version 3 only.
 */
#include "foldersecret/secret.h"

#include "foldersecret/secret_v2.h"
#include "foldersecret/secret_v3.h"
#include "rand/random.h"

namespace tw::foldersecret {

const base::Error ErrNotPermSign = base::NewError("The key does not have permission to sign");
const base::Error ErrInvalidKey = base::NewError("invalid secret key");

std::string SecretKeyIntf::String() const {
  // Keys are only ever made with one of the two permissions.
  auto s = Writeable() ? WriteSecret() : ReadSecret();
  if (!s) base::Bug("invalid key");
  return *s;
}

base::Result<SecretKey> FromString(std::string_view text) {
  // A first bound that also makes reading text[1] valid. Each version checks its exact length
  // itself: a 50-byte "A2" text passes here and fails there.
  if (text.size() < 50) return base::Fail(base::NewError("incorrect length"));
  switch (text[1]) {
    case '2':
      return UnmarshalTextV2(text);
    case '3':
      return UnmarshalTextV3(text);
    default:
      return base::Fail(base::NewError("Unsupport secrect"));
  }
}

bool Validate(std::string_view text) { return FromString(text).has_value(); }

SecretKey NewSecretKey() { return NewSecretV3(rand::Reader()); }

}  // namespace tw::foldersecret
