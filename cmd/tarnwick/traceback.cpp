#include "traceback.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "base/error.h"

namespace tw::tarnwick {

namespace {

// Everything below the handlers writes with write(2) alone: no allocation,
// no locks, no stdio.

constexpr int kMaxFrames = 64;
// How long one other thread gets to write its backtrace, and all of them
// together; a thread that does not answer (blocked signals, stuck in the
// kernel) is skipped.
constexpr long kThreadWaitMs = 500;
constexpr long kAllThreadsWaitMs = 5000;

// The thread that reports the crash (0 before any), and the thread that
// last finished writing its backtrace on request.
std::atomic<pid_t> gCrashing{0};
std::atomic<pid_t> gDumped{0};
int gDumpSignal = 0;

// The main thread's alternate stack, so a stack overflow is reported too.
alignas(16) char gAltStack[64 * 1024];

pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void out(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Decimal or hexadecimal digits of v, in a buffer of the caller.
const char* num(unsigned long v, char (&buf)[32], int base = 10) {
  char* p = buf + sizeof buf - 1;
  *p = 0;
  do {
    *--p = "0123456789abcdef"[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v != 0);
  if (base == 16) {
    *--p = 'x';
    *--p = '0';
  }
  return p;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// "thread 1234 [name]:" (the name from /proc), then the frames.
void writeThread(pid_t t, const char* state) {
  char buf[32];
  char name[32] = "?";
  char path[64] = "/proc/self/task/";
  std::strcat(path, num(static_cast<unsigned long>(t), buf));
  std::strcat(path, "/comm");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (n > 0) {
      name[n] = 0;
      if (name[n - 1] == '\n') name[n - 1] = 0;
    }
  }
  out("\nthread ");
  out(num(static_cast<unsigned long>(t), buf));
  out(" [");
  out(name);
  if (state != nullptr) {
    out(", ");
    out(state);
  }
  out("]:\n");
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Asks every other thread, one at a time, to write its backtrace.
void dumpOtherThreads() {
  const pid_t self = tid();
  int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  long budgetMs = kAllThreadsWaitMs;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      pid_t t = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
      if (t <= 0 || t == self) continue;
      if (budgetMs <= 0) {
        out("\n...remaining threads omitted\n");
        ::close(fd);
        return;
      }
      gDumped.store(0);
      if (::syscall(SYS_tgkill, ::getpid(), t, gDumpSignal) != 0) continue;
      for (long waited = 0; gDumped.load() != t && waited < kThreadWaitMs; waited++) {
        sleepMs(1);
        budgetMs--;
      }
    }
  }
  ::close(fd);
}

// Claims the report for this thread; false when another thread reports
// already (this one then only waits for the end) or this one crashed while
// reporting.
bool claim() {
  pid_t expected = 0;
  return gCrashing.compare_exchange_strong(expected, tid());
}

void onDumpRequest(int, siginfo_t*, void*) {
  if (gCrashing.load() == 0) return;
  const int saved = errno;
  writeThread(tid(), nullptr);
  gDumped.store(tid());
  errno = saved;
}

const char* describe(int sig, int code) {
  switch (sig) {
    case SIGSEGV:
      return "segmentation violation (SIGSEGV)";
    case SIGBUS:
      return "bus error (SIGBUS)";
    case SIGFPE:
      if (code == FPE_INTDIV) return "integer divide by zero (SIGFPE)";
      if (code == FPE_INTOVF) return "integer overflow (SIGFPE)";
      return "floating-point exception (SIGFPE)";
    case SIGABRT:
      return "abort (SIGABRT)";
    default:
      return "fatal signal";
  }
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (!claim()) {
    // Another thread is writing the report and ends the process.
    if (gCrashing.load() != tid()) {
      for (;;) ::pause();
    }
  } else {
    char buf[32];
    if (sig == SIGILL) {
      out("SIGILL: illegal instruction\nPC=");
      out(num(reinterpret_cast<unsigned long>(info->si_addr), buf, 16));
      out("\n");
    } else if (sig == SIGABRT && base::BugText()[0] != 0) {
      out("panic: ");
      out(base::BugText());
      out("\n");
    } else {
      out("panic: ");
      out(describe(sig, info->si_code));
      if (sig == SIGSEGV || sig == SIGBUS) {
        out(" at address ");
        out(num(reinterpret_cast<unsigned long>(info->si_addr), buf, 16));
      }
      out("\n");
    }
    writeThread(tid(), "crashed");
    dumpOtherThreads();
  }
  // The handler was reset on entry; the signal, pending until this
  // returns, ends the process the default way.
  ::raise(sig);
}

[[noreturn]] void onTerminate() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  if (claim()) {
    out(("panic: " + what + "\n").c_str());
    writeThread(tid(), "crashed");
    dumpOtherThreads();
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void setupCrashOutput() {
  // The first backtrace loads the unwinder, which allocates: do it now,
  // not in a handler.
  void* frames[2];
  ::backtrace(frames, 2);

  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ss{};
    ss.ss_sp = gAltStack;
    ss.ss_size = sizeof gAltStack;
    ::sigaltstack(&ss, nullptr);
  }

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL}) ::sigaction(sig, &sa, nullptr);

  gDumpSignal = SIGRTMIN + 4;
  struct sigaction dump {};
  dump.sa_sigaction = onDumpRequest;
  dump.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&dump.sa_mask);
  ::sigaction(gDumpSignal, &dump, nullptr);

  std::set_terminate(onTerminate);
}

}  // namespace tw::tarnwick
