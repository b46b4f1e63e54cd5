#include "versioner/external.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "versioner/debug.h"
#include "versioner/internal.h"
#include "versioner/shellwords.h"

extern char** environ;

namespace tw::versioner {

const base::Error ErrCommandEmpty =
    base::NewError("Versioner: command is empty, please enter a valid command");
const base::Error ErrFileNotRemoved =
    base::NewError("Versioner: file was not removed by external script");

namespace {

// Entries of the daemon's environment that the command must not see: they
// grant access to the GUI and REST API.
constexpr std::string_view kHiddenEnv[] = {"QMGUIAUTH=", "QMGUIAPIKEY="};

std::vector<std::string> commandEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    bool hidden = false;
    for (auto prefix : kHiddenEnv) hidden = hidden || entry.starts_with(prefix);
    if (!hidden) env.emplace_back(entry);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& ss) {
  std::vector<char*> out;
  out.reserve(ss.size() + 1);
  for (auto& s : ss) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    if (descr == nullptr) return fmt::format("signal: {}", WTERMSIG(status));
    std::string name(descr);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

// Reads fd to its end, keeping at most kMaxCommandOutputBytes.
void collect(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t room = kMaxCommandOutputBytes - std::min(out->size(), kMaxCommandOutputBytes);
    out->append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

// Runs args[0] (searched on PATH when it holds no "/") with the other words
// as its arguments and waits for it; *output gets what it wrote.
base::Error run(std::vector<std::string> args, std::string* output) {
  std::vector<std::string> env = commandEnvironment();
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SysError("pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The command starts with no signal blocked and SIGPIPE at its default,
  // whatever the daemon's threads have set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::SysError(fmt::format("exec {}", base::Quote(args[0])), rc);
  }
  collect(fds[0], output);
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::SysError(fmt::format("wait {}", base::Quote(args[0])), errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::NewError(exitText(status));
}

}  // namespace

External::External(std::shared_ptr<fs::Filesystem> folderFs, std::string command)
    : fs_(std::move(folderFs)), command_(std::move(command)) {}

std::string External::describe() const {
  return fmt::format("External{{command: {}, folderFs: {} {}}}", base::Quote(command_),
                     fs_->Type().String(), base::Quote(fs_->URI()));
}

base::Error External::Archive(std::string_view path) {
  auto found = lookUpArchivable(*fs_, path);
  if (!found) return found.error();
  if (!found->info) return {};
  const std::string& file = found->path;
  l().Debugf("archiving {}", base::Quote(file));

  if (command_.empty()) return ErrCommandEmpty;
  auto words = SplitShellWords(command_);
  if (!words) {
    return base::NewErrorWithCause("Versioner: command is invalid: " + words.error().Text(),
                                   words.error());
  }
  if (words->empty()) return ErrCommandEmpty;

  // Whole words only: a placeholder inside a longer word stays as written,
  // and the file's path, whatever it holds, is one argument. A peer names
  // files, so a path beginning with "-" goes as "./" and the path: the same
  // file, which no command reads as an option.
  const std::pair<std::string_view, std::string> values[] = {
      {"%FOLDER_FILESYSTEM%", fs_->Type().String()},
      {"%FOLDER_PATH%", fs_->URI()},
      {"%FILE_PATH%", file.starts_with('-') ? "./" + file : file},
  };
  for (auto& word : *words) {
    for (const auto& [placeholder, value] : values) {
      if (word == placeholder) {
        word = value;
        break;
      }
    }
  }

  std::string output;
  auto err = run(std::move(*words), &output);
  l().Debugf("external command output: {}", base::Quote(output));
  if (err) return err;

  auto info = fs_->Lstat(file);
  if (!info && fs::IsNotExist(info.error())) return {};
  return ErrFileNotRemoved;
}

std::shared_ptr<External> NewExternal(const std::string&, std::shared_ptr<fs::Filesystem> folderFs,
                                      const Params& params) {
  auto it = params.find("command");
  auto v = std::make_shared<External>(std::move(folderFs),
                                      it == params.end() ? std::string() : it->second);
  l().Debugf("instantiated {}", v->describe());
  return v;
}

}  // namespace tw::versioner
