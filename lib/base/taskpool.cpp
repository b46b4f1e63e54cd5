#include "base/taskpool.h"

#include <algorithm>

namespace tw::base {

const Error ErrPoolStopped = NewError("task pool stopped");

TaskPool::TaskPool(size_t workers, size_t queueCap, Start start)
    : max_(std::max<size_t>(workers, 1)), onDemand_(start == Start::kOnDemand), queue_(queueCap) {
  if (onDemand_) return;
  std::lock_guard lk(mu_);
  workers_.reserve(max_);
  for (size_t i = 0; i < max_; i++) spawnLocked();
}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::spawnLocked() {
  workers_.emplace_back([this] { work(); });
  ids_.push_back(workers_.back().get_id());
}

bool TaskPool::admit() {
  if (!onDemand_) return false;
  std::lock_guard lk(mu_);
  pending_++;
  if (stopping_ || pending_ <= idle_ || workers_.size() >= max_) return false;
  spawnLocked();
  return true;
}

Error TaskPool::Submit(std::function<void()> task, const Context& ctx) {
  admit();
  Error err = queue_.Send(std::move(task), ctx);
  if (err && onDemand_) {
    std::lock_guard lk(mu_);
    pending_--;
  }
  if (Is(err, ErrChanClosed)) return ErrPoolStopped;
  return err;
}

bool TaskPool::TrySubmit(std::function<void()> task) {
  // A worker started for this task takes it as soon as it runs.
  bool sent = admit() ? !queue_.Send(std::move(task)) : queue_.TrySend(std::move(task));
  if (!sent && onDemand_) {
    std::lock_guard lk(mu_);
    pending_--;
  }
  return sent;
}

void TaskPool::Stop() {
  {
    std::lock_guard lk(mu_);
    if (std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end()) {
      Bug("TaskPool::Stop called from one of its own tasks");
    }
    stopping_ = true;
  }
  // The workers drain what was queued before the close, then see it closed.
  queue_.Close();
  std::lock_guard g(stopMu_);
  // No worker is added once stopping_ is set.
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

size_t TaskPool::Threads() {
  std::lock_guard lk(mu_);
  return workers_.size();
}

void TaskPool::work() {
  for (;;) {
    if (onDemand_) {
      std::lock_guard lk(mu_);
      idle_++;
    }
    auto task = queue_.Recv();
    if (onDemand_) {
      std::lock_guard lk(mu_);
      idle_--;
      if (task) pending_--;
    }
    if (!task) return;
    (*task)();
  }
}

}  // namespace tw::base
