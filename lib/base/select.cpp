#include "base/select.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/blockprofile.h"
#include "base/spin.h"

namespace tw::base {

namespace {
// Some eight microseconds of pause instructions before sleeping.
constexpr int kSpins = 400;

// Fair selects over at most this many cases order them on the stack.
constexpr int kFairSmall = 16;

// Blocks until one case completes, trying the ready ones through attempt
// (which returns the index of the case that completed, or -1) and offering
// the hand-over sends while it sleeps; returns the case's index.
template <typename F>
int selectWith(const Case* cases, int n, F attempt) {
  int hit = attempt();
  if (hit >= 0) return hit;
  // Nothing is ready: this call waits, which the blocking profile counts.
  const int64_t waitStart = BlockProfileOn() ? BlockClockNs() : 0;
  bool offers = false;
  for (int i = 0; i < n; i++) offers = offers || cases[i].offer != nullptr;
  Waker waker;
  for (int i = 0; i < n; i++) {
    if (cases[i].waitable) cases[i].waitable->AddWaker(&waker, cases[i].role);
  }
  OfferSet set;  // outlives every offer: all are withdrawn or taken below
  while (true) {
    uint64_t gen = waker.Generation();
    if (offers && !set.TryClaim(OfferSet::kSelect)) {
      hit = set.Holder();  // a receiver took that case's value
      break;
    }
    hit = attempt();
    if (hit >= 0) break;
    if (offers) {
      set.Release();
      for (int i = 0; i < n; i++) {
        if (cases[i].offer) cases[i].offer(cases[i].self, cases[i].out, &set, i);
      }
    }
    waker.WaitPast(gen);
  }
  // The set is held (by this thread or by the receiver that took a value),
  // so no offer changes hands any more.
  for (int i = 0; i < n; i++) {
    if (cases[i].withdraw && i != hit) cases[i].withdraw(cases[i].self, cases[i].out, &set, i);
  }
  for (int i = 0; i < n; i++) {
    if (cases[i].waitable) cases[i].waitable->RemoveWaker(&waker, cases[i].role);
  }
  if (waitStart != 0) RecordBlock(BlockClockNs() - waitStart);
  return hit;
}

}  // namespace

void Waker::WaitPast(uint64_t seen) {
  for (int i = 0; i < kSpins; i++) {
    if (gen_.load(std::memory_order_acquire) != seen) return;
    SpinPause();
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return gen_.load(std::memory_order_relaxed) != seen; });
}

void Waitable::AddWaker(Waker* w, CaseRole role) {
  std::lock_guard lk(wmu_);
  wakers_.emplace_back(w, role);
}

void Waitable::RemoveWaker(Waker* w, CaseRole role) {
  std::lock_guard lk(wmu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), std::pair{w, role});
  if (it != wakers_.end()) wakers_.erase(it);
}

void Waitable::NotifyWakers(unsigned roles) {
  std::lock_guard lk(wmu_);
  for (auto [w, role] : wakers_) {
    if (roles & RoleBit(role)) w->Notify();
  }
}

int TrySelectCases(const Case* cases, int n) {
  for (int i = 0; i < n; i++) {
    if (cases[i].Try()) return i;
  }
  return -1;
}

int TrySelectFairCases(const Case* cases, int n, Chooser& choose) {
  // Trying the cases in a uniformly random order makes the first ready one
  // met a uniformly random choice among the ready ones, and only that one
  // completes.
  std::array<int, kFairSmall> small;
  std::vector<int> large;
  int* order = small.data();
  if (n > kFairSmall) {
    large.resize(static_cast<size_t>(n));
    order = large.data();
  }
  for (int i = 0; i < n; i++) order[i] = i;
  for (int i = n - 1; i > 0; i--) {
    auto j = static_cast<int>(choose.Below(static_cast<uint64_t>(i) + 1));
    std::swap(order[i], order[j]);
  }
  for (int i = 0; i < n; i++) {
    if (cases[order[i]].Try()) return order[i];
  }
  return -1;
}

int SelectCases(const Case* cases, int n) {
  return selectWith(cases, n, [&] { return TrySelectCases(cases, n); });
}

int SelectFairCases(const Case* cases, int n, Chooser& choose) {
  return selectWith(cases, n, [&] { return TrySelectFairCases(cases, n, choose); });
}

}  // namespace tw::base
