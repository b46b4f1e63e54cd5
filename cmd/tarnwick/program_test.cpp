// The program as a user runs it: each test starts the built binary with a
// temporary HOME and XDG_CONFIG_HOME of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file_testing.h"
#include "base/platform.h"
#include "buildinfo.h"
#include "config/config.h"
#include "config/wrapper.h"
#include "program_testing.h"
#include "protocol/deviceid.h"
#include "versioncmp/compare.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testutil::ProgramEnv;
using testutil::RunResult;

using base::testing::readFile;

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The permission bits without the file type. A failed stat gives 0, a mode no caller expects, so a
// missing file fails the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Throws when dir is missing, so a true result also shows that the directory is still there.
bool emptyDir(const std::string& dir) { return std::filesystem::is_empty(dir); }

// The ID the program logged after "Device ID: ".
std::string loggedDeviceID(const std::string& out) {
  // Stays empty when no line matches.
  std::string id;
  RE2::PartialMatch(out, R"(Device ID: ([A-Z0-9-]{63}))", &id);
  return id;
}

// Builds the exact text of -paths. Everything lies under config except the log file and the GUI
// assets, which options or the environment can move, and the default sync folder, which follows
// home.
std::string pathsOutput(const std::string& config, const std::string& home,
                        const std::string& logFile, const std::string& assets) {
  return "Configuration file:\n\t" + config + "/setting.dat\n\n" + "Database directory:\n\t" +
         config + "/index-v0.14.0.db\n\n" + "Device private key & certificate files:\n\t" + config +
         "/key.pem\n\t" + config + "/cert.pem\n\n" + "HTTPS private key & certificate files:\n\t" +
         config + "/https-key.pem\n\t" + config + "/https-cert.pem\n\n" + "Log file:\n\t" +
         logFile + "\n\n" + "GUI override directory:\n\t" + assets + "\n\n" +
         "Default sync folder directory:\n\t" + home + "/Sync\n\n";
}

TEST(Program, VersionPrintsOneLineAndCreatesNothing) {
  // The bracketed part near the end is optional, and the architecture comes from the build, so the
  // pattern is not tied to one machine type.
  const std::string pattern = R"(tarnwick v\d+\.\d+\.\d+\S* "[^"]*" \((gcc|clang)-[\d.]+ linux-)" +
                              std::string(base::Arch()) +
                              R"(\) \S*@\S* \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC( \[.+\])?\n)";
  // Main tests showVersion before the other actions, so the version wins wherever it stands among
  // the arguments; the last two rows would otherwise generate keys or reset the database.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version"},
           {"-version", "-home", "somewhere", "-paths", "-generate", "keys", "-reset-database"},
           {"-reset-database", "-version=true"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramEnv env;
    RunResult r = env.Run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, Build().LongVersion + "\n");
    EXPECT_TRUE(RE2::FullMatch(r.out, pattern)) << r.out;
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_TRUE(emptyDir(env.home()));
    EXPECT_TRUE(emptyDir(env.xdg()));
    EXPECT_TRUE(emptyDir(env.dir().path() + "/home"));
    // Relative names resolve against the temporary directory, which is the default working
    // directory of a run.
    EXPECT_FALSE(exists(env.dir() / "somewhere"));
    EXPECT_FALSE(exists(env.dir() / "keys"));
  }
}

TEST(Program, OwnVersionIsNoOlderThanTheLastThatLacksLinks) {
  // Peers of our own client below v0.14.14 get no symbolic links; the model
  // asks exactly this comparison.
  EXPECT_GE(versioncmp::CompareVersions(Build().Version, "v0.14.14"), versioncmp::Equal)
      << Build().Version;
  // Main ends with a fatal line when this check fails, so a version it rejects would stop every
  // run, even -version.
  EXPECT_TRUE(checkVersion(Build().Version).ok());
}

TEST(Program, HomeOptionTakesTheNextArgumentOrAnEqualsValue) {
  ProgramEnv env;
  const std::string d = env.dir() / "conf";
  // No -logfile is given, so the log file shows as "-"; the GUI directory follows the
  // configuration directory.
  const std::string want = pathsOutput(d, env.home(), "-", d + "/gui");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-home", d, "-paths"}, {"-home=" + d, "-paths"}, {"--home", d, "--paths"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = env.Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, want);
  }
  // -paths returns before the step that creates the configuration directory.
  EXPECT_FALSE(exists(d));
}

// Main prints the parser's text to standard error and returns its code before it creates any
// directory, so nothing is written even when a valid action precedes the mistake. In the last row
// "--" ends the options: "-paths" after it is a stray argument, and "-generate x" does not run.
TEST(Program, BadCommandLineExitsWithUsageAndWritesNothing) {
  struct Row {
    std::vector<std::string> args;
    std::string complaint;
  } rows[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-paths", "stray"}, "unexpected argument: stray"},
      {{"-logflags", "many"}, "invalid value \"many\" for flag -logflags: parse error"},
      {{"-home"}, "flag needs an argument: -home"},
      {{"-paused=maybe"}, "invalid boolean value \"maybe\" for -paused: parse error"},
      {{"-generate", "x", "--", "-paths"}, "unexpected argument: -paths"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.complaint);
    ProgramEnv env;
    RunResult res = env.Run(r.args);
    EXPECT_EQ(res.exitCode, 2);
    EXPECT_THAT(res.err, HasSubstr(r.complaint));
    EXPECT_THAT(res.err, HasSubstr("Usage:"));
    EXPECT_THAT(res.out, IsEmpty());
    EXPECT_TRUE(emptyDir(env.home()));
    EXPECT_TRUE(emptyDir(env.xdg()));
    EXPECT_FALSE(exists(env.dir() / "x"));
  }
}

TEST(Program, UsageShowsEveryOptionWithDefaultsAfterTheEnvironment) {
  const std::pair<std::string, std::string> options[] = {
      {"generate string", "Generate key and config in specified dir, then exit"},
      {"gui-address string", "Override GUI address (e.g. \"http://192.168.1.5:8886\")"},
      {"home string", "Set configuration directory"},
      {"logflags int", "Select information in log line prefix (see below)"},
      {"no-browser", "Do not start browser"},
      {"browser-only", "Open GUI in browser"},
      {"no-restart", "Disable monitor process, managed restarts and log file writing"},
      {"reset-database", "Reset the database, forcing a full rescan and resync"},
      {"reset-deltas", "Reset delta index IDs, forcing a full index exchange"},
      {"upgrade", "Perform upgrade"},
      {"upgrade-check", "Check for available upgrade"},
      {"version", "Show version"},
      {"paths", "Show configuration paths"},
      {"audit", "Write events to audit file"},
      {"verbose", "Print verbose log output"},
      {"paused", "Start with all devices and folders paused"},
      {"unpaused", "Start with all devices and folders unpaused"},
      {"logfile string", "Log file name (use \"-\" for stdout)"},
  };
  // An unknown option is used to get the usage text. This environment has neither TWNORESTART nor
  // TWTRACE, so the plain defaults show.
  ProgramEnv plain;
  RunResult r = plain.Run({"-bogus"});
  for (const auto& [name, help] : options) {
    EXPECT_THAT(r.err, HasSubstr("  -" + name + "\n    \t" + help)) << name;
  }
  EXPECT_THAT(r.err, HasSubstr("(see below) (default 2)\n"));
  EXPECT_THAT(r.err, HasSubstr("for stdout) (default \"-\")\n"));
  // The newline straight after the help shows that a default of false is not printed.
  EXPECT_THAT(r.err, HasSubstr("log file writing\n"));

  ProgramEnv traced;
  traced.SetEnv("TWNORESTART", "1");
  traced.SetEnv("TWTRACE", "1");
  r = traced.Run({"-bogus"});
  EXPECT_EQ(r.exitCode, 2);
  // With TWTRACE and TWNORESTART set, the printed defaults change: the line flags go from 2 to 23,
  // and no-restart becomes true.
  EXPECT_THAT(r.err, HasSubstr("(see below) (default 23)\n"));
  EXPECT_THAT(r.err, HasSubstr("log file writing (default true)\n"));
}

// Main refuses a log file only when no-restart is on and the name is neither empty nor "-". The
// check comes before the one-shot actions, so -paths can serve as a probe: it prints the paths and
// exits with 0 only when the check has passed.
TEST(Program, LogFileMayNotBeCombinedWithNoRestart) {
  const std::string fatal = "FATAL: -logfile may not be used with -no-restart or TWNORESTART";
  {
    ProgramEnv env;
    RunResult r = env.Run({"-no-restart", "-logfile", "x", "-paths"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr(fatal));
    EXPECT_TRUE(emptyDir(env.xdg()));
  }
  {
    // The line flags apply before the check: 0 leaves the bare marker.
    ProgramEnv env;
    RunResult r = env.Run({"-logflags", "0", "-no-restart", "-logfile", "x"});
    EXPECT_EQ(r.exitCode, 1);
    // The whole output is compared, which leaves no room for a time or any other prefix.
    EXPECT_EQ(r.out, fatal + "\n");
  }
  {
    ProgramEnv env;
    // The variable alone has the effect of -no-restart.
    env.SetEnv("TWNORESTART", "yes");
    RunResult r = env.Run({"-logfile=x", "-paths"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr(fatal));
  }
  {
    ProgramEnv env;
    // "-" is standard output rather than a file, so it is allowed.
    RunResult r = env.Run({"-no-restart", "-logfile", "-", "-paths"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Log file:\n\t-\n\n"));
  }
  {
    // An empty value passes the test and names the log-file location.
    ProgramEnv env;
    RunResult r = env.Run({"-no-restart", "-logfile=", "-paths"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Log file:\n\t" + env.configDir() + "/tarnwick.log\n\n"));
  }
}

TEST(Program, PathsFollowTheEnvironmentAndTheOptions) {
  // Holds the home, XDG and working directories that the rows share, so that their expected paths
  // can be written down before the runs.
  ProgramEnv env;
  struct Row {
    std::string name;
    std::vector<std::string> args;
    // nullopt removes the variable, which is a separate case from an empty value.
    std::map<std::string, std::optional<std::string>> vars;
    std::string config;  // expected configuration directory
    std::string logFile;
    std::string assets;  // empty: the configuration directory's "gui"
  } rows[] = {
      {"XDG_CONFIG_HOME", {"-paths"}, {}, env.configDir(), "-", ""},
      {"HOME alone",
       {"-paths"},
       {{"XDG_CONFIG_HOME", std::nullopt}},
       env.home() + "/.config/tarnwick",
       "-",
       ""},
      {"empty XDG_CONFIG_HOME",
       {"-paths"},
       {{"XDG_CONFIG_HOME", ""}},
       env.home() + "/.config/tarnwick",
       "-",
       ""},
      {"empty logfile",
       {"-paths", "-logfile="},
       {},
       env.configDir(),
       env.configDir() + "/tarnwick.log",
       ""},
      {"named logfile",
       {"-logfile", "/var/log/tw.log", "-paths"},
       {},
       env.configDir(),
       "/var/log/tw.log",
       ""},
      {"TWGUIASSETS", {"-paths"}, {{"TWGUIASSETS", "/srv/gui"}}, env.configDir(), "-", "/srv/gui"},
      {"relative home", {"-home", "rel/conf", "-paths"}, {}, env.dir() / "rel/conf", "-", ""},
      {"home under ~", {"-home", "~/conf", "-paths"}, {}, env.home() + "/conf", "-", ""},
      {"absolute home", {"-home", "/opt/tw/../tw2", "-paths"}, {}, "/opt/tw2", "-", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new environment for each row keeps one row's variables out of the next; its directories
    // are then pointed at the shared ones.
    ProgramEnv e;
    e.SetEnv("HOME", env.home());
    e.SetEnv("XDG_CONFIG_HOME", env.xdg());
    e.SetWorkDir(env.dir().path());
    // Comes last, so that a row can replace or remove what was just set.
    for (const auto& [k, v] : r.vars) e.SetEnv(k, v);
    RunResult res = e.Run(r.args);
    EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
    // The -home rows show how the path is built: "~/conf" expands to the home directory,
    // "rel/conf" is joined to the working directory, and "/opt/tw/../tw2" is cleaned to
    // "/opt/tw2".
    EXPECT_EQ(res.out, pathsOutput(r.config, env.home(), r.logFile,
                                   r.assets.empty() ? r.config + "/gui" : r.assets));
  }
  // None of the runs may have created anything in the shared directories.
  EXPECT_TRUE(emptyDir(env.home()));
  EXPECT_TRUE(emptyDir(env.xdg()));
}

// Locations are read from the environment before the command line is parsed, so a missing or empty
// HOME is fatal even for -version. XDG_CONFIG_HOME is still set in these runs and does not help.
TEST(Program, NoHomeDirectoryEndsEvenTheVersion) {
  for (const auto& home : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
    ProgramEnv env;
    env.SetEnv("HOME", home);
    RunResult r = env.Run({"-version"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(
        r.out,
        HasSubstr("FATAL: no home directory found - set $HOME (or the platform equivalent)"));
    EXPECT_THAT(r.out, Not(HasSubstr("tarnwick v")));
  }
}

TEST(Program, ResetDatabaseRemovesItAndTightensTheConfigurationDirectory) {
  ProgramEnv env;
  const std::string db = env.configDir() + "/index-v0.14.0.db";
  // A nested directory with a file in it, so that removing the database has to be recursive.
  std::filesystem::create_directories(db + "/sub");
  std::ofstream(db + "/sub/000001.log") << "records";
  std::ofstream(env.configDir() + "/setting.dat") << "kept";
  ::chmod(env.configDir().c_str(), 0755);

  RunResult r = env.Run({"-reset-database"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(exists(db));
  EXPECT_EQ(readFile(env.configDir() + "/setting.dat"), "kept");
  // The directory is ensured before the reset, which brings the 0755 set above down to 0700.
  EXPECT_EQ(modeOf(env.configDir()), 0700u);
}

// The configuration directory is ensured before the database is removed, so it appears even though
// there is nothing to reset. Removing a database that does not exist is no error.
TEST(Program, ResetDatabaseCreatesAMissingConfigurationDirectory) {
  ProgramEnv env;
  RunResult r = env.Run({"-reset-database"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(modeOf(env.configDir()), 0700u);
}

TEST(Program, BrowserOnlyReadsTheConfiguration) {
  ProgramEnv env;
  std::filesystem::create_directories(env.configDir());
  // The empty ID is the one openGUI loads the configuration with.
  config::Configuration c = config::New(protocol::EmptyDeviceID);
  c.GUI.Enabled = false;
  // Save returns an error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(config::Wrap(env.configDir() + "/setting.dat", c)->Save());
  RunResult r = env.Run({"-browser-only"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("WARNING: Browser: GUI is currently disabled"));

  // Without a configuration the first one, with the GUI on, is used unsaved,
  // and its URL opened; the opener's failure does not count.
  for (int code : {0, 1}) {
    ProgramEnv fresh;
    // The script writes its arguments, one to a line, to a file beside itself and exits with the
    // code under test.
    fresh.dir().Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit " +
                                          std::to_string(code) + "\n");
    ::chmod((fresh.dir() / "bin/xdg-open").c_str(), 0755);
    // Only this directory is searched, so no real opener can start. The script needs nothing else
    // from PATH: /bin/sh is named in full and printf is built into the usual shells.
    fresh.SetEnv("PATH", fresh.dir() / "bin");
    r = fresh.Run({"-browser-only"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The pattern must match the whole file, so this also shows that the opener got the URL as its
    // one argument.
    EXPECT_THAT(fresh.dir().Read("bin/xdg-open.args"),
                MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\n"));
    EXPECT_TRUE(emptyDir(fresh.xdg()));
  }
}

TEST(Program, GenerateWritesKeysAndConfigurationOnce) {
  ProgramEnv env;
  const std::string d = env.dir() / "gen";
  RunResult r = env.Run({"-generate", d});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(d + "/key.pem"), 0600u);
  EXPECT_TRUE(exists(d + "/cert.pem"));
  const std::string id = loggedDeviceID(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  auto myID = protocol::DeviceIDFromString(id);
  ASSERT_TRUE(myID);
  auto cfg = config::Load(d + "/setting.dat", *myID);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The configuration must hold a single device, and it must be the one whose ID was logged.
  EXPECT_EQ((*cfg)->Devices()->size(), 1u);
  EXPECT_TRUE((*cfg)->Device(*myID).second);
  EXPECT_THAT(r.out, Not(HasSubstr("will not overwrite")));
  // -generate works in the directory it is given and returns before the default configuration
  // directory would be created.
  EXPECT_TRUE(emptyDir(env.xdg()));

  // Kept to show that the second run leaves all three files byte for byte as they are.
  const std::string cert = readFile(d + "/cert.pem"), key = readFile(d + "/key.pem"),
                    setting = readFile(d + "/setting.dat");
  r = env.Run({"-generate=" + d});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Existing files cause warnings rather than an error, so the exit code stays 0.
  EXPECT_THAT(r.out, HasSubstr("WARNING: Key exists; will not overwrite."));
  EXPECT_THAT(r.out, HasSubstr("WARNING: Config exists; will not overwrite."));
  EXPECT_EQ(loggedDeviceID(r.out), id);
  EXPECT_EQ(readFile(d + "/cert.pem"), cert);
  EXPECT_EQ(readFile(d + "/key.pem"), key);
  EXPECT_EQ(readFile(d + "/setting.dat"), setting);
}

TEST(Program, GenerateBesideAnExistingKeyPairUsesItsDevice) {
  ProgramEnv env;
  const std::string d = env.dir() / "gen";
  RunResult first = env.Run({"-generate", d});
  ASSERT_EQ(first.exitCode, 0) << first.out;
  const std::string id = loggedDeviceID(first.out);
  // Only the configuration goes; the key pair, and with it the device ID, stays.
  std::filesystem::remove(d + "/setting.dat");

  RunResult r = env.Run({"-generate", d});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Key exists; will not overwrite."));
  // The ID is derived from the certificate, so an equal ID shows that no new pair took its place.
  EXPECT_EQ(loggedDeviceID(r.out), id);
  auto myID = protocol::DeviceIDFromString(id);
  ASSERT_TRUE(myID);
  auto cfg = config::Load(d + "/setting.dat", *myID);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE((*cfg)->Device(*myID).second);
  EXPECT_EQ((*cfg)->Devices()->size(), 1u);
}

// The device ID comes from the certificate, so a new pair written over a damaged or incomplete one
// would turn this into a different device. The run must therefore fail and leave what is there,
// whichever half is bad.
TEST(Program, GenerateNeverReplacesAnIdentityItCannotRead) {
  struct Row {
    std::string name;
    // Applied to a good, freshly generated pair.
    std::function<void(const std::string& dir)> damage;
    // "{}" marks where the directory goes, which is known only once the row's ProgramEnv exists.
    std::string why;  // the error after the files
  } rows[] = {
      {"damaged key", [](const std::string& d) { std::ofstream(d + "/key.pem") << "garbage"; },
       "tls: failed to find any PEM data in key input"},
      {"certificate alone", [](const std::string& d) { std::filesystem::remove(d + "/key.pem"); },
       "open {}/key.pem: no such file or directory"},
      {"key alone", [](const std::string& d) { std::filesystem::remove(d + "/cert.pem"); },
       "open {}/cert.pem: no such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProgramEnv env;
    const std::string d = env.dir() / "gen";
    ASSERT_EQ(env.Run({"-generate", d}).exitCode, 0);
    // Without this a configuration would already exist, and the last check could not show that the
    // failed run wrote none.
    std::filesystem::remove(d + "/setting.dat");
    row.damage(d);
    // Taken after the damage, since that is the state the run must preserve. Presence is compared
    // apart from content, so a missing file that came back empty would be noticed too.
    const bool hadCert = exists(d + "/cert.pem"), hadKey = exists(d + "/key.pem");
    const std::string cert = readFile(d + "/cert.pem"), key = readFile(d + "/key.pem");

    RunResult r = env.Run({"-generate", d});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("FATAL: Cannot load device certificate " + d +
                                 "/cert.pem and key " + d + "/key.pem: "));
    std::string why = row.why;
    // With d as "/tmp/a/gen" the text becomes "open /tmp/a/gen/key.pem: no such file or
    // directory". The damaged-key row has no "{}" and stays as it is.
    if (auto i = why.find("{}"); i != std::string::npos) why.replace(i, 2, d);
    // The leading "key.pem: " ties the cause to the fatal line checked above, and the newline
    // shows that nothing follows it.
    EXPECT_THAT(r.out, HasSubstr("key.pem: " + why + "\n"));
    EXPECT_EQ(exists(d + "/cert.pem"), hadCert);
    EXPECT_EQ(exists(d + "/key.pem"), hadKey);
    EXPECT_EQ(readFile(d + "/cert.pem"), cert);
    EXPECT_EQ(readFile(d + "/key.pem"), key);
    EXPECT_FALSE(exists(d + "/setting.dat"));
  }
}

// Covers an empty file and XML cut off in the middle of an element. The start must stop there,
// because going on with a first configuration and saving it would lose what the user's file still
// holds.
TEST(Program, AConfigurationThatCannotBeLoadedEndsTheStartAndIsLeftAsItIs) {
  struct Row {
    std::string file;
    std::string content;
    // Compared as a part of the output, so the XML row can stop before the offset and leave its
    // value open.
    std::string fatal;
  } rows[] = {
      {"setting.dat", "",
       "FATAL: Failed to load config: unexpected end of file. Truncated or empty configuration?"},
      {"setting.xml", "<configuration version=\"28\"><folder",
       "FATAL: Failed to load config: decoding configuration: XML at offset "},
  };
  // Should the start go on, it would be on a first configuration that names
  // outside services.
  if (!httpclient::testing::CanMakeLoopbackNamespace()) GTEST_SKIP() << "no network namespaces";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    ProgramEnv env;
    env.IsolateNetwork();
    std::filesystem::create_directories(env.configDir());
    std::ofstream(env.configDir() + "/" + row.file) << row.content;
    // Makes the started process take the synchronising role itself, so the exit code is that of
    // the failed start and not one passed through the monitor.
    env.SetEnv("TWNORESTART", "1");
    RunResult r = env.Run({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, HasSubstr(row.fatal));
    EXPECT_EQ(readFile(env.configDir() + "/" + row.file), row.content);
    // In the first row setting.dat is the input itself, so only the setting.xml row can check that
    // the failed start created none.
    if (row.file != "setting.dat") {
      EXPECT_FALSE(exists(env.configDir() + "/setting.dat"));
    }
  }
}

}  // namespace
}  // namespace tw::tarnwick
