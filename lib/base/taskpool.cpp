#include "base/taskpool.h"

#include <algorithm>

#include "base/thread.h"

namespace tw::base {

const Error ErrPoolStopped = NewError("task pool stopped");

TaskPool::TaskPool(size_t workers, size_t queueCap, Start start)
    : max_(std::max<size_t>(workers, 1)), cap_(queueCap), onDemand_(start == Start::kOnDemand) {
  if (onDemand_) return;
  std::lock_guard lk(mu_);
  workers_.reserve(max_);
  for (size_t i = 0; i < max_; i++) {
    if (spawnLocked()) break;  // the first Submit tries again
  }
}

TaskPool::~TaskPool() { Stop(); }

Error TaskPool::spawnLocked() {
  // The new worker waits for mu_, which we hold, before it looks at idle_.
  auto t = StartThread([this] { work(); });
  if (!t) return t.error();
  idle_++;
  workers_.push_back(std::move(*t));
  ids_.push_back(workers_.back().get_id());
  return {};
}

Error TaskPool::growLocked() {
  const bool wanted = onDemand_ ? queue_.size() >= idle_ : workers_.empty();
  if (closed_ || !wanted || workers_.size() >= max_) return {};
  Error err = spawnLocked();
  // With a worker left, the task waits for it as at the limit.
  return workers_.empty() ? err : Error();
}

Error TaskPool::Submit(std::function<void()> task, const Context& ctx) {
  std::unique_lock lk(mu_);
  if (Error err = growLocked()) return err;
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
  if (growLocked()) return false;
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
