// The monitor process: a small parent that starts the program again as its
// child (the synchronising process), copies the child's output to standard
// output and an optional log file, keeps the crash output of a dying child
// in a panic log, and starts the child again after it ends, giving up when
// it keeps dying quickly. It holds no configuration, database or
// connection. runMonitor is the monitor with its surroundings passed in;
// monitorMain hands it the process's own. Both run on the start-up thread
// and start three threads per child.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "locations.h"
#include "options.h"

namespace tw::tarnwick {

// What the monitor reaches outside itself.
struct MonitorSetup {
  // Restart history, the pause between starts, the log file's closing, the
  // panic log's time and the stop grace. Must outlive the run.
  base::Clock* clock = nullptr;
  // The monitor's own arguments, the program first: the child runs them,
  // and a restart of the monitor runs them again.
  std::vector<std::string> args;
  // The monitor's own environment ("NAME=value").
  std::vector<std::string> env;
  // "-" for standard output alone, else the path of the log file.
  std::string logFile = "-";
  // The panic log's path for a crash at the given time.
  std::function<std::string(const base::Time&)> panicLogPath;
  // Writes one piece to standard output; false when that failed.
  std::function<bool(std::string_view)> writeStdout;
  // Replaces the process by args with env; returns only on failure.
  std::function<base::Error(const std::vector<std::string>& args,
                            const std::vector<std::string>& env)>
      restart;
  // Interrupt and terminate arrive on stopSignals, hang-up on
  // restartSignals, each as its signal number. Must outlive the run.
  base::Chan<int>* stopSignals = nullptr;
  base::Chan<int>* restartSignals = nullptr;
};

// Runs the monitor until it ends: 0 after a child's success, a stop signal
// or a failed restart of the monitor; 1 after giving up. An error is the
// text of a fatal line (a child that cannot be started). Does not return
// when the monitor replaces itself.
base::Result<int> runMonitor(MonitorSetup setup);

// The monitor of this process, started with args (the program first): the
// real clock, standard output, the process's signals and the panic log
// location. Returns when the monitor ended normally (the process then ends
// with 0); ends the process itself with exit code 1.
void monitorMain(const RuntimeOptions& opts, const Locations& locs, std::vector<std::string> args);

// The child's environment: env without every "QMNORESTART=" and
// "QMMONITORED=" entry, then "QMMONITORED=yes".
std::vector<std::string> childEnv(const std::vector<std::string>& env);

// Replaces the process by a new start of args[0] (looked up on PATH when it
// holds no "/") with args and env, signals unblocked and at their defaults.
// Returns only on failure.
base::Error restartMonitor(const std::vector<std::string>& args,
                           const std::vector<std::string>& env);

}  // namespace tw::tarnwick
