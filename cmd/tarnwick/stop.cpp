#include "stop.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "logging.h"

namespace tw::tarnwick {

base::Chan<int>& stopQueue() {
  // Never destroyed: writers may still block on it while the process exits.
  static auto* q = new base::Chan<int>(0);
  return *q;
}

void restart() {
  mainLogger().Infoln("Restarting");
  (void)stopQueue().Send(kExitRestarting);
}

void shutdown() {
  mainLogger().Infoln("Shutting down");
  (void)stopQueue().Send(kExitSuccess);
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  // Fails only for a bad argument.
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockStopSignals() {
  const sigset_t set = stopSignals();
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void setupSignalHandling() {
  blockStopSignals();
  const sigset_t set = stopSignals();
  // Outside every supervisor; ends with the process.
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    (void)stopQueue().Send(sig == SIGHUP ? kExitRestarting : kExitSuccess);
  }).detach();
}

}  // namespace tw::tarnwick
