// Helpers shared by the version-2 and version-3 secrets: text cleaning,
// encoding of key bytes, the byte shift of version-2 hashing. Internal to
// the component and its tests. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foldersecret/secret.h"

namespace tw::foldersecret {

// Added to every byte that version-2 hashing reads. It fixes every
// version-2 folder hash, so it must never change.
inline constexpr uint8_t kBytemoveConstant = 0x35;

// A copy of `data` with kBytemoveConstant added to each byte, modulo 256.
std::vector<uint8_t> Bytemove(std::span<const uint8_t> data);
std::vector<uint8_t> Bytemove(std::string_view data);

// The key material of a typed text (from position 2 on): "=" trimmed at
// both ends, upper case, 0/1/8 read as O/I/B, dashes and blanks removed.
std::string cleanKeyText(std::string_view text);

// Standard base32 without its "=" characters.
std::string base32NoPad(std::span<const uint8_t> data);

// 64 upper-case hexadecimal characters.
std::string hexUpper(const HashBytes& h);

// Texts of the parse and permission errors both versions give.
inline constexpr std::string_view kNotReadWriteText = "This is not a read-write key";
inline constexpr std::string_view kShortKeyText = "key invalid: incorrect length";

// "secret key type invalid": the key material is left out of the text.
base::Error errTypeInvalid();

}  // namespace tw::foldersecret
