// orderedTasks: one thread that runs tasks one at a time in the order they
// were handed over. The model hands it its calls to the tracker, which must
// run outside the model's locks and in the order the model issues them (an
// announcement must not overtake the withdrawal before it). Handing over
// never waits, so it may happen under the model's locks; the tasks come
// from configuration changes, not from peers, so the queue stays short.
// The destructor runs what is queued and joins the thread. Internal to the
// model; safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tw::model {

class orderedTasks {
 public:
  orderedTasks() : thread_([this] { run(); }) {}
  ~orderedTasks() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  orderedTasks(const orderedTasks&) = delete;
  orderedTasks& operator=(const orderedTasks&) = delete;

  void Add(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;                       // last: starts after the rest
};

}  // namespace tw::model
