/*
 * Keeps a bounded, time-stamped list of log lines: a logger handler feeds Append, and Since copies
 * out the tail later than a given time, with the list guarded by one mutex.
 */
#include "logger/recorder.h"

namespace tw::logger {

Recorder::Recorder(size_t size, int initial, base::Clock& clock)
    : clock_(clock), size_(size), initial_(initial) {
  lines_.reserve(size);
}

void Recorder::Append(LogLevel level, const std::string& msg) {
  base::Time now = clock_.Now().Local();
  std::lock_guard lk(mu_);
  if (size_ == 0) return;
  // When full, with `initial` 10, the erase takes index 11: 0 to 9 are the first lines and 10 the
  // dots.
  if (lines_.size() == size_) {
    if (initial_ < 1) {
      lines_.erase(lines_.begin());
    } else {
      // Keep the first lines and the "..." line; drop the oldest behind them.
      lines_.erase(lines_.begin() + initial_ + 1);
    }
    lines_.push_back(Line{now, msg, level});
    return;
  }
  lines_.push_back(Line{now, msg, level});
  if (initial_ >= 1 && lines_.size() == static_cast<size_t>(initial_)) {
    lines_.push_back(Line{now, "...", level});
  }
}

void Recorder::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

std::vector<Line> Recorder::Since(const base::Time& t) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < lines_.size(); i++) {
    if (lines_[i].when.After(t))
      return std::vector<Line>(lines_.begin() + static_cast<long>(i), lines_.end());
  }
  return {};
}

std::shared_ptr<Recorder> NewRecorder(const Logger& l, LogLevel level, size_t size, int initial,
                                      base::Clock& clock) {
  auto r = std::make_shared<Recorder>(size, initial, clock);
  // The handler's copy of `r` keeps the recorder alive after the caller drops its own.
  l.AddHandler(level, [r](LogLevel lv, const std::string& msg) { r->Append(lv, msg); });
  return r;
}

}  // namespace tw::logger
