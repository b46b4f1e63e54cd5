/*
 * Keeps the debug switch and the output sink in one process-wide state and writes time-stamped
 * lines. The switch is an atomic read without the lock, while the sink is used under the mutex,
 * which also keeps debug lines of several threads from mixing.
 */
#include "notify/debug.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"

namespace tw::notify {

namespace {

struct dbgState {
  std::atomic<bool> on{std::getenv("NOTIFY_DEBUG") != nullptr};
  std::mutex mu;
  std::function<void(std::string_view)> out;  // guarded by mu; null: standard output
};

// Never destroyed: threads of the process-wide tree may still write at exit.
dbgState& state() {
  static dbgState* s = new dbgState;
  return *s;
}

// Moves the look at the environment to program start instead of the first debug call.
[[maybe_unused]] const dbgState& initialised = state();

}  // namespace

bool dbgEnabled() { return state().on.load(std::memory_order_relaxed); }

void dbgWrite(std::string_view msg) {
  std::string line = base::RealClock().Now().Format("2006/01/02 15:04:05.000000 ");
  line.append(msg);
  if (line.back() != '\n') line.push_back('\n');
  auto& s = state();
  std::lock_guard lk(s.mu);
  // The sink runs with mu held, so it must not call dbgWrite or dbgSetForTest, which would lock mu
  // again.
  if (s.out) {
    s.out(line);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void dbgSetForTest(bool on, std::function<void(std::string_view)> out) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.out = std::move(out);
  s.on = on;
}

}  // namespace tw::notify
