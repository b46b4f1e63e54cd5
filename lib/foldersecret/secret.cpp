#include "foldersecret/secret.h"

#include "foldersecret/secret_v3.h"
#include "rand/random.h"

namespace tw::foldersecret {

const base::Error ErrNotPermSign = base::NewError("The key does not have permission to sign");
const base::Error ErrInvalidKey = base::NewError("invalid secret key");

SecretKey NewSecretKey() { return NewSecretV3(rand::Reader()); }

}  // namespace tw::foldersecret
