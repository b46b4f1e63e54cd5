/*
 * Routes hashing through one atomic choice between two implementations: New and Sum256 read it on
 * every call, and the internal SelectAlgo sets it from a string or from measured rates. SelectAlgo
 * clears the choice and both rates, picks, and then runs SelfTest through New and Sum256, so the
 * check covers the choice just made. ReportLine reads the same choice and rates, which is why
 * Report has something to log only after a benchmark.
 */
#include "sha256/sha256.h"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "rand/random.h"
#include "sha256/debug.h"
#include "sha256/impl.h"

namespace tw::sha256 {

using internal::Impl;

namespace {

constexpr base::Duration kMeasureDuration = base::Milliseconds(150);
constexpr int kBenchPasses = 3;

// Changed only at start (SelectAlgo), before any concurrent hashing; atomic
// all the same, as every hash of the process reads it.
std::atomic<Impl> selected{Impl::kStandard};
std::atomic<double> standardRate{0};
std::atomic<double> alternativeRate{0};

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    // The high half goes first: byte 0x6d gives "6d".
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::string_view labelOf(Impl impl) {
  return impl == Impl::kAlternative ? internal::kAlternativeLabel : internal::kStandardLabel;
}

void keepBest(std::atomic<double>& best, double rate) {
  // Load and store are separate steps, so this relies on one caller at a time.
  if (rate > best.load()) best.store(rate);
}

}  // namespace

std::unique_ptr<Hasher> New() {
  return internal::NewWith(selected.load(std::memory_order_relaxed));
}

Digest Sum256(std::span<const uint8_t> data) {
  return internal::Sum256With(selected.load(std::memory_order_relaxed), data);
}

void SelectAlgo() {
  const char* env = std::getenv("TWHASHING");
  // An unset variable counts as empty and so runs the benchmark.
  internal::SelectAlgo(env ? env : "", kMeasureDuration);
}

void Report() {
  if (auto line = internal::ReportLine()) l().Infof("{}", *line);
}

namespace internal {

Impl Selected() { return selected.load(); }

Rates Measured() { return {standardRate.load(), alternativeRate.load()}; }

double Measure(Impl impl, base::Duration d) {
  std::unique_ptr<Hasher> h = NewWith(impl);
  std::vector<uint8_t> buf(kBenchBufferSize);
  (void)base::ReadFull(rand::Reader(), buf);  // any content will do
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int64_t bytes = 0;
  while (Clock::now() - start < d.Chrono()) {
    h->Write(buf);
    bytes += static_cast<int64_t>(buf.size());
  }
  (void)h->Sum();
  // The last write overruns d, so the rate divides by the time really spent, Sum included.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 1536 buffers are 157286400 bytes or 150 MiB; in 0.15 s that gives 1000.
  const double rate = static_cast<double>(bytes) / secs / (1 << 20);
  return std::trunc(rate * 100) / 100;
}

void SelectAlgo(std::string_view twhashing, base::Duration d) {
  selected.store(Impl::kStandard);
  standardRate.store(0);
  alternativeRate.store(0);

  if (twhashing.empty()) {
    // Alternating the two and keeping the best rate of each makes a passing slowdown less likely
    // to decide the result.
    for (int pass = 0; pass < kBenchPasses; pass++) {
      keepBest(standardRate, Measure(Impl::kStandard, d));
      keepBest(alternativeRate, Measure(Impl::kAlternative, d));
    }
    // A tie keeps the standard implementation.
    if (standardRate.load() < alternativeRate.load()) selected.store(Impl::kAlternative);
  } else if (twhashing == kAlternativeName) {
    selected.store(Impl::kAlternative);
  }
  l().Debugln("using", labelOf(selected.load()));
  // Must follow the final store, as New and Sum256 read the choice. Sum256 is overloaded, so a
  // lambda picks the span form.
  SelfTest(New, [](std::span<const uint8_t> data) { return Sum256(data); });
}

void SelfTest(const std::function<std::unique_ptr<Hasher>()>& newFn,
              const std::function<Digest(std::span<const uint8_t>)>& sumFn) {
  std::unique_ptr<Hasher> h = newFn();
  h->Write(kTestText);
  if (hex(h->Sum()) != kTestDigest) l().Fatalf("sha256 is broken");
  const auto* text = reinterpret_cast<const uint8_t*>(kTestText.data());
  if (hex(sumFn(std::span(text, kTestText.size()))) != kTestDigest) l().Fatalf("sha256 is broken");
}

std::string FormatRate(double rate) {
  // The limits apply before rounding, so 9.96 gets one decimal and prints as "10.0 MB/s".
  const int decimals = rate < 1 ? 2 : rate < 10 ? 1 : 0;
  return fmt::format("{:.{}f} MB/s", rate, decimals);
}

std::optional<std::string> ReportLine() {
  const Impl sel = selected.load();
  const Impl other = sel == Impl::kStandard ? Impl::kAlternative : Impl::kStandard;
  auto rateOf = [](Impl i) {
    return i == Impl::kStandard ? standardRate.load() : alternativeRate.load();
  };
  // Zero means not measured: a choice made by name leaves both rates at zero.
  if (rateOf(sel) == 0) return std::nullopt;
  return fmt::format("Single thread SHA256 performance is {} using {} ({} using {}).",
                     FormatRate(rateOf(sel)), labelOf(sel), FormatRate(rateOf(other)),
                     labelOf(other));
}

}  // namespace internal

}  // namespace tw::sha256
