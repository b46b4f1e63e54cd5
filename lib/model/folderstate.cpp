/*
 * Changes a folder's state and posts the matching event within one locked section. Both setters
 * take the old state and the old change time into the event before overwriting them. They differ
 * on repeats, which setState drops and setError posts.
 */
#include "model/folderstate.h"

#include <nlohmann/json.hpp>

namespace tw::model {

namespace {

// Whole seconds plus the rest in nanoseconds, so long spans keep their
// nanoseconds.
double seconds(base::Duration d) {
  // 1500 ms becomes 1 + 500000000 / 1e9 = 1.5.
  constexpr int64_t kSecond = 1000000000;
  return static_cast<double>(d.Nanoseconds() / kSecond) +
         static_cast<double>(d.Nanoseconds() % kSecond) / 1e9;
}

}  // namespace

stateTracker::stateTracker(std::string folderID, events::Logger& bus, base::Clock& clock)
    : folderID_(std::move(folderID)), bus_(bus), clock_(clock) {}

void stateTracker::setState(folderState s) {
  if (s == folderState::error) base::Bug("must use setError");
  sync::LockGuard g(mut_);
  if (s == current_) return;
  nlohmann::json data = {{"folder", folderID_}, {"to", String(s)}, {"from", String(current_)}};
  base::Time now = clock_.Now();
  // The first change has no earlier one to measure from, so the key is left out.
  if (!changed_.IsZero()) data["duration"] = seconds(now.Sub(changed_));
  current_ = s;
  changed_ = now;
  bus_.Log(events::kStateChanged, std::move(data));
}

folderStateInfo stateTracker::getState() {
  sync::LockGuard g(mut_);
  return {current_, changed_, err_};
}

void stateTracker::setError(const base::Error& err) {
  sync::LockGuard g(mut_);
  nlohmann::json data = {{"folder", folderID_}, {"from", String(current_)}};
  if (err) {
    data["error"] = err.Text();
    current_ = folderState::error;
  } else {
    current_ = folderState::idle;
  }
  data["to"] = String(current_);
  base::Time now = clock_.Now();
  if (!changed_.IsZero()) data["duration"] = seconds(now.Sub(changed_));
  // An empty err overwrites the old one too, which is how clearing works.
  err_ = err;
  changed_ = now;
  bus_.Log(events::kStateChanged, std::move(data));
}

}  // namespace tw::model
