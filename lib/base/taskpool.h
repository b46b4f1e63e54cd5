// TaskPool: a fixed number of worker threads that run short tasks from a
// bounded queue, for work that outside input can multiply (block fetches,
// dials, messages to devices) and that must never get a thread each.
// Owned by the component that submits to it; every accepted task runs
// exactly once, also when the pool is stopping. Safe from any thread.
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
  // Starts `workers` threads (at least 1); up to `queueCap` tasks wait
  // beyond those running (0: a submitter waits for an idle worker).
  TaskPool(size_t workers, size_t queueCap);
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

 private:
  void work();

  Chan<std::function<void()>> queue_;
  std::vector<std::thread::id> ids_;  // set at construction
  std::mutex stopMu_;                 // serialises Stop
  std::vector<std::jthread> workers_;
};

}  // namespace tw::base
