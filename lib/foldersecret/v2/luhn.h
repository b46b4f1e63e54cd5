// Check characters of version-2 folder secrets: the Luhn mod 32 scheme of
// device IDs over the base32 alphabet, one check character after each
// group of 13. The check computation itself is the protocol's. Unlike the
// device-ID helpers, errors never quote the text: it is a secret.
// Pure functions over constants; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::foldersecret::v2 {

class Alphabet {
 public:
  constexpr explicit Alphabet(std::string_view chars) : chars_(chars) {}

  // The check character of s. Fails when a character of the alphabet
  // repeats ("Digit 'c' non-unique in alphabet \"...\"") or a character of
  // s is not in it ("Digit 'c' not valid in alphabet \"...\"").
  base::Result<char> Generate(std::string_view s) const;
  // True when the last character of s is the check character of the rest;
  // false for the empty text and whenever Generate fails.
  bool Validate(std::string_view s) const;

  std::string_view chars() const { return chars_; }

 private:
  base::Error check() const;

  std::string_view chars_;
};

inline constexpr Alphabet Base32{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

// 52 characters -> 56: each group of 13 followed by its check character.
// Any other length is a programming error ("unsupported string length").
base::Result<std::string> Luhnify(std::string_view s);

// 56 characters -> the 52 data characters, each group's check character
// verified: "unsupported string length N" for another length, "check digit
// incorrect" for a wrong check character.
base::Result<std::string> Unluhnify(std::string_view s);

}  // namespace tw::foldersecret::v2
