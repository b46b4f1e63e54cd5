/*
 * Checks the location table, directory creation, cleaning and the path listing against real
 * temporary directories and a controlled environment. Guards set HOME and XDG_CONFIG_HOME for one
 * scope, so they must be in place before FromEnvironment reads them and stay until expandLocations
 * has run. The cleaning test combines a filesystem that fails on chosen names with a captured log,
 * since failures there show up only as log lines.
 */
#include "locations.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/duration.h"
#include "config/envguard_test.h"
#include "fs/forwarding.h"
#include "fs/testing.h"
#include "logger/logger.h"

namespace tw::tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so a capture has to stay where it was built while
  // logging goes on.
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) { text.append(s); });
  }
  // Takes the sink out before text is destroyed; a later log line would otherwise write into a
  // dead string.
  ~LogCapture() { logger::DefaultLogger().SetOutput({}); }
  std::string text;
};

TEST(Locations, BaseDirectoriesFromTheEnvironment) {
  {
    // The trailing slash yields /xdg//tarnwick at first, so the expected value also shows that the
    // path is cleaned.
    config::EnvGuard h("HOME", "/home/u"), x("XDG_CONFIG_HOME", "/xdg/");
    auto l = Locations::FromEnvironment();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->BaseDir("config"), "/xdg/tarnwick");
    EXPECT_EQ(l->BaseDir("home"), "/home/u");
    ASSERT_FALSE(l->expandLocations());
    EXPECT_EQ(l->Get(locationEnum::config), "/xdg/tarnwick/setting.dat");
    EXPECT_EQ(l->Get(locationEnum::defFolder), "/home/u/Sync");
  }
  {
    // Empty, not unset: the fallback under HOME must apply here too.
    config::EnvGuard h("HOME", "/home/u"), x("XDG_CONFIG_HOME", "");
    auto l = Locations::FromEnvironment();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->BaseDir("config"), "/home/u/.config/tarnwick");
  }
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    // "home" needs HOME even when XDG_CONFIG_HOME names the configuration.
    config::EnvGuard h("HOME", home), x("XDG_CONFIG_HOME", "/xdg");
    auto l = Locations::FromEnvironment();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "no home directory found - set $HOME (or the platform equivalent)");
  }
}

TEST(Locations, TableAfterExpansion) {
  config::EnvGuard h("HOME", "/home/u"), x("XDG_CONFIG_HOME", nullptr);
  auto l = Locations::FromEnvironment();
  ASSERT_TRUE(l);
  // Overrides the base directory between construction and expansion, with a tilde that only
  // expandLocations resolves.
  l->SetBaseDir(kConfigBaseDir, "~/conf");
  ASSERT_FALSE(l->expandLocations());
  // One row for each locationEnum value, so a template out of step with the enum shows up as a
  // wrong path. The two log rows keep their time placeholder.
  const std::pair<locationEnum, std::string> want[] = {
      {locationEnum::config, "/home/u/conf/setting.dat"},
      {locationEnum::certFile, "/home/u/conf/cert.pem"},
      {locationEnum::keyFile, "/home/u/conf/key.pem"},
      {locationEnum::httpsCertFile, "/home/u/conf/https-cert.pem"},
      {locationEnum::httpsKeyFile, "/home/u/conf/https-key.pem"},
      {locationEnum::database, "/home/u/conf/index-v0.14.0.db"},
      {locationEnum::logFile, "/home/u/conf/tarnwick.log"},
      {locationEnum::csrfTokens, "/home/u/conf/csrftokens.txt"},
      {locationEnum::panicLog, "/home/u/conf/panic-${timestamp}.log"},
      {locationEnum::auditLog, "/home/u/conf/audit-${timestamp}.log"},
      {locationEnum::GUIAssets, "/home/u/conf/gui"},
      {locationEnum::defFolder, "/home/u/Sync"},
      {locationEnum::discoveryFile, "/home/u/conf/discovery"},
  };
  for (const auto& [loc, path] : want) EXPECT_EQ(l->Get(loc), path);
  // Built in the local zone because the stamp is in local time, which makes the result the same on
  // a machine in any zone. The one-digit month, day, hour, minute and second show the zero
  // padding.
  const base::Time t = base::Time::Date(2024, 3, 9, 7, 5, 2, 0, base::Zone::Local());
  EXPECT_EQ(l->timestampedLoc(locationEnum::auditLog, t), "/home/u/conf/audit-20240309-070502.log");
  // A location without the placeholder comes back unchanged.
  EXPECT_EQ(l->timestampedLoc(locationEnum::config, t), "/home/u/conf/setting.dat");
}

TEST(Locations, ExpansionFailureLeavesLaterEntries) {
  config::EnvGuard h("HOME", "/home/u"), x("XDG_CONFIG_HOME", "/xdg");
  auto l = Locations::FromEnvironment();
  ASSERT_TRUE(l);
  l->SetBaseDir(kConfigBaseDir, "~/conf");
  // HOME disappears only after FromEnvironment has succeeded, so the failure comes from the tilde
  // in ~/conf during expansion.
  config::EnvGuard gone("HOME", nullptr);
  EXPECT_EQ(l->expandLocations().Text(),
            "no home directory found - set $HOME (or the platform equivalent)");
  // The first entry already fails, so the last one in the table must still be a template.
  EXPECT_EQ(l->Get(locationEnum::discoveryFile), "${config}/discovery");
}

TEST(Locations, EnsureDirCreatesAndTightens) {
  fs::testutil::TempDir tmp;
  // None of the three levels exists yet, so the parents have to be created too.
  const std::string made = tmp / "a/b/c";
  ASSERT_FALSE(ensureDir(made, 0700));
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Starts wider than asked, at 0755, so that ensureDir has to change the mode of a directory it
  // did not create.
  const std::string open = tmp / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  ASSERT_FALSE(ensureDir(open, 0700));
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A regular file stands where a parent directory is needed, so creation has to fail and the
  // error must reach the caller.
  tmp.Write("file", "x");
  EXPECT_TRUE(ensureDir(tmp / "file/sub", 0700));
}

// Fails RemoveAll of one name and the Glob of one pattern.
class failingFS final : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  // The stuck file is old enough to go, so the cleaning does reach this call; other names are
  // really removed.
  base::Error RemoveAll(std::string_view name) override {
    if (name == "audit-stuck.log") return base::NewError("remove audit-stuck.log: busy");
    return ForwardingFilesystem::RemoveAll(name);
  }
  fs::GlobResult Glob(std::string_view pattern) override {
    if (pattern == "*.idx.gz") return {{}, base::NewError("glob: listing failed")};
    return ForwardingFilesystem::Glob(pattern);
  }
};

TEST(Locations, CleaningRemovesOnlyOldMatches) {
  fs::testutil::TempDir tmp;
  const std::string dir = tmp / "conf";
  // A fixed time, passed to the cleaning as well, keeps the ages independent of when the test
  // runs.
  const base::Time now = base::Time::Unix(1700000000);
  auto ago = [&](base::Duration d) { return now.Add(-d); };
  const base::Duration day = base::Hours(24);
  // Ages lie on both sides of each limit used: 8 and 6 days around 7, 31 and 29 days around 30, 2
  // minutes and 30 seconds around 1 minute. The 400-day setting.dat shows that age alone removes
  // nothing without a matching pattern.
  struct Row {
    std::string name;
    base::Duration age;
    bool removed;
    bool isDir = false;
  } rows[] = {
      {"panic-20231106-000000.log", 8 * day, true},
      {"panic-20231108-000000.log", 6 * day, false},
      {"audit-20231106-000000.log", 8 * day, true},
      {"audit-20231108-000000.log", 6 * day, false},
      {"setting.dat.v27", 31 * day, true},
      {"setting.dat.v26", 29 * day, false},
      {"index", 15 * day, true, true},
      {"index-v0.13.0.db", 13 * day, false, true},
      {"old.idx.gz", 40 * day, false},  // its pattern's listing fails
      {"tmp-index-sorter.x", base::Minutes(2), true, true},
      {"tmp-index-sorter.y", base::Seconds(30), false, true},
      {"audit-stuck.log", 8 * day, false},  // its removal fails
      {"setting.dat", 400 * day, false},
  };
  auto fsys = std::make_shared<failingFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir));
  for (const auto& r : rows) {
    if (r.isDir) {
      tmp.Write("conf/" + r.name + "/inner/data", "x");
    } else {
      tmp.Write("conf/" + r.name, "x");
    }
    // Set after the contents are written, because creating an entry inside a directory would renew
    // the directory's modification time.
    ASSERT_FALSE(fsys->Chtimes(r.name, ago(r.age), ago(r.age))) << r.name;
  }
  // A link that matches is removed as a link; what it points to stays.
  tmp.Write("elsewhere/keep", "x");
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (dir + "/panic-link.log").c_str()), 0);
  // Dates the link itself 9 days back, past the 7-day limit for panic logs. AT_SYMLINK_NOFOLLOW
  // keeps the target's time as it was, so an age taken through the link would be the wrong one.
  const timespec linkTimes[2] = {{now.UnixSec() - 9 * 86400, 0}, {now.UnixSec() - 9 * 86400, 0}};
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, (dir + "/panic-link.log").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);

  // Capturing starts after the setup, so the text holds what is logged from the cleaning on.
  LogCapture log;
  cleanConfigDirectory(*fsys, now);

  for (const auto& r : rows) {
    EXPECT_EQ(!tmp.Exists("conf/" + r.name), r.removed) << r.name;
    if (r.removed) {
      EXPECT_THAT(log.text, HasSubstr("INFO: Cleaned away old file " + r.name + "\n"));
    }
  }
  EXPECT_FALSE(tmp.Exists("conf/panic-link.log"));
  EXPECT_TRUE(tmp.Exists("elsewhere/keep"));
  EXPECT_THAT(log.text, HasSubstr("INFO: Cleaning: glob: listing failed\n"));
  EXPECT_THAT(log.text, HasSubstr("INFO: Cleaning: remove audit-stuck.log: busy\n"));
  // The failed listing skips the whole pattern, so the file is neither removed nor named.
  EXPECT_THAT(log.text, Not(HasSubstr("old.idx.gz")));
}

TEST(Locations, ShowPathsListsSevenHeadings) {
  config::EnvGuard h("HOME", "/home/u"), x("XDG_CONFIG_HOME", "/xdg");
  auto l = Locations::FromEnvironment();
  ASSERT_TRUE(l);
  ASSERT_FALSE(l->expandLocations());
  RuntimeOptions o;
  // Both values differ from the table's own log file and GUI entries, so the listing shows which
  // source it used.
  o.logFile = "-";
  o.assetDir = "/assets";
  EXPECT_EQ(showPaths(o, *l),
            "Configuration file:\n\t/xdg/tarnwick/setting.dat\n\n"
            "Database directory:\n\t/xdg/tarnwick/index-v0.14.0.db\n\n"
            "Device private key & certificate files:\n\t/xdg/tarnwick/key.pem\n"
            "\t/xdg/tarnwick/cert.pem\n\n"
            "HTTPS private key & certificate files:\n\t/xdg/tarnwick/https-key.pem\n"
            "\t/xdg/tarnwick/https-cert.pem\n\n"
            "Log file:\n\t-\n\n"
            "GUI override directory:\n\t/assets\n\n"
            "Default sync folder directory:\n\t/home/u/Sync\n\n");
}

}  // namespace
}  // namespace tw::tarnwick
