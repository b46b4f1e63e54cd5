// StartThread: starts a thread the way every component does where outside
// input decides how many run (a connection's tasks, a pool's workers, an
// HTTP connection). When the system has no thread to give (a process limit,
// memory), std::thread throws; here that comes back as an error, so that it
// costs the one connection or task that asked, never the process. Any
// thread.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace tw::base {

// The running thread, or "starting a thread: <reason>" carrying the
// system's errno (EAGAIN when out of threads).
Result<std::jthread> StartThread(std::function<void()> fn);

}  // namespace tw::base
