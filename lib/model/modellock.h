// The model's three locks (fmut, pmut, smut): read-write locks from the
// lock factory that also count, per thread, how many model locks the
// thread holds, so the paths that must never run under them (calls to the
// tracker) can be checked. Internal to the model.
#pragma once

#include "sync/sync.h"

namespace tw::model {

namespace detail {
// Model locks the calling thread holds now.
inline thread_local int modelLocksHeld = 0;
}  // namespace detail

class modelLock {
 public:
  explicit modelLock(const sync::Settings& s) : mu_(s) {}
  modelLock(const modelLock&) = delete;
  modelLock& operator=(const modelLock&) = delete;

  void Lock(sync::Loc loc = sync::Loc::current()) {
    mu_.Lock(loc);
    detail::modelLocksHeld++;
  }
  void Unlock(sync::Loc loc = sync::Loc::current()) {
    detail::modelLocksHeld--;
    mu_.Unlock(loc);
  }
  void RLock(sync::Loc loc = sync::Loc::current()) {
    mu_.RLock(loc);
    detail::modelLocksHeld++;
  }
  void RUnlock(sync::Loc loc = sync::Loc::current()) {
    detail::modelLocksHeld--;
    mu_.RUnlock(loc);
  }
  // The lock itself, for the deadlock detector (which does not count).
  sync::RWMutex& raw() { return mu_; }

 private:
  sync::RWMutex mu_;
};

// Holds the lock for writing, or for reading, for the guard's scope.
class [[nodiscard]] writeLock {
 public:
  explicit writeLock(modelLock& m, sync::Loc loc = sync::Loc::current()) : m_(m) { m_.Lock(loc); }
  ~writeLock() { m_.Unlock(); }
  writeLock(const writeLock&) = delete;
  writeLock& operator=(const writeLock&) = delete;

 private:
  modelLock& m_;
};

class [[nodiscard]] readLock {
 public:
  explicit readLock(modelLock& m, sync::Loc loc = sync::Loc::current()) : m_(m) { m_.RLock(loc); }
  ~readLock() { m_.RUnlock(); }
  readLock(const readLock&) = delete;
  readLock& operator=(const readLock&) = delete;

 private:
  modelLock& m_;
};

}  // namespace tw::model
