// The synchronising process as a user runs it: each test starts the built
// binary on a home of its own, most of them with a configuration that
// reaches nothing outside the machine, and stops it with a signal.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "buildinfo.h"
#include "config/config.h"
#include "config/wrapper.h"
#include "heapsample.h"
#include "http/curl_testing.h"
#include "httpclient/fakeserver.h"
#include "net/listener.h"
#include "netns/netns.h"
#include "pprof_testing.h"
#include "program_testing.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Child;
using testutil::ProgramEnv;
using testutil::QuietHome;
using testutil::RunResult;

// An upper bound, also used for later output such as the GUI address or an established connection,
// which can come after the start is complete.
constexpr auto kStartTimeout = std::chrono::seconds(120);
// Bounds each wait for a process to end, including the reaping of one whose start failed.
constexpr auto kStopTimeout = std::chrono::seconds(60);
// Matched as raw text up to the line end. The VERBOSE level is the reason startUp adds -verbose:
// without that switch it would wait for a line that does not come.
constexpr std::string_view kStartupComplete = "VERBOSE: Startup complete\n";

// A file that cannot be opened reads as "", because the iterators meet at once. The browser poll
// and the identity test rely on this and need no separate check for a missing file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the set-id and sticky bits beside the nine permission bits and drops the file type, so a
// plain 0600 file compares equal to 0600u. A missing file gives 0, which fails the comparison
// instead of ending the test.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Tells a replaced file from one rewritten in place: a rename over the path brings a new inode
// number, while writing into the old file keeps it. 0 means the path could not be read.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The signals pending for the whole process, from /proc.
uint64_t pendingSignals(pid_t pid) {
  // A process that is already gone has no status file, so the stream is empty and the loop ends
  // without a match.
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The label is 7 characters long; stoull skips the tab after it and reads the mask as
    // hexadecimal. "ShdPnd:\t0000000000004000" gives 0x4000, which is SIGTERM alone.
    if (line.starts_with("ShdPnd:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  // No such line counts as nothing pending, so waitUntilTaken reports a signal as taken when the
  // process has ended meanwhile.
  return 0;
}

// Waits (at most 10 s) until a sent signal is no longer pending.
bool waitUntilTaken(pid_t pid, int sig) {
  // 1000 rounds of 10 ms give the limit named above; the first look comes before any sleep.
  for (int i = 0; i < 1000; i++) {
    // Signal n is bit n-1 of the mask: SIGHUP (1) is 0x1, SIGINT (2) is 0x2 and SIGTERM (15) is
    // 0x4000.
    if ((pendingSignals(pid) & (uint64_t{1} << (sig - 1))) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts the program with -verbose and waits until the start is complete,
// as the verbose line (with its marker) says. Start-up does not wait for the
// verbose service, which may miss the first events.
// On failure the child is reaped and its output is in `failed`.
std::unique_ptr<Child> startUp(ProgramEnv& env, std::vector<std::string> args, RunResult* failed) {
  // The vector was passed by value, so the switch is not added to the caller's table row.
  args.push_back("-verbose");
  auto child = env.Start(args);
  // What was read up to this line stays in the child's out, where tests can look for earlier lines
  // without waiting again.
  if (child->WaitForOutput(kStartupComplete, kStartTimeout)) return child;
  *failed = child->Wait(kStopTimeout);
  // Callers must test for null before they use the child, and print the failed result to show why
  // the start ended.
  return nullptr;
}

// The configuration as saved.
config::Configuration stored(const QuietHome& h) {
  // Reads the file on disk, not the state of a running program. Tests use this to compare the two:
  // before a stop it shows the old settings, after it the saved ones.
  auto w = config::Load(h.settings(), h.id);
  // A function that returns a value cannot use the ASSERT macros, so a load error is recorded here
  // and a default configuration returned; the caller's comparisons then run against the defaults.
  if (!w) ADD_FAILURE() << w.error().Text();
  return w ? (*w)->RawCopy() : config::Configuration{};
}

// The audit file of a configuration directory, or "" when there is none.
std::string auditFileIn(const std::string& dir) {
  // The directory order is unspecified and the first match wins, so this suits a directory in
  // which one start has written an audit file.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    // The whole name must match: audit-20240131-094500.log does, a name with anything before or
    // after it does not.
    if (RE2::FullMatch(name, R"(audit-\d{8}-\d{6}\.log)")) return e.path();
  }
  return "";
}

// Each line must be a complete JSON document; parse throws on a broken one, which fails the test.
// An empty or missing file gives an empty list, so callers assert the size before they index.
std::vector<json> auditEvents(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// The one test here that starts without a prepared configuration, so the program has to make its
// directory, key, certificate, settings and database itself. The checks run after the exit, when
// the output and the audit file are final.
TEST(Start, FirstStartOnAnEmptyHome) {
  // The default configuration names outside services; keep them out of reach.
  if (!httpclient::testing::CanMakeLoopbackNamespace()) GTEST_SKIP() << "no network namespaces";
  ProgramEnv env;
  env.IsolateNetwork();
  // Runs the synchronising process without the monitor, so the signal and the exit code below are
  // its own.
  env.SetEnv("TWNORESTART", "1");
  RunResult failed;
  auto child = startUp(env, {"-audit"}, &failed);
  if (!child) {
    FAIL() << failed.out << failed.err;
  }
  child->Signal(SIGTERM);
  RunResult r = child->Wait(kStopTimeout);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const std::string dir = env.configDir();
  // The directory and the private key must be closed to group and others from their creation on.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_TRUE(exists(dir + "/setting.dat"));
  EXPECT_TRUE(exists(dir + "/cert.pem"));
  EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/index-v0.14.0.db"));

  std::string id;
  // The identity is made during this start, so the test takes it from the output and derives the
  // expected log prefix and event data from it. The prefix is the first five characters in
  // brackets: an ID starting with ABCDEFG gives "[ABCDE] ".
  ASSERT_TRUE(RE2::PartialMatch(r.out, R"(INFO: My ID: ([A-Z0-9-]{63})\n)", &id)) << r.out;
  const std::string prefix = "[" + id.substr(0, 5) + "] ";
  const std::string time = R"(\d\d:\d\d:\d\d )";
  // This line is logged before the identity exists and so carries "[start]" instead of the ID.
  // With (?m) the anchors match at every line, not just at the ends of the whole output.
  EXPECT_TRUE(RE2::PartialMatch(
      r.out, R"((?m)^\[start\] )" + time +
                 R"(INFO: Generating ECDSA key and certificate for tarnwick\.\.\.$)"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr(prefix));
  // The prefix has brackets and the version text may hold dots or parentheses; unquoted, they
  // would act as pattern syntax.
  EXPECT_TRUE(RE2::PartialMatch(r.out, "(?m)^" + RE2::QuoteMeta(prefix) + time +
                                           "INFO: " + RE2::QuoteMeta(Build().LongVersion) + "$"))
      << r.out;
  // The speed differs between machines, so only the form of the number is checked, with two
  // decimals.
  EXPECT_TRUE(RE2::PartialMatch(r.out, "(?m)^" + RE2::QuoteMeta(prefix) + time +
                                           R"(INFO: Hashing performance is \d+\.\d\d MB/s$)"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("INFO: Default config saved. Edit " + dir + "/setting.dat"));
  EXPECT_THAT(r.out, HasSubstr(prefix));

  auto events = auditEvents(auditFileIn(dir));
  ASSERT_GE(events.size(), 2u);
  // An ID of 1 on the first line shows that the audit log was attached before any event was
  // posted.
  EXPECT_EQ(events[0]["type"], "Starting");
  EXPECT_EQ(events[0]["id"], 1);
  // Compares the whole object, so an additional member fails the test as well as a wrong value.
  EXPECT_EQ(events[0]["data"], (json{{"home", dir}, {"myID", id}}));
  // The event is searched for rather than expected at a fixed place, since other events may come
  // between. The flag makes the test fail when the loop finds none.
  bool complete = false;
  for (const auto& e : events) {
    if (e["type"] != "StartupComplete") continue;
    complete = true;
    EXPECT_EQ(e["data"], (json{{"myID", id}}));
  }
  EXPECT_TRUE(complete);
}

// The first signal settles the exit code and later ones must not change it: SIGTERM then SIGHUP
// ends with 0, SIGHUP then SIGTERM and SIGINT ends with 3. Each row also checks that the stop runs
// to its end and saves the settings.
TEST(Start, SignalsStopInOrderWithTheirExitCodes) {
  struct Row {
    std::string name;
    std::vector<int> signals;
    int code;
  } rows[] = {
      {"terminate", {SIGTERM}, 0},
      {"interrupt", {SIGINT}, 0},
      {"hang-up", {SIGHUP}, 3},
      {"hang-up while stopping", {SIGTERM, SIGHUP}, 0},
      {"terminate while restarting", {SIGHUP, SIGTERM, SIGINT}, 3},
  };
  // Members are destroyed in reverse order, so the child goes before the environment and home it
  // runs in.
  struct Run {
    ProgramEnv env;
    QuietHome home;
    std::unique_ptr<Child> child;
    RunResult failed;
  };
  // All at once, then each stopped.
  std::vector<std::unique_ptr<Run>> runs;
  for (size_t i = 0; i < std::size(rows); i++) {
    auto run = std::make_unique<Run>();
    run->home = testutil::writeQuietHome(run->env);
    // A failed start leaves a null child here; the second loop asserts on it, under the name of
    // its row.
    run->child = startUp(run->env, {}, &run->failed);
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].name);
    Run& run = *runs[i];
    ASSERT_NE(run.child, nullptr) << run.failed.out << run.failed.err;
    // Must be read before the first signal, since the stop replaces the file.
    const ino_t before = inodeOf(run.home.settings());
    for (int sig : rows[i].signals) {
      run.child->Signal(sig);
      // The next one comes once this one was taken; until then both would
      // be pending together, and the lower number would be taken first.
      if (sig == rows[i].signals.front()) {
        // The wait follows the first signal alone. In the last row SIGTERM and SIGINT are then
        // sent back to back, as their order no longer matters once the restart has begun.
        ASSERT_TRUE(waitUntilTaken(run.child->pid(), sig));
      }
    }
    RunResult r = run.child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, rows[i].code) << r.out << r.err;
    // The last line: the stop's save posts no verbose line any more.
    EXPECT_TRUE(r.out.ends_with("INFO: Exiting\n")) << r.out;
    // Saved at the stop: the atomic writer put a new file in place.
    EXPECT_NE(inodeOf(run.home.settings()), before);
    // Loading the new file shows that it is complete and still holds the value of the prepared
    // home, which a default configuration would not.
    EXPECT_EQ(stored(run.home).Options.URUniqueID, "quiet123");
  }
}

// The database can be open in one process at a time, and the second start must turn that into a
// plain message and exit code 1 while the first goes on undisturbed.
TEST(Start, ASecondCopyOnTheSameHomeEnds) {
  ProgramEnv env;
  testutil::writeQuietHome(env);
  RunResult failed;
  auto first = startUp(env, {}, &failed);
  ASSERT_NE(first, nullptr) << failed.out << failed.err;

  // The same environment means the same home. This call returns once the second process has ended
  // by itself, without a signal.
  RunResult second = env.Run({});
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  EXPECT_TRUE(RE2::PartialMatch(second.out,
                                R"(FATAL: Cannot open database: .+ - Is another copy of tarnwick )"
                                R"(already running\?\n)"))
      << second.out;

  // A clean exit of the first copy shows that the failed attempt left its database usable.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(kStopTimeout).exitCode, 0);
}

// New keys would give the device another identity, so a start may generate them only when both
// files are absent. Any other state must end the start and leave the files as they are.
TEST(Start, AnIdentityThatDoesNotLoadIsNeverReplaced) {
  struct Row {
    std::string name;
    // Applied after the home is written and before the start, so the program meets the damage at
    // its first load.
    std::function<void(const QuietHome&)> damage;
    std::string why;
  } rows[] = {
      {"damaged key", [](const QuietHome& h) { std::ofstream(h.key()) << "garbage"; },
       "tls: failed to find any PEM data in key input"},
      {"certificate alone", [](const QuietHome& h) { std::filesystem::remove(h.key()); },
       "no such file or directory"},
      {"key alone", [](const QuietHome& h) { std::filesystem::remove(h.cert()); },
       "no such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramEnv env;
    QuietHome h = testutil::writeQuietHome(env);
    row.damage(h);
    // Taken after the damage, so a file that was removed is expected to stay missing.
    const bool hadCert = exists(h.cert()), hadKey = exists(h.key());
    // A missing file and an empty one both read as "", which is why existence is recorded
    // separately above.
    const std::string cert = readFile(h.cert()), key = readFile(h.key());

    RunResult r = env.Run({});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("FATAL: Cannot load device certificate " + h.cert() + " and key " +
                                 h.key() + ": "));
    EXPECT_THAT(r.out, HasSubstr(row.why));
    EXPECT_THAT(r.out, Not(HasSubstr("Generating ECDSA key")));
    EXPECT_EQ(exists(h.cert()), hadCert);
    EXPECT_EQ(exists(h.key()), hadKey);
    EXPECT_EQ(readFile(h.cert()), cert);
    EXPECT_EQ(readFile(h.key()), key);
  }
}

// Two different devices whose short IDs are equal cannot be told apart where the short form is
// used, so the start must refuse the configuration.
TEST(Start, ConflictingShortIDsEndTheStart) {
  std::vector<uint8_t> a(32, 0x11), b(32, 0x22);
  // The IDs share their first eight bytes, 0x5a, and differ in the other 24, 0x11 against 0x22.
  // That makes two distinct devices with the same short ID.
  for (int i = 0; i < 8; i++) a[i] = b[i] = 0x5a;
  const auto idA = protocol::DeviceIDFromBytes(a), idB = protocol::DeviceIDFromBytes(b);
  ProgramEnv env;
  testutil::writeQuietHome(env, [&](config::Configuration& c) {
    for (const auto& id : {idA, idB}) {
      config::DeviceConfiguration d;
      d.DeviceID = id;
      d.Addresses = std::vector<std::string>{"dynamic"};
      c.Devices->push_back(d);
    }
  });
  RunResult r = env.Run({});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string head =
      "FATAL: Short device IDs are in conflict. Unlucky!\n  Regenerate the device ID of one of "
      "the following:\n   ";
  // Either device may be named first, so both orders of the message are accepted.
  const std::string ab = head + idA.String() + " in conflict with " + idB.String() + "\n";
  const std::string ba = head + idB.String() + " in conflict with " + idA.String() + "\n";
  EXPECT_TRUE(r.out.find(ab) != std::string::npos || r.out.find(ba) != std::string::npos) << r.out;
}

// A positive number of seconds sets the time-out; zero, a negative number or text turns the
// detector off, and an unset variable leaves the choice to the kind of build.
TEST(Start, DeadlockDetectorFollowsTheEnvironment) {
  // The default for an unset variable: none in a final release, 20 minutes in a beta or
  // development build. The text has the form the log line prints.
  const std::string dev = Build().IsRelease && !Build().IsBeta ? "" : "20m0s";
  struct Row {
    // No value means that the variable is unset, which is a different case from one set to "0".
    std::optional<std::string> env;
    std::string timeout;  // empty: no detector
  } rows[] = {{"0", ""}, {"-5", ""}, {"x", ""}, {"30", "30s"}, {std::nullopt, dev}};
  struct Run {
    ProgramEnv env;
    std::unique_ptr<Child> child;
    RunResult failed;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& row : rows) {
    auto run = std::make_unique<Run>();
    testutil::writeQuietHome(run->env);
    run->env.SetEnv("TWDEADLOCKTIMEOUT", row.env);
    run->child = startUp(run->env, {}, &run->failed);
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].env.value_or("<unset>"));
    Run& run = *runs[i];
    ASSERT_NE(run.child, nullptr) << run.failed.out << run.failed.err;
    run.child->Signal(SIGTERM);
    RunResult r = run.child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0);
    // The log line is the evidence in both directions, so a row without a time-out must not
    // mention the detector at all.
    if (rows[i].timeout.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("deadlock detector")));
    } else {
      EXPECT_THAT(r.out, HasSubstr("INFO: Starting deadlock detector with " + rows[i].timeout +
                                   " timeout\n"));
    }
  }
}

// The switches act on the configuration in memory, and the save at the stop writes the result out.
// The test therefore reads the file twice, once while the program runs and once after it ended.
// When both switches are given, -unpaused wins whatever their order.
TEST(Start, PauseSwitchesChangeTheConfigurationUntilTheNextSave) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    bool pausedBefore;
    bool pausedAfter;
  } rows[] = {
      {"paused", {"-paused"}, false, true},
      {"both, from unpaused", {"-paused", "-unpaused"}, false, false},
      {"both, from paused", {"-unpaused", "-paused"}, true, false},
      {"unpaused", {"-unpaused"}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramEnv env;
    fs::testutil::TempDir folders;
    QuietHome h = testutil::writeQuietHome(env, [&](config::Configuration& c) {
      config::DeviceConfiguration peer;
      peer.DeviceID = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 0x42));
      peer.Addresses = std::vector<std::string>{"dynamic"};
      c.Devices->push_back(peer);
      // A folder not shared with any device and so never started.
      auto f = config::NewFolderConfiguration(c.MyID, "f1", "", fs::FilesystemTypeBasic,
                                              folders.path() + "/f1");
      c.Folders->push_back(f);
      // Covers the home's own device as well as the added peer.
      for (auto& d : *c.Devices) d.Paused = row.pausedBefore;
      for (auto& f : *c.Folders) f.Paused = row.pausedBefore;
    });
    RunResult failed;
    auto child = startUp(env, row.args, &failed);
    if (!child) {
      FAIL() << failed.out << failed.err;
    }
    // In memory only: the file changes at the stop.
    const auto running = stored(h);
    // The start is complete and the switches have taken effect by now, yet the file must still
    // hold the old values.
    for (const auto& d : *running.Devices) EXPECT_EQ(d.Paused, row.pausedBefore);
    child->Signal(SIGTERM);
    RunResult r = child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto c = stored(h);
    // The own device and the peer. Without this check an empty list would let the loop below pass
    // without comparing anything.
    EXPECT_EQ(c.Devices->size(), 2u);
    for (const auto& d : *c.Devices) EXPECT_EQ(d.Paused, row.pausedAfter) << d.DeviceID.String();
    for (const auto& f : *c.Folders) EXPECT_EQ(f.Paused, row.pausedAfter) << f.ID;
  }
}

TEST(Start, PausedFoldersGetTheirRootAndNamedDevicesAreLogged) {
  ProgramEnv env;
  fs::testutil::TempDir folders;
  // Neither "deep" nor "photos" exists yet, so the program has to create the whole path.
  const std::string root = folders.path() + "/deep/photos";
  const auto peer = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 0x42));
  QuietHome h = testutil::writeQuietHome(env, [&](config::Configuration& c) {
    config::DeviceConfiguration d;
    d.DeviceID = peer;
    // The quotes in the name check its escaping: the log must print it as "The \"NAS\"".
    d.Name = "The \"NAS\"";
    d.Addresses = std::vector<std::string>{"tcp://127.0.0.1:1", "dynamic"};
    d.Paused = true;  // not dialed
    c.Devices->push_back(d);
    auto f =
        config::NewFolderConfiguration(c.MyID, "photos", "Photos", fs::FilesystemTypeBasic, root);
    f.Paused = true;
    c.Folders->push_back(f);
  });
  RunResult failed;
  auto child = startUp(env, {"-reset-deltas"}, &failed);
  ASSERT_NE(child, nullptr) << failed.out << failed.err;
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // Only the root: no marker, the folder never ran.
  EXPECT_TRUE(std::filesystem::is_empty(root));
  child->Signal(SIGTERM);
  RunResult r = child->Wait(kStopTimeout);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("INFO: Device " + peer.String() +
                               " is \"The \\\"NAS\\\"\" at [tcp://127.0.0.1:1 dynamic]\n"));
  EXPECT_THAT(r.out, HasSubstr("INFO: Reinitializing delta index IDs\n"));
  // A folder that starts would announce itself with this text, so its absence shows that the
  // paused one did not run.
  EXPECT_THAT(r.out, Not(HasSubstr("Ready to synchronize")));
}

TEST(Start, TheCPUProfileCoversTheRunAndIsWrittenAtStop) {
  ProgramEnv env;
  fs::testutil::TempDir folders;
  // A sparse file the first scan hashes: CPU time for the profile to sample.
  const std::string root = folders.path() + "/big";
  // The folder root must exist with its file before the start, so that the first scan finds
  // something to hash.
  std::filesystem::create_directories(root);
  // The comma expression first creates an empty file and then yields its path; resizing stretches
  // it to 64 MiB (64 << 20 is 67108864 bytes) without writing data.
  std::filesystem::resize_file(
      (std::ofstream(root + "/zeros"), std::filesystem::path(root + "/zeros")), 64 << 20);
  testutil::writeQuietHome(env, [&](config::Configuration& c) {
    c.Folders->push_back(
        config::NewFolderConfiguration(c.MyID, "big", "", fs::FilesystemTypeBasic, root));
  });
  env.SetEnv("TWCPUPROFILE", "1");
  RunResult failed;
  auto child = startUp(env, {}, &failed);
  ASSERT_NE(child, nullptr) << failed.out << failed.err;
  // Start-up does not wait for the scan. Stopping earlier could leave the hashing out of the
  // profile and few samples in it.
  ASSERT_TRUE(child->WaitForOutput("Completed initial scan of sendreceive folder", kStartTimeout));
  // The name carries the process ID and is relative to the program's working directory, here the
  // directory of the environment.
  const std::string path = env.dir() / ("cpu-" + std::to_string(child->pid()) + ".pprof");
  EXPECT_TRUE(exists(path));  // created at start
  child->Signal(SIGTERM);
  RunResult r = child->Wait(kStopTimeout);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // Decoded after the exit, since the content is written at the stop and the file seen above need
  // not be complete.
  auto p = testutil::decodePprof(readFile(path));
  ASSERT_TRUE(p);
  int64_t samples = 0, inOurs = 0;
  const auto stacks = testutil::sampleFunctions(*p);
  // Entry i of stacks belongs to sample i. The first value of a sample in a CPU profile is the
  // number of times that stack was seen.
  for (int i = 0; i < p->sample_size(); i++) {
    samples += p->sample(i).value(0);
    for (const auto& fn : stacks[i]) {
      // One frame of our own namespace is enough, and the break counts the sample once even if
      // several frames match. It also shows that addresses were resolved to function names.
      if (fn.starts_with("tw::")) {
        inOurs += p->sample(i).value(0);
        break;
      }
    }
  }
  EXPECT_GT(samples, 0);
  EXPECT_GT(inOurs, 0);
}

// The switch asks for a profile, so failing to create one is fatal instead of running on without
// it.
TEST(Start, ACPUProfileThatCannotBeCreatedEndsTheStart) {
  ProgramEnv env;
  testutil::writeQuietHome(env);
  env.SetEnv("TWCPUPROFILE", "1");
  env.SetWorkDir("/proc");  // no new files there, not even for root
  RunResult r = env.Run({});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"(FATAL: create cpu-\d+\.pprof: .+\n)")) << r.out;
}

// A loopback port nothing listens on right now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then fills in
  // the number it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Passes the size of the buffer in and receives the size of the address back, so it has to be
  // set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it goes into an address
  // text.
  return ntohs(a.sin_port);
}

// Tries a real connection. On loopback a port without a listener refuses at once, so the answer
// comes without a time-out.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A home with the GUI on a free loopback port and a fake browser on the
// search path that notes every URL it is given.
struct guiHome {
  // The port is stored so that tests can probe it even when the GUI is switched off.
  int port = 0;
  std::string opened;  // the fake browser's notes
};

// Port and fake browser are set up even when the GUI or the browser is disabled. A test can then
// show that nothing listened and nothing was opened, rather than that nothing could be.
guiHome writeGUIHome(ProgramEnv& env, bool enabled, bool startBrowser = false,
                     bool insecureAdmin = false) {
  guiHome g;
  g.port = freePort();
  testutil::writeQuietHome(env, [&](config::Configuration& c) {
    c.GUI.Enabled = enabled;
    c.GUI.RawAddress = "127.0.0.1:" + std::to_string(g.port);
    c.GUI.InsecureAdminAccess = insecureAdmin;
    c.Options.StartBrowser = startBrowser;
  });
  const std::string bin = env.dir() / "bin";
  std::filesystem::create_directories(bin);
  // Just the name: the file comes into being when the browser first writes to it, so its absence
  // means that no URL was opened.
  g.opened = env.dir() / "opened";
  // The script goes through its arguments and appends those that start with --app=, one per line.
  // Appending keeps a second opening visible instead of overwriting the first.
  std::ofstream(bin + "/chrome") << "#!/bin/sh\nfor a; do case \"$a\" in --app=*) echo \"$a\" >> "
                                 << g.opened << ";; esac; done\n";
  ::chmod((bin + "/chrome").c_str(), 0755);
  // The directory of the script comes first, so a search for chrome finds it before an installed
  // browser.
  env.SetEnv("PATH", bin + ":/usr/bin:/bin");
  return g;
}

TEST(Start, TheGUIListensWhenEnabledAndTheBrowserOpensOnce) {
  ProgramEnv env;
  guiHome g = writeGUIHome(env, true, true, true);
  RunResult failed;
  auto child = startUp(env, {}, &failed);
  ASSERT_NE(child, nullptr) << failed.out << failed.err;
  // No further wait is needed: with a browser to open, start-up waits for the GUI, so these lines
  // come before the one startUp looked for.
  EXPECT_THAT(child->out, HasSubstr("Insecure admin access is enabled."));
  EXPECT_THAT(child->out,
              HasSubstr("GUI and API listening on 127.0.0.1:" + std::to_string(g.port)));
  EXPECT_TRUE(listening(g.port));
  const std::string url = "--app=http://127.0.0.1:" + std::to_string(g.port) + "/\n";
  // The browser is a process of its own and may write its note after the start is complete; the
  // poll gives it up to 10 s.
  for (int i = 0; i < 1000 && readFile(g.opened).empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child->Signal(SIGINT);
  RunResult r = child->Wait(kStopTimeout);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Comparing the whole file checks the URL and the count together: a second opening would have
  // added a line.
  EXPECT_EQ(readFile(g.opened), url);
}

// Each case asks for the browser in the configuration and then takes away one condition: the GUI
// itself, the consent of the command line, or a first start.
TEST(Start, NoBrowserWithoutTheOptionsThatAskForIt) {
  struct {
    const char* name;
    bool enabled;
    std::vector<std::string> args;
    bool qmRestart;
  } cases[] = {
      {"GUI off", false, {}, false},
      {"-no-browser", true, {"-no-browser"}, false},
      {"restarted child", true, {}, true},
  };
  for (const auto& c : cases) {
    ProgramEnv env;
    guiHome g = writeGUIHome(env, c.enabled, true);
    // Marks the process as one started again, when the user already had the browser opened for
    // them.
    if (c.qmRestart) env.SetEnv("QMRESTART", "yes");
    RunResult failed;
    auto child = startUp(env, c.args, &failed);
    ASSERT_NE(child, nullptr) << c.name << failed.out << failed.err;
    if (c.enabled) {
      // Start-up waits for the GUI only when a browser is to open.
      EXPECT_TRUE(child->WaitForOutput("GUI and API listening on", kStartTimeout)) << c.name;
    }
    // Checked in both directions: a GUI that is switched off must leave its configured port
    // closed.
    EXPECT_EQ(listening(g.port), c.enabled) << c.name;
    EXPECT_THAT(child->out, Not(HasSubstr("Insecure admin access"))) << c.name;
    child->Signal(SIGINT);
    RunResult r = child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0) << c.name << r.out << r.err;
    // Looked at after the exit, so a browser opened late in the run would be noticed too.
    EXPECT_FALSE(exists(g.opened)) << c.name;
  }
}

// No signal is sent here; the request alone must end the process, and still deliver its answer
// first. The shutdown case runs under the monitor and passes the code through it, the restart case
// shows code 3 directly.
TEST(Start, RESTShutdownAndRestartEndTheProcessWithTheirCodes) {
  struct {
    const char* path;
    int code;
    bool monitor;
  } cases[] = {
      {"/rest/system/shutdown", 0, true},
      {"/rest/system/restart", 3, false},
  };
  for (const auto& c : cases) {
    ProgramEnv env;
    const int port = freePort();
    testutil::writeQuietHome(env, [&](config::Configuration& cfg) {
      cfg.GUI.Enabled = true;
      cfg.GUI.RawAddress = "127.0.0.1:" + std::to_string(port);
      // Must equal the X-API-Key header sent below, which authorises the POST without a login.
      cfg.GUI.APIKey = "key";
    });
    // Under the monitor the developer switches act in the child alone.
    if (c.monitor) env.SetEnv("TWNORESTART", std::nullopt);
    env.SetEnv("TWPERFSTATS", "1");
    env.SetEnv("TWHEAPPROFILE", "524288");
    RunResult failed;
    auto child = startUp(env, {}, &failed);
    ASSERT_NE(child, nullptr) << failed.out << failed.err;
    // No browser is to open, so the start may be complete before the GUI listens; a request sent
    // without this wait could be refused.
    ASSERT_TRUE(child->WaitForOutput("GUI and API listening on", kStartTimeout));
    auto res = http::testing::Fetch({.method = "POST",
                                     .url = "http://127.0.0.1:" + std::to_string(port) + c.path,
                                     .headers = {"X-API-Key: key"},
                                     .sendBody = true});
    EXPECT_EQ(res.status, 200) << c.path << res.error;
    RunResult r = child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, c.code) << c.path << r.out << r.err;
    int files = 0, heapFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(env.dir().path())) {
      // The comparison gives true or false, which adds 1 or 0 to the count.
      files += e.path().filename().string().starts_with("perfstats-");
      heapFiles += e.path().filename().string().starts_with("heap-");
    }
    // Exactly one file: a second would mean that the monitor had started the same diagnostics as
    // its child.
    EXPECT_EQ(files, 1) << c.path << r.out << r.err;
    // Depends on how the binary was built: either one profile is written or one warning explains
    // why there is none.
    if (heapProfilesBuiltIn()) {
      EXPECT_EQ(heapFiles, 1) << c.path;
    } else {
      // Said once, by the synchronising process.
      EXPECT_EQ(heapFiles, 0) << c.path;
      const std::string all = r.out + r.err;
      const std::string warning = "WARNING: Heap profiling: " + ErrNoHeapProfiles.Text() + "\n";
      // The first and the last occurrence are the same, so the warning appears at most once. Both
      // searches also agree when it is absent, which the next check rules out.
      EXPECT_EQ(all.find(warning), all.rfind(warning)) << all;
      EXPECT_NE(all.find(warning), all.npos) << all;
    }
  }
}

TEST(Start, ATakenGUIPortEndsTheStart) {
  ProgramEnv env;
  // Port 0 lets the kernel choose. The listener stays open until the end of the test, so the
  // address is still taken when the program tries it.
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  testutil::writeQuietHome(env, [&](config::Configuration& c) {
    c.GUI.Enabled = true;
    c.GUI.RawAddress = (*taken)->Addr();
  });
  RunResult r = env.Run({});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("FATAL: Starting API/GUI: listen tcp "));
}

// The first part has its own scope, so its process and home are gone before the second part starts
// with an occupied address.
TEST(Start, TheProfilerListenerServesItsPagesOrEndsTheStart) {
  {
    ProgramEnv env;
    testutil::writeQuietHome(env);
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    env.SetEnv("TWPROFILER", addr);
    RunResult failed;
    auto child = startUp(env, {}, &failed);
    ASSERT_NE(child, nullptr) << failed.out << failed.err;
    auto index = http::testing::Fetch({.url = "http://" + addr + "/debug/pprof/"});
    EXPECT_EQ(index.status, 200) << index.error;
    // The link shows that the index page itself was served and not merely some answer with status
    // 200.
    EXPECT_THAT(index.body, HasSubstr(R"(href="profile?seconds=30")"));
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(kStopTimeout).exitCode, 0);
  }
  ProgramEnv env;
  auto taken = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  testutil::writeQuietHome(env);
  env.SetEnv("TWPROFILER", (*taken)->Addr());
  RunResult r = env.Run({});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("FATAL: Starting profiler: listen tcp " + (*taken)->Addr()));
}

TEST(Start, AuditFileHoldsEveryEventAsEscapedJSONLines) {
  ProgramEnv env;
  // The home's name reaches the "Starting" event.
  const std::string dir = env.dir() / "conf<&>";
  QuietHome h = testutil::writeQuietHomeAt(env, dir);
  RunResult failed;
  auto child = startUp(env, {"-home", dir, "-audit"}, &failed);
  ASSERT_NE(child, nullptr) << failed.out << failed.err;
  child->Signal(SIGTERM);
  RunResult r = child->Wait(kStopTimeout);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  const std::string path = auditFileIn(dir);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(r.out, HasSubstr("INFO: Audit log in " + path + "\n"));
  const std::string text = readFile(path);
  EXPECT_THAT(text, HasSubstr(R"(conf\u003c\u0026\u003e","myID")")) << text;
  // Checks the whole file, so an unescaped character in a later event fails as well.
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
  auto events = auditEvents(path);
  ASSERT_GE(events.size(), 2u);
  // Opened before the first event.
  EXPECT_EQ(events[0]["id"], 1);
  EXPECT_EQ(events[0]["type"], "Starting");
  // Parsing turns the escapes back, so the reader gets the name unchanged.
  EXPECT_EQ(events[0]["data"]["home"], dir);
  std::istringstream in(text);
  std::string line;
  for (int64_t n = 1; std::getline(in, line); n++) {
    // The pattern fixes the order of the members, which a JSON comparison would ignore.
    EXPECT_TRUE(RE2::FullMatch(
        line, R"(\{"id":\d+,"globalID":\d+,"time":"[^"]+","type":"\w+","data":.*\})"))
        << line;
    // IDs count 1, 2, 3 in step with the lines, so a lost, doubled or reordered event breaks the
    // sequence.
    EXPECT_EQ(json::parse(line)["id"], n);
  }
  // The stop adds no event after this one, although the file is read when the process has ended.
  EXPECT_EQ(events.back()["type"], "StartupComplete");
}

// The audit file must be created new. An existing one ends the start instead of being appended to
// or overwritten.
TEST(Start, AnAuditFileThatExistsAlreadyIsFatal) {
  ProgramEnv env;
  QuietHome h = testutil::writeQuietHome(env);
  // Makes the program's local time equal to the UTC time from which the names below are built.
  env.SetEnv("TZ", "UTC");
  // Every name the next minute can give.
  const std::time_t now = std::time(nullptr);
  // From one second before now to 59 seconds after, 61 names, so the start meets an existing file
  // whichever of these seconds it falls in.
  for (std::time_t t = now - 1; t < now + 60; t++) {
    char name[64];
    std::strftime(name, sizeof name, "audit-%Y%m%d-%H%M%S.log", std::gmtime(&t));
    std::ofstream(h.configDir + "/" + name) << "kept";
  }
  RunResult r = env.Run({"-audit"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(
      RE2::PartialMatch(r.out, R"(FATAL: Audit: open .*/audit-\d{8}-\d{6}\.log: file exists\n)"))
      << r.out;
  // The audit log is opened before the identity is logged, so a failure there must come first.
  EXPECT_THAT(r.out, Not(HasSubstr("My ID")));
}

// Adds the peer to the saved configuration, named and reachable at port.
void addPeer(const QuietHome& h, const protocol::DeviceID& peer, int port) {
  // Needs a home that is already written and a program that is not yet running, which would not
  // see the change and would save its own copy over it at the stop.
  auto w = config::Load(h.settings(), h.id);
  ASSERT_TRUE(w) << w.error().Text();
  config::Configuration c = (*w)->RawCopy();
  config::DeviceConfiguration d;
  d.DeviceID = peer;
  // Named already, and kept so, so the peer's hello changes nothing to save.
  d.Name = "peer";
  c.Options.OverwriteRemoteDevNames = false;
  d.Addresses = std::vector<std::string>{"tcp://127.0.0.1:" + std::to_string(port)};
  c.Devices->push_back(d);
  // Save returns an error value, so false means that it was written. The assertion leaves this
  // helper alone; the calling test goes on.
  ASSERT_FALSE(config::Wrap(h.settings(), c)->Save());
}

TEST(Start, TwoProgramsConnectOverLoopback) {
  struct Side {
    ProgramEnv env;
    QuietHome home;
    int port = 0;
    std::unique_ptr<Child> child;
    RunResult failed;
  } a, b;
  // Both homes are written before any peer is added, because each configuration needs the identity
  // that writing the other home creates.
  for (Side* s : {&a, &b}) {
    s->port = freePort();
    s->home = testutil::writeQuietHome(s->env, [&](config::Configuration& c) {
      c.Options.ListenAddresses =
          std::vector<std::string>{"tcp://127.0.0.1:" + std::to_string(s->port)};
    });
  }
  addPeer(a.home, b.home.id, b.port);
  addPeer(b.home, a.home.id, a.port);
  // Both are started before either is checked, since neither can connect until the other one
  // listens.
  for (Side* s : {&a, &b}) s->child = startUp(s->env, {}, &s->failed);
  for (Side* s : {&a, &b}) {
    if (!s->child) {
      FAIL() << s->failed.out << s->failed.err;
    }
  }
  // Each side must report the connection itself and name the other one's ID, so one program's log
  // is not taken as proof for both.
  for (auto [s, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::string line = "INFO: Established secure connection to " + peer->home.id.String();
    if (!s->child->WaitForOutput(line, kStartTimeout)) {
      RunResult r = s->child->Wait(kStopTimeout);
      FAIL() << r.out << r.err;
    }
  }
  // Both are signalled before the first wait, so that they stop side by side and not one after the
  // other.
  for (Side* s : {&a, &b}) s->child->Signal(SIGTERM);
  for (Side* s : {&a, &b}) {
    RunResult r = s->child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
}

// The kinds of every member of a version-3 report.
const std::map<std::string, std::string> kReportMembers = {
    {"urVersion", "number"},
    {"uniqueID", "string"},
    {"version", "string"},
    {"longVersion", "string"},
    {"platform", "string"},
    {"numFolders", "number"},
    {"numDevices", "number"},
    {"totFiles", "number"},
    {"folderMaxFiles", "number"},
    {"totMiB", "number"},
    {"folderMaxMiB", "number"},
    {"memoryUsageMiB", "number"},
    {"sha256Perf", "number"},
    {"hashPerf", "number"},
    {"memorySize", "number"},
    {"numCPU", "number"},
    {"folderUses", "object"},
    {"rescanIntvs", "array"},
    {"deviceUses", "object"},
    {"announce", "object"},
    {"relays", "object"},
    {"usesRateLimit", "boolean"},
    {"upgradeAllowedManual", "boolean"},
    {"upgradeAllowedAuto", "boolean"},
    {"upgradeAllowedPre", "boolean"},
    {"uptime", "number"},
    {"natType", "string"},
    {"alwaysLocalNets", "boolean"},
    {"cacheIgnoredFiles", "boolean"},
    {"overwriteRemoteDeviceNames", "boolean"},
    {"progressEmitterEnabled", "boolean"},
    {"customDefaultFolderPath", "boolean"},
    {"customTrafficClass", "boolean"},
    {"customTempIndexMinBlocks", "boolean"},
    {"temporariesDisabled", "boolean"},
    {"temporariesCustom", "boolean"},
    {"limitBandwidthInLan", "boolean"},
    {"customReleaseURL", "boolean"},
    {"restartOnWakeup", "boolean"},
    {"folderUsesV3", "object"},
    {"guiStats", "object"},
    {"blockStats", "object"},
    {"transportStats", "object"},
    {"ignoreStats", "object"},
};

// Anything else, such as a null, becomes "null". The table has no member of that kind, so a value
// left unset in the report shows up as a difference.
std::string kindOf(const json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}

// One collector serves both rounds, so each round counts the requests from its own starting point.
// The first round agrees to reports of version 3, the second declines with -1.
TEST(Start, AcceptedUsageReportsReachTheCollector) {
  httpclient::testing::FakeServer collector;
  for (int accepted : {3, -1}) {
    SCOPED_TRACE(accepted);
    ProgramEnv env;
    QuietHome home = testutil::writeQuietHome(env, [&](config::Configuration& c) {
      c.Options.URAccepted = accepted;
      // Makes the first report due after one second, which keeps the accepted round short and
      // gives the other round's wait its meaning.
      c.Options.URInitialDelayS = 1;
      c.Options.URURL = collector.URL("/newdata");
      // A paused folder counts without a runner.
      auto f = config::NewFolderConfiguration(c.MyID, "paused", "", fs::FilesystemTypeBasic,
                                              env.dir() / "paused");
      f.Paused = true;
      c.Folders->push_back(f);
    });
    RunResult failed;
    auto child = startUp(env, {}, &failed);
    ASSERT_NE(child, nullptr) << failed.out << failed.err;

    const size_t before = collector.Requests().size();
    if (accepted > 1) {
      // The line comes once the collector answered, so no stop cuts the post.
      EXPECT_TRUE(child->WaitForOutput("Sent usage report", std::chrono::seconds(60)));
    } else {
      // Absence can be shown only by waiting: four seconds leave ample room after the initial
      // delay of one. The loop ends early if a report does arrive, and the check below then fails.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      while (collector.Requests().size() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    child->Signal(SIGTERM);
    RunResult r = child->Wait(kStopTimeout);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    auto reqs = collector.Requests();
    if (accepted <= 1) {
      EXPECT_EQ(reqs.size(), before) << "a report arrived without consent";
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1) << r.out;
    const auto& req = reqs.back();
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    auto doc = json::parse(req.body);
    std::map<std::string, std::string> kinds;
    for (const auto& [k, v] : doc.items()) kinds[k] = kindOf(v);
    // Compares the two maps as a whole, so a missing member, an additional one and a changed kind
    // all fail.
    EXPECT_EQ(kinds, kReportMembers);
    const auto saved = stored(home);
    // The ID in the report must be the one in the saved file, or later reports would count as
    // another installation.
    EXPECT_EQ(doc["uniqueID"], saved.Options.URUniqueID);
    // Includes the paused folder, which has no runner and could be missed if running folders were
    // counted.
    EXPECT_EQ(doc["numFolders"], saved.Folders->size());
    EXPECT_EQ(doc["numDevices"], saved.Devices->size());
    EXPECT_EQ(doc["urVersion"], 3);
    EXPECT_THAT(r.out, HasSubstr("INFO: Sent usage report (version 3)"));
  }
}

// Two programs in two networks, each knowing the other only as "dynamic",
// find each other by local discovery (IPv4 broadcast and IPv6 multicast on
// the veth pair) and connect. Nothing else is reachable from there.
class InTwoNetworks : public ::testing::Test {
 protected:
  struct Side {
    ProgramEnv env;
    QuietHome home;
    std::unique_ptr<Child> child;
    RunResult failed;
  };

  // A skip here leaves the test body out, but TearDown still runs and meets sides without a child.
  void SetUp() override {
    auto made = netns::VethPair::Make();
    if (!made) GTEST_SKIP() << "cannot make network namespaces: " << made.error().Text();
    pair = std::move(*made);
  }

  // Writes both homes (editHome may add to each configuration) and starts
  // both programs, each in its own namespace.
  void Start(const std::function<void(int side, config::Configuration&)>& editHome = {}) {
    // The first pass writes the homes and so creates both identities; the second can then enter
    // each one as the other's peer. Both passes come before the programs start.
    for (int i = 0; i < 2; i++) {
      sides[i].env.SetNetworkNamespace(pair->Fd(i));
      sides[i].home = testutil::writeQuietHome(sides[i].env, [&](config::Configuration& c) {
        // Both sides can use the same port because each has a network of its own.
        c.Options.ListenAddresses = std::vector<std::string>{"tcp://0.0.0.0:22000"};
        c.Options.LocalAnnEnabled = true;
        c.Options.ReconnectIntervalS = 5;
        c.Options.OverwriteRemoteDevNames = false;
        if (editHome) editHome(i, c);
      });
    }
    for (int i = 0; i < 2; i++) {
      auto w = config::Load(sides[i].home.settings(), sides[i].home.id);
      ASSERT_TRUE(w) << w.error().Text();
      config::Configuration c = (*w)->RawCopy();
      config::DeviceConfiguration d;
      // 1 - i names the other side: 0 gives 1 and 1 gives 0.
      d.DeviceID = sides[1 - i].home.id;
      d.Name = "peer";
      d.Addresses = std::vector<std::string>{"dynamic"};
      c.Devices->push_back(d);
      // Shares each folder that editHome added with the peer. The device list may be unset, so it
      // is created before the first entry goes in.
      for (auto& f : *c.Folders) {
        if (!f.Devices) f.Devices.emplace();
        f.Devices->push_back(config::FolderDeviceConfiguration{d.DeviceID});
      }
      ASSERT_FALSE(config::Wrap(sides[i].home.settings(), c)->Save());
    }
    // A failed start leaves a null child, which the tests check; the other side is still started
    // so that TearDown can stop it.
    for (auto& s : sides) s.child = startUp(s.env, {}, &s.failed);
  }

  void TearDown() override {
    for (auto& s : sides) {
      // Signals both first, so the waits below overlap.
      if (s.child) s.child->Signal(SIGTERM);
    }
    for (auto& s : sides) {
      if (!s.child) continue;
      RunResult r = s.child->Wait(kStopTimeout);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
  }

  // Declared before the sides and so destroyed after them: the namespaces outlive the programs
  // that run in them.
  std::unique_ptr<netns::VethPair> pair;
  Side sides[2];
};

TEST_F(InTwoNetworks, DynamicDevicesFindEachOtherAndConnect) {
  Start();
  for (auto& s : sides) {
    if (!s.child) FAIL() << s.failed.out << s.failed.err;
  }
  for (int i = 0; i < 2; i++) {
    const std::string line =
        "INFO: Established secure connection to " + sides[1 - i].home.id.String();
    EXPECT_TRUE(sides[i].child->WaitForOutput(line, kStartTimeout)) << sides[i].child->out;
  }
}

// The file is written after both sides have connected, so it has to be noticed, announced and
// fetched over the link found by discovery.
TEST_F(InTwoNetworks, ANewFileReachesTheOtherDevice) {
  fs::testutil::TempDir folders;
  // Just the networks are separate, the file system is shared. Each side therefore gets a
  // directory of its own, "0" or "1", and the file can get across only through the programs.
  Start([&](int side, config::Configuration& c) {
    c.Folders->push_back(
        config::NewFolderConfiguration(c.MyID, "shared", "", fs::FilesystemTypeBasic,
                                       folders.path() + "/" + std::to_string(side)));
    // Lets the next scan find the new file within about a second.
    c.Folders->back().RescanIntervalS = 1;
  });
  for (auto& s : sides) {
    if (!s.child) {
      FAIL() << s.failed.out << s.failed.err;
    }
  }
  for (int i = 0; i < 2; i++) {
    const std::string line =
        "INFO: Established secure connection to " + sides[1 - i].home.id.String();
    // Prints the output of both sides, since the cause of a missing connection may lie with the
    // other one.
    ASSERT_TRUE(sides[i].child->WaitForOutput(line, kStartTimeout))
        << sides[i].child->out << "\n--- other side ---\n"
        << sides[1 - i].child->out;
  }
  const std::string from = folders.path() + "/0/hello.txt";
  const std::string to = folders.path() + "/1/hello.txt";
  {
    // The block closes the stream, which writes the content out before the wait begins.
    std::ofstream f(from);
    f << "found by local discovery\n";
  }
  bool arrived = false;
  // 600 rounds of 100 ms wait for up to a minute.
  for (int i = 0; i < 600 && !arrived; i++) {
    // Existence alone is not enough; the content must be complete as well before the file counts
    // as arrived.
    arrived = std::filesystem::exists(to) && readFile(to) == "found by local discovery\n";
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(arrived) << sides[1].child->out;
}

}  // namespace
}  // namespace tw::tarnwick
