/*
 * Produces repeatable random numbers and decides which generator the process uses. Public draws
 * take the mutex once and step the state through nextLocked(), which expects it held. Pseudo()
 * returns the generator installed by a ScopedPseudo, or else one created on first use from a
 * secure seed.
 */
#include "rand/pseudo.h"

#include <atomic>

#include "rand/random.h"

namespace tw::rand {

namespace {

// k must be 1 to 63, as a shift by 64 is undefined; the callers use 7 and 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// One step of splitmix64, which spreads a seed over the four state words.
uint64_t splitmix(uint64_t& x) {
  x += 0x9E3779B97F4A7C15;
  uint64_t z = x;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

std::atomic<PseudoRandom*> current{nullptr};

// Never destroyed: any thread may still draw while the process exits.
PseudoRandom& processGenerator() {
  static PseudoRandom* g = new PseudoRandom(rand::Int63());
  return *g;
}

}  // namespace

PseudoRandom::PseudoRandom(int64_t seed) { Seed(seed); }

void PseudoRandom::Seed(int64_t seed) {
  sync::LockGuard g(mu_);
  auto x = static_cast<uint64_t>(seed);
  // Each call advances x, so the words come from different inputs. The mixing is one-to-one, so at
  // most one word can be 0; an all-zero state would yield zeros forever.
  for (auto& w : s_) w = splitmix(x);
}

uint64_t PseudoRandom::nextLocked() {
  // xoshiro256**.
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  // Taken before s_[1] changes below; the order of these updates defines the sequence.
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint64_t PseudoRandom::Uint64() {
  sync::LockGuard g(mu_);
  return nextLocked();
}

int64_t PseudoRandom::Int63() { return static_cast<int64_t>(Uint64() >> 1); }

int64_t PseudoRandom::Int63n(int64_t n) {
  if (n <= 0) base::Bug("invalid argument to Int63n");
  sync::LockGuard g(mu_);
  // Draws through nextLocked() because Int63() would lock mu_ again.
  return BoundedInt63(n, [this] { return static_cast<int64_t>(nextLocked() >> 1); });
}

int PseudoRandom::Intn(int n) { return static_cast<int>(Int63n(n)); }

// 0 - n wraps to 2^64 - n, which has the same remainder as 2^64. For n = 5 skip is 1, so just the
// value 0 is redrawn.
uint64_t PseudoRandom::Below(uint64_t n) {
  if (n == 0) base::Bug("invalid argument to Below");
  // Values below 2^64 mod n would favour the small residues.
  const uint64_t skip = (0 - n) % n;
  sync::LockGuard g(mu_);
  uint64_t v = nextLocked();
  while (v < skip) v = nextLocked();
  return v % n;
}

PseudoRandom& Pseudo() {
  // Acquire pairs with the exchange in ScopedPseudo, so a thread that sees the pointer also sees
  // the seeded state.
  if (auto* g = current.load(std::memory_order_acquire)) return *g;
  return processGenerator();
}

ScopedPseudo::ScopedPseudo(int64_t seed)
    : gen_(seed), previous_(current.exchange(&gen_, std::memory_order_acq_rel)) {}

ScopedPseudo::~ScopedPseudo() { current.store(previous_, std::memory_order_release); }

}  // namespace tw::rand
