// bcrypt password hashes (libcrypt): the GUI password is stored only as
// one. Hashing and checking are slow on purpose (cost 10: tens of
// milliseconds). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::tarnwick {

// The cost of the hashes made here.
inline constexpr int kBcryptCost = 10;

// A new "$2b$" hash of password with a fresh random salt.
base::Result<std::string> bcryptHash(std::string_view password, int cost = kBcryptCost);
// Whether password is the one hash was made from ("$2a$", "$2b$" and
// "$2y$" hashes). False for anything that is not such a hash.
bool bcryptMatches(std::string_view hash, std::string_view password);
// Whether text already has the form of a bcrypt hash: "$2a$", "$2b$" or
// "$2y$", a cost, "$" and at least 50 more characters.
bool isBcryptHash(std::string_view text);

}  // namespace tw::tarnwick
