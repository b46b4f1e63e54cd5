// Recorders keep recent log lines in memory for the GUI: a fixed number of
// lines, of which the first `initial` stay for ever, then a "..." line, then
// the newest ones. A recorder is a handler of one logger and lives as long as
// the process. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "logger/logger.h"

namespace tw::logger {

struct Line {
  base::Time when;  // local time
  std::string message;
  LogLevel level;
};

class Recorder {
 public:
  Recorder(size_t size, int initial, base::Clock& clock);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Clear();
  // Copies of the lines recorded strictly after t, oldest first.
  std::vector<Line> Since(const base::Time& t);
  // The handler operation.
  void Append(LogLevel level, const std::string& msg);

 private:
  base::Clock& clock_;
  const size_t size_;
  const int initial_;
  std::mutex mu_;
  std::vector<Line> lines_;  // guarded by mu_
};

// A recorder of `size` lines of `level` and above, registered on `l`.
// Needs initial + 2 <= size when initial is 1 or more.
std::shared_ptr<Recorder> NewRecorder(const Logger& l, LogLevel level, size_t size, int initial,
                                      base::Clock& clock = base::RealClock());

}  // namespace tw::logger
