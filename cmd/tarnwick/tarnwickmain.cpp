// The start routine of the synchronising process, so far: the device
// certificate, the configuration and the clean-up of the configuration
// directory, then a wait for interrupt or terminate. The full start and
// stop order of the services replaces this file.
#include <pthread.h>

#include <csignal>
#include <cstdlib>

#include "base/format.h"
#include "buildinfo.h"
#include "configstartup.h"
#include "generate.h"
#include "logging.h"
#include "program.h"

namespace tw::tarnwick {

void tarnwickMain(const RuntimeOptions&, const Locations& locs) {
  const auto& l = mainLogger();
  // Interrupt and terminate are taken by sigwait below; blocked before any
  // thread starts, so every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  logger::DefaultLogger().SetPrefix("[start] ");

  auto dc = loadOrCreateDeviceCertificate(
      locs.Get(locationEnum::certFile), locs.Get(locationEnum::keyFile),
      [&] { l.Infof("Generating ECDSA key and certificate for {}...", kDeviceCertName); });
  if (!dc) l.Fatalln(dc.error());
  logger::DefaultLogger().SetPrefix("[" + dc->id.String().substr(0, 5) + "] ");
  l.Infoln(Build().LongVersion);
  l.Infoln("My ID:", dc->id);

  auto cfg = loadConfigAtStartup(locs.Get(locationEnum::config), dc->id);
  if (!cfg) l.Fatalln(cfg.error());

  cleanConfigDirectory(locs);

  int sig = 0;
  sigwait(&stop, &sig);
  l.Infoln("Exiting");
  std::exit(0);
}

}  // namespace tw::tarnwick
