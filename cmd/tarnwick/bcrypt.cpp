/*
 * Makes and checks bcrypt hashes through libcrypt's reentrant calls, each with its own crypt_data,
 * so that threads share no state. Both directions refuse a password with a NUL first, since the C
 * string handed over would end there and "a\0b" would hash like "a".
 */
#include "bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "rand/random.h"

namespace tw::tarnwick {

namespace {

// bcrypt reads at most this many bytes of a password; a longer one would
// be cut silently, so a NUL inside (which libcrypt also stops at) fails.
bool usablePassword(std::string_view password) {
  return password.find('\0') == std::string_view::npos;
}

}  // namespace

bool isBcryptHash(std::string_view text) {
  if (text.size() < 4 || !text.starts_with("$2") || text[3] != '$') return false;
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') return false;
  size_t i = 4;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
  if (i == 4 || i >= text.size() || text[i] != '$') return false;
  // In "$2b$10$" the loop stops at i = 6, so a usual 60-character hash has 53 characters left.
  return text.size() - (i + 1) >= 50;
}

base::Result<std::string> bcryptHash(std::string_view password, int cost) {
  if (!usablePassword(password)) return base::Fail(base::NewError("bcrypt: password holds NUL"));
  char random[16];
  auto& src = rand::Reader();
  if (auto err =
          base::ReadFull(src, std::span(reinterpret_cast<uint8_t*>(random), sizeof random))) {
    return base::Fail(base::Wrap(err, "bcrypt: salt"));
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The resulting string carries the prefix, cost and encoded salt, which is all crypt_r needs; a
  // cost outside bcrypt's range fails here.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random, sizeof random, salt,
                       sizeof salt) == nullptr) {
    return base::Fail(base::SysError("bcrypt: salt", errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), salt, data.get());
  // libcrypt can report failure as a string starting with "*", which must not be stored as a hash.
  if (out == nullptr || out[0] == '*') return base::Fail(base::NewError("bcrypt: hashing failed"));
  return std::string(out);
}

bool bcryptMatches(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash) || !usablePassword(password)) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  // The stored hash doubles as the setting: crypt_r reads the cost and salt from its start.
  const char* out = crypt_r(pw.c_str(), h.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  size_t n = std::strlen(out);
  // Lengths must agree first, as CRYPTO_memcmp reads n bytes from both; its time does not depend
  // on where they differ.
  return n == h.size() && CRYPTO_memcmp(out, h.data(), n) == 0;
}

}  // namespace tw::tarnwick
