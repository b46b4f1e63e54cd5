// The crash output of the program, which the monitor keeps in a panic log.
// On a fatal signal (segmentation fault, bus error, floating-point error,
// abort, which covers "bug: " ends) or an uncaught exception, the standard
// error stream gets a line "panic: <reason>" and then the backtrace of
// every thread, crashing one first; an illegal instruction gets the line
// "SIGILL: illegal instruction" instead of the panic line. The process then
// ends by the signal (an uncaught exception by SIGABRT). The signal path
// uses only async-signal-safe calls.
#pragma once

namespace tw::tarnwick {

// Installs the handlers; call once at start-up, on the main thread, after
// the sanitizers set up theirs (they run before main), so these replace
// them.
void setupCrashOutput();

}  // namespace tw::tarnwick
