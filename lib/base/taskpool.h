// TaskPool: a fixed number of worker threads that run short tasks from a
// bounded queue, for work that outside input can multiply (block fetches,
// dials, messages to devices) and that must never get a thread each.
// Owned by the component that submits to it; every accepted task runs
// exactly once, also when the pool is stopping. A pool started on demand
// begins without threads and adds one whenever a task finds no idle worker,
// up to its limit; its threads then stay until Stop. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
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
  // the pool stops, the context's error when it ends first.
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
  // Counts a task in and, on demand, starts a worker when none is idle
  // for it; true when it started one.
  bool admit();
  void spawnLocked();

  // Set at construction.
  const size_t max_;
  const bool onDemand_;

  Chan<std::function<void()>> queue_;
  std::mutex stopMu_;  // serialises Stop

  // Guarded by mu_. The workers stop growing once stopping_ is set.
  std::mutex mu_;
  std::vector<std::thread::id> ids_;
  std::vector<std::jthread> workers_;
  size_t idle_ = 0;     // workers waiting for a task
  size_t pending_ = 0;  // tasks submitted and not yet taken by a worker
  bool stopping_ = false;
};

}  // namespace tw::base
