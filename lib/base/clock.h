// Clock: the source of "now" and of timers for every time-dependent
// component, so tests can run on a FakeClock without real waiting.
// Timers and tickers deliver on a channel of capacity 1 (a late reader
// misses ticks, never blocks the clock); AfterFunc runs a short,
// non-blocking callback on the clock's own thread. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/chan.h"
#include "base/duration.h"
#include "base/time.h"

namespace tw::base {

class Clock;

// A one-shot timer. Destroying it stops it.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept
      : clock_(std::exchange(o.clock_, nullptr)),
        id_(std::exchange(o.id_, 0)),
        ch_(std::move(o.ch_)),
        fn_(std::move(o.fn_)) {}
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Stops the timer; true when that kept it from firing.
  bool Stop();
  // Starts it again to fire after d; true when it was still pending.
  bool Reset(Duration d);
  // Receives the clock's time when the timer fires.
  Chan<Time>& C() { return *ch_; }

 private:
  friend class Clock;
  Clock* clock_ = nullptr;
  uint64_t id_ = 0;
  std::shared_ptr<Chan<Time>> ch_;
  std::shared_ptr<std::function<void()>> fn_;  // what firing does
};

// Fires every period until stopped. Destroying it stops it.
class Ticker {
 public:
  Ticker() = default;
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& o) noexcept;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  void Stop();
  void Reset(Duration period);
  Chan<Time>& C() { return *ch_; }

 private:
  friend class Clock;
  struct State;
  std::shared_ptr<State> s_;
  std::shared_ptr<Chan<Time>> ch_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;

  Duration Since(const Time& t) { return Now().Sub(t); }
  Timer NewTimer(Duration d);
  Ticker NewTicker(Duration period);
  // Runs fn once after d on the clock's thread; fn must be short and not block.
  Timer AfterFunc(Duration d, std::function<void()> fn);
  // Waits for d; false when the context ended first.
  bool Sleep(Duration d, const Context& ctx = {});

  // The scheduling primitive under the timers: runs fn once after d.
  // Returns an ID for Cancel, which returns true when it kept fn from running.
  virtual uint64_t Schedule(Duration d, std::function<void()> fn) = 0;
  virtual bool Cancel(uint64_t id) = 0;
};

// The process's wall clock; never destroyed.
Clock& RealClock();

// A clock that moves only when told. Advance runs, on the calling thread and
// in deadline order, every timer that falls due.
class FakeClock : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() override;
  uint64_t Schedule(Duration d, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

  void Advance(Duration d);
  // Number of timers that have not fired yet.
  size_t Pending();
  // Waits (in real time, at most `limit`) until at least n timers are
  // pending: the way a test knows a thread reached its wait on this clock.
  bool BlockUntilPending(size_t n, Duration limit = Seconds(10));

 private:
  using Key = std::pair<int64_t, uint64_t>;  // (nanoseconds since start, ID)
  std::mutex mu_;
  std::condition_variable cv_;
  const Time start_;
  int64_t elapsedNs_ = 0;  // guarded by mu_
  uint64_t nextId_ = 1;
  // Ordered by deadline, then by ID, so equal deadlines fire in schedule order.
  std::map<Key, std::function<void()>> due_;
  std::map<uint64_t, int64_t> deadlineById_;
};

}  // namespace tw::base
