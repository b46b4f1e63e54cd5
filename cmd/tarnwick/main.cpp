// The tarnwick program. For now it starts, reports its version and waits
// for a stop signal; the full start-up sequence arrives with its own change.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/chan.h"
#include "logger/logger.h"

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  const auto& l = tw::logger::DefaultLogger();
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      std::printf("tarnwick %s\n", TW_VERSION);
      return 0;
    }
    std::fprintf(stderr, "usage: tarnwick [-version]\n");
    return 2;
  }
  l.SetFlags(tw::logger::DefaultLineFlags());
  l.SetPrefix("[start] ");
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  l.Infof("tarnwick {} starting", TW_VERSION);
  while (!gStop) pause();
  l.Infof("Exiting");
  return 0;
}
