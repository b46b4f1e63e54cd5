// The Adler-32 checksum of RFC 1950 (sums starting at 1 and 0, modulus
// 65521), the weak hash of a block. Vectorised where the processor allows,
// since it runs over every byte the scanner reads beside SHA-256. Pure
// functions: safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace tw::scanner {

// The running value before any byte: a = 1, b = 0.
inline constexpr uint32_t kAdler32Start = 1;

// Continues the checksum sum over data; Adler32Update(kAdler32Start, d) is
// the checksum of d, and feeding data in pieces gives the same value.
uint32_t Adler32Update(uint32_t sum, std::span<const uint8_t> data);

}  // namespace tw::scanner
