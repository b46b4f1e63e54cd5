/*
 * Tries to write a heap profile each time a periodic check finds more heap in use than at every
 * earlier check. An environment variable switches this on; a detached thread then owns the writer
 * and runs the checks off a ticker, so the mark in last_ needs no lock.
 */
#include "heapprof.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/select.h"
#include "heapsample.h"
#include "logging.h"
#include "osutil/memstats.h"
#include "pprof.h"

namespace tw::tarnwick {

// Pads to at least five digits and never cuts: 42 gives "heap-00042.pprof", 1234567 stays whole.
std::string heapProfileName(int pid) { return fmt::format("heap-{:05d}.pprof", pid); }

heapProfileWriter::heapProfileWriter(std::string dir, int pid, Seams seams)
    : path_(dir + "/" + heapProfileName(pid)), seams_(std::move(seams)) {
  if (!seams_.inUse) seams_.inUse = [] { return osutil::ReadMemoryFigures().inUseBytes; };
  if (!seams_.profile) {
    seams_.profile = [] { return heapProfile(base::RealClock().Now().UnixNanos()); };
  }
}

void heapProfileWriter::Check() {
  const uint64_t inUse = seams_.inUse();
  // The mark only rises: after a check at 100, readings of 90 and 99 return here and 150 goes on.
  if (inUse <= last_) return;
  last_ = inUse;
  const std::string tmp = path_ + ".tmp";
  auto data = seams_.profile();
  base::Error err = data ? writeProfileFile(tmp, *data) : data.error();
  if (!err) {
    (void)std::remove(path_.c_str());
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
      err = base::SysError("rename " + tmp + " " + path_, errno);
    }
  }
  if (err) mainLogger().Warnln("Writing heap profile:", err);
}

void saveHeapProfiles(heapProfileWriter& w, const base::Context& ctx, base::Clock* clock) {
  base::Clock& c = clock ? *clock : base::RealClock();
  base::Ticker t = c.NewTicker(kHeapProfileCheckInterval);
  while (base::Select(t.C().OnRecv(), ctx.OnDone()) == 0) w.Check();
}

void maybeStartHeapProfiling() {
  const char* v = std::getenv("TWHEAPPROFILE");
  // An empty value counts as unset.
  if (v == nullptr || *v == 0) return;
  if (!heapProfilesBuiltIn()) {
    mainLogger().Warnln("Heap profiling:", ErrNoHeapProfiles);
    return;
  }
  setHeapSampleRate(heapProfileRate(v));
  mainLogger().Debugln("Starting heap profiling");
  std::thread([pid = static_cast<int>(::getpid())] {
    // Living on this thread's stack, the writer lasts as long as the loop using it.
    heapProfileWriter w(".", pid);
    saveHeapProfiles(w, base::Context{});
  }).detach();
}

}  // namespace tw::tarnwick
