#include "base/select.h"

#include <algorithm>

namespace tw::base {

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

int SelectCases(const Case* cases, int n) {
  int hit = TrySelectCases(cases, n);
  if (hit >= 0) return hit;
  Waker waker;
  for (int i = 0; i < n; i++) {
    if (cases[i].waitable) cases[i].waitable->AddWaker(&waker, cases[i].role);
  }
  while (true) {
    uint64_t gen = waker.Generation();
    hit = TrySelectCases(cases, n);
    if (hit >= 0) break;
    waker.WaitPast(gen);
  }
  for (int i = 0; i < n; i++) {
    if (cases[i].waitable) cases[i].waitable->RemoveWaker(&waker, cases[i].role);
  }
  return hit;
}

}  // namespace tw::base
