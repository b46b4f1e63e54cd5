// PseudoRandom: the process's non-cryptographic generator, for choices that
// need spread, not secrecy: the rescan jitter, the pick among a runner's
// ready sources, pull-queue and block shuffles, NAT port candidates, relay
// order. Never for anything others must not guess (random.h is for that).
// xoshiro256** seeded through splitmix64, with our own bounded draw, so one
// seed gives the same numbers on every platform and library version. Safe
// from any thread; a mutex serialises the draws.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "base/select.h"
#include "sync/sync.h"

namespace tw::rand {

class PseudoRandom final : public base::Chooser {
 public:
  explicit PseudoRandom(int64_t seed);
  PseudoRandom(const PseudoRandom&) = delete;
  PseudoRandom& operator=(const PseudoRandom&) = delete;

  // Starts the sequence of the seed afresh.
  void Seed(int64_t seed);
  // 64 random bits.
  uint64_t Uint64();
  // [0, 2^63).
  int64_t Int63();
  // [0, n), each value equally likely; n must be above 0 (a bug otherwise).
  int64_t Int63n(int64_t n);
  int Intn(int n);
  // [0, n), each value equally likely; n must be above 0.
  uint64_t Below(uint64_t n) override;

 private:
  uint64_t nextLocked();

  sync::Mutex mu_;
  std::array<uint64_t, 4> s_{};  // guarded by mu_
};

// The process's generator: seeded once from the secure source on first use,
// unless a ScopedPseudo stands in for it. Components that draw keep the
// reference they got, so a test installs its generator before making them.
PseudoRandom& Pseudo();

// Tests only: a generator of a fixed seed stands in for the process's until
// the scope ends. Scopes nest; each must end before what drew from it is
// used again.
class ScopedPseudo {
 public:
  explicit ScopedPseudo(int64_t seed);
  ~ScopedPseudo();
  ScopedPseudo(const ScopedPseudo&) = delete;
  ScopedPseudo& operator=(const ScopedPseudo&) = delete;

  PseudoRandom& Generator() { return gen_; }

 private:
  PseudoRandom gen_;
  PseudoRandom* previous_;
};

// [0, n) from a source of 63-bit values (next() in [0, 2^63)), without bias:
// values above the last whole multiple of n would favour the small residues
// and are drawn again. n must be above 0 (a bug otherwise).
template <typename F>
int64_t BoundedInt63(int64_t n, F next) {
  if (n <= 0) base::Bug("invalid argument to Int63n");
  if ((n & (n - 1)) == 0) return next() & (n - 1);
  constexpr uint64_t kRange = uint64_t{1} << 63;
  const auto max = static_cast<int64_t>(kRange - 1 - kRange % static_cast<uint64_t>(n));
  int64_t v = next();
  while (v > max) v = next();
  return v % n;
}

}  // namespace tw::rand
