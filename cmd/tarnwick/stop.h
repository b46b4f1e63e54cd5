// How the synchronising process ends in order: one process-wide stop queue
// carrying an exit code, read once by the start routine. Interrupt,
// terminate and hang-up are blocked in every thread and taken by one signal
// thread that posts to the queue; REST restart and shutdown post through
// restart and shutdown. Safe from any thread.
#pragma once

#include "base/chan.h"

namespace tw::tarnwick {

// Exit codes of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitNoUpgradeAvailable = 2;
inline constexpr int kExitRestarting = 3;
inline constexpr int kExitUpgrading = 4;

// The stop queue: a hand-over, so a writer blocks until the start routine
// takes its code, and a writer after the first stays blocked until the
// process ends. Only the first code counts.
base::Chan<int>& stopQueue();

// Logs "Restarting" and posts 3; blocks until the code is read. Callers that
// must not block call it from a thread of their own.
void restart();
// Logs "Shutting down" and posts 0; blocks as restart does.
void shutdown();

// Blocks interrupt, terminate and hang-up in the calling thread, and so in
// every thread started after it. main calls it first, before any thread
// starts (the real clock's timer thread starts with the first reading of
// the time). Threads that run other programs must unblock the signals in
// the child.
void blockStopSignals();
// Lets the calling thread take them again (their default action), for the
// one-shot actions, which have no stop queue.
void unblockStopSignals();

// Starts the signal thread: the first of the three signals posts 3 for
// hang-up and 0 for the others; any later one stays pending and changes
// nothing. Blocks the signals in the calling thread as well. Call once.
void setupSignalHandling();

}  // namespace tw::tarnwick
