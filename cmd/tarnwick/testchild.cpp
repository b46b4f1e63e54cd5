// A stand-in for the program in the monitor's tests, so no test needs the
// whole daemon. Started without QMMONITORED=yes it runs the real monitor,
// which starts it again as its child. As the child it carries out its
// arguments in order:
//   count=F      run number: reads the count in F (0 when missing), writes it + 1
//   env=F        appends its environment, "ppid=<parent>" and "--" to F
//   out=N        prints "line 1" to "line N" on standard output
//   print=T      prints T on standard output; eprint=T on standard error
//   ignore=SIG   ignores TERM or HUP
//   term=F       on SIGTERM: creates F and exits 0
//   hup=CODE     on SIGHUP: exits with CODE
//   sleeper=S    starts "sleep S" that inherits the standard streams
//   threads=N    starts N threads that wait forever
//   wait         prints "ready" and waits for signals
//   crash=KIND   segv, bug, throw, ill
//   exit=C,...   exits with the code of this run (the last one repeats)
// An argument ending in "@N" is carried out only in run N.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "exec/exec.h"
#include "locations.h"
#include "monitor.h"
#include "options.h"
#include "traceback.h"

extern char** environ;

namespace {

int gRun = 0;
std::string gTermFile;
int gHupCode = 0;

void onTerm(int) {
  int fd = ::open(gTermFile.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) ::close(fd);
  ::_exit(0);
}

void onHup(int) { ::_exit(gHupCode); }

// Reached only through a pointer the compiler cannot see through, and
// without the sanitizers' own null check, so the fault is a real one.
__attribute__((noinline, no_sanitize("address", "undefined"))) void store(int* p) {
  *static_cast<volatile int*>(p) = 1;
}

void crash(const std::string& kind) {
  if (kind == "segv") {
    int* volatile p = nullptr;
    store(p);
  } else if (kind == "bug") {
    tw::base::Bug("lookup of nonexistent folder ID");
  } else if (kind == "throw") {
    throw std::runtime_error("unexpected state");
  } else if (kind == "ill") {
    ::raise(SIGILL);
  }
  ::_exit(99);
}

void say(FILE* f, const std::string& text) {
  std::fprintf(f, "%s\n", text.c_str());
  std::fflush(f);
}

int child(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (auto at = arg.rfind('@'); at != std::string::npos) {
      if (std::atoi(arg.c_str() + at + 1) != gRun) continue;
      arg.resize(at);
    }
    auto eq = arg.find('=');
    std::string key = arg.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "count") {
      std::ifstream(val) >> gRun;
      std::ofstream(val) << gRun + 1;
    } else if (key == "env") {
      std::ofstream f(val, std::ios::app);
      for (char** e = environ; *e != nullptr; e++) f << *e << "\n";
      f << "ppid=" << ::getppid() << "\n--\n";
    } else if (key == "out") {
      for (int n = 1; n <= std::atoi(val.c_str()); n++) std::printf("line %d\n", n);
      std::fflush(stdout);
    } else if (key == "print") {
      say(stdout, val);
    } else if (key == "eprint") {
      say(stderr, val);
    } else if (key == "ignore") {
      ::signal(val == "HUP" ? SIGHUP : SIGTERM, SIG_IGN);
    } else if (key == "term") {
      gTermFile = val;
      ::signal(SIGTERM, onTerm);
    } else if (key == "hup") {
      gHupCode = std::atoi(val.c_str());
      ::signal(SIGHUP, onHup);
    } else if (key == "sleeper") {
      (void)tw::exec::Process::Start(tw::exec::Command{.args = {"/bin/sleep", val},
                                                       .out = tw::exec::Stdio::kInherit,
                                                       .err = tw::exec::Stdio::kInherit});
    } else if (key == "threads") {
      for (int n = 0; n < std::atoi(val.c_str()); n++) {
        std::thread([] {
          for (;;) ::pause();
        }).detach();
      }
    } else if (key == "wait") {
      // The signals wait blocked until sigsuspend opens them: a signal that
      // came just before a pause() was entered could be held back by a
      // sanitizer's deferred delivery and the pause never end.
      sigset_t waited, before;
      sigemptyset(&waited);
      sigaddset(&waited, SIGHUP);
      sigaddset(&waited, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &waited, &before);
      say(stdout, "ready");
      for (;;) ::sigsuspend(&before);
    } else if (key == "crash") {
      crash(val);
    } else if (key == "exit") {
      std::vector<int> codes;
      for (size_t start = 0; start <= val.size();) {
        size_t comma = val.find(',', start);
        if (comma == std::string::npos) comma = val.size();
        codes.push_back(std::atoi(val.substr(start, comma - start).c_str()));
        start = comma + 1;
      }
      return codes[std::min<size_t>(static_cast<size_t>(gRun), codes.size() - 1)];
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tw::tarnwick::setupCrashOutput();
  const char* monitored = std::getenv("QMMONITORED");
  if (monitored != nullptr && std::string(monitored) == "yes") return child(argc, argv);

  auto locs = tw::tarnwick::Locations::FromEnvironment();
  if (!locs || locs->expandLocations()) return 70;
  tw::tarnwick::RuntimeOptions opts = tw::tarnwick::defaultRuntimeOptions();
  if (const char* f = std::getenv("TW_TEST_LOGFILE")) opts.logFile = f;
  tw::tarnwick::monitorMain(opts, *locs, std::vector<std::string>(argv, argv + argc));
  return 0;
}
