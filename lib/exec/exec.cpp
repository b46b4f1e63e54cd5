/*
 * Start resolves the program with LookPath, opens the pipes asked for, records the child's streams
 * and signal state as spawn actions and attributes, and calls posix_spawn. The resulting Process
 * owns the read ends of the pipes and the duty to reap. Wait, Signal and the destructor agree
 * through waited_ and reaped_, both read and written under mu_. Run is Start followed by Wait,
 * with an unsuccessful status turned into an error.
 */
#include "exec/exec.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/quote.h"

extern char** environ;

namespace tw::exec {

const base::Error ErrNotFound = base::NewError("executable file not found in $PATH");
const base::Error ErrProcessDone = base::NewError("process already finished");

namespace {

// stat follows symbolic links, so a link to a program counts. Directories usually carry execute
// bits too, hence the regular-file test. One bit for owner, group or others is enough; whether
// this user may run the file shows only at the spawn.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The value of PATH in an environment list; nullopt when it holds none.
std::optional<std::string_view> pathOf(const std::vector<std::string>& env) {
  // The last entry wins: "PATH=/a" followed by "PATH=/b" gives "/b". The view points into env,
  // which must outlive it.
  std::optional<std::string_view> found;
  for (const auto& e : env) {
    if (std::string_view(e).starts_with("PATH=")) found = std::string_view(e).substr(5);
  }
  return found;
}

// The pointers borrow the strings' own buffers, so ss must stay alive and unchanged while they are
// used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> cStrings(std::vector<std::string>& ss) {
  std::vector<char*> out;
  out.reserve(ss.size() + 1);
  for (auto& s : ss) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A pipe whose ends are closed unless released.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Leaves -1 in the slot, so the destructor skips the descriptor and the caller owns it.
  int release(int i) { return std::exchange(fds[i], -1); }
};

// Reaps pid once it ended, waiting for it; retries on interruption.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name,
                                   std::optional<std::string_view> searchPath) {
  // ErrNotFound is kept as the cause, so callers can match it with base::Is whatever name the text
  // quotes.
  auto notFound = [&] {
    return base::Fail(base::NewErrorWithCause(
        fmt::format("exec: {}: {}", base::Quote(name), ErrNotFound.Text()), ErrNotFound));
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutable(path)) return path;
    struct stat st;
    // Tells a missing file from one that exists but cannot be run: a plain file of mode 0644
    // passes stat and so gives EACCES.
    int err = ::stat(path.c_str(), &st) != 0 ? errno : EACCES;
    return base::Fail(base::SysError(fmt::format("exec: {}", base::Quote(name)), err));
  }
  std::string_view dirs;
  if (searchPath) {
    dirs = *searchPath;
  } else if (const char* p = std::getenv("PATH")) {
    dirs = p;
  }
  // The bound is inclusive so that an empty last entry counts: for "/bin:" the second round starts
  // at 5, the size, and tries the working directory.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string_view dir = dirs.substr(start, end - start);
    std::string path = dir.empty() ? std::string(".") : std::string(dir);
    path.append("/").append(name);
    if (isExecutable(path)) return path;
    start = end + 1;
  }
  return notFound();
}

bool ExitStatus::Success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

// Exit codes lie in 0 to 255, so -1 cannot be mistaken for one.
int ExitStatus::ExitCode() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

int ExitStatus::Signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

std::string ExitStatus::String() const {
  if (WIFEXITED(raw)) return fmt::format("exit status {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const char* descr = ::sigdescr_np(WTERMSIG(raw));
    // Real-time signals have no description, so signal 40 reads "signal: signal 40".
    std::string name = descr ? descr : fmt::format("signal {}", WTERMSIG(raw));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string s = "signal: " + name;
    if (WCOREDUMP(raw)) s += " (core dumped)";
    return s;
  }
  return fmt::format("wait status {}", raw);
}

base::Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  if (cmd.args.empty()) return base::Fail(base::NewError("exec: no command"));
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  }
  // An environment given without a PATH entry yields nullopt here, and LookPath then falls back to
  // this process's PATH.
  auto path = LookPath(cmd.args[0], cmd.env ? pathOf(env) : std::nullopt);
  if (!path) return base::Fail(path.error());
  // posix_spawn takes pointers to non-const characters, so the arguments are copied. The child
  // still sees args[0] as the caller wrote it, while the resolved path only selects the file.
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);

  // Pipes are close-on-exec here; the file actions give the child its ends
  // as its standard streams, so no other child started meanwhile by another
  // thread inherits them.
  Pipe outPipe, errPipe;
  // errToOut overrides err: no second pipe is made and StderrFd stays -1.
  bool errPiped = cmd.err == Stdio::kPipe && !cmd.errToOut;
  if (cmd.out == Stdio::kPipe && ::pipe2(outPipe.fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Wrap(base::SysError("pipe", errno), "stdout"));
  }
  if (errPiped && ::pipe2(errPipe.fds, O_CLOEXEC) != 0) {
    return base::Fail(base::Wrap(base::SysError("pipe", errno), "stderr"));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cmd.in == Stdio::kNull)
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // kInherit adds no action, which leaves the child this process's descriptor. The duplicate made
  // for kPipe lacks the close-on-exec flag and so survives into the program.
  auto route = [&](Stdio s, int target, int pipeFd) {
    if (s == Stdio::kNull)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    if (s == Stdio::kPipe) posix_spawn_file_actions_adddup2(&actions, pipeFd, target);
  };
  route(cmd.out, 1, outPipe.fds[1]);
  if (cmd.errToOut) {
    // Actions run in the order they were added, so this must follow the routing of stdout: it
    // copies whatever descriptor 1 is by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    route(cmd.err, 2, errPipe.fds[1]);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The action of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 asks for a new group whose ID is the child's own process ID.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  // The error number is the return value; errno is not the place to look.
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::SysError(fmt::format("exec: {}", base::Quote(*path)), rc));

  std::unique_ptr<Process> p(new Process(pid));
  // Only the read ends move to the Process. The write ends close when the Pipes go out of scope;
  // if this process kept one, a reader would never see the end of the output.
  p->outFd_ = outPipe.release(0);
  p->errFd_ = errPipe.release(0);
  return p;
}

Process::~Process() {
  ClosePipes();
  bool reaped;
  bool waited;
  {
    std::lock_guard lk(mu_);
    reaped = reaped_;
    waited = waited_;
  }
  if (!reaped && !waited) {
    // The thread outlives the object, so it takes the process ID by value. The pipes are already
    // closed, so a child stuck writing to a full one can go on to its end.
    std::thread([pid = pid_] { reap(pid); }).detach();
  }
}

void Process::ClosePipes() {
  // The exchange makes a second call harmless, such as the destructor's after an early close.
  if (outFd_ >= 0) ::close(std::exchange(outFd_, -1));
  if (errFd_ >= 0) ::close(std::exchange(errFd_, -1));
}

base::Error Process::Signal(int sig) {
  // The lock covers both the check and the kill, so Wait cannot reap in between.
  std::lock_guard lk(mu_);
  if (reaped_) return ErrProcessDone;
  if (::kill(pid_, sig) != 0) return base::SysError("kill", errno);
  return {};
}

base::Result<ExitStatus> Process::Wait() {
  {
    std::lock_guard lk(mu_);
    if (waited_) return base::Fail(base::NewError("exec: Wait was already called"));
    // Set before blocking, so a second caller fails at once instead of competing for the same
    // status.
    waited_ = true;
  }
  // Wait without reaping first, so Signal never reaches a reused ID: the
  // process stays a zombie until it is reaped under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return base::Fail(base::SysError("wait", errno));
  }
  std::lock_guard lk(mu_);
  // The process has already ended, so this returns promptly and Signal is held up only briefly.
  ExitStatus st{reap(pid_)};
  reaped_ = true;
  return st;
}

// Nothing here reads a pipe, so a command with kPipe output that fills it would block, and Wait
// with it.
base::Error Run(const Command& cmd) {
  auto p = Process::Start(cmd);
  if (!p) return p.error();
  auto st = (*p)->Wait();
  if (!st) return st.error();
  if (st->Success()) return {};
  return base::NewError(st->String());
}

}  // namespace tw::exec
