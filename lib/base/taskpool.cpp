#include "base/taskpool.h"

#include <algorithm>

namespace tw::base {

const Error ErrPoolStopped = NewError("task pool stopped");

TaskPool::TaskPool(size_t workers, size_t queueCap, Start start)
    : max_(std::max<size_t>(workers, 1)), cap_(queueCap), onDemand_(start == Start::kOnDemand) {
  if (onDemand_) return;
  std::lock_guard lk(mu_);
  workers_.reserve(max_);
  for (size_t i = 0; i < max_; i++) spawnLocked();
}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::spawnLocked() {
  idle_++;
  workers_.emplace_back([this] { work(); });
  ids_.push_back(workers_.back().get_id());
}

void TaskPool::growLocked() {
  if (onDemand_ && !closed_ && queue_.size() >= idle_ && workers_.size() < max_) spawnLocked();
}

Error TaskPool::Submit(std::function<void()> task, const Context& ctx) {
  std::unique_lock lk(mu_);
  growLocked();
  if (!closed_ && !hasRoomLocked()) {
    // The context's end wakes the waiters. Registered without the lock: a
    // context already done runs the callback at once, on this thread.
    lk.unlock();
    const uint64_t cb = ctx.AddCallback([this] {
      std::lock_guard g(mu_);
      roomCv_.notify_all();
    });
    lk.lock();
    roomCv_.wait(lk, [&] { return closed_ || hasRoomLocked() || ctx.Done(); });
    lk.unlock();
    ctx.RemoveCallback(cb);
    lk.lock();
  }
  // A free place wins over a context that ended meanwhile.
  if (closed_) return ErrPoolStopped;
  if (!hasRoomLocked()) return ctx.Err();
  queue_.push_back(std::move(task));
  taskCv_.notify_one();
  return {};
}

bool TaskPool::TrySubmit(std::function<void()> task) {
  std::lock_guard lk(mu_);
  growLocked();
  if (closed_ || !hasRoomLocked()) return false;
  queue_.push_back(std::move(task));
  taskCv_.notify_one();
  return true;
}

void TaskPool::Stop() {
  // The workers drain what was queued before the close, then end.
  {
    std::lock_guard lk(mu_);
    if (std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end()) {
      Bug("TaskPool::Stop called from one of its own tasks");
    }
    closed_ = true;
  }
  taskCv_.notify_all();
  roomCv_.notify_all();
  std::lock_guard g(stopMu_);
  // No worker is added once closed_ is set.
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

size_t TaskPool::Threads() {
  std::lock_guard lk(mu_);
  return workers_.size();
}

void TaskPool::work() {
  std::unique_lock lk(mu_);
  // idle_ counts this worker from its start.
  for (;;) {
    taskCv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    idle_--;
    if (queue_.empty()) return;  // closed and drained
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // what the task holds goes before the worker waits again
    lk.lock();
    idle_++;
    // One more worker waiting is room for one more task.
    roomCv_.notify_one();
  }
}

}  // namespace tw::base
