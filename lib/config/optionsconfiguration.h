// OptionsConfiguration: the global options section of the configuration.
// A plain value. Fields whose change needs a program restart carry the
// restart mark "true"; RequiresRestartOnly keeps only those.
#pragma once

#include <string>
#include <string_view>

#include "config/size.h"
#include "util/fields.h"

namespace tw::config {

// The built-in usage-collector and release-listing endpoints: the defaults
// of URURL and ReleasesURL.
inline constexpr std::string_view kDefaultURURL = "https://data.tarnwick.net/newdata";
inline constexpr std::string_view kDefaultReleasesURL = "https://upgrades.tarnwick.net/meta.json";
// The built-in tracker of secret folders and the key of its announce codes
// (64 hexadecimal digits); the tracker must know the same key.
inline constexpr std::string_view kDefaultTrackerURL = "https://tracker.tarnwick.net/announce";
inline constexpr std::string_view kDefaultTrackerHMACKey =
    "5b1e0c7f93a24d6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f506";

struct OptionsConfiguration {
  util::List<std::string> ListenAddresses;
  util::List<std::string> GlobalAnnServers;
  bool GlobalAnnEnabled = false;
  bool LocalAnnEnabled = false;
  int LocalAnnPort = 0;
  std::string LocalAnnMCAddr;
  int MaxSendKbps = 0;
  int MaxRecvKbps = 0;
  int ReconnectIntervalS = 0;
  bool RelaysEnabled = false;
  int RelayReconnectIntervalM = 0;
  bool StartBrowser = false;
  bool NATEnabled = false;
  int NATLeaseM = 0;
  int NATRenewalM = 0;
  int NATTimeoutS = 0;
  int URAccepted = 0;
  int URSeen = 0;
  std::string URUniqueID;
  std::string URURL;
  bool URPostInsecurely = false;
  int URInitialDelayS = 0;
  bool RestartOnWakeup = false;
  int AutoUpgradeIntervalH = 0;
  bool UpgradeToPreReleases = false;
  int KeepTemporariesH = 0;
  bool CacheIgnoredFiles = false;
  int ProgressUpdateIntervalS = 0;
  bool LimitBandwidthInLan = false;
  Size MinHomeDiskFree;
  std::string ReleasesURL;
  util::List<std::string> AlwaysLocalNets;
  bool OverwriteRemoteDevNames = false;
  int TempIndexMinBlocks = 0;
  util::List<std::string> UnackedNotificationIDs;
  int TrafficClass = 0;
  std::string DefaultFolderPath;
  bool SetLowPriority = false;
  std::string TrackerURL;
  std::string TrackerHMACKey;
  // Device connections kept at once; a new device beyond them is refused.
  // 0 or less: no limit. The default, 128, is far more devices than most
  // share with, while each connection costs a few threads and about a
  // megabyte.
  int ConnectionLimit = 0;

  // Carry values of old XML documents into the migrations only.
  bool DeprecatedUPnPEnabled = false;
  int DeprecatedUPnPLeaseM = 0;
  int DeprecatedUPnPRenewalM = 0;
  int DeprecatedUPnPTimeoutS = 0;
  util::List<std::string> DeprecatedRelayServers;
  double DeprecatedMinHomeDiskFreePct = 0;

  // Defaults, restart marks and stored keys of every field.
  static const util::Schema& Describe();

  // A copy whose four address and notification lists are its own and
  // present (an absent one comes back empty).
  OptionsConfiguration Copy() const;
  // A blank section holding only the restart-marked fields of this one: two
  // sections whose subsets differ need a restart to apply.
  OptionsConfiguration RequiresRestartOnly() const;

  friend bool operator==(const OptionsConfiguration&, const OptionsConfiguration&) = default;
};

}  // namespace tw::config
