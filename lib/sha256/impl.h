// The two SHA-256 implementations and the machinery that chooses between
// them; internal to lib/sha256, its tests and its benchmarks. Everyone else
// hashes through sha256.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "sha256/sha256.h"

namespace tw::sha256::internal {

// The standard implementation hashes through OpenSSL's EVP interface; the
// alternative calls libcrypto's SHA-256 functions directly, which skips
// EVP's per-call provider dispatch and allocations and so is much faster on
// short inputs (device IDs) and the same on long ones.
enum class Impl { kStandard, kAlternative };

inline constexpr std::string_view kStandardLabel = "OpenSSL EVP";
inline constexpr std::string_view kAlternativeLabel = "OpenSSL direct";
// The value of TWHASHING that picks the alternative without a benchmark.
inline constexpr std::string_view kAlternativeName = "direct";

// The self test: the text and its SHA-256 in lower-case hexadecimal.
inline constexpr std::string_view kTestText = "Tarnwick Magic Testing Value\n";
inline constexpr std::string_view kTestDigest =
    "816d2178abd54058a12bb83c4e80c563e194a4345b42b861b122f509aa1eddd1";

// The size of the buffer one measurement writes over and over.
inline constexpr size_t kBenchBufferSize = 102400;

std::unique_ptr<Hasher> NewWith(Impl impl);
Digest Sum256With(Impl impl, std::span<const uint8_t> data);

// The implementation New and Sum256 use now.
Impl Selected();

// The best measured rates in MiB/s, 0 until measured.
struct Rates {
  double standard = 0;
  double alternative = 0;
};
Rates Measured();

// Hashes a random buffer with impl for about d; the rate in MiB/s,
// truncated to two decimals.
double Measure(Impl impl, base::Duration d);

// SelectAlgo for a given TWHASHING value, each measurement lasting d. Starts
// from the standard implementation and no rates, as at process start.
void SelectAlgo(std::string_view twhashing, base::Duration d);

// Checks newFn and sumFn against the test digest; a mismatch ends the
// process with "sha256 is broken".
void SelfTest(const std::function<std::unique_ptr<Hasher>()>& newFn,
              const std::function<Digest(std::span<const uint8_t>)>& sumFn);

// "8.5 MB/s": 2 decimals below 1, 1 below 10, none from 10 on.
std::string FormatRate(double rate);

// The line Report writes, or nothing when no benchmark ran.
std::optional<std::string> ReportLine();

}  // namespace tw::sha256::internal
