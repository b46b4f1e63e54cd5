// TaskPool: a fixed number of worker threads that run short tasks from a
// bounded queue, for work that outside input can multiply (block fetches,
// dials, messages to devices) and that must never get a thread each.
// Owned by the component that submits to it; every accepted task runs
// exactly once, also when the pool is stopping. A pool started on demand
// begins without threads and adds one whenever a task finds no idle worker,
// up to its limit; its threads then stay until Stop. A worker the system
// cannot start is done without: the task waits for one that runs, and only
// a pool left with no worker at all refuses it. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw::base {

extern const Error ErrPoolStopped;  // "task pool stopped"

class TaskPool {
 public:
  enum class Start { kEager, kOnDemand };

  // Runs up to `workers` threads (at least 1), all started now or, on
  // demand, as tasks need them; up to `queueCap` tasks wait beyond those
  // running (0: a submitter waits for an idle worker).
  TaskPool(size_t workers, size_t queueCap, Start start = Start::kEager);
  // Stops the pool, as Stop.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task, waiting while the queue is full. ErrPoolStopped once
  // the pool stops, the context's error when it ends first, and the error
  // of starting a thread when the pool has no worker and cannot start one.
  Error Submit(std::function<void()> task, const Context& ctx = {});
  // Queues the task only when that needs no waiting; false otherwise.
  bool TrySubmit(std::function<void()> task);
  // Takes no more tasks, lets the workers finish the running and queued
  // ones, and waits for them. Repeated calls wait the same way. Calling it
  // from one of the pool's own tasks is a bug.
  void Stop();

  // The threads started so far.
  size_t Threads();

 private:
  void work();
  // Starts a worker when the pool needs one and the limit allows: on
  // demand, when every idle worker already has a queued task; started
  // eagerly, only when none of its workers could be started. The error of
  // starting it when the pool is then without any worker. mu_ held.
  Error growLocked();
  // A new worker counts as idle from here on. mu_ held.
  Error spawnLocked();
  // Whether a task may be queued now: each waiting worker takes one, and
  // up to cap_ more wait for the next free worker. mu_ held.
  bool hasRoomLocked() const { return queue_.size() < cap_ + idle_; }

  // Set at construction.
  const size_t max_;
  const size_t cap_;
  const bool onDemand_;

  // A lock and two conditions rather than a channel: each new task wakes
  // one waiting worker and each freed place one waiting submitter, where a
  // channel's receivers would all wake for every task (a pool of hundreds
  // of fetch workers spent its time in those wake-ups).
  std::mutex mu_;
  std::condition_variable taskCv_;  // a task was queued, or closed
  std::condition_variable roomCv_;  // room for a task, closed, or a context ended
  // Guarded by mu_; workers_ and ids_ grow no more once closed_ is set.
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // workers waiting for a task
  bool closed_ = false;
  std::vector<std::thread::id> ids_;
  std::vector<std::jthread> workers_;
  std::mutex stopMu_;  // serialises Stop
};

}  // namespace tw::base
