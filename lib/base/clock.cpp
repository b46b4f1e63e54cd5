/*
 * Builds timers, tickers and Sleep on two primitives, Schedule and Cancel, and implements those
 * for real time and for time moved by hand. A timer keeps its callback in a shared function so
 * Reset can schedule it again; a ticker is a chain of one-shot entries, each arming the next. Both
 * clocks keep two maps in step under one mutex: callbacks ordered by deadline and ID, and
 * deadlines by ID, from which Cancel rebuilds the ordered key. Callbacks run with that mutex
 * released, so they can call back into the clock. A clock must outlive its timers and tickers,
 * whose destructors call Cancel on it.
 */
#include "base/clock.h"

#include <chrono>
#include <map>
#include <thread>

namespace tw::base {

const Error ErrChanClosed = NewError("channel closed");

// ---- Timer and Ticker ----

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    // The old entry must be cancelled while id_ still names it; afterwards nothing could stop it.
    Stop();
    clock_ = o.clock_;
    id_ = o.id_;
    ch_ = std::move(o.ch_);
    fn_ = std::move(o.fn_);
    // Leaves the source inert, so its destructor cannot cancel the entry taken over here.
    o.clock_ = nullptr;
    o.id_ = 0;
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (clock_ == nullptr || id_ == 0) return false;
  bool stopped = clock_->Cancel(id_);
  // A second Stop then returns false without asking the clock.
  id_ = 0;
  return stopped;
}

bool Timer::Reset(Duration d) {
  if (clock_ == nullptr) return false;
  bool wasPending = Stop();
  // The scheduled lambda shares ownership of the function, so a callback already under way
  // survives the Timer's destruction.
  auto fn = fn_;
  id_ = clock_->Schedule(d, [fn] { (*fn)(); });
  return wasPending;
}

struct Ticker::State {
  Clock* clock;
  std::weak_ptr<Chan<Time>> ch;
  std::mutex mu;
  uint64_t id = 0;  // guarded by mu
  Duration period;  // guarded by mu
  bool stopped = false;

  static void arm(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> weak = s;
    // Held across Schedule so that Stop cannot read id before the new one is stored.
    std::lock_guard lk(s->mu);
    // Catches a Stop that came while the callback was running, when Cancel had nothing left to
    // remove.
    if (s->stopped) return;
    s->id = s->clock->Schedule(s->period, [weak] {
      auto st = weak.lock();
      if (!st) return;
      if (auto ch = st->ch.lock()) ch->TrySend(st->clock->Now());
      arm(st);
    });
  }
};

Ticker& Ticker::operator=(Ticker&& o) noexcept {
  if (this != &o) {
    Stop();
    s_ = std::move(o.s_);
    ch_ = std::move(o.ch_);
  }
  return *this;
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->stopped = true;
  s_->clock->Cancel(s_->id);
}

void Ticker::Reset(Duration period) {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->clock->Cancel(s_->id);
    s_->period = period;
    s_->stopped = false;
  }
  // Called after the block has released mu, because arm locks the same non-recursive mutex.
  State::arm(s_);
}

// ---- Clock ----

Timer Clock::NewTimer(Duration d) {
  Timer t;
  t.clock_ = this;
  t.ch_ = std::make_shared<Chan<Time>>(1);
  std::weak_ptr<Chan<Time>> weak = t.ch_;
  t.fn_ = std::make_shared<std::function<void()>>([weak, this] {
    // The weak pointer lets a callback that outlives its Timer find the channel gone and do
    // nothing.
    if (auto ch = weak.lock()) ch->TrySend(Now());
  });
  auto fn = t.fn_;
  // The channel and function must be in place by now: a FakeClock runs the callback inside
  // Schedule when d is zero or negative.
  t.id_ = Schedule(d, [fn] { (*fn)(); });
  return t;
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn) {
  Timer t;
  t.clock_ = this;
  // Firing sends nothing here, but C() dereferences ch_, so the channel has to exist.
  t.ch_ = std::make_shared<Chan<Time>>(1);
  t.fn_ = std::make_shared<std::function<void()>>(std::move(fn));
  auto f = t.fn_;
  t.id_ = Schedule(d, [f] { (*f)(); });
  return t;
}

Ticker Clock::NewTicker(Duration period) {
  if (period.Nanoseconds() <= 0) Bug("non-positive interval for NewTicker");
  Ticker t;
  t.ch_ = std::make_shared<Chan<Time>>(1);
  t.s_ = std::make_shared<Ticker::State>();
  t.s_->clock = this;
  t.s_->ch = t.ch_;
  t.s_->period = period;
  Ticker::State::arm(t.s_);
  return t;
}

bool Clock::Sleep(Duration d, const Context& ctx) {
  Timer t = NewTimer(d);
  // Case 0 is the context and case 1 the timer. If the context wins, t's destructor removes the
  // pending entry.
  return Select(ctx.OnDone(), t.C().OnRecv()) == 1;
}

// ---- Real clock ----

namespace {

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() {
    std::thread([this] { run(); }).detach();
  }

  Time Now() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time::Unix(ts.tv_sec, ts.tv_nsec);
  }

  uint64_t Schedule(Duration d, std::function<void()> fn) override {
    // Deadlines use the steady clock, unlike Now, so setting the system time does not shift them.
    // A negative d counts as zero.
    auto at = std::chrono::steady_clock::now() +
              std::chrono::nanoseconds(std::max<int64_t>(0, d.Nanoseconds()));
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = nextId_++;
      due_.emplace(Key{at, id}, std::move(fn));
      byId_.emplace(id, at);
    }
    // The new entry may be the earliest, so the thread has to recompute its wait.
    cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::lock_guard lk(mu_);
    auto it = byId_.find(id);
    // False also covers a callback that has been taken out to run and may still be running.
    if (it == byId_.end()) return false;
    due_.erase(Key{it->second, id});
    byId_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = due_.begin();
      const auto at = it->first.first;  // a copy: the entry may go while we wait
      if (at > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, at);
        continue;
      }
      // Both entries go before the unlock, so Cancel reports false from here on. The index goes
      // first because its ID is read through the iterator.
      auto fn = std::move(it->second);
      byId_.erase(it->first.second);
      due_.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::map<Key, std::function<void()>> due_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> byId_;
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new RealClockImpl();  // never destroyed: its thread outlives statics
  return *clock;
}

// ---- Fake clock ----

FakeClock::FakeClock() : FakeClock(Time::Date(2026, 1, 1, 0, 0, 0, 0, Zone::UTC())) {}

FakeClock::FakeClock(Time start) : start_(start) {}

Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return start_.Add(Duration(elapsedNs_));
}

uint64_t FakeClock::Schedule(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
    if (d.Nanoseconds() > 0) {
      int64_t at = elapsedNs_ + d.Nanoseconds();
      due_.emplace(Key{at, id}, std::move(fn));
      deadlineById_.emplace(id, at);
      cv_.notify_all();
      return id;
    }
  }
  // Runs on the caller's thread, without the lock and before the ID is returned; the entry never
  // counts as pending.
  fn();  // already due
  return id;
}

bool FakeClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = deadlineById_.find(id);
  if (it == deadlineById_.end()) return false;
  due_.erase(Key{it->second, id});
  deadlineById_.erase(it);
  cv_.notify_all();
  return true;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const int64_t target = elapsedNs_ + d.Nanoseconds();
  while (!due_.empty() && due_.begin()->first.first <= target) {
    auto it = due_.begin();
    // Time steps to each deadline before its callback runs, so a ticker re-arms from there:
    // advancing 135 seconds with a 45-second period fires at 45, 90 and 135. The max keeps time
    // from going backwards.
    elapsedNs_ = std::max(elapsedNs_, it->first.first);
    auto fn = std::move(it->second);
    deadlineById_.erase(it->first.second);
    due_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
  elapsedNs_ = std::max(elapsedNs_, target);
}

size_t FakeClock::Pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

bool FakeClock::BlockUntilPending(size_t n, Duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit.Chrono(), [&] { return due_.size() >= n; });
}

}  // namespace tw::base
