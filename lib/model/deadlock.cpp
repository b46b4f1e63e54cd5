#include "model/deadlock.h"

#include <unistd.h>

#include <cstdlib>

#include "base/chan.h"
#include "base/select.h"

namespace tw::model {

namespace {

// Ends the process with the text as its crash message; the monitor sees an
// abnormal exit and starts the process again.
[[noreturn]] void crash(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace

deadlockDetector::deadlockDetector(base::Duration timeout, base::Clock& clock)
    : timeout_(timeout), clock_(clock) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
}

deadlockDetector::~deadlockDetector() {
  cancel_();
  for (auto& t : tasks_) t.join();
}

void deadlockDetector::Watch(std::string name, sync::RWMutex& lock) {
  lockers_.push_back({std::move(name), &lock});
  tasks_.emplace_back([this, w = lockers_.back()] { watch(w); });
}

std::string deadlockDetector::report(std::string_view name) const {
  std::string msg = "deadlock detected at " + std::string(name);
  for (const auto& w : lockers_) {
    auto holders = w.lock->Holders();
    if (!holders) continue;
    msg += "\n===" + w.name + "===\n" + *holders;
  }
  return msg;
}

void deadlockDetector::watch(const watched& w) {
  while (clock_.Sleep(timeout_ / 4, ctx_)) {
    // Capacity 1: the taker never waits to report, even after we gave up.
    auto taken = std::make_shared<base::Chan<base::Unit>>(1);
    std::thread([lock = w.lock, taken] {
      lock->Lock();
      lock->Unlock();
      (void)taken->TrySend(base::Unit{});
    }).detach();
    base::Timer deadline = clock_.NewTimer(timeout_);
    if (base::Select(taken->OnRecv(), deadline.C().OnRecv()) == 1) crash(report(w.name));
  }
}

}  // namespace tw::model
