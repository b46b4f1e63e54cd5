// The start routine of the synchronising process, so far: the device
// certificate, the configuration and the clean-up of the configuration
// directory, then a wait for interrupt or terminate. The full start and
// stop order of the services replaces this file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/format.h"
#include "buildinfo.h"
#include "configstartup.h"
#include "generate.h"
#include "logging.h"
#include "program.h"

namespace tw::tarnwick {

namespace {

// Interrupt and terminate may arrive on any thread; the handler only wakes
// the start routine through this pipe.
int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char b = 0;
  (void)!::write(gStopPipe[1], &b, 1);
}

}  // namespace

void tarnwickMain(const RuntimeOptions&, const Locations& locs) {
  const auto& l = mainLogger();
  if (::pipe2(gStopPipe, O_CLOEXEC) != 0) l.Fatalln("stop pipe:", base::ErrnoError(errno));
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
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

  char b;
  while (::read(gStopPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  l.Infoln("Exiting");
  std::exit(0);
}

}  // namespace tw::tarnwick
