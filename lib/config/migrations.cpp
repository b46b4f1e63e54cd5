// The version migrations: each step rewrites what changed meaning or default
// in that version and sets the next version number.
#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "config/debug.h"
#include "config/internal.h"
#include "fs/util.h"
#include "util/url.h"
#include "util/utils.h"

namespace tw::config {

namespace {

// Built-in addresses of earlier versions, which the steps recognise.
constexpr std::string_view kFormerAnnounceV4 = "udp4://announce.tarnwick.net:22026";
constexpr std::string_view kFormerAnnounceV6 = "udp6://announce-v6.tarnwick.net:22026";
// Compared as a whole, so the same address with another per_page value counts as the user's own
// and stays.
constexpr std::string_view kFormerReleasesURL =
    "https://api.github.com/repos/tarnwick/tarnwick/releases?per_page=30";
constexpr std::string_view kFormerDefaultListenAddress = "tcp://0.0.0.0:22000";

// Turns an absent list into an empty one, even for a step that merely loops over it; a migrated
// document therefore writes [] where it had null. The reference is good only until the list is
// reset.
template <typename T>
std::vector<T>& present(util::List<T>& l) {
  if (!l) l.emplace();
  return *l;
}

std::vector<FolderConfiguration>& folders(Configuration& cfg) { return present(cfg.Folders); }

// Called by both the step to 13 and the step to 14, so a document that enters at version 13 is
// covered as well.
void replaceFormerReleasesURL(Configuration& cfg) {
  if (cfg.Options.ReleasesURL == kFormerReleasesURL) {
    cfg.Options.ReleasesURL = std::string(kDefaultReleasesURL);
  }
}

void convertV12V13(Configuration& cfg) {
  replaceFormerReleasesURL(cfg);
  cfg.Version = 13;
}

// Moves the relay servers into the listen addresses; the built-in pool
// becomes part of "default" when the old default listen address was there.
void migrateRelayServers(OptionsConfiguration& o) {
  auto& listen = present(o.ListenAddresses);
  const auto& relays = present(o.DeprecatedRelayServers);
  // Set only when both the built-in pool and the old default listen address are found; "default"
  // then stands for the two of them.
  bool hasDefault = false;
  if (std::find(relays.begin(), relays.end(), kDefaultRelayPool) != relays.end()) {
    auto it = std::find(listen.begin(), listen.end(), kFormerDefaultListenAddress);
    if (it != listen.end()) {
      *it = "default";
      hasDefault = true;
    }
  }
  for (const auto& r : relays) {
    // Without "default" in the list the pool is kept as an ordinary relay address, so the relays
    // of the document are not lost. Empty entries are dropped.
    if (r.empty() || (hasDefault && r == kDefaultRelayPool)) continue;
    listen.push_back(r);
  }
  // Must follow the loop, because relays refers into this list.
  o.DeprecatedRelayServers.reset();
  std::sort(listen.begin(), listen.end());
}

// Keeps the announce servers that parse as URLs; HTTPS ones move to the
// "v2/" path of the newer protocol.
void migrateAnnounceServers(OptionsConfiguration& o) {
  std::vector<std::string> kept;
  for (const auto& srv : present(o.GlobalAnnServers)) {
    auto u = util::ParseURL(srv);
    if (!u) continue;
    if (u->Scheme == "https") {
      // An empty path becomes "v2/". Otherwise cleanPath folds doubled slashes and the final one
      // is added again: "/x/" goes to "/x//v2", then "/x/v2", then "/x/v2/".
      u->Path = (u->Path.empty() ? std::string("v2") : fs::cleanPath(u->Path + "/v2")) + "/";
      kept.push_back(u->String());
    } else {
      // The original text is kept instead of u->String(), so other schemes and keywords such as
      // "default" pass through unaltered.
      kept.push_back(srv);
    }
  }
  o.GlobalAnnServers = std::move(kept);
}

// The old "pullers" count in units of the newer pending-bytes limit.
int pullersToKiB(int pullers) {
  // Multiplied in 64 bits so that the clamp sees the true product: 16 gives 2048, while 1 << 30
  // gives 2^37 and is cut to the largest int.
  int64_t kib = int64_t{128} * pullers;
  return static_cast<int>(
      std::clamp<int64_t>(kib, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Does not look for duplicates; the IDs end up in the order in which the steps run.
void appendNotification(Configuration& cfg, std::string id) {
  present(cfg.Options.UnackedNotificationIDs).push_back(std::move(id));
}

}  // namespace

// A document enters at its own version and falls through all later steps to 28; one at 28 or above
// matches no test and is left alone. The order matters because steps build on each other: the
// percentage set by convertV10V11 becomes a Size in convertV19V20.
void migrate(Configuration& cfg) {
  // Versions 0 and 10 are converted too, but without the warning.
  if (cfg.Version >= 1 && cfg.Version <= 9) {
    l().Warnf(
        "Configuration version {} is deprecated. Attempting best effort conversion, but please "
        "verify manually.",
        cfg.Version);
  }
  // The only test with a range: whatever is 10 or lower, including 0, goes directly to 11.
  if (cfg.Version <= 10) convertV10V11(cfg);
  // Each step leaves the version at its successor, which the next test catches.
  if (cfg.Version == 11) convertV11V12(cfg);
  if (cfg.Version == 12) convertV12V13(cfg);
  if (cfg.Version == 13) convertV13V14(cfg);
  if (cfg.Version == 14) convertV14V15(cfg);
  // Nothing to rewrite in this step; the number still has to move for the next test to match.
  if (cfg.Version == 15) cfg.Version = 16;
  if (cfg.Version == 16) cfg.Version = 17;
  if (cfg.Version == 17) convertV17V18(cfg);
  if (cfg.Version == 18) cfg.Version = 19;
  if (cfg.Version == 19) convertV19V20(cfg);
  if (cfg.Version == 20) convertV20V21(cfg);
  if (cfg.Version == 21) convertV21V22(cfg);
  if (cfg.Version == 22) convertV22V23(cfg);
  if (cfg.Version == 23) convertV23V24(cfg);
  if (cfg.Version == 24) convertV24V25(cfg);
  if (cfg.Version == 25) cfg.Version = 26;
  if (cfg.Version == 26) convertV26V27(cfg);
  if (cfg.Version == 27) {
    appendNotification(cfg, "fsWatcherNotification");
    cfg.Version = 28;
  }
}

void convertV10V11(Configuration& cfg) {
  // Replaces whatever percentage was stored; convertV19V20 later turns it into the 1 % limit of
  // each folder.
  for (auto& f : folders(cfg)) f.DeprecatedMinDiskFreePct = 1;
  cfg.Version = 11;
}

void convertV11V12(Configuration& cfg) {
  for (auto& addr : present(cfg.Options.ListenAddresses)) {
    if (!addr.empty() && !addr.starts_with("tcp://")) addr = util::Address("tcp", addr);
  }
  for (auto& d : present(cfg.Devices)) {
    for (auto& addr : present(d.Addresses)) {
      // "dynamic" is a keyword and not an address, so it must not get a scheme; empty entries stay
      // empty.
      if (addr != kDynamicAddress && !addr.empty()) addr = util::Address("tcp", addr);
    }
  }

  std::vector<std::string> servers;
  bool useDefault = false;
  for (const auto& srv : present(cfg.Options.GlobalAnnServers)) {
    if (srv == kFormerAnnounceV4 || srv == kFormerAnnounceV6) {
      useDefault = true;
    } else {
      servers.push_back(srv);
    }
  }
  if (useDefault) servers.emplace_back("default");
  cfg.Options.GlobalAnnServers = std::move(servers);

  // Here only the former default values are replaced, so own settings survive this step. In a full
  // run convertV23V24 later sets the address and the port regardless.
  if (cfg.Options.LocalAnnMCAddr == "[ff32::5222]:21026") {
    cfg.Options.LocalAnnMCAddr = "[ff12::8384]:21027";
  }
  if (cfg.Options.LocalAnnPort == 21025) cfg.Options.LocalAnnPort = 21027;
  for (auto& f : folders(cfg)) f.MaxConflicts = -1;
  cfg.Version = 12;
}

void convertV13V14(Configuration& cfg) {
  OptionsConfiguration& o = cfg.Options;
  o.CacheIgnoredFiles = false;
  // The four values must be copied before the deprecated fields are cleared below.
  o.NATEnabled = o.DeprecatedUPnPEnabled;
  o.NATLeaseM = o.DeprecatedUPnPLeaseM;
  o.NATRenewalM = o.DeprecatedUPnPRenewalM;
  o.NATTimeoutS = o.DeprecatedUPnPTimeoutS;
  o.DeprecatedUPnPEnabled = false;
  o.DeprecatedUPnPLeaseM = 0;
  o.DeprecatedUPnPRenewalM = 0;
  o.DeprecatedUPnPTimeoutS = 0;
  migrateRelayServers(o);
  migrateAnnounceServers(o);
  for (auto& f : folders(cfg)) {
    // The flag alone decides the type; a type already in the document is overwritten.
    f.Type = f.DeprecatedReadOnly ? FolderType::kSendOnly : FolderType::kSendReceive;
    f.DeprecatedReadOnly = false;
  }
  replaceFormerReleasesURL(cfg);
  cfg.Version = 14;
}

void convertV14V15(Configuration& cfg) {
  for (auto& srv : present(cfg.Options.GlobalAnnServers)) {
    if (srv == "default-v4v2/") srv = "default-v4";
    if (srv == "default-v6v2/") srv = "default-v6";
  }
  cfg.Version = 15;
}

void convertV17V18(Configuration& cfg) {
  // Depends on running before convertV23V24, which sets URAccepted to 3 for everyone; here it
  // still holds the choice stored in the document.
  if (cfg.Options.URAccepted > 0 && cfg.Options.AutoUpgradeIntervalH > 0) {
    cfg.Options.UpgradeToPreReleases = true;
  }
  const char* noUpgrade = std::getenv("TWNOUPGRADE");
  // A variable that is set but empty counts as not set, so the notification is added in that case
  // too.
  if (noUpgrade == nullptr || *noUpgrade == '\0') appendNotification(cfg, "channelNotification");
  cfg.Version = 18;
}

void convertV19V20(Configuration& cfg) {
  // In a full run this value lasts only until convertV23V24 sets it to 0 %; the folder limits
  // below remain.
  cfg.Options.MinHomeDiskFree = Size{cfg.Options.DeprecatedMinHomeDiskFreePct, "%"};
  cfg.Options.DeprecatedMinHomeDiskFreePct = 0;
  for (auto& f : folders(cfg)) {
    f.MinDiskFree = Size{f.DeprecatedMinDiskFreePct, "%"};
    f.DeprecatedMinDiskFreePct = 0;
  }
  cfg.Version = 20;
}

void convertV20V21(Configuration& cfg) {
  for (auto& f : folders(cfg)) {
    if (f.FilesystemType != fs::FilesystemTypeBasic) continue;
    // A folder whose filesystem cannot be obtained is passed over, and the version moves on all
    // the same.
    auto fsys = f.Filesystem();
    if (!fsys) continue;
    const std::string& type = f.Versioning.Type;
    std::string versionsPath;
    if (f.Versioning.Params) {
      if (auto it = f.Versioning.Params->find("versionsPath"); it != f.Versioning.Params->end()) {
        versionsPath = it->second;
      }
    }
    // Three places are possible: the archive inside the folder, an absolute path of its own, or a
    // path relative to the folder. Other versioning types, "external" among them, are not touched.
    if (type == "simple" || type == "trashcan" || (type == "staggered" && versionsPath.empty())) {
      cleanSymlinks(*fsys, ".tarnwick/Archive");
    } else if (type == "staggered" && versionsPath.starts_with("/")) {
      // fsys is rooted at the folder, so an absolute path gets a filesystem rooted at that path,
      // walked from its top.
      cleanSymlinks(*fs::NewFilesystem(fs::FilesystemTypeBasic, versionsPath), ".");
    } else if (type == "staggered") {
      cleanSymlinks(*fsys, versionsPath);
    }
  }
  cfg.Version = 21;
}

void convertV21V22(Configuration& cfg) {
  for (auto& f : folders(cfg)) {
    // Has to come after convertV20V21, which still uses the stored type to skip other filesystems.
    f.FilesystemType = fs::FilesystemTypeBasic;
    if (f.Versioning.Type == "external") {
      // The text is appended, so "run" becomes "run %FOLDER_PATH% %FILE_PATH%". Without a stored
      // command the entry is created empty and ends up as the placeholders with their leading
      // space. Only the version number keeps this from being appended twice.
      if (!f.Versioning.Params) f.Versioning.Params.emplace();
      (*f.Versioning.Params)["command"] += " %FOLDER_PATH% %FILE_PATH%";
    }
  }
  cfg.Version = 22;
}

void convertV22V23(Configuration& cfg) {
  for (auto& f : folders(cfg)) {
    auto fsys = f.Filesystem();
    if (!fsys) continue;
    auto info = fsys->Stat(kDefaultMarker);
    // Only a plain file is converted. A missing marker is not created, and a directory keeps its
    // contents.
    if (!info || (*info)->IsDir()) continue;
    // The file has to go first, since a directory cannot be made under a name that is taken. If
    // either call fails, this folder is logged and the remaining ones are still handled.
    base::Error err = fsys->Remove(kDefaultMarker);
    if (!err) err = fsys->Mkdir(kDefaultMarker, 0777);
    if (err) {
      l().Infoln("Failed to upgrade folder marker:", err);
      continue;
    }
    (void)fsys->Hide(kDefaultMarker);
  }
  cfg.Version = 23;
}

void convertV23V24(Configuration& cfg) {
  // Set without looking at the stored values, so steps that need the old ones, such as
  // convertV17V18, must already have run.
  cfg.Options.URSeen = 3;
  cfg.Options.URAccepted = 3;
  cfg.Options.MinHomeDiskFree = Size{0, "%"};
  cfg.Options.LocalAnnPort = 22027;
  cfg.Options.LocalAnnMCAddr = "[ff12::8384]:22027";
  for (auto& f : folders(cfg)) {
    // Folders with a versioning type of their own keep it. For the others existing parameters
    // stay, apart from "keep", which is set to 5.
    if (!f.Versioning.Type.empty()) continue;
    f.Versioning.Type = "simple";
    if (!f.Versioning.Params) f.Versioning.Params.emplace();
    (*f.Versioning.Params)["keep"] = "5";
  }
  cfg.Version = 24;
}

void convertV24V25(Configuration& cfg) {
  for (auto& f : folders(cfg)) {
    f.FSWatcherEnabled = true;
    f.FSWatcherDelayS = kDefaultFSWatcherDelayS;
  }
  cfg.Version = 25;
}

void convertV26V27(Configuration& cfg) {
  for (auto& f : folders(cfg)) {
    // Zero means that no count was stored, and the pending limit is then left as it is.
    if (f.DeprecatedPullers != 0) {
      f.PullerMaxPendingKiB = pullersToKiB(f.DeprecatedPullers);
      f.DeprecatedPullers = 0;
    }
    f.RescanIntervalS = 0;
    // Set again although convertV24V25 does the same, because a document entering at version 25 or
    // 26 never passes that step.
    f.FSWatcherEnabled = true;
    f.FSWatcherDelayS = kDefaultFSWatcherDelayS;
  }
  cfg.Options.OverwriteRemoteDevNames = true;
  cfg.Version = 27;
}

// Only links are removed; files and directories below dir stay. The results of Walk and Remove are
// dropped, so a failure here does not hold up the migration.
void cleanSymlinks(fs::Filesystem& fsys, std::string_view dir) {
  (void)fsys.Walk(dir, [&](const std::string& path, const fs::FileInfoPtr& info, base::Error err) {
    if (err) return err;
    if (info->IsSymlink()) {
      l().Infoln("Removing incorrectly versioned symlink", path);
      (void)fsys.Remove(path);
      return fs::SkipDir;
    }
    return base::Error();
  });
}

}  // namespace tw::config
