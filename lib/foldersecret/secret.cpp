#include "foldersecret/secret.h"

namespace tw::foldersecret {

const base::Error ErrNotPermSign = base::NewError("The key does not have permission to sign");
const base::Error ErrInvalidKey = base::NewError("invalid secret key");

}  // namespace tw::foldersecret
