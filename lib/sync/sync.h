// Locks and wait groups from one factory. Which variant every object gets is
// decided once at process start from the environment: plain (the default);
// logging variants that report long holds and waits through the debug
// facility "sync" (TWTRACE names "sync" or is "all"; threshold
// QMLOCKTHRESHOLD ms, default 100); or deadlock-detecting locks
// (QMDEADLOCKTIMEOUT seconds) that end the process with a report when a
// lock waits too long. Reader/writer locks prefer writers. While the
// blocking profile is on (base/blockprofile.h), a plain lock or wait group
// wait that has to sleep is recorded there. Objects are not copyable; all
// operations are safe from any thread.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"

namespace tw::sync {

using Loc = std::source_location;

struct Settings {
  bool debug = false;        // logging variants
  bool useDeadlock = false;  // deadlock-detecting variants
  base::Duration threshold = base::Milliseconds(100);
  base::Duration deadlockTimeout;
  base::Clock* clock = nullptr;  // holder times; RealClock() when null
};

// The settings for the given environment values (TWTRACE, QMLOCKTHRESHOLD,
// QMDEADLOCKTIMEOUT). Unparsable or non-positive numbers keep the defaults.
Settings SettingsFrom(std::string_view twtrace, std::string_view lockThreshold,
                      std::string_view deadlockTimeout);
// The process's settings, read from the environment on first use.
const Settings& FactorySettings();

class Mutex {
 public:
  Mutex();
  explicit Mutex(const Settings& s);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock(Loc loc = Loc::current());
  void Unlock(Loc loc = Loc::current());
  // For std::lock_guard and std::unique_lock (they report no caller location).
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock();
  // Who holds the lock; only the logging variant offers it.
  std::optional<std::string> Holders() const;

  struct Impl;

 private:
  std::mutex plain_;
  std::unique_ptr<Impl> impl_;  // null for the plain variant
};

// A plain reader/writer lock in which a waiting writer keeps new readers out.
class WriterPreferringLock {
 public:
  WriterPreferringLock();
  ~WriterPreferringLock();
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
  // Waits at most d; false on time-out.
  bool LockFor(base::Duration d);
  bool LockSharedFor(base::Duration d);

 private:
  pthread_rwlock_t rw_;
};

class RWMutex {
 public:
  RWMutex();
  explicit RWMutex(const Settings& s);
  ~RWMutex();
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void Lock(Loc loc = Loc::current());
  void Unlock(Loc loc = Loc::current());
  void RLock(Loc loc = Loc::current());
  void RUnlock(Loc loc = Loc::current());
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
  std::optional<std::string> Holders() const;

  struct Impl;

 private:
  WriterPreferringLock plain_;
  std::unique_ptr<Impl> impl_;
};

class WaitGroup {
 public:
  WaitGroup();
  explicit WaitGroup(const Settings& s);
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta);
  void Done() { Add(-1); }
  void Wait(Loc loc = Loc::current());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;  // guarded by mu_
  bool logged_ = false;
  base::Duration threshold_;
  base::Clock* clock_ = nullptr;
};

// Scoped locking that records the caller's location.
template <typename M>
class [[nodiscard]] LockGuard {
 public:
  explicit LockGuard(M& m, Loc loc = Loc::current()) : m_(m) { m_.Lock(loc); }
  ~LockGuard() { m_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& m_;
};

class [[nodiscard]] ReadGuard {
 public:
  explicit ReadGuard(RWMutex& m, Loc loc = Loc::current()) : m_(m) { m_.RLock(loc); }
  ~ReadGuard() { m_.RUnlock(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  RWMutex& m_;
};

}  // namespace tw::sync
