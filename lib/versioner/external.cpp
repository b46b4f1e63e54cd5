#include "versioner/external.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "exec/exec.h"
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
  const std::string name = args[0];
  auto p = exec::Process::Start(exec::Command{.args = std::move(args),
                                              .env = commandEnvironment(),
                                              .out = exec::Stdio::kPipe,
                                              .errToOut = true});
  if (!p) return p.error();
  collect((*p)->StdoutFd(), output);
  (*p)->ClosePipes();
  auto st = (*p)->Wait();
  if (!st) return base::Wrap(st.error(), base::Quote(name));
  if (st->Success()) return {};
  return base::NewError(st->String());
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
