// Internal to lib/tlsutil and its tests.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

struct evp_pkey_st;

namespace tw::tlsutil {

// The key's PEM block in its traditional form: "EC PRIVATE KEY" (SEC 1,
// named curve) or "RSA PRIVATE KEY" (PKCS #1); "unknown key type" for keys
// of other kinds.
base::Result<std::string> pemBlockForKey(evp_pkey_st* key);

// Runs in NewCertificate after the key file replaced its target and before
// the certificate file does; tests use it to stop the writer there.
extern std::function<void()> testHookBetweenRenames;

// The reason of the newest OpenSSL error on this thread's queue, which it
// empties.
std::string opensslError();

}  // namespace tw::tlsutil
