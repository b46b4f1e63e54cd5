/*
 * Checks the root logger, its facilities and the recorders fed by them through their public calls.
 * Most cases create their own root with New(), send its output to a vector and compare whole
 * lines, with the flags at 0 where a time stamp would get in the way. The case for facility
 * switches in the environment works on the process-wide DefaultLogger() instead. Cases that set
 * TWTRACE, QMTRACE or LOGGER_DISCARD unset them again, since the variables belong to the whole
 * process.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "logger/recorder.h"

namespace tw::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A fresh root logger whose output is kept in `out`.
struct Captured {
  // The output function holds this object's address, so a Captured must stay where it was built: a
  // copy would share the root and still write into the first one's `out`.
  Captured() : l(New()) {
    l.SetOutput([this](std::string_view s) { out.emplace_back(s); });
  }
  Logger l;
  std::vector<std::string> out;
};

TEST(Logger, WarnlnWritesMarkerAndFeedsHandlersUpToItsLevel) {
  Captured c;
  c.l.SetFlags(0);
  std::vector<std::pair<int, std::string>> seen;
  for (int lvl = 0; lvl <= 4; lvl++) {
    // Each record packs both levels into one number: the handler registered at 2 that receives a
    // warning (3) stores 2 * 10 + 3 = 23.
    c.l.AddHandler(static_cast<LogLevel>(lvl), [&seen, lvl](LogLevel got, const std::string& m) {
      seen.emplace_back(lvl * 10 + static_cast<int>(got), m);
    });
  }
  c.l.Warnln("a", 1);
  EXPECT_THAT(c.out, ElementsAre("WARNING: a 1\n"));
  // Handlers of levels 0..3 each see level 3 and the trimmed text; level 4 does not.
  EXPECT_THAT(seen,
              ElementsAre(std::pair{3, std::string("a 1")}, std::pair{13, std::string("a 1")},
                          std::pair{23, std::string("a 1")}, std::pair{33, std::string("a 1")}));
}

// An output's owner may end it once it is replaced: the replacement waits
// for a line still being written to it.
TEST(Logger, ReplacingTheOutputWaitsForALineBeingWritten) {
  Logger l = New();
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, release = false, replaced = false;
  // Holds the line inside the output until `release` is set; waiting on cv gives up mu meanwhile,
  // so the other threads can use the flags.
  l.SetOutput([&](std::string_view) {
    std::unique_lock lk(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  std::thread writer([&] { l.Infoln("a line"); });
  {
    // The writer must be inside the old output before the replacer starts, or the replacement
    // would have nothing to wait for.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return writing; });
  }
  std::thread replacer([&] {
    l.SetOutput([](std::string_view) {});
    std::lock_guard lk(mu);
    replaced = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // `replaced` turns true only after SetOutput returns, so it must stay false for the full 200
    // ms. EXPECT rather than ASSERT, as leaving here would destroy joinable threads and end the
    // process.
    EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return replaced; }));
    release = true;
    cv.notify_all();
  }
  writer.join();
  replacer.join();
  EXPECT_TRUE(replaced);
}

TEST(Logger, FormattedLineEndingInNewlineIsOneLine) {
  Captured c;
  c.l.SetFlags(0);
  c.l.SetPrefix("[start] ");
  c.l.Infof("hello {}\n", "there");
  c.l.Verbosef("took {}", base::Milliseconds(150));
  EXPECT_THAT(c.out, ElementsAre("[start] INFO: hello there\n", "[start] VERBOSE: took 150ms\n"));
}

TEST(Logger, ControlCharactersInTheTextAreEscaped) {
  // Names from the configuration, peers or the disk reach log lines; none
  // may drive the terminal the log is read on.
  struct Row {
    std::string text;
    // Expected in the output and in the handler alike. In the inputs, the literal with U+009B is
    // split before 2J because a hex escape would swallow the 2, and the NUL is appended as a
    // string because a plain literal would be cut off there.
    std::string written;
  } rows[] = {
      {"ctl\x01\x1b[31mred", "ctl\\x01\\x1b[31mred"},
      {"bell\a back\b cr\r vt\v ff\f del\x7f nul" + std::string(1, '\0'),
       "bell\\a back\\b cr\\r vt\\v ff\\f del\\x7f nul\\x00"},
      {"c1 \xc2\x9b"
       "2J and a lone \x9b",
       "c1 \\u009b2J and a lone \\x9b"},
      {"tab\tand\nnewline stay, as do caf\xc3\xa9 and \xe2\x82\xac",
       "tab\tand\nnewline stay, as do caf\xc3\xa9 and \xe2\x82\xac"},
      {"Latin-1 caf\xe9 is not a control", "Latin-1 caf\xe9 is not a control"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.written);
    Captured c;
    c.l.SetFlags(0);
    std::string handled;
    c.l.AddHandler(LogLevel::kInfo, [&](LogLevel, const std::string& m) { handled = m; });
    c.l.Infof("folder {}", r.text);
    c.l.Warnln("device", r.text);
    EXPECT_THAT(c.out, ElementsAre("INFO: folder " + r.written + "\n",
                                   "WARNING: device " + r.written + "\n"));
    EXPECT_EQ(handled, "device " + r.written);
  }
}

TEST(Logger, FlagsChooseTheFieldsBeforeTheMarker) {
  Captured c;
  c.l.SetFlags(kFlagDate | kFlagTime | kFlagMicroseconds | kFlagShortFile | kFlagUTC);
  c.l.Infof("x");
  ASSERT_EQ(c.out.size(), 1u);
  EXPECT_THAT(
      c.out[0],
      MatchesRegex(
          R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} logger_test\.cpp:[0-9]+: INFO: x
$)"));
  c.l.SetFlags(kFlagLongFile);
  c.l.Infof("y");
  // The long form is the path the compiler was given: absolute, or relative
  // to the build directory when the compiler cache rewrites it.
  EXPECT_THAT(c.out[1], MatchesRegex(R"(^[./].*/lib/logger/logger_test\.cpp:[0-9]+: INFO: y
$)"));
}

TEST(Logger, FacilityDebugLinesOnlyWhileSwitchedOn) {
  Captured c;
  // `f` shares the root of `c.l`: its lines land in c.out, and it follows flags and switches set
  // through `c.l`.
  Logger f = c.l.NewFacility("model", "The root hub");
  int handled = 0;
  c.l.AddHandler(LogLevel::kDebug, [&](LogLevel, const std::string&) { handled++; });
  EXPECT_EQ(c.l.Flags(), kDefaultFlags);
  f.Debugf("hidden {}", 1);
  EXPECT_TRUE(c.out.empty());
  EXPECT_EQ(handled, 0);

  // Flips the switch `f` already holds, without a new registration, and raises the flags from 2 to
  // 1 + 2 + 4 + 16 = 23.
  c.l.SetDebug("model", true);
  EXPECT_EQ(c.l.Flags(), kDebugFlags);
  f.Debugf("shown {}", 2);
  ASSERT_EQ(c.out.size(), 1u);
  EXPECT_THAT(
      c.out[0],
      MatchesRegex(R"(^[0-9/]{10} [0-9:]{8}\.[0-9]{6} logger_test\.cpp:[0-9]+: DEBUG: shown 2
$)"));
  EXPECT_EQ(handled, 1);

  // Switching off also leaves the flags at 23.
  c.l.SetFlags(0);
  // The flags were set to 0 just above so that 23 afterwards can only come from this call.
  c.l.SetDebug("model", false);
  EXPECT_EQ(c.l.Flags(), kDebugFlags);
  f.Debugln("hidden", "again");
  EXPECT_EQ(c.out.size(), 1u);

  // The root logger's own debug lines are always written.
  c.l.Debugln("root");
  EXPECT_EQ(c.out.size(), 2u);
}

TEST(Logger, RegisteringAgainSwitchesOffAndOnlyDescribedAreListed) {
  Captured c;
  c.l.NewFacility("db", "The database layer");
  c.l.NewFacility("relay", "");
  c.l.SetDebug("db", true);
  c.l.SetDebug("relay", true);
  c.l.SetDebug("neverRegistered", true);
  EXPECT_THAT(c.l.Facilities(),
              ElementsAre(std::pair{std::string("db"), std::string("The database layer")}));
  auto on = c.l.FacilityDebugging();
  // Compared as sets because FacilityDebugging() promises no order.
  EXPECT_EQ(std::set(on.begin(), on.end()),
            (std::set<std::string>{"db", "relay", "neverRegistered"}));
  c.l.NewFacility("db", "The database layer");
  EXPECT_FALSE(c.l.ShouldDebug("db"));
  EXPECT_FALSE(c.l.ShouldDebug("unknown"));
}

TEST(Logger, EnvironmentSwitchesFacilitiesAtRegistration) {
  struct Case {
    const char* twtrace;
    const char* qmtrace;
    const char* name;
    bool want;
  } cases[] = {
      {"modelx", "", "model", true},  // plain substring of the whole value
      {"db,sync", "", "sync", true},   {"db", "", "model", false},  {"all", "", "beacon", true},
      {"ALL", "", "beacon", false},    {"fs", "", "fs", false},  // fs reads QMTRACE
      {"", "walkfs", "fs", true},                                // walkfs turns on fs too
      {"", "walkfs", "walkfs", true},  {"", "fs", "walkfs", false}, {"", "all", "dialer", true},
      {"all", "all", "sha256", false},  // run time only
  };
  const Logger& root = DefaultLogger();
  for (const auto& c : cases) {
    setenv("TWTRACE", c.twtrace, 1);
    setenv("QMTRACE", c.qmtrace, 1);
    // Clears what an earlier row left, as for beacon, which is on in one row and expected off in
    // the next. SetDebug also sets the flags to 23, so they must be reset after it, not before.
    root.SetDebug(c.name, false);
    root.SetFlags(kDefaultFlags);
    Facility(c.name, "described");
    EXPECT_EQ(root.ShouldDebug(c.name), c.want) << c.twtrace << "|" << c.qmtrace << "|" << c.name;
    EXPECT_EQ(root.Flags(), kDefaultFlags) << "registration must not change the flags";
  }
  unsetenv("TWTRACE");
  unsetenv("QMTRACE");
}

TEST(Logger, StartFlagsAre23OnlyUnderTrace) {
  unsetenv("TWTRACE");
  EXPECT_EQ(DefaultLineFlags(), 2);
  setenv("TWTRACE", "db", 1);
  EXPECT_EQ(DefaultLineFlags(), 23);
  unsetenv("TWTRACE");
}

TEST(Logger, DiscardDropsOutputButHandlersStillRun) {
  setenv("LOGGER_DISCARD", "1", 1);
  // LOGGER_DISCARD counts while New() runs; it is unset straight after, and `l` still discards.
  Logger l = New();
  unsetenv("LOGGER_DISCARD");
  EXPECT_EQ(l.Flags(), 0);
  int handled = 0;
  l.AddHandler(LogLevel::kInfo, [&](LogLevel, const std::string&) { handled++; });
  testing::internal::CaptureStdout();
  l.Infof("dropped");
  l.Warnf("dropped too");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(handled, 2);
}

// EXPECT_EXIT runs the block in a child process and matches the child's standard error, so the
// output is sent to that descriptor; the raw write leaves nothing in a buffer when Fatalf ends the
// process.
TEST(LoggerDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger l = New();
        l.SetFlags(0);
        l.SetOutput([](std::string_view s) { (void)!::write(STDERR_FILENO, s.data(), s.size()); });
        l.Fatalf("cannot continue: {}", "disk gone");
      },
      ::testing::ExitedWithCode(1), "FATAL: cannot continue: disk gone");
}

TEST(Recorder, SystemLogKeepsFirstTenThenDotsThenNewest) {
  Captured c;
  auto rec = NewRecorder(c.l, LogLevel::kDebug, 250, 10);
  for (int i = 1; i <= 300; i++) c.l.Infof("line {}", i);
  auto lines = rec->Since(base::Time());
  ASSERT_EQ(lines.size(), 250u);
  for (int i = 0; i < 10; i++) EXPECT_EQ(lines[i].message, fmt::format("line {}", i + 1));
  EXPECT_EQ(lines[10].message, "...");
  for (int i = 11; i < 250; i++) EXPECT_EQ(lines[i].message, fmt::format("line {}", i + 51)) << i;
  EXPECT_EQ(lines[249].level, LogLevel::kInfo);
  rec->Clear();
  EXPECT_TRUE(rec->Since(base::Time()).empty());
}

TEST(Recorder, WarningsKeepsLastFiveAndIgnoresLowerLevels) {
  Captured c;
  // With `initial` 0 there is no pinned head and no dots: 7 warnings in 5 slots leave 3 to 7.
  auto rec = NewRecorder(c.l, LogLevel::kWarn, 5, 0);
  for (int i = 1; i <= 7; i++) {
    c.l.Warnf("warn {}", i);
    c.l.Infof("info {}", i);
  }
  std::vector<std::string> msgs;
  for (auto& l : rec->Since(base::Time())) msgs.push_back(l.message);
  EXPECT_THAT(msgs, ElementsAre("warn 3", "warn 4", "warn 5", "warn 6", "warn 7"));
}

TEST(Recorder, SinceReturnsOnlyStrictlyLaterLines) {
  base::FakeClock clock;
  Recorder rec(10, 0, clock);
  rec.Append(LogLevel::kInfo, "first");
  // The fake clock stands still until Advance, so this time equals that of the lines before and
  // after it, and Since must skip both.
  base::Time t = clock.Now();
  rec.Append(LogLevel::kInfo, "same instant");
  clock.Advance(base::kMillisecond);
  rec.Append(LogLevel::kInfo, "later");
  auto got = rec.Since(t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "later");
  EXPECT_TRUE(rec.Since(clock.Now()).empty());
}

}  // namespace
}  // namespace tw::logger
