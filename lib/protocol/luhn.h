// Luhn mod N check characters over an alphabet, as device IDs and version-2
// folder secrets carry them: one check character after each group of 13
// base32 characters. Folder secrets call these rather than keep a copy.
// Pure functions over immutable values; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::protocol {

// An alphabet of N distinct characters; a character's position is its
// code point in the check computation.
class luhnAlphabet {
 public:
  constexpr explicit luhnAlphabet(std::string_view chars) : chars_(chars) {}

  // The check character of s: weights 1, 2, 1, ... from the left, each
  // product folded to product / N + product % N, check position
  // (N - sum % N) % N. A character outside the alphabet gives
  // "Digit 'c' not valid in alphabet \"...\"".
  base::Result<char> generate(std::string_view s) const;

  std::string_view chars() const { return chars_; }

 private:
  std::string_view chars_;
};

// The RFC 4648 base32 alphabet.
inline constexpr luhnAlphabet luhnBase32{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

// 52 base32 characters -> 56: each group of 13 followed by its check
// character; generate's error for a character outside the alphabet. Any
// other length is a programming error.
base::Result<std::string> luhnify(std::string_view s);

// 56 characters -> the 52 data characters after checking each group's check
// character. "%q: unsupported string length %d" for any other length,
// "%q: check digit incorrect" for a wrong check character, and generate's
// error for a character outside the alphabet.
base::Result<std::string> unluhnify(std::string_view s);

}  // namespace tw::protocol
