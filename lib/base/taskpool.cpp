#include "base/taskpool.h"

#include <algorithm>

namespace tw::base {

const Error ErrPoolStopped = NewError("task pool stopped");

TaskPool::TaskPool(size_t workers, size_t queueCap) : queue_(queueCap) {
  workers = std::max<size_t>(workers, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; i++) {
    workers_.emplace_back([this] { work(); });
    ids_.push_back(workers_.back().get_id());
  }
}

TaskPool::~TaskPool() { Stop(); }

Error TaskPool::Submit(std::function<void()> task, const Context& ctx) {
  Error err = queue_.Send(std::move(task), ctx);
  if (Is(err, ErrChanClosed)) return ErrPoolStopped;
  return err;
}

bool TaskPool::TrySubmit(std::function<void()> task) { return queue_.TrySend(std::move(task)); }

void TaskPool::Stop() {
  if (std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end()) {
    Bug("TaskPool::Stop called from one of its own tasks");
  }
  // The workers drain what was queued before the close, then see it closed.
  queue_.Close();
  std::lock_guard g(stopMu_);
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void TaskPool::work() {
  for (;;) {
    auto task = queue_.Recv();
    if (!task) return;
    (*task)();
  }
}

}  // namespace tw::base
