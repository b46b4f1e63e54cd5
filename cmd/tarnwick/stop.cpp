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

void setupSignalHandling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    mainLogger().Fatalln("Blocking signals:", base::ErrnoError(err));
  }
  // Outside every supervisor; ends with the process.
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    (void)stopQueue().Send(sig == SIGHUP ? kExitRestarting : kExitSuccess);
  }).detach();
}

}  // namespace tw::tarnwick
