/*
 * Tests the migrations on two levels. Table rows and whole-run tests go through migrate(), which
 * carries a document from its version up to 28, so they see the combined result of a step and all
 * later ones. Steps whose result a later one would overwrite, and steps that change directories,
 * are called directly. Documents come from oldDocument(), and the file cases build real links and
 * markers in temporary directories. Since one step reads TWNOUPGRADE, tests that run through it
 * fix the variable with an EnvGuard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>

#include "config/envguard_test.h"
#include "config/internal.h"
#include "config/storedforms_internal.h"
#include "config/testutil_test.h"
#include "fs/testing.h"
#include "logger/logger.h"

namespace tw::config {
namespace {

using namespace testutil;

// Collects what the default logger writes while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this, so the object must neither move nor be outlived by the callback.
    // The logger is shared, so two captures at a time would get in each other's way.
    logger::DefaultLogger().SetOutput([this](std::string_view s) { lines_.emplace_back(s); });
  }
  // Takes the callback out again before lines_ is destroyed.
  ~LogCapture() { logger::DefaultLogger().SetOutput(nullptr); }
  // Counts the writes that contain needle, not its occurrences: a text found twice in one write
  // adds one.
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

// An old document with one folder without versioning.
Configuration oldDocument(int version) {
  // Only the version number is old. The other fields are what newDocument() and folder() give, so
  // a test sets for itself every former value it depends on.
  Configuration c = newDocument();
  c.Version = version;
  c.Folders = std::vector{folder("f")};
  return c;
}

// Expects a document that started at version 10 or lower, with TWNOUPGRADE unset; otherwise the 1
// % limit or the channel notification would be missing. Each line names the steps that produce the
// value.
void expectEveryStepApplied(const Configuration& c) {
  EXPECT_EQ(c.Version, 28);
  const FolderConfiguration& f = (*c.Folders)[0];
  EXPECT_EQ(f.MaxConflicts, -1);                         // 11 to 12
  EXPECT_EQ(f.MinDiskFree, (Size{1, "%"}));              // 10 to 11, then 19 to 20
  EXPECT_EQ(f.Versioning.Type, "simple");                // 23 to 24
  EXPECT_EQ(f.Versioning.Params->at("keep"), "5");       //
  EXPECT_TRUE(f.FSWatcherEnabled);                       // 24 to 25, 26 to 27
  // The step from 19 to 20 also writes this field, so the 0 shows that the later step had the last
  // word.
  EXPECT_EQ(c.Options.MinHomeDiskFree, (Size{0, "%"}));  // 23 to 24
  EXPECT_TRUE(c.Options.OverwriteRemoteDevNames);        // 26 to 27
  // The order is part of the check, as IDs are appended while the steps run.
  EXPECT_EQ(c.Options.UnackedNotificationIDs,            // 17 to 18, 27 to 28
            (Strings{"channelNotification", "fsWatcherNotification"}));
}

TEST(Migrate, DeprecatedVersionWarnsOnceAndRunsEveryStep) {
  // The channel notification is added only when this variable is unset or empty, so the test must
  // not depend on the environment it is started in.
  EnvGuard env("TWNOUPGRADE", nullptr);
  LogCapture log;
  // 9 is the highest version that warns.
  Configuration c = oldDocument(9);
  migrate(c);
  EXPECT_EQ(log.Count("Configuration version 9 is deprecated. Attempting best effort conversion, "
                      "but please verify manually."),
            1);
  expectEveryStepApplied(c);
}

TEST(Migrate, VersionZeroRunsEveryStepWithoutWarning) {
  EnvGuard env("TWNOUPGRADE", nullptr);
  LogCapture log;
  // 0 lies below the warning's range of 1 to 9 but still meets the first test, which takes
  // everything up to 10.
  Configuration c = oldDocument(0);
  migrate(c);
  EXPECT_EQ(log.Count("is deprecated"), 0);
  expectEveryStepApplied(c);
}

TEST(Migrate, CurrentAndNewerVersionsAreLeftAlone) {
  // 28 is the version the last step sets, and 30 stands for a newer document, whose number must
  // not be lowered.
  for (int v : {28, 30}) {
    Configuration c = oldDocument(v);
    (*c.Folders)[0].RescanIntervalS = 77;
    // The step from 26 to 27 would reset the 77 to 0, so a step run by mistake shows up in the
    // comparison of the whole document.
    const Configuration before = c;
    migrate(c);
    EXPECT_EQ(c, before) << v;
  }
}

// Each row starts at the version of the step it is about and is migrated all the way to 28. A
// check must therefore expect what later steps leave behind, not just the result of its own step.
TEST(Migrate, StepsWithVisibleEffects) {
  EnvGuard env("TWNOUPGRADE", nullptr);
  struct Row {
    std::string name;
    int version;
    // Runs before migrate() and puts in the old values; check then looks at the finished document.
    std::function<void(Configuration&)> setup;
    std::function<void(const Configuration&)> check;
  } rows[] = {
      {"pullers become pending KiB", 26,
       [](Configuration& c) {
         FolderConfiguration& f = (*c.Folders)[0];
         // 16 pullers at 128 each give the 2048 expected below. The fields that follow get values
         // the step has to change, so that none of the checks passes by default.
         f.DeprecatedPullers = 16;
         f.RescanIntervalS = 3600;
         f.FSWatcherEnabled = false;
         f.FSWatcherDelayS = 60;
         c.Options.OverwriteRemoteDevNames = false;
       },
       [](const Configuration& c) {
         const FolderConfiguration& f = (*c.Folders)[0];
         EXPECT_EQ(f.PullerMaxPendingKiB, 2048);
         EXPECT_EQ(f.DeprecatedPullers, 0);
         EXPECT_EQ(f.RescanIntervalS, 0);
         EXPECT_TRUE(f.FSWatcherEnabled);
         // Written as a number and not as kDefaultFSWatcherDelayS, so a changed constant is
         // noticed here.
         EXPECT_EQ(f.FSWatcherDelayS, 10);
         EXPECT_TRUE(c.Options.OverwriteRemoteDevNames);
         // Starting at 26 skips the step to 18, so the channel notification is absent.
         EXPECT_EQ(c.Options.UnackedNotificationIDs, Strings{"fsWatcherNotification"});
       }},
      {"no pullers keep the pending limit", 26,
       [](Configuration& c) { (*c.Folders)[0].PullerMaxPendingKiB = 99; },
       [](const Configuration& c) { EXPECT_EQ((*c.Folders)[0].PullerMaxPendingKiB, 99); }},
      {"huge pullers saturate", 26,
       [](Configuration& c) { (*c.Folders)[0].DeprecatedPullers = 1 << 30; },
       [](const Configuration& c) { EXPECT_EQ((*c.Folders)[0].PullerMaxPendingKiB, INT_MAX); }},
      {"versioning becomes simple unless set", 23,
       [](Configuration& c) {
         // The second folder has a type but no parameters. It must come through unchanged, which
         // includes not being given an empty parameter map.
         FolderConfiguration g = folder("g");
         g.Versioning.Type = "staggered";
         c.Folders->push_back(g);
       },
       [](const Configuration& c) {
         EXPECT_EQ((*c.Folders)[0].Versioning.Type, "simple");
         // Comparing the whole map also rules out any extra key.
         EXPECT_EQ(*(*c.Folders)[0].Versioning.Params,
                   (std::map<std::string, std::string>{{"keep", "5"}}));
         EXPECT_EQ((*c.Folders)[1].Versioning.Type, "staggered");
         EXPECT_FALSE((*c.Folders)[1].Versioning.Params.has_value());
       }},
      {"external command gains its placeholders", 21,
       [](Configuration& c) {
         (*c.Folders)[0].Versioning = {"external",
                                       std::map<std::string, std::string>{{"command", "run"}}};
         // This folder has no parameter map at all, so the step must create both the map and the
         // "command" entry.
         FolderConfiguration g = folder("g");
         g.Versioning.Type = "external";
         c.Folders->push_back(g);
       },
       [](const Configuration& c) {
         EXPECT_EQ((*c.Folders)[0].Versioning.Params->at("command"),
                   "run %FOLDER_PATH% %FILE_PATH%");
         // The leading space is what is left when the placeholders are appended to an empty
         // command.
         EXPECT_EQ((*c.Folders)[1].Versioning.Params->at("command"), " %FOLDER_PATH% %FILE_PATH%");
       }},
      {"relay pool merges into default", 13,
       [](Configuration& c) {
         // Both conditions for the merge are met: the old default listen address is present and
         // the pool is among the relays.
         c.Options.ListenAddresses = Strings{"tcp://0.0.0.0:22000"};
         c.Options.DeprecatedRelayServers = Strings{std::string(kDefaultRelayPool), "relay://r:1"};
       },
       [](const Configuration& c) {
         // "default" takes the place of the listen address, the pool is absorbed by it, and the
         // remaining relay is appended.
         EXPECT_EQ(c.Options.ListenAddresses, (Strings{"default", "relay://r:1"}));
         EXPECT_FALSE(c.Options.DeprecatedRelayServers.has_value());
       }},
      {"relays without the pool are appended and sorted", 13,
       [](Configuration& c) {
         c.Options.ListenAddresses = Strings{"tcp://0.0.0.0:22000"};
         // Given out of order and with an empty entry, to show both the sorting and the dropping.
         c.Options.DeprecatedRelayServers = Strings{"relay://z:1", "", "relay://a:1"};
       },
       [](const Configuration& c) {
         // The former default address stays as it is here, because only the pool's presence turns
         // it into "default".
         EXPECT_EQ(c.Options.ListenAddresses,
                   (Strings{"relay://a:1", "relay://z:1", "tcp://0.0.0.0:22000"}));
       }},
      {"pool without the old listen address stays a relay", 13,
       [](Configuration& c) {
         // The port differs from the old default, so there is no address that "default" could
         // replace.
         c.Options.ListenAddresses = Strings{"tcp://0.0.0.0:1"};
         c.Options.DeprecatedRelayServers = Strings{std::string(kDefaultRelayPool)};
       },
       [](const Configuration& c) {
         // The pool is appended after the listen address; that it comes first here is the work of
         // the sort.
         EXPECT_EQ(c.Options.ListenAddresses,
                   (Strings{std::string(kDefaultRelayPool), "tcp://0.0.0.0:1"}));
       }},
      {"UPnP settings move to NAT and the read-only flag to the type", 13,
       [](Configuration& c) {
         c.Options.DeprecatedUPnPEnabled = false;
         // Three different numbers, so that a copy into the wrong NAT field would be caught.
         c.Options.DeprecatedUPnPLeaseM = 7;
         c.Options.DeprecatedUPnPRenewalM = 8;
         c.Options.DeprecatedUPnPTimeoutS = 9;
         c.Options.CacheIgnoredFiles = true;
         (*c.Folders)[0].DeprecatedReadOnly = true;
       },
       [](const Configuration& c) {
         EXPECT_FALSE(c.Options.NATEnabled);
         EXPECT_EQ(c.Options.NATLeaseM, 7);
         EXPECT_EQ(c.Options.NATRenewalM, 8);
         EXPECT_EQ(c.Options.NATTimeoutS, 9);
         // The old field has to be cleared as well as copied.
         EXPECT_EQ(c.Options.DeprecatedUPnPLeaseM, 0);
         EXPECT_FALSE(c.Options.CacheIgnoredFiles);
         EXPECT_EQ((*c.Folders)[0].Type, FolderType::kSendOnly);
         EXPECT_FALSE((*c.Folders)[0].DeprecatedReadOnly);
       }},
      {"announce servers move to the v2 path", 13,
       [](Configuration& c) {
         // One server for each path through the step: HTTPS without a path, HTTPS with a path
         // ending in a slash, another scheme, an address that does not parse because %zz is no
         // valid escape, and a keyword without a scheme.
         c.Options.GlobalAnnServers = Strings{"https://disco.example.com", "https://h:1/x/",
                                              "udp4://u:1", "http://%zz", "default"};
       },
       [](const Configuration& c) {
         // Only the address that does not parse is missing, and the order of the rest is kept.
         // "/x/" turns into "/x/v2/" without a doubled slash.
         EXPECT_EQ(c.Options.GlobalAnnServers,
                   (Strings{"https://disco.example.com/v2/", "https://h:1/x/v2/", "udp4://u:1",
                            "default"}));
       }},
      {"old v2 keywords", 14,
       [](Configuration& c) {
         // Starts at 14, so the step that rewrites announce servers does not run first. "x" stands
         // for any other entry, which must stay.
         c.Options.GlobalAnnServers = Strings{"default-v4v2/", "default-v6v2/", "x"};
       },
       [](const Configuration& c) {
         EXPECT_EQ(c.Options.GlobalAnnServers, (Strings{"default-v4", "default-v6", "x"}));
       }},
      {"pre-releases for those who accepted reports and upgrades", 17,
       [](Configuration& c) {
         // Any value above 0 counts as accepted. It must be read before the step to 24 overwrites
         // it with 3.
         c.Options.URAccepted = 2;
         c.Options.AutoUpgradeIntervalH = 12;
       },
       [](const Configuration& c) {
         EXPECT_TRUE(c.Options.UpgradeToPreReleases);
         // The channel notification does not depend on the two options above, only on the
         // environment variable.
         EXPECT_EQ(c.Options.UnackedNotificationIDs,
                   (Strings{"channelNotification", "fsWatcherNotification"}));
       }},
      {"no pre-releases without upgrades", 17,
       [](Configuration& c) { c.Options.AutoUpgradeIntervalH = 0; },
       [](const Configuration& c) { EXPECT_FALSE(c.Options.UpgradeToPreReleases); }},
      {"former release listing replaced", 12,
       [](Configuration& c) {
         // Spelled out because the constant for it is local to migrations.cpp.
         c.Options.ReleasesURL =
             "https://api.github.com/repos/tarnwick/tarnwick/releases?per_page=30";
       },
       [](const Configuration& c) { EXPECT_EQ(c.Options.ReleasesURL, kDefaultReleasesURL); }},
      {"own release listing kept", 12,
       [](Configuration& c) { c.Options.ReleasesURL = "https://mine/list"; },
       [](const Configuration& c) { EXPECT_EQ(c.Options.ReleasesURL, "https://mine/list"); }},
  };
  for (const auto& r : rows) {
    // Adds the row's name to any failure message, as all rows share the same lines below.
    SCOPED_TRACE(r.name);
    Configuration c = oldDocument(r.version);
    r.setup(c);
    migrate(c);
    EXPECT_EQ(c.Version, 28);
    r.check(c);
  }
}

TEST(Migrate, NoUpgradeEnvironmentSkipsTheChannelNotification) {
  // Any text that is not empty has this effect; the value itself is not looked at.
  EnvGuard env("TWNOUPGRADE", "1");
  Configuration c = oldDocument(17);
  migrate(c);
  // The later notification is added whatever the variable says.
  EXPECT_EQ(c.Options.UnackedNotificationIDs, Strings{"fsWatcherNotification"});
}

// Calls the step directly, since in a full run the step to 24 would overwrite the local announce
// address and port checked here.
TEST(ConvertV11V12, AddressesBecomeTCPAndFormerAnnounceServersBecomeDefault) {
  Configuration c = oldDocument(11);
  // A bare address gets the scheme, one that already has it is not prefixed twice, and an empty
  // one stays empty.
  c.Options.ListenAddresses = Strings{"0.0.0.0:22000", "tcp://1.2.3.4:5", ""};
  DeviceConfiguration d = device(idOf(1));
  d.Addresses = Strings{"dynamic", "10.0.0.1:22000", ""};
  c.Devices = std::vector{d};
  // The two former servers surround one of the user's own, to show that they leave one "default"
  // between them, placed last.
  c.Options.GlobalAnnServers = Strings{"udp4://announce.tarnwick.net:22026", "udp4://mine:1",
                                       "udp6://announce-v6.tarnwick.net:22026"};
  c.Options.LocalAnnMCAddr = "[ff32::5222]:21026";
  c.Options.LocalAnnPort = 21025;
  convertV11V12(c);
  EXPECT_EQ(c.Version, 12);
  EXPECT_EQ(c.Options.ListenAddresses, (Strings{"tcp://0.0.0.0:22000", "tcp://1.2.3.4:5", ""}));
  EXPECT_EQ((*c.Devices)[0].Addresses, (Strings{"dynamic", "tcp://10.0.0.1:22000", ""}));
  EXPECT_EQ(c.Options.GlobalAnnServers, (Strings{"udp4://mine:1", "default"}));
  EXPECT_EQ(c.Options.LocalAnnMCAddr, "[ff12::8384]:21027");
  EXPECT_EQ(c.Options.LocalAnnPort, 21027);
  EXPECT_EQ((*c.Folders)[0].MaxConflicts, -1);
}

// Called directly because the step to 24 would reset the home limit to 0 %. The 2.5 shows that a
// fraction survives the move.
TEST(ConvertV19V20, FreeSpaceLimitsBecomePercentSizes) {
  Configuration c = oldDocument(19);
  c.Options.DeprecatedMinHomeDiskFreePct = 2.5;
  (*c.Folders)[0].DeprecatedMinDiskFreePct = 7;
  convertV19V20(c);
  EXPECT_EQ(c.Options.MinHomeDiskFree, (Size{2.5, "%"}));
  EXPECT_EQ(c.Options.DeprecatedMinHomeDiskFreePct, 0);
  EXPECT_EQ((*c.Folders)[0].MinDiskFree, (Size{7, "%"}));
  EXPECT_EQ((*c.Folders)[0].DeprecatedMinDiskFreePct, 0);
}

TEST(ConvertV20V21, RemovesSymlinksFromTheVersionArchive) {
  // One link per directory: the walk skips what follows a link in its
  // directory.
  fs::testutil::TempDir dir;
  // Ordinary files on two levels of the archive, which must outlast the clean-up.
  dir.Write(".tarnwick/Archive/kept", "x");
  dir.Write(".tarnwick/Archive/sub/kept", "y");
  std::filesystem::create_directories(dir / ".tarnwick/Archive/links");
  // Points to an absolute path outside the folder. ASSERT ends the test at once if the link cannot
  // be made, since the later checks would then prove nothing.
  ASSERT_EQ(symlink("/etc", (dir / ".tarnwick/Archive/links/link").c_str()), 0);
  std::filesystem::create_directories(dir / ".tarnwick/Archive/sub/deeper");
  // A relative link whose target lies inside the archive. It has to go too, while the file it
  // points to stays.
  ASSERT_EQ(symlink("../kept", (dir / ".tarnwick/Archive/sub/deeper/link").c_str()), 0);
  dir.Write("outside/kept", "z");
  // The same kind of link outside the archive. It must survive, as only the archive is walked.
  ASSERT_EQ(symlink("/etc", (dir / "outside/link").c_str()), 0);

  Configuration c = oldDocument(20);
  FolderConfiguration& f = (*c.Folders)[0];
  f.Path = dir.path();
  // "simple" has no path of its own, so the archive inside the folder is the one cleaned.
  f.Versioning.Type = "simple";
  convertV20V21(c);
  EXPECT_EQ(c.Version, 21);
  EXPECT_FALSE(dir.Exists(".tarnwick/Archive/links/link"));
  EXPECT_FALSE(dir.Exists(".tarnwick/Archive/sub/deeper/link"));
  EXPECT_TRUE(dir.Exists(".tarnwick/Archive/kept"));
  EXPECT_TRUE(dir.Exists(".tarnwick/Archive/sub/kept"));
  EXPECT_TRUE(dir.Exists("outside/link"));
}

TEST(ConvertV20V21, StaggeredVersionsPathRelativeOrAbsolute) {
  fs::testutil::TempDir folderDir, elsewhere;
  folderDir.Write("vers/kept", "x");
  ASSERT_EQ(symlink("/etc", (folderDir / "vers/link").c_str()), 0);
  elsewhere.Write("kept", "x");
  ASSERT_EQ(symlink("/etc", (elsewhere / "link").c_str()), 0);

  // One round for each form of the path: the first is resolved inside the folder, the second gets
  // a filesystem of its own. Neither round reaches the other's link, so both must work for the
  // checks after the loop to pass.
  for (const std::string& versionsPath : {std::string("vers"), elsewhere.path()}) {
    // A new document each time, because the step has moved the previous one on to version 21.
    Configuration c = oldDocument(20);
    FolderConfiguration& f = (*c.Folders)[0];
    f.Path = folderDir.path();
    f.Versioning = {"staggered",
                    std::map<std::string, std::string>{{"versionsPath", versionsPath}}};
    convertV20V21(c);
  }
  EXPECT_FALSE(folderDir.Exists("vers/link"));
  EXPECT_FALSE(elsewhere.Exists("link"));
  EXPECT_TRUE(folderDir.Exists("vers/kept"));
  EXPECT_TRUE(elsewhere.Exists("kept"));
}

TEST(ConvertV22V23, MarkerFileBecomesADirectory) {
  // Three starting points: the marker is a file, is already a directory, or does not exist.
  fs::testutil::TempDir file, dirMarker, none;
  file.Write(".tarnwick", "old marker");
  dirMarker.Write(".tarnwick/inside", "kept");
  Configuration c = oldDocument(22);
  // The last folder is given no directory. Nothing is expected of it beyond the step getting
  // through to version 23.
  c.Folders = std::vector{folder("a", file.path()), folder("b", dirMarker.path()),
                          folder("c", none.path()), folder("d")};
  convertV22V23(c);
  EXPECT_EQ(c.Version, 23);
  struct stat st;
  ASSERT_EQ(stat((file / ".tarnwick").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The file inside shows that an existing marker directory is left alone and not removed and made
  // anew.
  EXPECT_TRUE(dirMarker.Exists(".tarnwick/inside"));
  // The step converts markers but does not create a missing one.
  EXPECT_FALSE(none.Exists(".tarnwick"));
}

}  // namespace
}  // namespace tw::config
