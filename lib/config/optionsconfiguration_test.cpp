/*
 * Pins down what the options table promises: the declared defaults, the stored keys with their
 * order, and which options call for a restart. Three of the five cases start from a section filled
 * by withDefaults. Expected values are mostly literals, so a changed default, key or mark in the
 * table needs the matching change here. Two cases cover the lists, whose absent and empty states
 * are kept apart.
 */
#include "config/optionsconfiguration.h"

#include <gtest/gtest.h>

#include <set>

#include "util/utils.h"

namespace tw::config {
namespace {

using Strings = std::vector<std::string>;

OptionsConfiguration withDefaults() {
  OptionsConfiguration o;
  // A returned error converts to true, so EXPECT_FALSE means that the default texts in the table
  // were accepted.
  EXPECT_FALSE(util::SetDefaults(o));
  util::FillNilSlices(o);
  return o;
}

TEST(OptionsConfiguration, DeclaredDefaults) {
  OptionsConfiguration o = withDefaults();
  EXPECT_EQ(o.ListenAddresses, Strings{"default"});
  EXPECT_EQ(o.GlobalAnnServers, Strings{"default"});
  EXPECT_TRUE(o.GlobalAnnEnabled);
  EXPECT_TRUE(o.LocalAnnEnabled);
  EXPECT_EQ(o.LocalAnnPort, 22027);
  EXPECT_EQ(o.LocalAnnMCAddr, "[ff12::8384]:22027");
  EXPECT_EQ(o.MaxSendKbps, 0);
  EXPECT_EQ(o.MaxRecvKbps, 0);
  EXPECT_EQ(o.ReconnectIntervalS, 60);
  EXPECT_TRUE(o.RelaysEnabled);
  EXPECT_EQ(o.RelayReconnectIntervalM, 5);
  EXPECT_TRUE(o.StartBrowser);
  EXPECT_TRUE(o.NATEnabled);
  EXPECT_EQ(o.NATLeaseM, 60);
  EXPECT_EQ(o.NATRenewalM, 30);
  EXPECT_EQ(o.NATTimeoutS, 10);
  EXPECT_EQ(o.URAccepted, 3);
  EXPECT_EQ(o.URSeen, 3);
  EXPECT_EQ(o.URUniqueID, "");
  EXPECT_EQ(o.URURL, kDefaultURURL);
  EXPECT_TRUE(o.URURL.starts_with("https://") && o.URURL.ends_with("/newdata"));
  EXPECT_FALSE(o.URPostInsecurely);
  EXPECT_EQ(o.URInitialDelayS, 1800);
  EXPECT_TRUE(o.RestartOnWakeup);
  EXPECT_EQ(o.AutoUpgradeIntervalH, 2);
  EXPECT_FALSE(o.UpgradeToPreReleases);
  EXPECT_EQ(o.KeepTemporariesH, 24);
  EXPECT_FALSE(o.CacheIgnoredFiles);
  EXPECT_EQ(o.ProgressUpdateIntervalS, 5);
  EXPECT_FALSE(o.LimitBandwidthInLan);
  EXPECT_EQ(o.MinHomeDiskFree, (Size{0, "%"}));
  EXPECT_EQ(o.ReleasesURL, kDefaultReleasesURL);
  EXPECT_TRUE(o.ReleasesURL.starts_with("https://") && o.ReleasesURL.ends_with("/meta.json"));
  // No default is declared for this list, so it stays absent instead of becoming empty; Copy is
  // what makes it present.
  EXPECT_FALSE(o.AlwaysLocalNets.has_value());
  EXPECT_TRUE(o.OverwriteRemoteDevNames);
  EXPECT_EQ(o.TempIndexMinBlocks, 10);
  EXPECT_FALSE(o.UnackedNotificationIDs.has_value());
  EXPECT_EQ(o.TrafficClass, 0);
  EXPECT_EQ(o.DefaultFolderPath, "");
  EXPECT_FALSE(o.SetLowPriority);
  EXPECT_EQ(o.TrackerURL, kDefaultTrackerURL);
  EXPECT_TRUE(o.TrackerURL.starts_with("https://") && o.TrackerURL.ends_with("/announce"));
  EXPECT_EQ(o.TrackerHMACKey.size(), 64u);
  EXPECT_EQ(o.ConnectionLimit, 128);
}

TEST(OptionsConfiguration, PresentListsKeepTheirValueOverTheDefault) {
  OptionsConfiguration o;
  // An empty list counts as present, so it must survive and not turn into {"default"}.
  o.ListenAddresses = Strings{};
  o.GlobalAnnServers = Strings{"https://d.example/"};
  util::FillNilSlices(o);
  EXPECT_EQ(o.ListenAddresses, Strings{});
  EXPECT_EQ(o.GlobalAnnServers, Strings{"https://d.example/"});
}

TEST(OptionsConfiguration, StoredKeysInDeclarationOrder) {
  const util::Schema& s = OptionsConfiguration::Describe();
  // 41 stored fields, with keys 1 to 36 and 47 to 51, plus the six deprecated ones kept out of
  // MessagePack.
  ASSERT_EQ(s.fields.size(), 47u);
  Strings keys;
  for (const auto& f : s.fields) {
    // A field with an empty key would be collected too and so break the comparison below, though
    // the encoder would just leave it out.
    if (f.tags.msgpack != "-") keys.emplace_back(f.tags.msgpack);
  }
  Strings want;
  for (int i = 1; i <= 36; i++) want.push_back(std::to_string(i));
  want.insert(want.end(), {"47", "48", "49", "50", "51"});
  EXPECT_EQ(keys, want);
  // Every field is an XML element (never an attribute) with a name.
  std::set<std::string_view> xml, json;
  for (const auto& f : s.fields) {
    EXPECT_FALSE(f.tags.xml.empty()) << f.name;
    EXPECT_EQ(f.tags.xml.find(",attr"), std::string_view::npos) << f.name;
    // The element name ends at the first comma: "upnpEnabled,omitempty" counts as "upnpEnabled". A
    // name without a comma is taken whole, and insert reports false in second on a repeat.
    EXPECT_TRUE(xml.insert(f.tags.xml.substr(0, f.tags.xml.find(','))).second) << f.name;
    if (f.tags.json != "-") {
      EXPECT_TRUE(json.insert(f.tags.json).second) << f.name;
    }
  }
}

TEST(OptionsConfiguration, CopyOwnsItsListsAndMakesThemPresent) {
  OptionsConfiguration o = withDefaults();
  OptionsConfiguration c = o.Copy();
  EXPECT_EQ(c.AlwaysLocalNets, Strings{});
  EXPECT_EQ(c.UnackedNotificationIDs, Strings{});
  EXPECT_FALSE(c.DeprecatedRelayServers.has_value());
  // Changing the copy shows whether the two share storage: the original must still hold its single
  // entry.
  c.ListenAddresses->push_back("tcp://:1");
  EXPECT_EQ(o.ListenAddresses, Strings{"default"});
}

TEST(OptionsConfiguration, RequiresRestartOnly) {
  const OptionsConfiguration base = withDefaults();
  // Each change must move a field off its value in base, or a row expecting a restart would fail:
  // GlobalAnnEnabled goes to false because its default is true. The ten rows marked true match the
  // ten fields with a restart mark; a newly marked field needs a row of its own to be covered.
  struct Row {
    std::string name;
    void (*change)(OptionsConfiguration&);
    bool restart;
  } rows[] = {
      {"MaxSendKbps", [](OptionsConfiguration& o) { o.MaxSendKbps = 100; }, false},
      {"ListenAddresses", [](OptionsConfiguration& o) { o.ListenAddresses = Strings{"x"}; }, false},
      {"ReconnectIntervalS", [](OptionsConfiguration& o) { o.ReconnectIntervalS = 5; }, false},
      {"MinHomeDiskFree",
       [](OptionsConfiguration& o) {
         o.MinHomeDiskFree = {5, "G"};
       },
       false},
      {"DeprecatedUPnPEnabled", [](OptionsConfiguration& o) { o.DeprecatedUPnPEnabled = true; },
       false},
      {"LocalAnnPort", [](OptionsConfiguration& o) { o.LocalAnnPort = 1; }, true},
      {"GlobalAnnServers", [](OptionsConfiguration& o) { o.GlobalAnnServers = Strings{}; }, true},
      {"GlobalAnnEnabled", [](OptionsConfiguration& o) { o.GlobalAnnEnabled = false; }, true},
      {"LocalAnnEnabled", [](OptionsConfiguration& o) { o.LocalAnnEnabled = false; }, true},
      {"LocalAnnMCAddr", [](OptionsConfiguration& o) { o.LocalAnnMCAddr = "x"; }, true},
      {"RestartOnWakeup", [](OptionsConfiguration& o) { o.RestartOnWakeup = false; }, true},
      {"AutoUpgradeIntervalH", [](OptionsConfiguration& o) { o.AutoUpgradeIntervalH = 0; }, true},
      {"UpgradeToPreReleases", [](OptionsConfiguration& o) { o.UpgradeToPreReleases = true; },
       true},
      {"CacheIgnoredFiles", [](OptionsConfiguration& o) { o.CacheIgnoredFiles = true; }, true},
      {"ReleasesURL", [](OptionsConfiguration& o) { o.ReleasesURL = "x"; }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OptionsConfiguration changed = base;
    r.change(changed);
    EXPECT_EQ(changed.RequiresRestartOnly() != base.RequiresRestartOnly(), r.restart);
  }
  // Only restart-marked fields survive; the rest are zero.
  OptionsConfiguration sub = base.RequiresRestartOnly();
  EXPECT_EQ(sub.LocalAnnPort, 22027);
  EXPECT_EQ(sub.MaxSendKbps, 0);
  EXPECT_EQ(sub.ReconnectIntervalS, 0);
  // The source has {"default"} here, so an absent list shows that an unmarked list is not carried
  // over, not even as an empty one.
  EXPECT_FALSE(sub.ListenAddresses.has_value());
}

}  // namespace
}  // namespace tw::config
