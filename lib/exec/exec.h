// Running other programs: the one way the codebase starts a process. A
// Command names the program as an argument list (never through a shell),
// its environment, its standard streams and whether it gets a process group
// of its own; Process is the started program, which is always reaped: by
// Wait, or by a thread of its own when it is dropped unwaited, so no zombie
// stays. Children start with no signal blocked and every signal at its
// default, whatever the starting thread had set up. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::exec {

// "executable file not found in $PATH", wrapped with the quoted name.
extern const base::Error ErrNotFound;
// "process already finished": a signal to a process that was reaped.
extern const base::Error ErrProcessDone;

// Finds a program: a name holding "/" is checked as it stands, any other
// name in each directory of `searchPath` (the process's PATH when not
// given; an empty entry is the working directory). The result must be a
// regular file with an execute bit.
base::Result<std::string> LookPath(std::string_view name,
                                   std::optional<std::string_view> searchPath = std::nullopt);

// Where a standard stream of the child goes.
enum class Stdio {
  kInherit,  // the same stream as this process's
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Process holds
};

struct Command {
  // The program first, then its arguments. A program without "/" is looked
  // up with LookPath in the PATH of `env` when it is given, else in this
  // process's.
  std::vector<std::string> args;
  // "NAME=value" entries; nullopt passes this process's environment.
  std::optional<std::vector<std::string>> env;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  // The error stream goes where the output stream goes (one pipe for both).
  bool errToOut = false;
  // A process group of its own, so signals sent to ours do not reach it.
  bool newProcessGroup = false;
};

// How a process ended (a wait status).
struct ExitStatus {
  int raw = 0;

  bool Success() const;
  // The exit code of a process that exited normally, else -1.
  int ExitCode() const;
  // The signal that ended the process, else 0.
  int Signal() const;
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A process that was not waited for is reaped by a detached thread; the
  // pipes still held are closed.
  ~Process();

  // Starts the command. Fails with ErrNotFound (wrapped) when the program
  // cannot be found, or with the system error of the start.
  static base::Result<std::unique_ptr<Process>> Start(const Command& cmd);

  pid_t Pid() const { return pid_; }
  // The read ends of the pipes asked for (-1 otherwise); the caller may
  // read them from other threads. Owned by the Process; close them early
  // with ClosePipes.
  int StdoutFd() const { return outFd_; }
  int StderrFd() const { return errFd_; }
  void ClosePipes();

  // Sends a signal unless the process was reaped already (ErrProcessDone),
  // so a reused process ID is never hit.
  base::Error Signal(int sig);
  // Waits for the end and reaps the process; call once. Another thread may
  // call Signal meanwhile.
  base::Result<ExitStatus> Wait();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  int outFd_ = -1;
  int errFd_ = -1;
  std::mutex mu_;
  bool waited_ = false;  // guarded by mu_: Wait was called
  bool reaped_ = false;  // guarded by mu_
};

// Starts the command and waits for it: success only for exit code 0,
// otherwise an error reading as ExitStatus::String.
base::Error Run(const Command& cmd);

}  // namespace tw::exec
