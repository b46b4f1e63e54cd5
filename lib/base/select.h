// Waiting on several things at once. A Waitable (a channel, a context) tells
// the Wakers registered with it whenever its state changes; Select tries
// each Case in order and sleeps on one Waker until something changes. Cases
// earlier in the list win when several are ready; SelectFair instead takes a
// ready case at random, for loops whose sources must not starve each other.
// Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tw::base {

// A sleeping thread's alarm; one per waiting call, on its stack.
class Waker {
 public:
  uint64_t Generation() { return gen_.load(std::memory_order_acquire); }
  void Notify() {
    {
      std::lock_guard lk(mu_);
      gen_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // Sleeps until the generation moves past `seen`. Spins briefly first: a
  // hand-over partner on another core usually answers within microseconds,
  // far sooner than a sleep and wake-up through the kernel.
  void WaitPast(uint64_t seen);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> gen_ = 0;  // written under mu_, read without it
};

enum class CaseRole : uint8_t { kNone, kRecv, kSend };

// A set of roles, for waking only the waiters a change concerns.
inline constexpr unsigned RoleBit(CaseRole r) { return 1u << static_cast<unsigned>(r); }
inline constexpr unsigned kAllRoles = 0x7;

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;
  virtual void AddWaker(Waker* w, CaseRole role);
  virtual void RemoveWaker(Waker* w, CaseRole role);

 protected:
  // Wakes the registered wakers whose role is in `roles`.
  void NotifyWakers(unsigned roles = kAllRoles);

 private:
  std::mutex wmu_;
  std::vector<std::pair<Waker*, CaseRole>> wakers_;
};

// The hand-over sends of one waiting Select. Their values are offered to
// receivers only while the Select sleeps, and a receiver takes one only by
// claiming the whole set, so that at most one of them completes; the Select
// holds the claim itself while it tries its other cases, so that no value
// is taken once another case has won.
class OfferSet {
 public:
  static constexpr int kOpen = -1;
  static constexpr int kSelect = -2;

  // Claims the set for `by` (the index of the case whose value is taken, or
  // kSelect); false when it is held already.
  bool TryClaim(int by) {
    int open = kOpen;
    return state_.compare_exchange_strong(open, by, std::memory_order_acq_rel);
  }
  void Release() { state_.store(kOpen, std::memory_order_release); }
  // Who holds the claim: kOpen, kSelect or a case index.
  int Holder() const { return state_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> state_{kOpen};
};

// One alternative of a Select: an attempt that either completes at once
// (returning true) or does nothing, and the Waitable that tells when to try
// again. A hand-over send has no attempt: it completes only when a receiver
// takes its offer.
struct Case {
  Waitable* waitable = nullptr;  // null: never ready
  CaseRole role = CaseRole::kNone;
  void* self = nullptr;
  void* out = nullptr;
  void* out2 = nullptr;
  bool (*attempt)(void* self, void* out, void* out2) = nullptr;
  // Hand-over sends only. offer moves *out into an offer of case `index` of
  // the set, unless it is offered already, and wakes the receivers; withdraw
  // moves an offer that was not taken back into *out.
  void (*offer)(void* self, void* out, OfferSet* set, int index) = nullptr;
  void (*withdraw)(void* self, void* out, OfferSet* set, int index) = nullptr;

  bool Try() const { return attempt != nullptr && attempt(self, out, out2); }
};

// Blocks until one case completes; returns its index. Earlier cases win.
int SelectCases(const Case* cases, int n);
// Returns the index of a case that completes now, or -1.
int TrySelectCases(const Case* cases, int n);

// Where SelectFair takes its random choices. Implementations must be safe
// from any thread that selects with them.
class Chooser {
 public:
  virtual ~Chooser() = default;
  // A value in [0, n), each equally likely; n is above 0.
  virtual uint64_t Below(uint64_t n) = 0;
};

// As SelectCases, but when several cases are ready each is equally likely
// to be taken: a case that stays ready cannot starve those after it. Only
// the case taken completes.
int SelectFairCases(const Case* cases, int n, Chooser& choose);
// A ready case chosen the same way, or -1 when none is ready now.
int TrySelectFairCases(const Case* cases, int n, Chooser& choose);

template <typename... C>
int Select(const C&... cases) {
  const Case list[] = {cases...};
  return SelectCases(list, static_cast<int>(sizeof...(C)));
}
template <typename... C>
int TrySelect(const C&... cases) {
  const Case list[] = {cases...};
  return TrySelectCases(list, static_cast<int>(sizeof...(C)));
}
template <typename... C>
int SelectFair(Chooser& choose, const C&... cases) {
  const Case list[] = {cases...};
  return SelectFairCases(list, static_cast<int>(sizeof...(C)), choose);
}

}  // namespace tw::base
