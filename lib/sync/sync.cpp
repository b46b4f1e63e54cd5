/*
 * Puts three behaviours behind one set of lock types: a call goes to the object in impl_ when the
 * constructor made one, and otherwise to the plain lock. Logging variants keep a record of the
 * current holder beside the real lock and compare its age with a threshold on release. Deadlock
 * variants wait with a time limit, end the process when it runs out, and feed a process-wide graph
 * of lock orders. In both, holder records are written after the lock is acquired and cleared
 * before it is released, so they belong to the thread inside.
 */
#include "sync/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "base/blockprofile.h"
#include "base/chan.h"
#include "base/error.h"
#include "logger/logger.h"

namespace tw::sync {

namespace {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("sync", "Mutexes");
  return f;
}
// Registers the facility at start-up, so it is listed and switched before first use.
[[maybe_unused]] const logger::Logger& registered = l();

// The kernel thread id, which is positive, so -1 can stand for no owner.
long goid() { return static_cast<long>(::syscall(SYS_gettid)); }

// "dir/file.cpp:123" for the calling code.
std::string locationText(const Loc& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t dirSlash = file.rfind('/', slash - 1);
    if (dirSlash != std::string_view::npos) file.remove_prefix(dirSlash + 1);
  }
  return std::string(file) + ":" + std::to_string(loc.line());
}

std::optional<int64_t> parsePositive(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number above zero: "5" passes, while "5x" stops short of the end,
  // "-3" fails the sign test, and empty or overflowing input sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// An unset variable reads the same as an empty one. The view points into the environment's own
// storage, so use it before the variable can change.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes a plain lock, recording the wait in the blocking profile when it had
// to sleep. Called only while the profile is on.
template <typename TryLock, typename Lock>
void lockRecorded(TryLock tryLock, Lock lock) {
  // An uncontended lock is taken here and leaves no record; the clock starts only after this try
  // has failed.
  if (tryLock()) return;
  const int64_t start = base::BlockClockNs();
  lock();
  base::RecordBlock(base::BlockClockNs() - start);
}

// Returns a reference that the logging objects keep, so a clock passed in Settings must outlive
// them.
base::Clock& clockOf(const Settings& s) { return s.clock ? *s.clock : base::RealClock(); }

struct Holder {
  std::string at;  // empty: not held
  base::Time time;
  long goid = -1;
};

std::string holderText(const Holder& h, base::Clock& clock) {
  if (h.at.empty()) return "not held";
  return fmt::format("at {} goid: {} for {}", h.at, h.goid, clock.Now().Sub(h.time));
}

// A holder record replaced as a whole; readers never see half a record.
class HolderSlot {
 public:
  // The mutex guards just this copy, not the lock being described, so Holders() can read the slot
  // while another thread owns that lock.
  void Store(Holder h) {
    std::lock_guard lk(mu_);
    h_ = std::move(h);
  }
  Holder Load() const {
    std::lock_guard lk(mu_);
    return h_;
  }

 private:
  mutable std::mutex mu_;
  Holder h_;
};

// ---- Deadlock reports ----

[[noreturn]] void deadlockExit(const std::string& report) {
  // Writes straight to the descriptor and leaves through _Exit, which runs no destructors or exit
  // handlers; those could block on the very lock being reported.
  std::string text = "POTENTIAL DEADLOCK:\n" + report + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(2);
}

// Lock order seen so far, to report two locks taken in opposite orders.
struct OrderGraph {
  // Guards both containers below, which threads share.
  std::mutex mu;
  // Key (first, second) means second was acquired while first was held; the text tells where that
  // was first seen.
  std::map<std::pair<const void*, const void*>, std::string> edges;
  std::set<std::pair<const void*, const void*>> reported;
};

OrderGraph& orderGraph() {
  // Never deleted, so locks used during static destruction still find the graph.
  static auto* g = new OrderGraph();
  return *g;
}

// The locks this thread holds, in order of acquisition, with where each was taken. Being
// thread-local, it needs no mutex.
thread_local std::vector<std::pair<const void*, std::string>> tlHeld;

// Adds an edge from each lock already held to the new one, then looks for the opposite edge. If
// one thread took A then B, (A, B) is stored; a thread that later holds B and takes A stores (B,
// A), finds (A, B) and reports, even if the two never actually blocked each other.
void noteAcquired(const void* lock, const std::string& at) {
  auto& g = orderGraph();
  std::string report;
  {
    std::lock_guard lk(g.mu);
    for (auto& [h, hAt] : tlHeld) {
      // A thread can hold the same lock twice through read locks; that says nothing about order.
      if (h == lock) continue;
      g.edges.try_emplace({h, lock}, hAt + " then " + at);
      auto rev = g.edges.find({lock, h});
      // The insert succeeds once per ordered pair, so a repeated inversion does not flood stderr.
      if (rev != g.edges.end() && g.reported.insert({h, lock}).second) {
        report +=
            "Lock order inversion: " + hAt + " then " + at + "; elsewhere " + rev->second + "\n";
      }
    }
  }
  tlHeld.emplace_back(lock, at);
  // Written after g.mu is released, so slow output does not stall other threads' locking. Unlike
  // deadlockExit, this lets the process go on.
  if (!report.empty()) {
    report = "POTENTIAL DEADLOCK:\n" + report;
    (void)!::write(STDERR_FILENO, report.data(), report.size());
  }
}

void noteReleased(const void* lock) {
  // Searches from the newest entry, since locks are mostly released in reverse order, but any
  // order works. A lock that is not in the list changes nothing.
  for (auto it = tlHeld.rbegin(); it != tlHeld.rend(); ++it) {
    if (it->first == lock) {
      // base() of a reverse iterator points one past its element, so stepping on first yields the
      // forward iterator to the element itself. Erasing invalidates the loop's iterators, hence
      // the return.
      tlHeld.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace

Settings SettingsFrom(std::string_view twtrace, std::string_view lockThreshold,
                      std::string_view deadlockTimeout) {
  Settings s;
  // A case-sensitive substring search: "db,sync" turns logging on, "SYNC" does not.
  s.debug = twtrace == "all" || twtrace.find("sync") != std::string_view::npos;
  if (auto ms = parsePositive(lockThreshold)) s.threshold = base::Milliseconds(*ms);
  // Detection has no switch of its own; a valid timeout is what enables it.
  if (auto secs = parsePositive(deadlockTimeout)) {
    s.deadlockTimeout = base::Seconds(*secs);
    s.useDeadlock = true;
  }
  return s;
}

const Settings& FactorySettings() {
  // The initializer runs once, even when several threads arrive together; later changes to the
  // environment have no effect.
  static const Settings s = [] {
    Settings r = SettingsFrom(env("TWTRACE"), env("QMLOCKTHRESHOLD"), env("QMDEADLOCKTIMEOUT"));
    l().Debugf("Enabling lock logging at {} threshold", r.threshold);
    if (r.useDeadlock) l().Debugf("Enabling lock deadlocking at {}", r.deadlockTimeout);
    return r;
  }();
  return s;
}

// ---- Mutex ----

struct Mutex::Impl {
  // What a non-plain variant must supply. Mutex forwards to it whenever impl_ is set, and plain_
  // then stays unused.
  virtual ~Impl() = default;
  virtual void Lock(const Loc& loc) = 0;
  virtual void Unlock(const Loc& loc) = 0;
  virtual bool TryLock() = 0;
  virtual std::optional<std::string> Holders() const = 0;
};

namespace {

class LoggedMutex final : public Mutex::Impl {
 public:
  explicit LoggedMutex(const Settings& s) : threshold_(s.threshold), clock_(clockOf(s)) {}
  void Lock(const Loc& loc) override {
    mu_.lock();
    holder_.Store({locationText(loc), clock_.Now(), goid()});
  }
  bool TryLock() override {
    if (!mu_.try_lock()) return false;
    // std::unique_lock and similar callers pass no location, so a fixed text stands in for it.
    holder_.Store({"(try_lock)", clock_.Now(), goid()});
    return true;
  }
  void Unlock(const Loc& loc) override {
    Holder h = holder_.Load();
    base::Duration held = clock_.Now().Sub(h.time);
    // A hold of exactly the threshold counts: at the default, 100ms is reported and 99ms is not.
    // The message is built while the lock is still held.
    if (held >= threshold_) {
      l().Debugf("Mutex held for {}. Locked at {} unlocked at {}", held, h.at, locationText(loc));
    }
    // Must come before unlock(); afterwards it could wipe the record of the next holder.
    holder_.Store({});
    mu_.unlock();
  }
  std::optional<std::string> Holders() const override { return holderText(holder_.Load(), clock_); }

 private:
  std::mutex mu_;
  HolderSlot holder_;
  const base::Duration threshold_;
  base::Clock& clock_;
};

// Reports a lock that its own thread already holds at once, and other waits when the timeout runs
// out. Either ends the process, so Lock returns only with the lock held.
class DeadlockMutex final : public Mutex::Impl {
 public:
  explicit DeadlockMutex(const Settings& s) : timeout_(s.deadlockTimeout) {}
  void Lock(const Loc& loc) override {
    std::string at = locationText(loc);
    // Readable without the lock: owner_ can equal this thread's id only if this thread stored it,
    // and Unlock resets it.
    if (owner_.load() == goid()) {
      deadlockExit("Recursive locking: " + at + " locks a mutex its task holds (locked at " +
                   holder_.Load().at + ")");
    }
    if (!tryLockFor()) {
      deadlockExit("Lock at " + at + " waited more than " + timeout_.String() + "; held by goid " +
                   std::to_string(owner_.load()) + " since locking at " + holder_.Load().at);
    }
    owner_ = goid();
    // The time stays at its default because the reports here use only the location.
    holder_.Store({at, base::Time(), goid()});
    // Noted only once the lock is held, so the graph contains orders that really happened.
    noteAcquired(this, at);
  }
  bool TryLock() override {
    if (!mu_.try_lock()) return false;
    owner_ = goid();
    holder_.Store({"(try_lock)", base::Time(), goid()});
    noteAcquired(this, "(try_lock)");
    return true;
  }
  void Unlock(const Loc&) override {
    noteReleased(this);
    // Reset while the lock is still held; after unlock() it could overwrite the next owner's id.
    owner_ = -1;
    holder_.Store({});
    mu_.unlock();
  }
  std::optional<std::string> Holders() const override { return std::nullopt; }

 private:
  bool tryLockFor() {
#if defined(__SANITIZE_THREAD__)
    // The steady clock's timed lock is pthread_mutex_clocklock, which g++ 12's
    // ThreadSanitizer does not see: it would miss the lock and report every
    // unlock. The wall clock's is pthread_mutex_timedlock, which it sees.
    return mu_.try_lock_until(std::chrono::system_clock::now() + timeout_.Chrono());
#else
    return mu_.try_lock_for(timeout_.Chrono());
#endif
  }

  std::timed_mutex mu_;
  std::atomic<long> owner_{-1};
  HolderSlot holder_;
  const base::Duration timeout_;
};

}  // namespace

Mutex::Mutex() : Mutex(FactorySettings()) {}

Mutex::Mutex(const Settings& s) {
  // Deadlock detection wins when both are set, so such a lock writes no hold reports and Holders()
  // gives nothing.
  if (s.useDeadlock) {
    impl_ = std::make_unique<DeadlockMutex>(s);
  } else if (s.debug) {
    impl_ = std::make_unique<LoggedMutex>(s);
  }
}

// Defined here because destroying impl_ needs the complete Impl type, which the header only
// declares.
Mutex::~Mutex() = default;

void Mutex::Lock(Loc loc) {
  if (impl_) {
    impl_->Lock(loc);
  } else if (base::BlockProfileOn()) {
    lockRecorded([&] { return plain_.try_lock(); }, [&] { plain_.lock(); });
  } else {
    plain_.lock();
  }
}

void Mutex::Unlock(Loc loc) {
  if (impl_) {
    impl_->Unlock(loc);
  } else {
    plain_.unlock();
  }
}

// Never waits, so there is nothing for the blocking profile.
bool Mutex::try_lock() { return impl_ ? impl_->TryLock() : plain_.try_lock(); }

std::optional<std::string> Mutex::Holders() const {
  return impl_ ? impl_->Holders() : std::nullopt;
}

// ---- Writer-preferring reader/writer lock ----

WriterPreferringLock::WriterPreferringLock() {
  // With the nonrecursive kind, a thread must not take a second read lock while holding one: if a
  // writer queues in between, the second read waits for the writer and the writer for the first
  // read.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default lets a stream of readers starve a writer.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringLock::~WriterPreferringLock() { pthread_rwlock_destroy(&rw_); }

namespace {
// The timed pthread calls take an absolute wall-clock time, not a length. With tv_nsec at
// 900000000 and d of 1.2s, ns is 1100000000, so tv_sec grows by 1 + 1 and tv_nsec becomes
// 100000000, below the one-second limit the calls require.
struct timespec deadlineIn(base::Duration d) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ns = ts.tv_nsec + d.Nanoseconds() % 1000000000;
  ts.tv_sec += d.WholeSeconds() + ns / 1000000000;
  ts.tv_nsec = ns % 1000000000;
  return ts;
}
}  // namespace

bool WriterPreferringLock::LockFor(base::Duration d) {
  struct timespec ts = deadlineIn(d);
  // Any error code, a time-out among them, means the lock was not acquired and must not be
  // unlocked.
  return pthread_rwlock_timedwrlock(&rw_, &ts) == 0;
}

bool WriterPreferringLock::LockSharedFor(base::Duration d) {
  struct timespec ts = deadlineIn(d);
  return pthread_rwlock_timedrdlock(&rw_, &ts) == 0;
}

// ---- RWMutex ----

struct RWMutex::Impl {
  virtual ~Impl() = default;
  virtual void Lock(const Loc& loc) = 0;
  virtual void Unlock(const Loc& loc) = 0;
  virtual void RLock(const Loc& loc) = 0;
  virtual void RUnlock(const Loc& loc) = 0;
  virtual std::optional<std::string> Holders() const = 0;
};

namespace {

// Bounds the reader records kept for a waiting writer; beyond it, RUnlock drops the record rather
// than block.
constexpr size_t kUnlockersCapacity = 1024;

// Besides long write holds, reports slow write acquisitions together with the readers that
// released meanwhile. RUnlock posts those records to unlockers_ while logUnlockers_ is 1, and Lock
// collects them.
class LoggedRWMutex final : public RWMutex::Impl {
 public:
  explicit LoggedRWMutex(const Settings& s)
      : threshold_(s.threshold), clock_(clockOf(s)), unlockers_(kUnlockersCapacity) {}

  void Lock(const Loc& loc) override {
    base::Time start = clock_.Now();
    // Raised before blocking, so that readers leaving during the wait post themselves.
    logUnlockers_ = 1;
    rw_.lock();
    logUnlockers_ = 0;
    Holder h{locationText(loc), clock_.Now(), goid()};
    holder_.Store(h);
    base::Duration waited = h.time.Sub(start);
    // Strictly above the threshold, whereas Unlock also reports a hold equal to it.
    if (waited > threshold_) {
      std::string joined;
      // TryRecv does not block; the loop ends once the channel is empty.
      while (auto u = unlockers_.TryRecv()) {
        if (!joined.empty()) joined += "\n";
        joined += holderText(*u, clock_);
      }
      l().Debugf("RWMutex took {} to lock. Locked at {}. RUnlockers while locking:\n{}", waited,
                 h.at, joined);
    }
  }

  void Unlock(const Loc& loc) override {
    Holder h = holder_.Load();
    base::Duration held = clock_.Now().Sub(h.time);
    if (held >= threshold_) {
      l().Debugf("RWMutex held for {}. Locked at {} unlocked at {}", held, h.at, locationText(loc));
    }
    holder_.Store({});
    rw_.unlock();
  }

  void RLock(const Loc& loc) override {
    rw_.lock_shared();
    Holder h{locationText(loc), clock_.Now(), goid()};
    std::lock_guard lk(readHoldersMu_);
    // Keyed by thread, with a list because a thread may hold more than one read lock.
    readHolders_[h.goid].push_back(std::move(h));
  }

  void RUnlock(const Loc& loc) override {
    long me = goid();
    {
      std::lock_guard lk(readHoldersMu_);
      auto it = readHolders_.find(me);
      // Drops this thread's latest read record, and the map entry with its last one, so finished
      // threads leave no empty lists behind.
      if (it != readHolders_.end() && !it->second.empty()) {
        it->second.pop_back();
        if (it->second.empty()) readHolders_.erase(it);
      }
    }
    // Comes before unlock_shared(), so the record is in the channel by the time the waiting writer
    // gets in.
    if (logUnlockers_.load() == 1) {
      Holder h{locationText(loc), clock_.Now(), me};
      // Formatted before h is moved into the channel, since the drop message still needs it.
      std::string text = holderText(h, clock_);
      if (!unlockers_.TrySend(std::move(h))) l().Debugf("Dropped holder {} as channel full", text);
    }
    rw_.unlock_shared();
  }

  std::optional<std::string> Holders() const override {
    // The writer's line comes first, even as "not held (writer)", then one line per read hold. The
    // two parts are read under separate locks, so they are not one snapshot.
    std::string out = holderText(holder_.Load(), clock_) + " (writer)";
    std::lock_guard lk(readHoldersMu_);
    for (auto& [id, list] : readHolders_) {
      for (auto& h : list) out += "\n" + holderText(h, clock_) + " (reader)";
    }
    return out;
  }

 private:
  WriterPreferringLock rw_;
  HolderSlot holder_;
  mutable std::mutex readHoldersMu_;
  std::map<long, std::vector<Holder>> readHolders_;  // guarded by readHoldersMu_
  std::atomic<int32_t> logUnlockers_{0};
  const base::Duration threshold_;
  base::Clock& clock_;
  base::Chan<Holder> unlockers_;
};

// Tracks the writer by thread id; read holds appear only in the thread's own list of held locks.
class DeadlockRWMutex final : public RWMutex::Impl {
 public:
  explicit DeadlockRWMutex(const Settings& s) : timeout_(s.deadlockTimeout) {}
  void Lock(const Loc& loc) override {
    std::string at = locationText(loc);
    if (writer_.load() == goid()) {
      deadlockExit("Recursive locking: " + at + " write-locks a lock its task holds (locked at " +
                   holder_.Load().at + ")");
    }
    if (!rw_.LockFor(timeout_)) {
      deadlockExit("Write lock at " + at + " waited more than " + timeout_.String() +
                   "; writer since " + holder_.Load().at);
    }
    writer_ = goid();
    holder_.Store({at, base::Time(), goid()});
    noteAcquired(this, at);
  }
  void Unlock(const Loc&) override {
    noteReleased(this);
    writer_ = -1;
    holder_.Store({});
    rw_.unlock();
  }
  void RLock(const Loc& loc) override {
    std::string at = locationText(loc);
    // A thread asking to read what it write-holds would wait for itself, so it is reported without
    // waiting for the timeout.
    if (writer_.load() == goid()) {
      deadlockExit("Recursive locking: " + at + " read-locks a lock its task write-holds");
    }
    if (!rw_.LockSharedFor(timeout_)) {
      deadlockExit("Read lock at " + at + " waited more than " + timeout_.String() +
                   "; writer since " + holder_.Load().at);
    }
    // Read locks join the order check too, since a reader can also be part of a cycle.
    noteAcquired(this, at);
  }
  void RUnlock(const Loc&) override {
    noteReleased(this);
    rw_.unlock_shared();
  }
  std::optional<std::string> Holders() const override { return std::nullopt; }

 private:
  WriterPreferringLock rw_;
  std::atomic<long> writer_{-1};
  HolderSlot holder_;
  const base::Duration timeout_;
};

}  // namespace

RWMutex::RWMutex() : RWMutex(FactorySettings()) {}

RWMutex::RWMutex(const Settings& s) {
  if (s.useDeadlock) {
    impl_ = std::make_unique<DeadlockRWMutex>(s);
  } else if (s.debug) {
    impl_ = std::make_unique<LoggedRWMutex>(s);
  }
}

RWMutex::~RWMutex() = default;

void RWMutex::Lock(Loc loc) {
  if (impl_) {
    impl_->Lock(loc);
  } else if (base::BlockProfileOn()) {
    lockRecorded([&] { return plain_.try_lock(); }, [&] { plain_.lock(); });
  } else {
    plain_.lock();
  }
}

void RWMutex::Unlock(Loc loc) {
  if (impl_) {
    impl_->Unlock(loc);
  } else {
    plain_.unlock();
  }
}

void RWMutex::RLock(Loc loc) {
  if (impl_) {
    impl_->RLock(loc);
  } else if (base::BlockProfileOn()) {
    lockRecorded([&] { return plain_.try_lock_shared(); }, [&] { plain_.lock_shared(); });
  } else {
    plain_.lock_shared();
  }
}

void RWMutex::RUnlock(Loc loc) {
  if (impl_) {
    impl_->RUnlock(loc);
  } else {
    plain_.unlock_shared();
  }
}

std::optional<std::string> RWMutex::Holders() const {
  return impl_ ? impl_->Holders() : std::nullopt;
}

// ---- WaitGroup ----

WaitGroup::WaitGroup() : WaitGroup(FactorySettings()) {}

// Only debug matters here: a wait group has no deadlock variant, and with just a deadlock timeout
// set it behaves as a plain one.
WaitGroup::WaitGroup(const Settings& s)
    : logged_(s.debug), threshold_(s.threshold), clock_(&clockOf(s)) {}

WaitGroup::~WaitGroup() = default;

void WaitGroup::Add(int delta) {
  std::lock_guard lk(mu_);
  count_ += delta;
  // More Done than Add calls. Checked under mu_, at the call that takes the count below zero.
  if (count_ < 0) base::Bug("sync: negative WaitGroup counter");
  // Wakes all, as several threads may wait for the same zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait(Loc loc) {
  base::Time start = logged_ ? clock_->Now() : base::Time();
  int64_t waitStart = 0;
  {
    std::unique_lock lk(mu_);
    // Decided under mu_, so a nonzero start means the wait below really has to sleep. Zero stands
    // for nothing to record.
    if (count_ != 0 && base::BlockProfileOn()) waitStart = base::BlockClockNs();
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  if (waitStart != 0) base::RecordBlock(base::BlockClockNs() - waitStart);
  if (!logged_) return;
  base::Time now = clock_->Now();
  base::Duration took = now.Sub(start);
  if (took >= threshold_) {
    Holder h{locationText(loc), now, goid()};
    l().Debugf("WaitGroup took {} at {}", took, holderText(h, *clock_));
  }
}

}  // namespace tw::sync
