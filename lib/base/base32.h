// Standard base32 (RFC 4648 alphabet, "=" padding), as device IDs and
// folder secrets write their bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::base {

inline constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Groups of 8 characters, the last completed with "=".
std::string Base32Encode(std::span<const uint8_t> data);
// Decodes padded text; "illegal base32 data at input byte N" names the first
// bad position. Decoding stops after the first padded group, so a final group
// completed by more "=" than it needs is accepted. Line feeds are skipped.
Result<std::vector<uint8_t>> Base32Decode(std::string_view text);

}  // namespace tw::base
