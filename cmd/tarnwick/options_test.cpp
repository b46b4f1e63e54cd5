/*
 * Runs the option parser and the environment readers over tables of inputs. The parser tests pass
 * explicit defaults and so do not depend on the environment, while the last two tests set the
 * variables they need before each call. Refusals are checked through the returned ParseExit, which
 * works because the parser reports its result and does not end the process.
 */
#include "options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/envguard_test.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses arguments that are expected to be accepted. A refusal is recorded as a failure together
// with the parser's text, and fresh options are returned so that the remaining rows still run.
RuntimeOptions parse(std::vector<std::string> args, const RuntimeOptions& d = {}) {
  auto r = parseCommandLineOptions(args, d);
  EXPECT_TRUE(r) << (r ? "" : r.error().stderrText);
  return r ? *r : RuntimeOptions{};
}

// Covers joined and separate values, one and two dashes, a repeated option, an option-like value
// and an empty value.
TEST(Options, ValueForms) {
  struct Row {
    std::vector<std::string> args;
    std::function<bool(const RuntimeOptions&)> check;
  } rows[] = {
      {{"-home", "/d"}, [](const auto& o) { return o.confDir == "/d"; }},
      {{"-home=/d"}, [](const auto& o) { return o.confDir == "/d"; }},
      {{"--home=/d"}, [](const auto& o) { return o.confDir == "/d"; }},
      {{"-home", "-paths"}, [](const auto& o) { return o.confDir == "-paths" && !o.showPaths; }},
      {{"-home=/a", "-home=/b"}, [](const auto& o) { return o.confDir == "/b"; }},
      {{"-logfile="}, [](const auto& o) { return o.logFile.empty(); }},
      {{"-logflags", "3"}, [](const auto& o) { return o.logFlags == 3; }},
      {{"-logflags=0x10"}, [](const auto& o) { return o.logFlags == 16; }},
      {{"-logflags=-1"}, [](const auto& o) { return o.logFlags == -1; }},
      {{"-paused"}, [](const auto& o) { return o.paused; }},
      {{"-paused=false"}, [](const auto& o) { return !o.paused; }},
      {{"-no-restart=0"}, [](const auto& o) { return !o.noRestart; }},
      {{"-gui-address", "http://127.0.0.1:1"},
       [](const auto& o) { return o.guiAddress == "http://127.0.0.1:1"; }},
      {{"-generate", "~/keys", "-reset-deltas", "-audit", "-verbose", "-unpaused", "-no-browser"},
       [](const auto& o) {
         return o.generateDir == "~/keys" && o.resetDeltaIdxs && o.auditEnabled && o.verbose &&
                o.unpaused && o.noBrowser;
       }},
      {{"--"}, [](const auto& o) { return o.confDir.empty(); }},
  };
  // Starts with noRestart true, so the "-no-restart=0" row passes only if the parser really clears
  // the field; with a false default it would pass even if the value were ignored.
  RuntimeOptions defaults;
  defaults.noRestart = true;
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_TRUE(r.check(parse(r.args, defaults)));
  }
}

// Among the rows, the empty argument after "-paths" stops parsing, so "-version" is not reached
// and the complaint names an empty string.
TEST(Options, RefusalsExitWithCodeTwo) {
  struct Row {
    std::vector<std::string> args;
    std::string complaint;
  } rows[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"stray"}, "unexpected argument: stray"},
      {{"-"}, "unexpected argument: -"},
      {{"-paths", "", "-version"}, "unexpected argument: "},
      {{"---home"}, "bad flag syntax: ---home"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-logfile"}, "flag needs an argument: -logfile"},
      {{"-logflags", "2x"}, "invalid value \"2x\" for flag -logflags: parse error"},
      {{"-logflags=99999999999"}, "invalid value \"99999999999\" for flag -logflags"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.complaint);
    auto res = parseCommandLineOptions(r.args, {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, 2);
    // A prefix match, because the usage follows the complaint and the out-of-range row leaves off
    // the ending ": parse error".
    EXPECT_THAT(res.error().stderrText, StartsWith(r.complaint));
    EXPECT_THAT(res.error().stderrText, HasSubstr(usageText({})));
  }
}

// The text must equal the usage exactly, so a complaint line before it would fail the test.
TEST(Options, HelpIsTheUsageWithSuccess) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto res = parseCommandLineOptions(std::vector<std::string>{h}, {});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, 0);
    EXPECT_EQ(res.error().stderrText, usageText({}));
  }
}

// Empty strings must act like unset variables, as the third row shows. With TWTRACE set the flags
// become 23, which is date 1, time 2, microseconds 4 and short filename 16.
TEST(Options, EnvironmentDefaults) {
  struct Row {
    const char* noRestart;
    const char* trace;
    bool wantNoRestart;
    int wantFlags;
  } rows[] = {
      {nullptr, nullptr, false, 2},
      {"1", nullptr, true, 2},
      {"", "", false, 2},
      {nullptr, "model", false, 23},
  };
  for (const auto& r : rows) {
    // The guards come before the call because the variables are read during it. The third row
    // expects false right after a row that gave true, so a value remembered from an earlier call
    // would fail.
    config::EnvGuard a("TWNORESTART", r.noRestart), b("TWTRACE", r.trace);
    config::EnvGuard c("TWGUIASSETS", "/assets"), d("TWPROFILER", "127.0.0.1:9090");
    config::EnvGuard e("TWCPUPROFILE", nullptr), f("QMRESTART", "yes");
    RuntimeOptions o = defaultRuntimeOptions();
    EXPECT_EQ(o.noRestart, r.wantNoRestart);
    EXPECT_EQ(o.logFlags, r.wantFlags);
    EXPECT_EQ(o.logFile, "-");
    EXPECT_EQ(o.assetDir, "/assets");
    EXPECT_EQ(o.profiler, "127.0.0.1:9090");
    EXPECT_FALSE(o.cpuProfile);
    EXPECT_TRUE(o.qmRestarting);
  }
}

// Either TWNORESTART or QMMONITORED alone is enough to make the inner process, and TWNOUPGRADE has
// no effect on that role.
TEST(Options, ProcessRoles) {
  struct Row {
    const char* noRestart;
    const char* monitored;
    const char* noUpgrade;
    bool inner, noUpgradeFromEnv;
  } rows[] = {
      {nullptr, nullptr, nullptr, false, false}, {"1", nullptr, nullptr, true, false},
      {nullptr, "yes", nullptr, true, false},    {"", "", "", false, false},
      {nullptr, nullptr, "1", false, true},
  };
  for (const auto& r : rows) {
    config::EnvGuard a("TWNORESTART", r.noRestart), b("QMMONITORED", r.monitored),
        c("TWNOUPGRADE", r.noUpgrade);
    ProcessRoles p = readProcessRoles();
    EXPECT_EQ(p.innerProcess, r.inner);
    EXPECT_EQ(p.noUpgradeFromEnv, r.noUpgradeFromEnv);
  }
}

}  // namespace
}  // namespace tw::tarnwick
