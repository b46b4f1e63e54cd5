// The program: its initialisation, the command line and the choice of the
// role this process takes (a one-shot action, the monitor, or the
// synchronising process). main() only calls Main. Start-up thread.
#pragma once

#include "base/time.h"
#include "locations.h"
#include "options.h"

namespace tw::tarnwick {

// Runs the program with its arguments; returns the exit code, or ends the
// process itself (fatal lines, the synchronising process).
int Main(int argc, char** argv);

// The wall-clock time the program started.
const base::Time& StartTime();

// The start routine of the synchronising process; ends the process.
[[noreturn]] void tarnwickMain(const RuntimeOptions& opts, const Locations& locs);

// Removes the database directory with everything in it; errors are not
// reported.
void resetDB(const Locations& locs);

}  // namespace tw::tarnwick
