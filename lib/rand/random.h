// Secure random values for everything others must not guess: API keys, CSRF
// tokens, cookie IDs, index IDs, certificate serials, discovery instance IDs.
// All of it comes from the kernel's secure generator; a failed read ends the
// process rather than hand out a weak value. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "rand/securesource.h"

namespace tw::rand {

// The characters of random texts: no 0, 1, 8, l, B, I or O, which are easily
// confused when read aloud or copied by hand.
inline constexpr std::string_view kAlphabet =
    "2345679abcdefghijkmnopqrstuvwxyzACDEFGHJKLMNPQRSTUVWXYZ";

// The kernel's secure random byte stream, unbuffered. Its Read fails only when
// the kernel's does.
base::Reader& Reader();

// [0, 2^63) from the process-wide buffered source.
int64_t Int63();
// The whole signed range: 8 bytes straight from Reader().
int64_t Int64();
// [0, n), every value equally likely; n must be above 0.
int64_t Intn(int64_t n);
// A text of `length` characters of kAlphabet.
std::string String(size_t length);

// The same draws on a given source.
int64_t Intn(SecureSource& src, int64_t n);
std::string String(SecureSource& src, size_t length);

}  // namespace tw::rand
