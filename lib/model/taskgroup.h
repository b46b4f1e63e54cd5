// taskGroup: threads for tasks that end by themselves (the index senders),
// joined when they have ended. Starting a task first joins those that have
// finished, so ended tasks cost nothing for long; the destructor joins the
// rest, whose owners must have told them to end. Not copyable; safe from
// any thread. Internal to the model.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/thread.h"

namespace tw::model {

class taskGroup {
 public:
  taskGroup() = default;
  ~taskGroup() {
    std::list<task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Starts fn on a thread of its own; the error of starting it when the
  // system has no thread to give (fn is then dropped, never run).
  base::Error Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<task> ended;
    base::Error err;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load()) ended.splice(ended.end(), tasks_, it);
        it = next;
      }
      auto t = base::StartThread([fn = std::move(fn), done]() mutable {
        fn();
        // What the task holds goes before it counts as ended, so joining
        // it never waits for that.
        fn = nullptr;
        done->store(true);
      });
      if (t) {
        tasks_.push_back(task{std::move(*t), done});
      } else {
        err = t.error();
      }
    }
    // Their functions have returned; the joins wait only for the exits.
    for (auto& t : ended) t.thread.join();
    return err;
  }

  // Tasks started and not yet joined, for tests.
  size_t Size() {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }
  // Tasks whose function has not returned yet, for tests.
  size_t Running() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& t : tasks_) n += !t.done->load();
    return n;
  }

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::list<task> tasks_;  // guarded by mu_
};

}  // namespace tw::model
