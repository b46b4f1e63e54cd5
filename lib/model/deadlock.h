// deadlockDetector: watches locks and ends the process when one of them
// cannot be taken for writing within the time-out (a reader holding it that
// long counts too). Every quarter of the time-out one task per lock takes
// and releases it; when that has not happened a whole time-out later, the
// process ends with "deadlock detected at <name>", followed by the holders
// of every watched lock that can list them. Owned by the model, which
// stops it (and waits for its tasks) before its locks go; borrows the locks
// and the clock. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "sync/sync.h"

namespace tw::model {

class deadlockDetector {
 public:
  deadlockDetector(base::Duration timeout, base::Clock& clock);
  ~deadlockDetector();  // stops watching and waits for the watching tasks
  deadlockDetector(const deadlockDetector&) = delete;
  deadlockDetector& operator=(const deadlockDetector&) = delete;

  // Starts watching the lock under the name. Call before anything else
  // takes the detector's locks; not concurrently with itself.
  void Watch(std::string name, sync::RWMutex& lock);

  // The crash message for a lock that stayed taken: the name, then each
  // watched lock that lists its holders, as "\n===<name>===\n<holders>".
  std::string report(std::string_view name) const;

 private:
  struct watched {
    std::string name;
    sync::RWMutex* lock;
  };
  void watch(const watched& w);

  const base::Duration timeout_;
  base::Clock& clock_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::vector<watched> lockers_;  // written only by Watch, before its task starts
  std::vector<std::thread> tasks_;
};

}  // namespace tw::model
