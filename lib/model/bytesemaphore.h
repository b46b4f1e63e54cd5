// byteSemaphore: the puller's limit on bytes of blocks in flight. Each
// fetch takes its block's size before it starts and gives it back when it
// ends. Lives for one pull iteration's puller. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tw::model {

class byteSemaphore {
 public:
  // max above 0.
  explicit byteSemaphore(int64_t max);
  byteSemaphore(const byteSemaphore&) = delete;
  byteSemaphore& operator=(const byteSemaphore&) = delete;

  // Waits until n bytes are free and takes them. More than max counts as
  // max, so no request waits for ever; a negative one as 0.
  void take(int64_t n);
  // Gives back what take(n) took. Giving more than was taken is a bug.
  void give(int64_t n);

  int64_t max() const { return max_; }
  int64_t available();
  // Calls of take waiting right now.
  int waiting();

 private:
  int64_t clamp(int64_t n) const;

  const int64_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int64_t available_;
  int waiting_ = 0;
};

}  // namespace tw::model
