// CPU profiles through the gperftools profiler. It samples the whole process
// on SIGPROF, 100 times per second of CPU time, and writes a format of its
// own, which is read back here and written as pprof. The profiler is one
// per process, so one profile runs at a time, whoever asks for it. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pprof.h"

namespace tw::tarnwick {

// What a start returns while another profile runs.
extern const base::Error ErrCPUProfileRunning;  // "a CPU profile is already being taken"

// Starts profiling.
base::Error startCPUProfile();
// Stops the running profile and gives it as pprof.
base::Result<std::string> stopCPUProfile();

// The profiler's own file read into samples: a header of five words (0, 3,
// 0, period in microseconds, 0), records (count, depth, that many program
// counters, the interrupted one first), a trailer (0, 1, 0) and the address
// map as text.
base::Result<pprofProfile> parseCPUProfile(std::string_view raw);

// TWCPUPROFILE: "cpu-%d.pprof" with the process ID.
std::string cpuProfileName(int pid);
// Creates path and profiles into it until finishCPUProfileFile; fails when
// the file cannot be created or a profile already runs.
base::Error startCPUProfileFile(const std::string& path);
// Stops that profile and writes the file; failures are warned about. Does
// nothing when none was started.
void finishCPUProfileFile();

}  // namespace tw::tarnwick
