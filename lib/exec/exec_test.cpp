/*
 * Runs real children, mostly small shell scripts, and checks what they print, how they end and
 * what they leave behind. The helpers sh and output build a script command and collect its
 * standard output, while the fixture supplies a temporary directory for programs and marker files.
 * Some tests change this process's signals or environment first, to see what a child takes over.
 * The last test needs no child and decodes hand-made wait statuses.
 */
#include "exec/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "exec/testing.h"
#include "fs/testing.h"

namespace tw::exec {
namespace {

using ::testing::HasSubstr;

// Reads fd to its end.
std::string readAll(int fd) {
  // The end comes only when every copy of the write end is closed, so this also waits for
  // descendants of the child that still hold it.
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

// Runs a shell snippet with its output piped back; returns that output.
std::string output(Command cmd) {
  cmd.out = Stdio::kPipe;
  auto p = Process::Start(cmd);
  if (!p) return "start failed: " + p.error().Text();
  // Reads before waiting: a child with more output than the pipe holds would otherwise block on
  // its write while Wait blocks on the child.
  std::string out = readAll((*p)->StdoutFd());
  EXPECT_TRUE((*p)->Wait());
  return out;
}

Command sh(std::string script) { return Command{.args = {"/bin/sh", "-c", std::move(script)}}; }

class ExecTest : public ::testing::Test {
 protected:
  // An executable script in the test's directory.
  std::string program(const std::string& name, const std::string& body, mode_t mode = 0755) {
    dir_.Write(name, body);
    ::chmod((dir_ / name).c_str(), mode);
    return dir_ / name;
  }
  fs::testutil::TempDir dir_;
};

TEST_F(ExecTest, LookPathSearchesEachDirectoryForAnExecutableFile) {
  program("a/tool", "#!/bin/sh\n", 0644);                // not executable
  std::filesystem::create_directories(dir_ / "b/tool");  // a directory of that name
  std::string want = program("c/tool", "#!/bin/sh\n");
  // The first two directories each hold a "tool" that fails one half of the check, the execute bit
  // or the file type, so the search must pass both to reach the third.
  const std::string path = (dir_ / "a") + ":" + (dir_ / "b") + ":" + (dir_ / "c");
  auto found = LookPath("tool", path);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, want);

  auto missing = LookPath("chrome", path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Text(), "exec: \"chrome\": executable file not found in $PATH");

  // A name holding "/" is not searched.
  EXPECT_EQ(LookPath(want, "/nonexistent").value_or(""), want);
  // The slash rules out a search, so the good copy in c does not rescue the non-executable one.
  EXPECT_FALSE(LookPath(dir_ / "a/tool", path));
  EXPECT_FALSE(LookPath("", path));
}

TEST_F(ExecTest, RunReportsTheExitStatus) {
  // An empty error converts to false, so this expects success.
  EXPECT_FALSE(exec::Run(sh("exit 0")));
  EXPECT_EQ(exec::Run(sh("exit 3")).Text(), "exit status 3");
  EXPECT_EQ(exec::Run(sh("kill -KILL $$")).Text(), "signal: killed");
  EXPECT_EQ(exec::Run(sh("kill -TERM $$")).Text(), "signal: terminated");
  auto err = exec::Run(Command{.args = {"tw-no-such-program"}});
  EXPECT_TRUE(base::Is(err, ErrNotFound)) << err.Text();
}

TEST_F(ExecTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::vector<std::string> args = {"a b", "$(echo x)", "'q'", "*", ""};
  Command cmd = sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  // The shell takes the first word after the script as $0. This "sh" fills that place, so "$@"
  // starts with the first real argument.
  cmd.args.push_back("sh");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  EXPECT_EQ(output(cmd), "[a b][$(echo x)]['q'][*][]");
}

TEST_F(ExecTest, StreamsGoWhereTheCommandSays) {
  Command both = sh("echo out; echo err >&2");
  both.out = Stdio::kPipe;
  both.err = Stdio::kPipe;
  auto p = Process::Start(both);
  ASSERT_TRUE(p) << p.error().Text();
  // Reading one stream to its end before the other works because these few bytes fit in a pipe; a
  // child that filled stderr first would hang.
  EXPECT_EQ(readAll((*p)->StdoutFd()), "out\n");
  EXPECT_EQ(readAll((*p)->StderrFd()), "err\n");
  EXPECT_TRUE((*p)->Wait()->Success());

  Command merged = sh("echo out; echo err >&2");
  // The shell writes the lines one after the other into a single pipe, so their order is fixed.
  merged.errToOut = true;
  EXPECT_EQ(output(merged), "out\nerr\n");

  Command quiet = sh("echo err >&2; echo out");
  quiet.err = Stdio::kNull;
  EXPECT_EQ(output(quiet), "out\n");

  // Standard input is /dev/null unless inherited.
  EXPECT_EQ(output(sh("cat; echo end")), "end\n");
}

TEST_F(ExecTest, TheGivenEnvironmentIsAllTheChildSeesAndItsPathFindsTheProgram) {
  ::setenv("TW_EXEC_TEST_OWN", "1", 1);
  program("bin/tw-env-tool",
          "#!/bin/sh\nprintf '%s|%s|%s' \"$A\" \"$PATH\" \"${TW_EXEC_TEST_OWN-unset}\"\n");
  // The tool exists only in the directory named by this PATH, so starting it at all proves which
  // PATH was searched.
  Command cmd{.args = {"tw-env-tool"},
              .env = std::vector<std::string>{"PATH=" + (dir_ / "bin"), "A=1"}};
  EXPECT_EQ(output(cmd), "1|" + (dir_ / "bin") + "|unset");
  // Without one, the process's own environment.
  EXPECT_EQ(output(sh("printf %s \"$TW_EXEC_TEST_OWN\"")), "1");
}

TEST_F(ExecTest, AProcessGroupOfItsOwnOnlyWhenAskedFor) {
  // Field 5 of /proc/<pid>/stat is the process group.
  const std::string script = "cut -d' ' -f5 /proc/$$/stat; echo $$";
  std::string same = output(sh(script));
  EXPECT_EQ(same.substr(0, same.find('\n')), std::to_string(::getpgrp()));

  Command own = sh(script);
  own.newProcessGroup = true;
  std::string lines = output(own);
  auto nl = lines.find('\n');
  // For "4242\n4242\n" the first break is at 4 and the size is 10, so the second number is 4
  // characters from position 5, without its final newline. Group and process ID are equal only for
  // a group leader.
  EXPECT_EQ(lines.substr(0, nl), lines.substr(nl + 1, lines.size() - nl - 2)) << lines;
}

TEST_F(ExecTest, ChildrenStartWithNoSignalBlockedOrIgnored) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  // The old mask and handlers are restored before the first assertion, because a failed ASSERT
  // leaves the function at once and later tests would inherit the changes.
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  // Ignored signals stay ignored across an exec unless they are reset, so these two would show up
  // in the child.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto oldInt = ::signal(SIGINT, SIG_IGN);
  // The shell replaces itself by grep, which so reads the mask the child
  // started with (a shell blocks signals while it waits for its children).
  std::string out = output(sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::signal(SIGINT, oldInt);
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  // Bit n-1 stands for signal n: an ignored SIGINT (2) would show as 0x2 and SIGPIPE (13) as
  // 0x1000. Blanks in the format also match the tab and the line break.
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u) << out;
  // The C library keeps signals 32 and 33 to itself; signals 1 to 31 count.
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << out;
}

TEST_F(ExecTest, ASignalNeverReachesAReapedProcess) {
  auto p = Process::Start(sh("exit 0"));
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)->Wait()->Success());
  EXPECT_EQ((*p)->Signal(SIGTERM), ErrProcessDone);
}

TEST_F(ExecTest, SignalReachesARunningProcessWhileAnotherThreadWaits) {
  auto p = Process::Start(Command{.args = {"/bin/sleep", "60"}});
  ASSERT_TRUE(p);
  base::Result<ExitStatus> st;
  // The signal may arrive before or after Wait begins; the result is the same, since the process
  // stays unreaped until Wait collects it. The join must come before st is read.
  std::thread waiter([&] { st = (*p)->Wait(); });
  EXPECT_FALSE((*p)->Signal(SIGTERM));
  waiter.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal(), SIGTERM);
  EXPECT_EQ(st->String(), "signal: terminated");
}

TEST_F(ExecTest, AProcessDroppedUnwaitedIsReaped) {
  std::string marker = dir_ / "ran";
  {
    // Leaving the block destroys the Process without a Wait, which hands the child to the detached
    // reaper.
    auto p = Process::Start(sh("touch '" + marker + "'"));
    ASSERT_TRUE(p);
  }
  // The child ran and nothing of it stays, not even a zombie.
  EXPECT_TRUE(testutil::Eventually([&] { return dir_.Exists("ran"); }));
  // Polled because the reaper works in its own time. The list covers all children of the test
  // process, so one left by an earlier test would fail this too.
  EXPECT_TRUE(testutil::Eventually([] { return testutil::Children().empty(); }));
}

TEST(ExitStatus, TextsFollowTheWayTheProcessEnded) {
  // Linux wait statuses built by hand: the exit code sits in the second byte, so code 3 is 768;
  // the low seven bits hold the signal and 0x80 marks a core dump.
  const struct {
    int raw;
    std::string text;
    int code;
  } cases[] = {
      {0, "exit status 0", 0},
      {3 << 8, "exit status 3", 3},
      {SIGKILL, "signal: killed", -1},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)", -1},
  };
  for (const auto& c : cases) {
    ExitStatus st{c.raw};
    EXPECT_EQ(st.String(), c.text);
    EXPECT_EQ(st.ExitCode(), c.code) << c.text;
    EXPECT_EQ(st.Success(), c.raw == 0) << c.text;
  }
}

}  // namespace
}  // namespace tw::exec
