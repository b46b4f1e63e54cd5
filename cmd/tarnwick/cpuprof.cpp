/*
 * Takes CPU profiles with the process-wide gperftools profiler and turns its output into pprof
 * bytes. A start points the profiler at a file in memory; the stop ends it, reads that file back,
 * merges the records into one sample per distinct stack and encodes them. The file functions sit
 * on top of that pair and keep the opened target between start and finish. mu guards all shared
 * state and is not recursive, so they call startCPUProfile and stopCPUProfile only while not
 * holding it.
 */
#include "cpuprof.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "logging.h"

namespace tw::tarnwick {

const base::Error ErrCPUProfileRunning = base::NewError("a CPU profile is already being taken");

namespace {

struct running {
  int fd = -1;  // the profiler's output, a file in memory
  base::Time start;
};

std::mutex mu;
std::optional<running> current;  // guarded by mu
int fileFd = -1;                 // TWCPUPROFILE's file; guarded by mu
std::string filePath;            // guarded by mu

// Reads by explicit offset, the length gathered so far, so the descriptor's own position plays no
// part. A result of 0 is the end of the file.
base::Result<std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read CPU profile", errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// write may take only part of the data, so the part written is cut off the front and the rest
// tried again.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Error startCPUProfile() {
  std::lock_guard lock(mu);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // Also running when started through the profiler's own variable.
  if (current || state.enabled) return ErrCPUProfileRunning;
  const int fd = ::memfd_create("cpuprofile", MFD_CLOEXEC);
  if (fd < 0) return base::SysError("CPU profile: memfd_create", errno);
  // The profiler takes a file name; this one opens the file in memory.
  const std::string name = fmt::format("/proc/self/fd/{}", fd);
  if (!ProfilerStart(name.c_str())) {
    ::close(fd);
    return base::NewError("CPU profile: the profiler did not start");
  }
  // Set only once the profiler runs, so a failed start leaves nothing to stop.
  current = running{fd, base::RealClock().Now()};
  return {};
}

base::Result<std::string> stopCPUProfile() {
  std::lock_guard lock(mu);
  if (!current) return base::Fail(base::NewError("no CPU profile is being taken"));
  ProfilerStop();  // flushes and closes its file
  const base::Time now = base::RealClock().Now();
  // The profiler has closed its own handle by now; this descriptor is what still keeps the memory
  // file alive.
  auto raw = readAll(current->fd);
  ::close(current->fd);
  const base::Time start = current->start;
  // Cleared before the errors are looked at, so a profile that cannot be read or parsed does not
  // block the next start.
  current.reset();
  if (!raw) return base::Fail(raw.error());
  auto p = parseCPUProfile(*raw);
  if (!p) return base::Fail(p.error());
  p->timeNanos = start.UnixNanos();
  p->durationNanos = now.Sub(start).Nanoseconds();
  return encodePprof(*p);
}

base::Result<pprofProfile> parseCPUProfile(std::string_view raw) {
  // Native words; the address map after the trailer is text, not words.
  const size_t words = raw.size() / sizeof(uintptr_t);
  auto word = [&](size_t i) {
    uintptr_t w;
    std::memcpy(&w, raw.data() + i * sizeof w, sizeof w);
    return w;
  };
  auto fail = [](std::string_view what) {
    return base::Fail(base::NewError(fmt::format("CPU profile: {}", what)));
  };
  // The size test comes first because word() does no bounds check of its own.
  if (words < 5 || word(0) != 0 || word(1) != 3 || word(2) != 0 || word(3) == 0 || word(4) != 0) {
    return fail("bad header");
  }
  // The period in microseconds; a larger one is no profiler's.
  const uint64_t periodUs = word(3);
  if (periodUs > 1'000'000'000) return fail("bad header");
  pprofProfile p;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = {"cpu", "nanoseconds"};
  p.period = static_cast<int64_t>(periodUs * 1000);
  std::map<std::vector<uintptr_t>, uint64_t> counts;
  size_t i = 5;
  for (;;) {
    // i never passes words, so the subtraction cannot wrap; three words is the trailer's size.
    if (words - i < 3) return fail("no trailer");
    const uint64_t count = word(i), depth = word(i + 1);
    if (count == 0 && depth == 1 && word(i + 2) == 0) break;
    // Compared by subtraction, since i + 2 + depth could wrap for a huge depth, and before the
    // vector is allocated.
    if (depth > words - i - 2) return fail("a record runs past the end");
    std::vector<uintptr_t> stack(depth);
    for (size_t d = 0; d < depth; d++) stack[d] = word(i + 2 + d);
    // The first is where the signal interrupted, not a return address; the
    // encoder steps back one byte from each.
    if (!stack.empty()) stack[0] += 1;
    // Equal stacks are merged: counts of 2 and 3 at 10000 us give 5 samples and 50,000,000 ns.
    counts[std::move(stack)] += count;
    i += 2 + depth;
  }
  for (auto& [stack, count] : counts) {
    p.samples.push_back(
        {stack, {static_cast<int64_t>(count), static_cast<int64_t>(count * periodUs * 1000)}});
  }
  return p;
}

std::string cpuProfileName(int pid) { return fmt::format("cpu-{}.pprof", pid); }

base::Error startCPUProfileFile(const std::string& path) {
  // Opened before profiling starts, so a path that cannot be created is reported with nothing
  // running.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::SysError("create " + path, errno);
  if (auto err = startCPUProfile()) {
    ::close(fd);
    return err;
  }
  std::lock_guard lock(mu);
  fileFd = fd;
  filePath = path;
  return {};
}

void finishCPUProfileFile() {
  int fd;
  std::string path;
  {
    std::lock_guard lock(mu);
    if (fileFd < 0) return;
    // Taking the descriptor out under the lock makes a second finish return at once and leaves
    // this call as its only closer.
    fd = std::exchange(fileFd, -1);
    path = filePath;
  }
  auto data = stopCPUProfile();
  base::Error err = data ? writeAll(fd, *data, path) : data.error();
  if (::close(fd) != 0 && !err) err = base::SysError("close " + path, errno);
  if (err) mainLogger().Warnln("Writing CPU profile:", err);
}

}  // namespace tw::tarnwick
