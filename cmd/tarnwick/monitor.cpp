#include "monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "autoclosedfile.h"
#include "exec/exec.h"
#include "logging.h"

extern char** environ;

namespace tw::tarnwick {

namespace {

// Four starts within a minute: the child keeps dying, stop trying.
constexpr size_t kRestartHistory = 4;
constexpr base::Duration kRestartWindow = base::Seconds(60);
constexpr base::Duration kRestartPause = base::Seconds(1);
// The child's output lines kept for a panic log: the first ones and the
// newest ones after them.
constexpr size_t kFirstLines = 10;
constexpr size_t kLastLines = 50;
constexpr base::Duration kLogCloseDelay = base::Seconds(5);
constexpr base::Duration kLogMaxOpenTime = base::Seconds(60);
// A stopping child gets this long, more than its own 10-second stop of
// its services, before it is killed.
constexpr base::Duration kStopGrace = base::Seconds(15);
// Once the child ended, a copier reads at most this much more: what the
// child wrote is in the pipe already; anything beyond is from a program
// the child started that still holds the stream.
constexpr size_t kDrainAfterEndBytes = 1 << 20;
// How long the error copier waits for the output copier to catch up
// before writing the kept lines into a panic log.
constexpr auto kCatchUpWait = std::chrono::seconds(2);

constexpr std::string_view kForumURL = "https://forum.tarnwick.net";
constexpr std::string_view kRecoveryURL =
    "https://docs.tarnwick.net/users/faq.html#my-database-is-corrupt";

// A box line: text padded with blanks to the box width, between "*"s.
std::string boxLine(std::string_view text, size_t width) {
  std::string s = "*";
  s.append(text);
  if (s.size() < width - 1) s.append(width - 1 - s.size(), ' ');
  return s + "*\n";
}

std::string illegalInstructionBanner() {
  const size_t w = 79;
  std::string b = "\n" + std::string(w, '*') + "\n";
  b += "* Crash due to illegal instruction detected. This is most likely due to a CPU *\n";
  b += "* incompatibility with the high performance hashing package. Switching to the *\n";
  b += "* standard hashing package instead. Please report this issue at:              *\n";
  b += boxLine("", w);
  b += boxLine("   " + std::string(kForumURL), w);
  b += boxLine("", w);
  b += "* Include the details of your CPU.                                            *\n";
  return b + std::string(w, '*') + "\n";
}

std::string corruptDatabaseBanner() {
  const size_t w = 81;
  std::string b = "\n" + std::string(w, '*') + "\n";
  b += "* Crash due to corrupt database.                                                *\n";
  b += boxLine("", w);
  b += "* This crash usually occurs due to one of the following reasons:                *\n";
  b += "*  - Tarnwick being stopped abruptly (killed/loss of power)                    *\n";
  b += "*  - Bad hardware (memory/disk issues)                                          *\n";
  b += "*  - Software that affects disk writes (SSD caching software and simillar)      *\n";
  b += boxLine("", w);
  b += "* Please see the following URL for instructions on how to recover:              *\n";
  b += boxLine("   " + std::string(kRecoveryURL), w);
  return b + std::string(w, '*') + "\n";
}

// A duration as seconds with up to nine decimals: "3s", "3.0045s".
std::string secondsText(base::Duration d) {
  std::string s = std::to_string(d.WholeSeconds());
  int64_t frac = d.Nanoseconds() % 1000000000;
  if (frac != 0) {
    std::string digits = std::to_string(frac < 0 ? -frac : frac);
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    s += "." + digits;
  }
  return s + "s";
}

// Writes what the descriptor takes; a failed write is dropped, since the
// monitor has nowhere else to report it.
void writeBestEffort(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Where the child's output goes: standard output, then the log file. A
// failed write to standard output skips the file for that write. The
// copiers of both of the child's streams write here; a line goes to both
// places before the next, so the file keeps the order the console shows.
class Destination {
 public:
  Destination(std::function<bool(std::string_view)> writeStdout, autoclosedFile* file)
      : stdout_(std::move(writeStdout)), file_(file) {}
  void Write(std::string_view line) {
    std::lock_guard lk(mu_);
    if (!stdout_(line)) return;
    if (file_ != nullptr) (void)file_->Write(line);
  }

 private:
  std::mutex mu_;
  std::function<bool(std::string_view)> stdout_;
  autoclosedFile* file_;  // borrowed; may be null
};

// Reads one of the child's streams line by line (a line includes its "\n";
// a last piece without one is dropped) and hands each line on. Besides the
// end of the stream it ends once told the child ended, after reading what
// is left in the pipe, so a program the child started that inherited the
// stream cannot hold the monitor. Run runs on the copier's own thread;
// the other calls come from any thread.
class LineCopier {
 public:
  LineCopier(int fd, std::function<void(const std::string&)> onLine)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), onLine_(std::move(onLine)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  LineCopier(const LineCopier&) = delete;
  LineCopier& operator=(const LineCopier&) = delete;
  ~LineCopier() {
    if (wake_ >= 0) ::close(wake_);
  }

  void Run() {
    std::string pending;
    for (;;) {
      // What was asked before this pass is served by it.
      const uint64_t asked = asked_.load();
      const bool ended = ended_.load();
      bool eof = readAvailable(pending, ended);
      {
        std::lock_guard lk(mu_);
        served_ = asked;
        finished_ = eof || ended;
      }
      cv_.notify_all();
      if (eof || ended) return;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return finish();
      uint64_t v;
      if (fds[1].revents != 0) (void)!::read(wake_, &v, sizeof v);
    }
  }

  // The child ended: read what is left and return.
  void ChildEnded() {
    ended_.store(true);
    wake();
  }

  // Returns once everything the stream held when called was handed on (or
  // the copier finished, or the wait ran out).
  void CatchUp() {
    const uint64_t ask = asked_.fetch_add(1) + 1;
    wake();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kCatchUpWait, [&] { return served_ >= ask || finished_; });
  }

 private:
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void finish() {
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  // Reads until the pipe is empty; true at the end of the stream or on a
  // read error.
  bool readAvailable(std::string& pending, bool bounded) {
    char buf[4096];
    size_t total = 0;
    for (;;) {
      if (bounded && total >= kDrainAfterEndBytes) return false;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) return true;
      total += static_cast<size_t>(n);
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        onLine_(pending.substr(start, nl + 1 - start));
      }
      pending.erase(0, start);
    }
  }

  const int fd_;  // borrowed from the child's Process
  const int wake_;
  const std::function<void(const std::string&)> onLine_;
  std::atomic<uint64_t> asked_{0};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t served_ = 0;    // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

class Monitor {
 public:
  explicit Monitor(MonitorSetup s) : s_(std::move(s)), ownEnv_(s_.env) {}

  base::Result<int> Run();

 private:
  // One start of the child, with its three threads.
  struct Child {
    std::unique_ptr<exec::Process> proc;
    std::unique_ptr<LineCopier> out, err;
    base::Chan<exec::ExitStatus> exited{0};
    std::jthread outThread, errThread, waiter;
  };

  const logger::Logger& l() const { return mainLogger(); }
  bool tooManyRestarts();
  base::Result<std::unique_ptr<Child>> startChild();
  void onStdoutLine(const std::string& line);
  void onStderrLine(const std::string& line, LineCopier& out);
  void openPanicLog(const std::string& line, LineCopier& out);
  void useStandardHashing();
  std::vector<std::string> childEnvNow() {
    std::lock_guard lk(envMu_);
    return childEnv_;
  }

  MonitorSetup s_;
  std::unique_ptr<autoclosedFile> logFile_;
  std::unique_ptr<Destination> dest_;
  std::array<base::Time, kRestartHistory> history_{};  // oldest first; zero: never

  std::mutex envMu_;
  // Guarded by envMu_ (the error copier switches the hashing):
  std::vector<std::string> ownEnv_;
  std::vector<std::string> childEnv_;

  std::mutex stdoutMut;
  // Guarded by stdoutMut:
  std::deque<std::string> stdoutFirstLines;
  std::deque<std::string> stdoutLastLines;

  // Touched only by the current child's error copier:
  int panicFd_ = -1;
  bool sigillSeen_ = false;
};

bool Monitor::tooManyRestarts() {
  const base::Time& oldest = history_.front();
  if (oldest.IsZero()) return false;
  base::Duration since = s_.clock->Since(oldest);
  if (since >= kRestartWindow) return false;
  l().Warnf("{} restarts in {}; not retrying further", kRestartHistory, secondsText(since));
  return true;
}

base::Result<std::unique_ptr<Monitor::Child>> Monitor::startChild() {
  auto c = std::make_unique<Child>();
  l().Infoln("Starting tarnwick");
  auto proc = exec::Process::Start(exec::Command{
      .args = s_.args, .env = childEnvNow(), .out = exec::Stdio::kPipe, .err = exec::Stdio::kPipe});
  if (!proc) return base::Fail(proc.error());
  c->proc = std::move(*proc);
  {
    std::lock_guard lk(stdoutMut);
    stdoutFirstLines.clear();
    stdoutLastLines.clear();
  }
  panicFd_ = -1;
  sigillSeen_ = false;
  c->out = std::make_unique<LineCopier>(c->proc->StdoutFd(),
                                        [this](const std::string& line) { onStdoutLine(line); });
  LineCopier* out = c->out.get();
  c->err = std::make_unique<LineCopier>(
      c->proc->StderrFd(), [this, out](const std::string& line) { onStderrLine(line, *out); });
  c->outThread = std::jthread([c = c.get()] { c->out->Run(); });
  c->errThread = std::jthread([this, c = c.get()] {
    c->err->Run();
    if (panicFd_ >= 0) ::close(std::exchange(panicFd_, -1));
  });
  c->waiter = std::jthread([c = c.get()] {
    auto st = c->proc->Wait();
    c->out->ChildEnded();
    c->err->ChildEnded();
    c->outThread.join();
    c->errThread.join();
    // A failed wait reads as a failure, so the child is started again.
    (void)c->exited.Send(st.value_or(exec::ExitStatus{255 << 8}));
  });
  return c;
}

void Monitor::onStdoutLine(const std::string& line) {
  {
    std::lock_guard lk(stdoutMut);
    if (stdoutFirstLines.size() < kFirstLines) {
      stdoutFirstLines.push_back(line);
    } else {
      if (stdoutLastLines.size() >= kLastLines) stdoutLastLines.pop_front();
      stdoutLastLines.push_back(line);
    }
  }
  dest_->Write(line);
}

void Monitor::onStderrLine(const std::string& line, LineCopier& out) {
  if (panicFd_ >= 0) {
    writeBestEffort(panicFd_, line);
    return;
  }
  dest_->Write(line);
  if (sigillSeen_) return;
  if (line.find("SIGILL") != std::string::npos) {
    l().Warnf("{}", illegalInstructionBanner());
    useStandardHashing();
    sigillSeen_ = true;
    return;
  }
  if (line.starts_with("panic:") || line.starts_with("fatal error:")) openPanicLog(line, out);
}

void Monitor::openPanicLog(const std::string& line, LineCopier& out) {
  const base::Time now = s_.clock->Now();
  const std::string path = s_.panicLogPath(now);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    l().Warnln("Create panic log:", base::SysError("open " + path, errno));
    return;
  }
  panicFd_ = fd;
  l().Warnf("Panic detected, writing to \"{}\"", path);
  if (line.find("leveldb") != std::string::npos && line.find("corrupt") != std::string::npos) {
    l().Warnf("{}", corruptDatabaseBanner());
  } else {
    l().Warnln("Please check for existing issues with similar panic message at " +
               std::string(kForumURL));
    l().Warnln(
        "If no issue with similar panic message exists, please create a new issue with the "
        "panic log attached");
  }
  // The child wrote its output lines before crashing; let the output
  // copier take in what is still in its pipe, so they are kept below.
  out.CatchUp();
  {
    std::lock_guard lk(stdoutMut);
    for (const auto& kept : stdoutFirstLines) writeBestEffort(fd, kept);
    writeBestEffort(fd, "...\n");
    for (const auto& kept : stdoutLastLines) writeBestEffort(fd, kept);
  }
  writeBestEffort(fd, "Panic at " + now.Local().RFC3339() + "\n");
  writeBestEffort(fd, line);
}

void Monitor::useStandardHashing() {
  std::lock_guard lk(envMu_);
  for (auto* env : {&ownEnv_, &childEnv_}) {
    std::erase_if(*env, [](const std::string& e) { return e.starts_with("TWHASHING="); });
    env->push_back("TWHASHING=standard");
  }
}

base::Result<int> Monitor::Run() {
  logger::DefaultLogger().SetPrefix("[monitor] ");
  if (s_.logFile != "-") {
    logFile_ = newAutoclosedFile(s_.logFile, kLogCloseDelay, kLogMaxOpenTime, *s_.clock);
    l().Infof("Log output saved to file \"{}\"", s_.logFile);
  }
  dest_ = std::make_unique<Destination>(s_.writeStdout, logFile_.get());
  childEnv_ = childEnv(s_.env);
  bool restarted = false;

  for (;;) {
    if (tooManyRestarts()) return 1;
    std::rotate(history_.begin(), history_.begin() + 1, history_.end());
    history_.back() = s_.clock->Now();

    auto child = startChild();
    if (!child) return base::Fail(child.error());
    Child& c = **child;

    int sig = 0;
    exec::ExitStatus st;
    switch (base::Select(s_.stopSignals->OnRecv(&sig), s_.restartSignals->OnRecv(&sig),
                         c.exited.OnRecv(&st))) {
      case 0: {
        l().Infof("Signal {} received; exiting", sig);
        (void)c.proc->Signal(sig);
        base::Timer grace = s_.clock->NewTimer(kStopGrace);
        if (base::Select(c.exited.OnRecv(&st), grace.C().OnRecv()) == 1) {
          (void)c.proc->Signal(SIGKILL);
          st = c.exited.Recv().value_or(exec::ExitStatus{});
        }
        return 0;
      }
      case 1:
        l().Infof("Signal {} received; restarting", sig);
        (void)c.proc->Signal(SIGHUP);
        st = c.exited.Recv().value_or(exec::ExitStatus{});
        break;
      default:
        if (st.Success()) return 0;
        if (st.ExitCode() == 4) {
          l().Infoln("Restarting monitor...");
          std::vector<std::string> env;
          {
            std::lock_guard lk(envMu_);
            env = ownEnv_;
          }
          auto err = s_.restart(s_.args, env);
          l().Warnln("Restart:", err);
          return 0;
        }
    }

    l().Infoln("tarnwick exited:", st.String());
    child->reset();
    s_.clock->Sleep(kRestartPause);
    if (!restarted) {
      std::lock_guard lk(envMu_);
      childEnv_.push_back("QMRESTART=yes");
      restarted = true;
    }
  }
}

}  // namespace

std::vector<std::string> childEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (e.starts_with("QMNORESTART=") || e.starts_with("QMMONITORED=")) continue;
    out.push_back(e);
  }
  out.push_back("QMMONITORED=yes");
  return out;
}

base::Error restartMonitor(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  if (args.empty()) return base::NewError("no program to start");
  auto path = exec::LookPath(args[0]);
  if (!path) return path.error();
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The new image starts as this process did: nothing blocked or ignored.
  sigset_t none, old;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_DFL);
  ::execve(path->c_str(), argv.data(), envp.data());
  const int err = errno;
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return base::SysError("exec " + *path, err);
}

base::Result<int> runMonitor(MonitorSetup setup) { return Monitor(std::move(setup)).Run(); }

namespace {

// Interrupt, terminate and hang-up may reach any thread of the monitor;
// the handler only passes the signal's number on through this pipe.
int gSignalPipe[2] = {-1, -1};

void onMonitorSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void monitorMain(const RuntimeOptions& opts, const Locations& locs, std::vector<std::string> args) {
  // Never destroyed: the signal thread uses them until the process ends.
  static auto* stop = new base::Chan<int>(1);
  static auto* restart = new base::Chan<int>(1);
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    mainLogger().Fatalln("signal pipe:", base::ErrnoError(errno));
  }
  std::thread([] {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(gSignalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // A full queue drops the signal: one is waiting to be handled.
      (b == SIGHUP ? restart : stop)->TrySend(b);
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onMonitorSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // A closed standard output must not end the monitor.
  ::signal(SIGPIPE, SIG_IGN);

  MonitorSetup s;
  s.clock = &base::RealClock();
  s.args = std::move(args);
  for (char** e = environ; e != nullptr && *e != nullptr; e++) s.env.emplace_back(*e);
  s.logFile = opts.logFile;
  s.panicLogPath = [&locs](const base::Time& now) {
    return locs.timestampedLoc(locationEnum::panicLog, now);
  };
  s.writeStdout = [](std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  s.restart = restartMonitor;
  s.stopSignals = stop;
  s.restartSignals = restart;
  auto code = runMonitor(std::move(s));
  if (!code) mainLogger().Fatalln(code.error());
  if (*code != 0) std::exit(*code);
}

}  // namespace tw::tarnwick
