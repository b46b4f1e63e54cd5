// A relay server or a relay pool for end-to-end tests, as a program of its
// own so a test can kill and restart it:
//   fakerelay relay --cert FILE --key FILE [--port N] [--session-port N]
//   fakerelay pool --relay URL
// It prints "relay <url>" or "pool <url>" on a line of its own once it
// serves, and serves on 127.0.0.1 until it is interrupted or terminated.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "relay/testing/fakepool.h"
#include "relay/testing/fakerelay.h"
#include "tlsutil/certificate.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fakerelay relay --cert FILE --key FILE [--port N] [--session-port N]\n"
               "       fakerelay pool --relay URL\n");
  return 2;
}

// Blocks until SIGINT or SIGTERM.
void waitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];

  if (mode == "pool") {
    if (!flags.count("--relay")) return usage();
    tw::relay::testing::FakePool pool;
    pool.SetRelays({flags["--relay"]});
    std::printf("pool %s\n", pool.URL().c_str());
    std::fflush(stdout);
    waitForSignal();
    return 0;
  }
  if (mode != "relay" || !flags.count("--cert") || !flags.count("--key")) return usage();
  auto cert = tw::tlsutil::LoadX509KeyPair(flags["--cert"], flags["--key"]);
  if (!cert) {
    std::fprintf(stderr, "fakerelay: %s\n", cert.error().Text().c_str());
    return 1;
  }
  tw::relay::testing::FakeRelayOptions opts{.cert = *cert};
  if (flags.count("--port")) opts.port = std::atoi(flags["--port"].c_str());
  if (flags.count("--session-port")) opts.sessionPort = std::atoi(flags["--session-port"].c_str());
  auto relay = tw::relay::testing::FakeRelay::Start(opts);
  if (!relay) {
    std::fprintf(stderr, "fakerelay: %s\n", relay.error().Text().c_str());
    return 1;
  }
  std::printf("relay %s session-port %d\n", (*relay)->URL().c_str(), (*relay)->SessionPort());
  std::fflush(stdout);
  waitForSignal();
  (*relay)->Stop();
  return 0;
}
