/*
 * Checks the configuration records as plain values: what their copies share, how lists are sorted
 * and indexed, which folder changes call for a restart, and what the field tables declare. Small
 * builders make device IDs and a filled sample, which the tests then alter. The table tests walk
 * the data returned by Describe, so a repeated key or a misplaced restart mark fails here.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <set>

#include "util/utils.h"

namespace tw::config {
namespace {

using Strings = std::vector<std::string>;

// Sets the first byte to first and the other 31 to fill. The fill has to come before the single
// assignment, since it writes all 32 bytes. idOf(0x00, 0x01) and idOf(0x00, 0xFF) thus differ from
// the second byte on.
protocol::DeviceID idOf(uint8_t first, uint8_t fill = 0) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  b[0] = first;
  return protocol::DeviceID(b);
}

DeviceConfiguration device(protocol::DeviceID id, std::string name = "") {
  DeviceConfiguration d;
  d.DeviceID = id;
  d.Name = std::move(name);
  return d;
}

// Fills one list or map at each level that Copy has to separate: folder devices, versioning
// parameters, device addresses, options and ignored devices. IgnoredFolders and the device's
// AllowedNetworks are left absent.
Configuration sample() {
  Configuration c;
  c.Version = CurrentVersion;
  FolderConfiguration f;
  f.ID = "photos";
  f.Path = "/data/photos";
  // Each pair is a device and the one that introduced it: device 1 has no introducer, device 2 was
  // introduced by device 1.
  f.Devices = std::vector<FolderDeviceConfiguration>{{idOf(1), {}}, {idOf(2), idOf(1)}};
  f.Versioning = {"simple", std::map<std::string, std::string>{{"keep", "5"}}};
  // Set by hand so that the tests have a pointer whose sharing and clearing they can observe.
  f.cachedFilesystem = fs::NewFilesystem(fs::FilesystemTypeBasic, "/data/photos");
  c.Folders = std::vector<FolderConfiguration>{f};
  DeviceConfiguration d;
  d.DeviceID = idOf(1);
  d.Name = "laptop";
  d.Addresses = Strings{"dynamic"};
  c.Devices = std::vector<DeviceConfiguration>{d};
  c.Options.ListenAddresses = Strings{"default"};
  c.IgnoredDevices = std::vector<protocol::DeviceID>{idOf(9)};
  return c;
}

TEST(Configuration, CopyMakesAbsentListsPresent) {
  Configuration c;  // every list absent
  Configuration copy = c.Copy();
  ASSERT_TRUE(copy.Folders.has_value());
  EXPECT_TRUE(copy.Folders->empty());
  ASSERT_TRUE(copy.Devices.has_value());
  ASSERT_TRUE(copy.IgnoredDevices.has_value());
  ASSERT_TRUE(copy.IgnoredFolders.has_value());
  EXPECT_TRUE(copy.IgnoredFolders->empty());
  ASSERT_TRUE(copy.Options.ListenAddresses.has_value());
  ASSERT_TRUE(copy.Options.GlobalAnnServers.has_value());
  ASSERT_TRUE(copy.Options.AlwaysLocalNets.has_value());
  ASSERT_TRUE(copy.Options.UnackedNotificationIDs.has_value());
  // The deprecated list is the exception among those checked here: copying the options leaves it
  // absent.
  EXPECT_FALSE(copy.Options.DeprecatedRelayServers.has_value());
}

TEST(Configuration, CopyIsIndependentButSharesTheFilesystem) {
  const Configuration src = sample();
  Configuration copy = src.Copy();
  // Compared with a second copy and not with src, because the absent lists of src are present and
  // empty in a copy.
  EXPECT_EQ(copy, src.Copy());

  // The changes below reach into nested storage, from a list inside a folder to an element of that
  // list and a map inside versioning. A copy that shared any of these would show the change in
  // src.
  FolderConfiguration& f = (*copy.Folders)[0];
  f.Devices->push_back({idOf(3), {}});
  (*f.Devices)[0].IntroducedBy = idOf(7);
  (*f.Versioning.Params)["keep"] = "10";
  (*copy.Devices)[0].Addresses->push_back("tcp://x:1");
  copy.Options.ListenAddresses->clear();
  copy.IgnoredDevices->push_back(idOf(8));

  const FolderConfiguration& sf = (*src.Folders)[0];
  EXPECT_EQ(sf.Devices->size(), 2u);
  EXPECT_EQ((*sf.Devices)[0].IntroducedBy, protocol::EmptyDeviceID);
  EXPECT_EQ(sf.Versioning.Params->at("keep"), "5");
  EXPECT_EQ((*src.Devices)[0].Addresses, Strings{"dynamic"});
  EXPECT_EQ(src.Options.ListenAddresses, Strings{"default"});
  EXPECT_EQ(src.IgnoredDevices->size(), 1u);
  // The filesystem is made once per folder and shared, never copied.
  EXPECT_EQ(f.cachedFilesystem, sf.cachedFilesystem);
}

// Configuration::Copy depends on these two methods for the nested lists, so they are checked on
// their own, starting from default records.
TEST(Configuration, FolderAndDeviceCopiesMakeTheirListsPresent) {
  FolderConfiguration f;
  FolderConfiguration fc = f.Copy();
  ASSERT_TRUE(fc.Devices.has_value());
  ASSERT_TRUE(fc.Versioning.Params.has_value());
  DeviceConfiguration d;
  DeviceConfiguration dc = d.Copy();
  ASSERT_TRUE(dc.Addresses.has_value());
  ASSERT_TRUE(dc.AllowedNetworks.has_value());
}

TEST(Configuration, DeviceMapLetsTheLastEntryOfAnIDWin) {
  Configuration c;
  // Three entries with two distinct IDs, where the repeated one is not adjacent, so the result
  // cannot depend on duplicates being neighbours.
  c.Devices = std::vector<DeviceConfiguration>{device(idOf(1), "first"), device(idOf(2), "other"),
                                               device(idOf(1), "second")};
  auto m = c.DeviceMap();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(idOf(1)).Name, "second");
  EXPECT_EQ(m.at(idOf(2)).Name, "other");
  // An absent device list must give an empty map.
  EXPECT_TRUE(Configuration{}.DeviceMap().empty());
}

TEST(Configuration, ListsSortByUnsignedDeviceIDBytesAndFolderIDBytes) {
  // With signed bytes, 0xFF and 0x80 would be negative and sort before 0x00. The two IDs that
  // begin with 0x00 force the comparison on to the second byte, where 0x01 comes before 0xFF.
  DeviceConfigurationList devices{device(idOf(0xFF)), device(idOf(0x00, 0xFF)), device(idOf(0x80)),
                                  device(idOf(0x00, 0x01))};
  Sort(devices);
  std::vector<protocol::DeviceID> got;
  for (const auto& d : devices) got.push_back(d.DeviceID);
  EXPECT_EQ(got, (std::vector{idOf(0x00, 0x01), idOf(0x00, 0xFF), idOf(0x80), idOf(0xFF)}));

  // 0x90 would be negative as a signed byte and wrongly stay in front of 0x10.
  FolderDeviceConfigurationList fds{{idOf(0x90), {}}, {idOf(0x10), {}}};
  Sort(fds);
  EXPECT_EQ(fds[0].DeviceID, idOf(0x10));

  FolderConfigurationList folders;
  // The escaped pair is one accented letter in UTF-8. Its first byte, 0xC3, must come after "b" at
  // 0x62, while "B" at 0x42 comes before "a" at 0x61. The prefix "a" precedes "ab".
  for (std::string id : {"b", "\xc3\xa9", "B", "a", "ab"}) {
    FolderConfiguration f;
    f.ID = id;
    folders.push_back(f);
  }
  Sort(folders);
  Strings ids;
  for (const auto& f : folders) ids.push_back(f.ID);
  EXPECT_EQ(ids, (Strings{"B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(FolderConfiguration, RequiresRestartOnly) {
  // The folder is copied out of the temporary sample, which is gone once this statement ends.
  const FolderConfiguration base = (*sample().Folders)[0];
  // One change to a folder and whether it needs a restart. The lambdas convert to a plain function
  // pointer because they capture nothing, so a new row cannot use local variables of the test.
  struct Row {
    std::string name;
    void (*change)(FolderConfiguration&);
    bool restart;
  } rows[] = {
      {"Label", [](FolderConfiguration& f) { f.Label = "Holiday"; }, false},
      {"Devices",
       [](FolderConfiguration& f) {
         f.Devices->push_back({idOf(3), {}});
       },
       false},
      {"absent Devices", [](FolderConfiguration& f) { f.Devices.reset(); }, false},
      {"cachedFilesystem", [](FolderConfiguration& f) { f.cachedFilesystem.reset(); }, false},
      {"Path", [](FolderConfiguration& f) { f.Path = "/elsewhere"; }, true},
      {"Type", [](FolderConfiguration& f) { f.Type = FolderType::kReceiveOnly; }, true},
      {"RescanIntervalS", [](FolderConfiguration& f) { f.RescanIntervalS = 1; }, true},
      {"Versioning", [](FolderConfiguration& f) { f.Versioning.Type = "trashcan"; }, true},
      {"MinDiskFree",
       [](FolderConfiguration& f) {
         f.MinDiskFree = {1, "%"};
       },
       true},
      {"Order", [](FolderConfiguration& f) { f.Order = PullOrder::kNewestFirst; }, true},
      {"MarkerName", [](FolderConfiguration& f) { f.MarkerName = "x"; }, true},
      {"Paused", [](FolderConfiguration& f) { f.Paused = true; }, true},
      {"ReadOnlySecret", [](FolderConfiguration& f) { f.ReadOnlySecret = "B3x"; }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row starts again from base, so changes do not add up and a failure points to the one
    // field named in the trace.
    FolderConfiguration changed = base;
    r.change(changed);
    EXPECT_EQ(changed.RequiresRestartOnly() != base.RequiresRestartOnly(), r.restart);
  }
  // Looks at the reduced folder itself: the exempt fields are back at their defaults, Path is
  // kept, and base still has its filesystem because the reduction works on a copy.
  FolderConfiguration sub = base.RequiresRestartOnly();
  EXPECT_EQ(sub.Label, "");
  EXPECT_FALSE(sub.Devices.has_value());
  EXPECT_EQ(sub.cachedFilesystem, nullptr);
  EXPECT_EQ(sub.Path, base.Path);
  EXPECT_NE(base.cachedFilesystem, nullptr);
}

// The stored keys of a record's table, in declaration order, without "-".
Strings storedKeys(const util::Schema& s) {
  Strings keys;
  for (const auto& f : s.fields) {
    if (f.tags.msgpack != "-") keys.emplace_back(f.tags.msgpack);
  }
  return keys;
}

TEST(Configuration, StoredKeysInDeclarationOrder) {
  // The literal lists pin the stored layout, so renumbering, moving or adding a stored field must
  // be matched here.
  EXPECT_EQ(storedKeys(Configuration::Describe()),
            (Strings{"1", "2", "3", "4", "5", "6", "7", "8"}));
  // Numbers follow the place of the member, not their own sequence: 27 and 28 come right after 7.
  // MarkerName and the three Deprecated fields have no key and do not appear.
  EXPECT_EQ(storedKeys(FolderConfiguration::Describe()),
            (Strings{"1",  "2",  "3",  "4",  "5",  "6",  "7",  "27", "28", "8",
                     "9",  "10", "11", "12", "29", "14", "15", "16", "17", "19",
                     "20", "21", "22", "23", "24", "30", "25", "26"}));
  // For these three records the test fixes how many keys there are, not which ones or in what
  // order.
  EXPECT_EQ(storedKeys(DeviceConfiguration::Describe()).size(), 13u);
  EXPECT_EQ(storedKeys(GUIConfiguration::Describe()).size(), 11u);
  EXPECT_EQ(storedKeys(OptionsConfiguration::Describe()).size(), 41u);
  EXPECT_EQ(storedKeys(FolderDeviceConfiguration::Describe()), (Strings{"1", "2"}));
  EXPECT_EQ(storedKeys(Size::Describe()), (Strings{"Value", "Unit"}));
  EXPECT_EQ(storedKeys(VersioningConfiguration::Describe()), (Strings{"Type", "Params"}));
  EXPECT_EQ(storedKeys(XMLName::Describe()), (Strings{"Space", "Local"}));
}

TEST(Configuration, EveryRecordNamesItsFieldsOnce) {
  for (const util::Schema* s :
       {&Configuration::Describe(), &FolderConfiguration::Describe(),
        &FolderDeviceConfiguration::Describe(), &DeviceConfiguration::Describe(),
        &GUIConfiguration::Describe(), &OptionsConfiguration::Describe(),
        &VersioningConfiguration::Describe(), &Size::Describe()}) {
    SCOPED_TRACE(std::string(s->name));
    // The sets are made anew for each record, because keys need to be unique within a record and
    // not across records: "1" occurs in several. They hold views of text in the static tables, so
    // nothing needs to be owned.
    std::set<std::string_view> names, stored, json, xml;
    for (const auto& f : s->fields) {
      EXPECT_TRUE(names.insert(f.name).second) << f.name;
      // The mark "-" means no key and may repeat, so it is kept out of the set.
      if (f.tags.msgpack != "-") {
        EXPECT_TRUE(stored.insert(f.tags.msgpack).second) << f.name;
      }
      if (f.tags.json != "-") {
        EXPECT_FALSE(f.tags.json.empty()) << f.name;
        EXPECT_TRUE(json.insert(f.tags.json).second) << f.name;
      }
      // The name ends at the first comma, so "id,attr" counts as "id". Without a comma, find
      // returns npos and the whole tag is taken. A tag that starts with a comma has no name and is
      // skipped like "-".
      std::string_view x = f.tags.xml.substr(0, f.tags.xml.find(','));
      if (x != "-" && !x.empty()) {
        EXPECT_TRUE(xml.insert(x).second) << f.name;
      }
    }
  }
}

// The two tables mark opposite cases. Folders mark with "false" the fields that may change without
// a restart, and options mark with "true" the fields that need one.
TEST(Configuration, OnlyFolderAndOptionFieldsCarryRestartMarks) {
  Strings folderLive, optionRestart;
  for (const auto& f : FolderConfiguration::Describe().fields) {
    if (!f.tags.restart.empty()) {
      // RequiresRestartOnly reports a bug on any other non-empty folder mark, so this check finds
      // a bad one in the table directly.
      EXPECT_EQ(f.tags.restart, "false");
      folderLive.emplace_back(f.name);
    }
  }
  EXPECT_EQ(folderLive, (Strings{"Label", "Devices"}));
  for (const auto& f : OptionsConfiguration::Describe().fields) {
    if (!f.tags.restart.empty()) {
      EXPECT_EQ(f.tags.restart, "true");
      optionRestart.emplace_back(f.name);
    }
  }
  EXPECT_EQ(optionRestart,
            (Strings{"GlobalAnnServers", "GlobalAnnEnabled", "LocalAnnEnabled", "LocalAnnPort",
                     "LocalAnnMCAddr", "RestartOnWakeup", "AutoUpgradeIntervalH",
                     "UpgradeToPreReleases", "CacheIgnoredFiles", "ReleasesURL"}));
}

TEST(Configuration, FolderAndDeviceRecordsDeclareNoDefaults) {
  for (const util::Schema* s : {&Configuration::Describe(), &FolderConfiguration::Describe(),
                                &DeviceConfiguration::Describe()}) {
    // Starting values of these records do not come from the table; for a device they are the
    // member initialisers, such as CompressMetadata for Compression.
    for (const auto& f : s->fields) EXPECT_TRUE(f.tags.def.empty()) << s->name << "." << f.name;
  }
}

}  // namespace
}  // namespace tw::config
