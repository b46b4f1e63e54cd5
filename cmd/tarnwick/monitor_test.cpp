/*
 * Drives the monitor loop with real child processes but simulated surroundings, and checks what it
 * logs, copies, writes to disk and passes to its children. The fixture starts runMonitor on its
 * own thread with a fake clock, captured output and signal channels that the test fills; the test
 * then either lets finish() move the clock until the monitor returns, or steps the clock and joins
 * the thread itself. Log and output text arrive from the monitor's threads, so they share one
 * mutex, while the result is read only after the join. Separate cases cover childEnv alone and, at
 * the end, whole programs run as processes with real signals and a real replacement of the
 * process.
 */
#include "monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/file_testing.h"
#include "exec/exec.h"
#include "exec/testing.h"
#include "fs/testing.h"
#include "logger/logger.h"
#include "program_testing.h"

namespace tw::tarnwick {
namespace {

using base::Seconds;
using exec::testutil::Eventually;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The stand-in child, built beside the tests.
std::string helperPath() {
  // The link resolves to the running test binary itself, so the helper is found whatever the
  // working directory is.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwick_testchild";
}

using base::testing::readFile;

// The names of the panic logs in dir.
std::vector<std::string> panicLogs(const std::string& dir) {
  // Directory order is unspecified, so compare the result without relying on its order.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with("panic-")) out.push_back(name);
  }
  return out;
}

// The search resumes one character after each match's start, so overlapping matches count: "aa" in
// "aaa" is found at 0 and 1 and gives 2.
size_t count(const std::string& s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

// The records of a child's "env=" file: each its environment lines, then
// "ppid=...".
std::vector<std::vector<std::string>> envRecords(const std::string& text) {
  // One record is open from the start, and each "--" line closes it and opens the next. Four
  // children leave four "--" lines and so five records, the last of them empty; dropping it at the
  // end leaves four. Empty text gives no records.
  std::vector<std::vector<std::string>> out(1);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line == "--") {
      out.emplace_back();
    } else {
      out.back().push_back(line);
    }
  }
  out.pop_back();
  return out;
}

// Runs the monitor in a thread of its own on a fake clock, with the stand-in
// child, captured standard output and log, and signals sent by the test.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    // Holds both entries that childEnv removes and a hashing choice that the monitor may replace.
    // These five must stay first: the restart test takes everything from index 5 on as passed
    // through from the real environment.
    env_ = {"A=1", "QMNORESTART=1", "PATH=/usr/bin:/bin", "QMMONITORED=", "TWHASHING=fast"};
    // The child sees only the environment given here, so sanitizer settings and the temporary
    // directory have to be handed on explicitly.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
      if (const char* v = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
    }
    const auto& root = logger::DefaultLogger();
    // Without flags the lines carry no time, so tests can compare whole lines such as "[monitor]
    // INFO: Starting tarnwick".
    root.SetFlags(0);
    root.SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      log_.append(s);
    });
  }
  ~MonitorTest() override {
    // After a failed assertion the monitor may still be waiting on a child. It forwards whatever
    // number it receives, and a child cannot ignore SIGKILL, so the child ends, the monitor
    // returns and the join completes without the clock moving. TrySend is used because the channel
    // may already hold a signal.
    stop_.TrySend(SIGKILL);
    if (thread_.joinable()) thread_.join();
    const auto& root = logger::DefaultLogger();
    // Reset only after the join, since the installed function captures this fixture and the
    // monitor thread logs through it. The prefix was set by the monitor's run and would otherwise
    // carry over into later tests.
    root.SetOutput(nullptr);
    root.SetPrefix("");
    root.SetFlags(logger::kDefaultFlags);
  }

  // Starts the monitor with the stand-in child and these arguments.
  void start(std::vector<std::string> childArgs, std::string logFile = "-") {
    MonitorSetup s;
    s.clock = &clock_;
    s.args = {helperPath()};
    s.args.insert(s.args.end(), childArgs.begin(), childArgs.end());
    // Kept so that a test can compare them with the arguments the monitor hands to restart.
    args_ = s.args;
    s.env = env_;
    s.logFile = std::move(logFile);
    s.panicLogPath = [this](const base::Time& now) { return panicPath(now); };
    s.writeStdout = [this](std::string_view data) {
      {
        std::lock_guard lk(mu_);
        // Refusing before the append makes the failure total: nothing is captured, and the
        // monitor's Destination then leaves the log file alone too.
        if (stdoutFails_) return false;
        stdout_.append(data);
      }
      // A slow console: a line of the child's other stream can come in
      // before this one reaches the log file.
      if (data == slowStdoutLine_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    };
    s.restart = [this](const std::vector<std::string>& args, const std::vector<std::string>& env) {
      std::lock_guard lk(mu_);
      restartArgs_ = args;
      restartEnv_ = env;
      // A real restart returns only on failure, so the fake returns an error; the monitor logs it
      // and ends with 0.
      return base::NewError("restart refused in test");
    };
    s.stopSignals = &stop_;
    s.restartSignals = &restart_;
    // The lambda is mutable so that the setup, moved into it, can be moved on into runMonitor.
    thread_ = std::thread([this, s = std::move(s)]() mutable {
      result_ = runMonitor(std::move(s));
      // Set after result_ is stored, so a test that sees done_ knows the monitor has returned.
      done_ = true;
    });
  }

  // Lets the monitor run to its end, moving the clock a second whenever it
  // waits on it.
  base::Result<int> finish() {
    while (!done_) {
      // The short timeout lets the loop notice a monitor that ended without waiting on the clock.
      // done_ is checked again because the monitor may have ended during the wait, and a needless
      // advance would spoil the count in advances_.
      if (clock_.BlockUntilPending(1, base::Milliseconds(20)) && !done_) {
        advances_++;
        clock_.Advance(Seconds(1));
      }
    }
    thread_.join();
    return result_;
  }

  // Names have a resolution of one second, and the monitor truncates an existing file. Two crashes
  // within the same fake second would therefore share one log, which is why tests with several
  // cases move the clock between them.
  std::string panicPath(const base::Time& now) const {
    return dir_ / ("panic-" + now.Local().Format("20060102-150405") + ".log");
  }
  std::string log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return stdout_;
  }
  // Tests use this to hold back a signal until the child has announced itself.
  bool waitForOutput(std::string_view text) {
    return Eventually([&] { return out().find(text) != std::string::npos; });
  }

  fs::testutil::TempDir dir_;
  base::FakeClock clock_;
  // Room for one signal lets a test send without the monitor already waiting to receive.
  base::Chan<int> stop_{1};
  base::Chan<int> restart_{1};
  std::vector<std::string> env_;
  std::string slowStdoutLine_;  // writing this line to standard output takes a while
  std::vector<std::string> args_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  // Written by the monitor thread; read it only after the join.
  base::Result<int> result_;
  // Counts the seconds finish() granted; the pause before a new start is one second, so each
  // advance releases one pause.
  int advances_ = 0;

  std::mutex mu_;
  // Guarded by mu_:
  std::string log_;
  std::string stdout_;
  bool stdoutFails_ = false;
  std::vector<std::string> restartArgs_;
  std::vector<std::string> restartEnv_;
};

TEST_F(MonitorTest, AChildThatKeepsFailingIsStartedFourTimesAndThenGivenUp) {
  start({"env=" + (dir_ / "env"), "exit=3"});
  auto code = finish();
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 1);
  const std::string l = log();
  EXPECT_EQ(count(l, "[monitor] INFO: Starting tarnwick\n"), 4u) << l;
  EXPECT_EQ(count(l, "[monitor] INFO: tarnwick exited: exit status 3\n"), 4u) << l;
  // One second between the starts, on the fake clock.
  EXPECT_THAT(l, HasSubstr("[monitor] WARNING: 4 restarts in 4s; not retrying further\n"));
  // The starts fall at 0, 1, 2 and 3 s. The pause follows every ended child, the fourth included,
  // so the check that gives up runs at 4 s, finds the oldest start 4 s ago, inside the 60-second
  // window, and stops before a fifth start.
  EXPECT_EQ(advances_, 4);

  // The first child runs without QMRESTART, every later one with it once;
  // none sees the monitor's QMNORESTART or empty QMMONITORED, and
  // "QMMONITORED=yes" comes last (before QMRESTART, added later). Only the
  // variables the monitor was given or sets count: the child's own
  // libraries may add others to its environment (tcmalloc does).
  std::set<std::string> names = {"QMMONITORED", "QMRESTART", "QMNORESTART"};
  for (const auto& e : env_) names.insert(e.substr(0, e.find('=')));
  auto records = envRecords(dir_.Read("env"));
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(i);
    auto r = records[i];
    r.pop_back();  // ppid
    std::erase_if(r,
                  [&](const std::string& e) { return !names.contains(e.substr(0, e.find('='))); });
    // childEnv keeps the order of what it does not drop, so whole lists can be compared.
    std::vector<std::string> want = {"A=1", "PATH=/usr/bin:/bin", "TWHASHING=fast"};
    for (size_t k = 5; k < env_.size(); k++) want.push_back(env_[k]);
    want.push_back("QMMONITORED=yes");
    // The monitor adds this entry once, after the first pause, and keeps the list for later
    // starts; the third and fourth child must not see it twice.
    if (i > 0) want.push_back("QMRESTART=yes");
    EXPECT_EQ(r, want);
  }
}

// The match covers the name from its first character up to and including "=", so QMNORESTARTS and
// XQMMONITORED survive. An inherited QMMONITORED=yes is dropped and added again at the end, and
// QMRESTART passes through untouched.
TEST(ChildEnv, DropsTheMonitorsOwnEntriesAndMarksTheChild) {
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"QMMONITORED=yes"}},
      {{"A=1", "QMNORESTART=x", "B=2", "QMMONITORED=", "QMMONITORED=yes", "QMNORESTARTS=1"},
       {"A=1", "B=2", "QMNORESTARTS=1", "QMMONITORED=yes"}},
      {{"XQMMONITORED=1", "QMRESTART=yes"}, {"XQMMONITORED=1", "QMRESTART=yes", "QMMONITORED=yes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(childEnv(c.env), c.want);
}

TEST_F(MonitorTest, HangUpRestartsTheChildEvenWhenItEndsWithSuccess) {
  // A first child ending with 0 would normally end the monitor. The hang-up branch leaves the
  // switch without looking at the status, so a second child starts; that one ends by itself with
  // 0, which does end the run.
  start({"count=" + (dir_ / "count"), "hup=0", "wait@0", "exit=0"});
  ASSERT_TRUE(waitForOutput("ready\n"));
  // Send returns an error, so false means the signal was accepted.
  ASSERT_FALSE(restart_.Send(SIGHUP));
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  const std::string l = log();
  EXPECT_THAT(l, HasSubstr("INFO: Signal 1 received; restarting\n"));
  EXPECT_THAT(l, HasSubstr("INFO: tarnwick exited: exit status 0\n"));
  EXPECT_EQ(count(l, "Starting tarnwick"), 2u);
  EXPECT_EQ(dir_.Read("count"), "2");
}

TEST_F(MonitorTest, ExitFourRestartsTheMonitorWithItsOwnArgumentsAndEnvironment) {
  start({"exit=4"});
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);  // the restart failed
  const std::string l = log();
  EXPECT_THAT(l, HasSubstr("[monitor] INFO: Restarting monitor...\n[monitor] WARNING: Restart: "
                           "restart refused in test\n"));
  // Status 4 returns from the loop before the line about the exited child is logged.
  EXPECT_THAT(l, Not(HasSubstr("tarnwick exited")));
  std::lock_guard lk(mu_);
  EXPECT_EQ(restartArgs_, args_);
  EXPECT_EQ(restartEnv_, env_);  // a monitor again: no child entries
}

TEST_F(MonitorTest, TerminateReachesTheChildWhichIsNotKilledWhenItStopsInTime) {
  start({"term=" + (dir_ / "terminated"), "wait"});
  ASSERT_TRUE(waitForOutput("ready\n"));
  ASSERT_FALSE(stop_.Send(SIGTERM));
  // The clock never moves, so the grace period cannot run out: the child
  // ended by itself.
  while (!done_) std::this_thread::yield();
  thread_.join();
  ASSERT_TRUE(result_);
  EXPECT_EQ(*result_, 0);
  EXPECT_TRUE(dir_.Exists("terminated"));
  const std::string l = log();
  EXPECT_THAT(l, HasSubstr("INFO: Signal 15 received; exiting\n"));
  EXPECT_EQ(count(l, "Starting tarnwick"), 1u);
  // The stop branch returns directly, so neither the exit line nor another start follows.
  EXPECT_THAT(l, Not(HasSubstr("tarnwick exited")));
}

TEST_F(MonitorTest, AChildIgnoringTheStopSignalIsKilledAfterFifteenSeconds) {
  start({"ignore=TERM", "wait"});
  ASSERT_TRUE(waitForOutput("ready\n"));
  ASSERT_FALSE(stop_.Send(SIGTERM));
  // The grace timer must exist before the clock moves: time advanced earlier would not count
  // towards its 15 seconds. From here 14 s leave it pending and one more second fires it.
  ASSERT_TRUE(clock_.BlockUntilPending(1));
  clock_.Advance(Seconds(14));
  // Still waiting for the child: a correct monitor stays until the grace
  // period ends, so this wait cannot fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done_);
  clock_.Advance(Seconds(1));
  while (!done_) std::this_thread::yield();
  thread_.join();
  ASSERT_TRUE(result_);
  // A stop gives 0 even when the child had to be killed.
  EXPECT_EQ(*result_, 0);
  EXPECT_EQ(count(log(), "Starting tarnwick"), 1u);
  // The killed child must also have been waited for, leaving no process behind.
  EXPECT_TRUE(Eventually([] { return exec::testutil::Children().empty(); }));
}

TEST_F(MonitorTest, APanicLogKeepsTheFirstAndLastOutputLinesAndTheRestOfTheErrorStream) {
  start({"out=200", "eprint=panic: x", "eprint=trace line", "exit=0"});
  // Nothing moves the clock before the crash, so this is also the time the monitor puts into the
  // log's name and its "Panic at" line.
  const base::Time at = clock_.Now();
  auto code = finish();
  ASSERT_TRUE(code);
  std::string want;
  // Of 200 lines the first 10 are kept apart; the other 190 pass through a queue of 50, which ends
  // up holding 151 to 200. The "..." stands for 11 to 150.
  for (int n = 1; n <= 10; n++) want += "line " + std::to_string(n) + "\n";
  want += "...\n";
  for (int n = 151; n <= 200; n++) want += "line " + std::to_string(n) + "\n";
  want += "Panic at " + at.Local().RFC3339() + "\npanic: x\ntrace line\n";
  const std::string path = panicPath(at);
  EXPECT_EQ(readFile(path), want);

  const std::string l = log();
  EXPECT_THAT(l, HasSubstr("WARNING: Panic detected, writing to \"" + path + "\"\n"));
  EXPECT_THAT(l, HasSubstr("WARNING: Please check for existing issues with similar panic message "
                           "at https://forum.tarnwick.net\n"));
  EXPECT_THAT(l, HasSubstr("WARNING: If no issue with similar panic message exists, please create "
                           "a new issue with the panic log attached\n"));
  // The panic line still reached the destination, what follows it did not.
  EXPECT_THAT(out(), AllOf(HasSubstr("line 200\n"), HasSubstr("panic: x\n")));
  // Once the panic log is open, further error lines go to it alone.
  EXPECT_THAT(out(), Not(HasSubstr("trace line")));
}

TEST_F(MonitorTest, APanicBeforeAnyOutputStartsWithTheEllipsis) {
  start({"eprint=fatal error: early", "exit=0"});
  const base::Time at = clock_.Now();
  ASSERT_TRUE(finish());
  // The "..." line is written even when no output lines were kept or skipped.
  EXPECT_EQ(readFile(panicPath(at)),
            "...\nPanic at " + at.Local().RFC3339() + "\nfatal error: early\n");
}

TEST_F(MonitorTest, ACorruptDatabaseCrashShowsTheRecoveryBanner) {
  // The banner needs both "leveldb" and "corrupt" in the panic line; the second and third case
  // each lack one of them and get the general advice instead.
  const struct {
    std::string line;
    bool banner;
  } cases[] = {
      {"panic: leveldb: corrupted compressed block contents", true},
      {"panic: leveldb: closed", false},
      {"panic: corrupt header", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    {
      std::lock_guard lk(mu_);
      log_.clear();
    }
    start({"eprint=" + c.line, "exit=0"});
    ASSERT_TRUE(finish());
    // Cleared for the next round; left set, finish() would skip its loop and go straight to the
    // join without moving the clock.
    done_ = false;
    const std::string l = log();
    EXPECT_EQ(l.find("* Crash due to corrupt database.") != std::string::npos, c.banner) << l;
    EXPECT_EQ(l.find("Please check for existing issues") == std::string::npos, c.banner) << l;
    clock_.Advance(Seconds(1));  // a panic log of its own
  }
  const std::string l = log();
  EXPECT_THAT(l, Not(HasSubstr("Crash due to corrupt database")));
}

TEST_F(MonitorTest, TheCorruptDatabaseBannerIsOneBoxedWarning) {
  start({"eprint=panic: leveldb: corrupt", "exit=0"});
  ASSERT_TRUE(finish());
  const std::string l = log();
  // The banner text begins with a line break, so its log line ends right after the level. Those
  // ten characters are skipped to reach the upper border.
  auto begin = l.find("WARNING: \n");
  ASSERT_NE(begin, std::string::npos) << l;
  std::vector<std::string> lines;
  for (size_t at = begin + 10, nl;
       lines.size() < 11 && (nl = l.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(l.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 11u) << l;
  // The box is 81 wide: 79 blanks between two asterisks.
  const std::string empty = "*" + std::string(79, ' ') + "*";
  const std::vector<std::string> want = {
      std::string(81, '*'),
      "* Crash due to corrupt database.                                                *",
      empty,
      "* This crash usually occurs due to one of the following reasons:                *",
      "*  - Tarnwick being stopped abruptly (killed/loss of power)                    *",
      "*  - Bad hardware (memory/disk issues)                                          *",
      "*  - Software that affects disk writes (SSD caching software and simillar)      *",
      empty,
      "* Please see the following URL for instructions on how to recover:              *",
      "*   https://docs.tarnwick.net/users/faq.html#my-database-is-corrupt             *",
      std::string(81, '*'),
  };
  EXPECT_EQ(lines, want);
}

TEST_F(MonitorTest, AnIllegalInstructionSwitchesEveryLaterStartToStandardHashing) {
  // The first child ends with 3 and is started again, which shows the changed child environment;
  // the second ends with 4, which shows the environment a new monitor would get. The monitor
  // switches the hashing in both lists.
  start({"count=" + (dir_ / "count"), "env=" + (dir_ / "env"), "eprint=SIGILL: illegal instruction",
         "eprint=panic: not examined", "exit=3,4"});
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  const std::string l = log();
  EXPECT_THAT(l, HasSubstr("* Crash due to illegal instruction detected. This is most likely due "
                           "to a CPU *\n"));
  // After SIGILL was seen, the rest of that child's error stream is copied without being examined,
  // so the following "panic:" line opens no log.
  EXPECT_THAT(l, Not(HasSubstr("Panic detected")));
  EXPECT_THAT(panicLogs(dir_.path()), ::testing::IsEmpty());
  auto records = envRecords(dir_.Read("env"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], Contains("TWHASHING=fast"));
  EXPECT_THAT(records[1], Contains("TWHASHING=standard"));
  EXPECT_THAT(records[1], Not(Contains("TWHASHING=fast")));
  std::lock_guard lk(mu_);
  EXPECT_THAT(restartEnv_, Contains("TWHASHING=standard"));
  EXPECT_THAT(restartEnv_, Not(Contains("TWHASHING=fast")));
  // The rest of the error stream was still read and copied.
  EXPECT_THAT(stdout_, HasSubstr("panic: not examined\n"));
}

// The crash output of the program itself: every fatal end leaves a panic
// line and a backtrace of each thread, crashing one first.
TEST_F(MonitorTest, CrashesOfTheChildLeaveAPanicLogWithABacktrace) {
  const struct {
    std::string kind;
    std::string panic;
  } cases[] = {
      {"segv", "panic: segmentation violation (SIGSEGV) at address 0x0\n"},
      {"bug", "panic: bug: lookup of nonexistent folder ID\n"},
      {"throw", "panic: uncaught exception: unexpected state\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    start({"count=" + (dir_ / c.kind), "print=started", "threads=2", "crash=" + c.kind + "@0",
           "exit=0"});
    const base::Time at = clock_.Now();
    auto code = finish();
    done_ = false;
    ASSERT_TRUE(code);
    // The crash happens in the first run only; the second child ends with 0 and so does the
    // monitor.
    EXPECT_EQ(*code, 0);
    const std::string panic = readFile(panicPath(at));
    // The single output line fits among the first lines, so nothing stands between "..." and the
    // panic time.
    EXPECT_THAT(panic, StartsWith("started\n...\nPanic at "));
    EXPECT_THAT(panic, HasSubstr(c.panic));
    EXPECT_THAT(panic, HasSubstr(", crashed]:\n"));
    EXPECT_EQ(count(panic, "\nthread "), 3u) << panic;
    EXPECT_THAT(panic, HasSubstr("tarnwick_testchild(")) << panic;
    EXPECT_THAT(log(), HasSubstr("INFO: tarnwick exited: signal: "));
    clock_.Advance(Seconds(1));
  }
}

TEST_F(MonitorTest, AnIllegalInstructionIsReportedAsSIGILL) {
  start({"count=" + (dir_ / "count"), "crash=ill@0", "exit=0"});
  ASSERT_TRUE(finish());
  // The monitor searches for this word, so a real crash of the child has to print it.
  EXPECT_THAT(out(), HasSubstr("SIGILL: illegal instruction\n"));
  EXPECT_THAT(log(), HasSubstr("Crash due to illegal instruction detected"));
}

TEST_F(MonitorTest, TheLogFileGetsTheChildsOutputAndNothingOfTheMonitor) {
  const std::string file = dir_ / "tarnwick.log";
  // The comparison below of the whole file with the captured output also shows that this earlier
  // text is gone.
  dir_.Write("tarnwick.log", "from an earlier monitor\n");
  // The monitor holds one lock across both writes of a line. Without it, "oops" could reach the
  // file during the 50 ms in which "hello" has only reached standard output.
  slowStdoutLine_ = "hello\n";
  start({"print=hello", "eprint=oops", "exit=0"}, file);
  ASSERT_TRUE(finish());
  EXPECT_THAT(log(), HasSubstr("[monitor] INFO: Log output saved to file \"" + file + "\"\n"));
  // Same order in both, though the two lines came from two streams at once.
  EXPECT_EQ(out(), dir_.Read("tarnwick.log"));
  EXPECT_THAT(out(), AllOf(HasSubstr("hello\n"), HasSubstr("oops\n")));
  // The monitor's own messages go through the logger, not through the destination of the child's
  // lines.
  EXPECT_THAT(dir_.Read("tarnwick.log"), Not(HasSubstr("Starting")));
}

TEST_F(MonitorTest, WithoutALogFileNothingIsCreated) {
  start({"print=hello", "exit=0"});
  ASSERT_TRUE(finish());
  EXPECT_EQ(out(), "hello\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(MonitorTest, AFailingLogFileLosesNothingOnStandardOutput) {
  // The file's directory does not exist. Standard output is written first and the file's result is
  // ignored, so the lines still arrive.
  start({"out=3", "exit=0"}, dir_ / "missing/tarnwick.log");
  ASSERT_TRUE(finish());
  EXPECT_EQ(out(), "line 1\nline 2\nline 3\n");
}

TEST_F(MonitorTest, AFailedWriteToStandardOutputSkipsTheLogFile) {
  {
    std::lock_guard lk(mu_);
    stdoutFails_ = true;
  }
  start({"out=3", "exit=0"}, dir_ / "tarnwick.log");
  ASSERT_TRUE(finish());
  // The file is not touched before a successful write to standard output, so it is not even
  // created.
  EXPECT_FALSE(dir_.Exists("tarnwick.log"));
}

TEST_F(MonitorTest, AProgramTheChildLeftHoldingItsStreamsDoesNotHoldTheMonitor) {
  // The streams never reach their end while the sleeper holds them; the copiers stop because they
  // are told that the child ended, after reading what was left in the pipe.
  start({"print=before", "sleeper=20", "exit=0"});
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(out(), "before\n");
}

TEST_F(MonitorTest, AChildThatCannotBeStartedIsFatal) {
  // The panic path and restart functions stay empty: the failed start returns from the loop before
  // either is called. No thread is needed for the same reason.
  MonitorSetup s;
  s.clock = &clock_;
  s.args = {dir_ / "no-such-program"};
  s.env = env_;
  s.writeStdout = [](std::string_view) { return true; };
  s.stopSignals = &stop_;
  s.restartSignals = &restart_;
  auto code = runMonitor(std::move(s));
  ASSERT_FALSE(code);
  EXPECT_THAT(code.error().Text(), HasSubstr("no such file or directory"));
}

// The real monitor as a process: a child's exit code 4 replaces it by a
// fresh start of the program, which is a monitor again.
TEST(MonitorProcess, ExitFourStartsTheProgramAgainAsAMonitor) {
  fs::testutil::TempDir dir;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(),
                                  "XDG_CONFIG_HOME=" + dir.path()};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  auto p = exec::Process::Start(exec::Command{
      .args = {helperPath(), "count=" + (dir / "count"), "env=" + (dir / "env"), "exit=4,0"},
      .env = env,
      .out = exec::Stdio::kPipe,
      .errToOut = true});
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  // Reads to the end of the stream before waiting, so the process cannot block on a full pipe.
  for (ssize_t n; (n = ::read((*p)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  auto st = (*p)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String() << "\n" << out;
  EXPECT_EQ(count(out, "INFO: Starting tarnwick\n"), 2u) << out;
  EXPECT_EQ(count(out, "INFO: Restarting monitor...\n"), 1u) << out;
  // Equal counts mean that the monitor's lines are the only output.
  EXPECT_EQ(count(out, "[monitor] "), count(out, "\n")) << out;
  auto records = envRecords(dir.Read("env"));
  ASSERT_EQ(records.size(), 2u);
  // Both children of the one process, which was a new monitor the second
  // time: no QMRESTART.
  const std::string ppid = "ppid=" + std::to_string((*p)->Pid());
  for (const auto& r : records) {
    // Replacing the program keeps the process id, so both children name the same parent although
    // the second belongs to a new monitor.
    EXPECT_EQ(r.back(), ppid);
    EXPECT_THAT(r, Not(Contains("QMRESTART=yes")));
    EXPECT_THAT(r, Contains("QMMONITORED=yes"));
  }
}

TEST(MonitorProcess, TheProgramRunsItsChildUnderTheMonitorAndStopsItInOrder) {
  // A first start: the default configuration names outside services.
  if (!httpclient::testing::CanMakeLoopbackNamespace()) GTEST_SKIP() << "no network namespaces";
  testutil::ProgramEnv env;
  env.IsolateNetwork();
  auto child = env.Start({"-home", env.dir() / "home-dir"});
  // The signal must find the child fully running, so wait for a line it prints itself.
  ASSERT_TRUE(child->WaitForOutput("My ID:", std::chrono::seconds(60))) << child->out;
  // Goes to the monitor process, which passes it on to its child; the "Exiting" line below is the
  // child's answer.
  child->Signal(SIGTERM);
  auto r = child->Wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The real program logs the time, hence the digits between prefix and level; this line may be
  // the very first of the output.
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"((^|\n)\[monitor\] [0-9:]+ INFO: Starting tarnwick\n)"))
      << r.out;
  // The child's lines carry its device prefix.
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\n\[[A-Z0-9]{5}\] [0-9:]+ INFO: My ID: )")) << r.out;
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"(\n\[[A-Z0-9]{5}\] [0-9:]+ INFO: Exiting\n)")) << r.out;
  EXPECT_TRUE(
      RE2::PartialMatch(r.out, R"(\n\[monitor\] [0-9:]+ INFO: Signal 15 received; exiting\n)"))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("tarnwick exited")));
}

}  // namespace
}  // namespace tw::tarnwick
