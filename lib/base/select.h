// Waiting on several things at once. A Waitable (a channel, a context) tells
// the Wakers registered with it whenever its state changes; Select tries
// each Case in order and sleeps on one Waker until something changes. Cases
// earlier in the list win when several are ready. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tw::base {

// A sleeping thread's alarm; one per waiting call, on its stack.
class Waker {
 public:
  uint64_t Generation() {
    std::lock_guard lk(mu_);
    return gen_;
  }
  void Notify() {
    {
      std::lock_guard lk(mu_);
      gen_++;
    }
    cv_.notify_all();
  }
  // Sleeps until the generation moves past `seen`.
  void WaitPast(uint64_t seen) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return gen_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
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

// One alternative of a Select: an attempt that either completes at once
// (returning true) or does nothing, and the Waitable that tells when to try again.
struct Case {
  Waitable* waitable = nullptr;  // null: never ready
  CaseRole role = CaseRole::kNone;
  void* self = nullptr;
  void* out = nullptr;
  void* out2 = nullptr;
  bool (*attempt)(void* self, void* out, void* out2) = nullptr;

  bool Try() const { return attempt != nullptr && attempt(self, out, out2); }
};

// Blocks until one case completes; returns its index. Earlier cases win.
int SelectCases(const Case* cases, int n);
// Returns the index of a case that completes now, or -1.
int TrySelectCases(const Case* cases, int n);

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

}  // namespace tw::base
