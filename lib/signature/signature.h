// Verify: the ECDSA check of a release signature. The signed hash value is
// the 64-character lower-case hexadecimal SHA-256 digest of the data (the
// text, not the 32 digest bytes). Keys and signatures arrive as PEM blocks
// whose type is not looked at. Keeps no state; any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace tw::signature {

extern const base::Error ErrUnsupportedKeyFormat;        // "unsupported public key format"
extern const base::Error ErrUnsupportedSignatureFormat;  // "unsupported signature format"
extern const base::Error ErrIncorrectSignature;          // "incorrect signature"

// Success when signaturePEM (a DER sequence of the integers r and s; bytes
// after it are ignored) is a signature by publicKeyPEM (an X.509 subject
// public key info of an ECDSA key) over everything `data` yields. A read
// failure of `data` is returned as it is.
base::Error Verify(std::string_view publicKeyPEM, std::string_view signaturePEM,
                   base::Reader& data);

}  // namespace tw::signature
