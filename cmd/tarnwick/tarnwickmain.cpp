// The start routine of the synchronising process.
#include <cstdlib>

#include "app.h"
#include "blockprof.h"
#include "heapprof.h"
#include "logging.h"
#include "perfstats_unix.h"
#include "program.h"
#include "stop.h"

namespace tw::tarnwick {

void tarnwickMain(const RuntimeOptions& opts, const Locations& locs) {
  setupSignalHandling();
  // Developer diagnostics of the synchronising process alone.
  maybeStartBlockProfiling();
  maybeStartHeapProfiling();
  maybeStartPerfStats();
  // Never destroyed: the process ends with _Exit below, because a service
  // the root supervisor left behind after its stop time-out may still run
  // and must not meet destroyed objects.
  auto* app = new App(opts, locs);
  app->Start();
  auto code = stopQueue().Recv();
  if (!code) mainLogger().Fatalln("stop queue:", code.error());
  app->Stop();
  std::_Exit(*code);
}

}  // namespace tw::tarnwick
