// Runs the built program for tests: each ProgramEnv has a temporary HOME
// and XDG_CONFIG_HOME of its own and an otherwise minimal environment, and
// runs the program found beside the test binary. Included by tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/wrapper.h"
#include "fs/testing.h"
#include "httpclient/loopbacknetns.h"
#include "protocol/deviceid.h"
#include "tlsutil/certificate.h"

namespace tw::tarnwick::testutil {

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// The program binary: "tarnwick" in the test binary's own directory.
inline std::string programPath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwick";
}

// A started program whose output is read as it comes.
class Child {
 public:
  Child(pid_t pid, int outFd, int errFd) : pid_(pid), outFd_(outFd), errFd_(errFd) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  // Reads until standard output holds text (at or after offset from) or
  // the deadline passes; true when it does.
  bool WaitForOutput(std::string_view text, std::chrono::seconds timeout, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find(text, from) == std::string::npos) {
      if (!pump(deadline)) return out.find(text, from) != std::string::npos;
    }
    return true;
  }

  // Reads what arrives for the given time, so that a program writing much
  // never blocks on a full pipe while a test waits on something else.
  void Drain(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (pump(deadline)) {
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Reads both streams to their end and reaps the process; kills it when
  // it outlives the timeout.
  RunResult Wait(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pump(deadline)) {
    }
    if (outFd_ >= 0 || errFd_ >= 0) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
  }

  std::string out;
  std::string err;

 private:
  // Reads what is there; false once both streams ended or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (outFd_ < 0 && errFd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return errno == EINTR;
    readFrom(fds[0], outFd_, out);
    readFrom(fds[1], errFd_, err);
    return true;
  }
  static void readFrom(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_;
  int outFd_;
  int errFd_;
};

class ProgramEnv {
 public:
  ProgramEnv() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(xdg());
    env_["HOME"] = home();
    env_["XDG_CONFIG_HOME"] = xdg();
    env_["PATH"] = "/usr/bin:/bin";
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
      if (const char* v = std::getenv(keep)) env_[keep] = v;
    }
  }

  std::string home() const { return dir_ / "home"; }
  std::string xdg() const { return dir_ / "xdg"; }
  // The configuration directory the program picks from XDG_CONFIG_HOME.
  std::string configDir() const { return xdg() + "/tarnwick"; }
  const fs::testutil::TempDir& dir() const { return dir_; }

  // Sets (or, with nullopt, removes) an environment variable of the runs.
  void SetEnv(const std::string& name, std::optional<std::string> value) {
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }
  // The working directory of the runs (default: the temporary directory).
  void SetWorkDir(std::string dir) { workDir_ = std::move(dir); }
  // Runs start in the network namespace open at fd (which must stay open).
  void SetNetworkNamespace(int fd) { netnsFd_ = fd; }
  // The program the runs start (default: programPath()).
  void SetProgram(std::string path) { program_ = std::move(path); }
  // Runs the program in a network namespace of its own with only loopback,
  // for configurations that would reach outside (the default one does).
  // Callers check httpclient::testing::CanMakeLoopbackNamespace() first.
  void IsolateNetwork() { isolateNetwork_ = true; }

  std::unique_ptr<Child> Start(const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env_) envStrings.push_back(k + "=" + v);
    const std::string prog = program_.empty() ? programPath() : program_;
    const std::string wd = workDir_.empty() ? dir_.path() : workDir_;
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      if (::chdir(wd.c_str()) != 0) ::_exit(127);
      if (netnsFd_ >= 0 && ::setns(netnsFd_, CLONE_NEWNET) != 0) ::_exit(126);
      if (isolateNetwork_ && !httpclient::testing::EnterLoopbackNamespace()) ::_exit(127);
      ::execve(prog.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    return std::make_unique<Child>(pid, outPipe[0], errPipe[0]);
  }

  // Runs the program to its end (at most a minute).
  RunResult Run(const std::vector<std::string>& args) {
    return Start(args)->Wait(std::chrono::seconds(60));
  }

 private:
  fs::testutil::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string workDir_;
  int netnsFd_ = -1;
  std::string program_;
  bool isolateNetwork_ = false;
};

// A device's identity and configuration written before the program starts,
// in the configuration directory the program picks.
struct QuietHome {
  protocol::DeviceID id;
  std::string configDir;
  std::string settings() const { return configDir + "/setting.dat"; }
  std::string cert() const { return configDir + "/cert.pem"; }
  std::string key() const { return configDir + "/key.pem"; }
};

// A configuration that reaches nothing outside the machine: no discovery,
// relays, port mapping, usage reports or upgrades, listening on a loopback
// port the system chooses, the GUI off, and a usage-report ID already
// chosen. edit may change it further before it is saved.
inline void quietOptions(config::Configuration& c) {
  c.Options.ListenAddresses = std::vector<std::string>{"tcp://127.0.0.1:0"};
  c.Options.GlobalAnnEnabled = false;
  c.Options.LocalAnnEnabled = false;
  c.Options.RelaysEnabled = false;
  c.Options.NATEnabled = false;
  c.Options.URAccepted = -1;
  c.Options.URUniqueID = "quiet123";
  // Should reporting be accepted, reports go nowhere but this machine.
  c.Options.URURL = "https://127.0.0.1:9/newdata";
  // Secret folders announce to nothing but this machine.
  c.Options.TrackerURL = "http://127.0.0.1:9/announce";
  c.Options.AutoUpgradeIntervalH = 0;
  c.Options.StartBrowser = false;
  c.GUI.Enabled = false;
}

// Writes a new device certificate and a quiet configuration into env's
// configuration directory, and makes runs start the synchronising process
// itself without the hashing benchmark's choice.
inline QuietHome writeQuietHomeAt(ProgramEnv& env, const std::string& configDir,
                                  const std::function<void(config::Configuration&)>& edit = {}) {
  QuietHome h;
  h.configDir = configDir;
  std::filesystem::create_directories(h.configDir);
  ::chmod(h.configDir.c_str(), 0700);
  auto cert = tlsutil::NewCertificate(h.cert(), h.key(), "tarnwick", 0);
  if (!cert) std::abort();
  h.id = protocol::NewDeviceID(cert->Leaf());
  config::Configuration c = config::New(h.id);
  quietOptions(c);
  if (edit) edit(c);
  if (config::Wrap(h.settings(), c)->Save()) std::abort();
  env.SetEnv("TWNORESTART", "1");
  env.SetEnv("TWHASHING", "standard");
  return h;
}
// The same in the configuration directory the program picks without -home.
inline QuietHome writeQuietHome(ProgramEnv& env,
                                const std::function<void(config::Configuration&)>& edit = {}) {
  return writeQuietHomeAt(env, env.configDir(), edit);
}

}  // namespace tw::tarnwick::testutil
