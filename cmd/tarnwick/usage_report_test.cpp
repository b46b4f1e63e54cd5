// The usage report's document over a real model: its exact form for a
// fixture configuration, the counting rules, the members of each version,
// the model's statistics, and the machine's memory size.
#include "usage_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file_testing.h"
#include "base/platform.h"
#include "buildinfo.h"
#include "db/set.h"
#include "model/blockstats.h"
#include "model/fake_restmodel.h"
#include "model/model_testing.h"
#include "util/json.h"

namespace tw::tarnwick {
namespace {

using model::testing::kMe;
using model::testing::kPeer;
using nlohmann::json;

// Answers with a fixed text in place of a connection service. The golden document holds the same
// text as natType, so the two must change together.
class fakeConnections final : public usageConnections {
 public:
  std::string NATType() const override { return nat; }
  std::string nat = "Port restricted NAT";
};

// Resolves numeric hosts and one name; anything else does not resolve.
std::optional<net::IP> fakeResolve(std::string_view host) {
  // An address from the documentation range, neither loopback nor unspecified, so a GUI on this
  // name sets neither listen flag.
  if (host == "gui.example") return net::ParseIP("192.0.2.80");
  return net::ParseIP(host);
}

// The figures of the fixture: the process's own build metadata and
// platform, everything measured replaced.
reportFigures fixedFigures() {
  // Works on a copy, so the shared figures of the process stay as they are for other users.
  reportFigures f = processFigures();
  // The two results differ, so swapping the strong and the weak measurement shows in the golden
  // document, and other passes or durations show as -1.
  f.cpuBench = [](int passes, base::Duration d, bool weak) {
    // The report's measurements: 5 passes of 125 ms each way.
    return passes == 5 && d == base::Milliseconds(125) ? (weak ? 612.5 : 843.21) : -1.0;
  };
  // 2048 MiB in bytes, which the report gives back as 2048.
  f.memorySize = [] { return base::Result<int64_t>(int64_t{2048} << 20); };
  // The extra 12345 bytes are less than one MiB and must disappear, leaving 37.
  f.memoryObtained = [] { return (uint64_t{37} << 20) + 12345; };
  f.numCPU = [] { return 4; };
  // The 999 ms must be cut off and not rounded up, leaving 3600.
  f.uptime = [] { return base::Seconds(3600) + base::Milliseconds(999); };
  f.resolve = fakeResolve;
  // Keeps a TWNOUPGRADE in the environment of the test run from changing the upgrade members.
  f.noUpgrade = [] { return false; };
  return f;
}

using base::testing::readFile;

// TW_TESTDATA names the directory when set; otherwise the files are looked for in testdata below
// the working directory.
std::string testdata(const std::string& name) {
  const char* dir = std::getenv("TW_TESTDATA");
  return std::string(dir ? dir : "testdata") + "/" + name;
}

protocol::FileInfo file(const std::string& name, int64_t size) {
  protocol::FileInfo f;
  f.Name = name;
  f.Type = protocol::FileInfoTypeFile;
  f.Size = size;
  f.ModifiedBy = kMe.Short();
  f.Version.Counters.push_back({kMe.Short(), 1});
  return f;
}

class ReportTest : public model::testing::ModelFixture {
 protected:
  // The block counts are kept outside the model object, so those left by an earlier test in the
  // same process would show up here unless they are reset.
  ReportTest() { (void)model::blockStatsCopy(/*reset=*/true); }

  // The document for a configuration of its own (the model's stays as it
  // was made).
  json report(const config::Configuration& c, int version = 3, bool preview = true) {
    // The report reads its options, folders and devices from this wrapper, while the statistics
    // come from the fixture's model. The default preview flag leaves the model's block counts
    // alone, so a test can call this repeatedly.
    auto w = config::Wrap(dir / "report.bin", c, bus, clock);
    return reportData(*w, *model, conns, version, preview, figures);
  }

  fakeConnections conns;
  // A copy for each test, so a test can replace single figures without affecting the next one.
  reportFigures figures = fixedFigures();
};

// Compares the encoded report byte for byte with a stored file, after filling in the values that
// depend on the build. Any change of a member, its order, its escaping or the final line break
// fails here.
TEST_F(ReportTest, GoldenVersion3Document) {
  auto f1 = Folder("f1", "", {kPeer});
  auto f2 = Folder("f2");
  // The second folder differs from the first in type, intervals and versioning, so that several
  // counters and both sorted lists have something to show.
  f2.Type = config::FolderType::kSendOnly;
  f2.RescanIntervalS = 60;
  f2.FSWatcherDelayS = 5;
  f2.Versioning.Type = "simple";
  Configure(f1);
  Configure(f2);
  cfg.GUI.Enabled = true;
  cfg.GUI.RawAddress = "127.0.0.1:8886";
  // The theme ends up as a member name, so these characters check that escaping covers names and
  // not only values.
  cfg.GUI.Theme = "a<b&c>";
  cfg.Options.URUniqueID = "Ab3dE6g8";
  cfg.Options.URAccepted = 3;
  Make();
  for (const auto& f : {f1, f2}) {
    model->AddFolder(f);
    model->StartFolder(f.ID);
  }
  // 3 files of 1.5 MiB in all, one of 2.5 MiB: 4 MiB together.
  model->folderFiles("f1")->Update(protocol::LocalDeviceID,
                                   {file("a", 1 << 20), file("b", 1 << 19), file("c", 0)});
  // 5 << 19 bytes are 2.5 MiB. Together with the 1.5 MiB of f1 the report has totFiles 4,
  // folderMaxFiles 3 from f1, totMiB 4 and folderMaxMiB 2 from f2. Rounding each folder before
  // adding would give a total of 3 instead.
  model->folderFiles("f2")->Update(protocol::LocalDeviceID, {file("d", 5 << 19)});
  model::blockStatsAdd({{"total", 7}, {"reused", 3}});

  // Made with the preview flag false, as the service does when it sends, and with the fixture's
  // own wrapper and model.
  const std::string got = encodeReport(reportData(*wrapper, *model, conns, 3, false, figures));

  std::string want = readFile(testdata("usage-report-v3.json"));
  // Stops here with a plain message if there is no expected text, before the marks are searched.
  ASSERT_FALSE(want.empty());
  auto put = [&](std::string_view mark, const std::string& value) {
    auto at = want.find(mark);
    // A failed assertion leaves only the lambda; the test itself goes on to the next mark and the
    // final comparison.
    ASSERT_NE(at, std::string::npos) << mark;
    want.replace(at, mark.size(), value);
  };
  // The marshalled text brings its own quotes, so this mark stands bare in the file. The
  // architecture below is put in as plain text and its mark stands inside a string.
  put("@VERSION@", util::MarshalJSON(Build().Version));
  put("@LONGVERSION@", util::MarshalJSON(Build().LongVersion));
  put("@ARCH@", std::string(base::Arch()));
  EXPECT_EQ(got, want);
}

// Every member a document gets from version 3 on, the model's included.
const std::set<std::string> kVersion3Members = {"uptime",
                                                "natType",
                                                "alwaysLocalNets",
                                                "cacheIgnoredFiles",
                                                "overwriteRemoteDeviceNames",
                                                "progressEmitterEnabled",
                                                "customDefaultFolderPath",
                                                "customTrafficClass",
                                                "customTempIndexMinBlocks",
                                                "temporariesDisabled",
                                                "temporariesCustom",
                                                "limitBandwidthInLan",
                                                "customReleaseURL",
                                                "restartOnWakeup",
                                                "folderUsesV3",
                                                "guiStats",
                                                "blockStats",
                                                "transportStats",
                                                "ignoreStats"};

// Reduces a document to its top-level names, so that two versions can be compared while their
// values, urVersion at least, differ.
std::set<std::string> keysOf(const json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.insert(k);
  return keys;
}

TEST_F(ReportTest, VersionsAddTheirMembers) {
  Make();
  // Four documents from one configuration, so any difference in their names comes from the version
  // alone.
  const auto v1 = report(cfg, 1), v2 = report(cfg, 2), v3 = report(cfg, 3), v4 = report(cfg, 4);
  EXPECT_EQ(v1["urVersion"], 1);
  EXPECT_EQ(v2["urVersion"], 2);
  EXPECT_EQ(keysOf(v1), keysOf(v2));
  std::set<std::string> added;
  for (const auto& k : keysOf(v3)) {
    if (!v2.contains(k)) added.insert(k);
  }
  // Equality works in both directions: a member that gets lost and one added without being listed
  // above both fail.
  EXPECT_EQ(added, kVersion3Members);
  for (const auto& k : keysOf(v2)) EXPECT_TRUE(v3.contains(k)) << k;
  // A version above the highest known one gets the same members as version 3.
  EXPECT_EQ(keysOf(v4), keysOf(v3));
}

TEST_F(ReportTest, OnlyAReportThatIsNoPreviewStartsTheBlockCountsAgain) {
  Make();
  model::blockStatsAdd({{"total", 5}, {"pulled", 2}});
  EXPECT_EQ(report(cfg, 3, true)["blockStats"]["total"], 5);
  // This second preview would find 0 if the first one had started the counts again.
  EXPECT_EQ(report(cfg, 3, true)["blockStats"]["pulled"], 2);
  // A version-2 report has no statistics and takes none away.
  EXPECT_FALSE(report(cfg, 2, false).contains("blockStats"));
  // The report that resets still carries the old count of 5; the counts start again only after
  // they have been read.
  EXPECT_EQ(report(cfg, 3, false)["blockStats"]["total"], 5);
  // The count is present as 0 and not left out after the reset.
  EXPECT_EQ(report(cfg, 3, true)["blockStats"]["total"], 0);
}

TEST_F(ReportTest, TheModelsMembersReplaceThoseOfTheSameName) {
  Make();
  model::testing::FakeRESTModel fake;
  std::vector<std::pair<int, bool>> asked;
  // Records what the model was asked for and answers with one name the report also writes itself,
  // numCPU, and one it does not.
  fake.onUsageReportingStats = [&](int version, bool preview) {
    asked.emplace_back(version, preview);
    return json{{"numCPU", "model"}, {"blockStats", {{"total", 1}}}};
  };
  auto w = config::Wrap(dir / "report.bin", cfg, bus, clock);
  auto doc = reportData(*w, fake, conns, 3, true, figures);
  // The figures gave the number 4, so the text shows that the model's members are written last.
  EXPECT_EQ(doc["numCPU"], "model");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(doc["blockStats"], (json{{"total", 1}}));
  (void)reportData(*w, fake, conns, 2, false, figures);
  // The model is asked for version 2 as well, and both arguments arrive unchanged and in the order
  // of the calls.
  EXPECT_EQ(asked, (std::vector<std::pair<int, bool>>{{3, true}, {2, false}}));
}

TEST_F(ReportTest, MemorySizeIsLeftOutWhenItCannotBeRead) {
  Make();
  figures.memorySize = [] { return base::Result<int64_t>(base::Fail(base::NewError("no"))); };
  auto doc = report(cfg);
  EXPECT_FALSE(doc.contains("memorySize"));
  // The member written right after the memory size is still there, so the failed read did not end
  // the document early.
  EXPECT_EQ(doc["numCPU"], 4);
}

// ---- Counting rules ----

config::DeviceConfiguration device(uint8_t b,
                                   std::function<void(config::DeviceConfiguration&)> edit) {
  // A device starts with the single address "dynamic", and the edit runs last and can replace it.
  // Devices in one row need different values of b, which select the device ID; with equal IDs they
  // would not count separately.
  config::DeviceConfiguration d;
  d.DeviceID = model::testing::dev(b);
  d.Addresses = std::vector<std::string>{"dynamic"};
  edit(d);
  return d;
}

// Runs a table of configurations through reportData and checks the named members of each. A row is
// independent of the others, so a new rule needs just a row of its own.
TEST_F(ReportTest, CountingRules) {
  Make();
  auto folder = [&](const std::string& id, std::function<void(config::FolderConfiguration&)> edit) {
    auto f = Folder(id);
    edit(f);
    return f;
  };
  auto folders = [&](std::vector<std::function<void(config::FolderConfiguration&)>> edits) {
    // The edits and the folder helper are captured by value because the returned function is
    // called later from the loop, when the parameter they came from no longer exists.
    return [=, this](config::Configuration& c) {
      int n = 0;
      // Numbers the folders f0, f1 and so on. Distinct IDs matter, as the report keeps one folder
      // for each ID.
      for (const auto& e : edits) c.Folders->push_back(folder("f" + std::to_string(n++), e));
    };
  };
  auto gui = [](std::string address) {
    // The address is copied into the returned function, which outlives this call.
    return [=](config::Configuration& c) {
      c.GUI.Enabled = true;
      c.GUI.RawAddress = address;
      c.GUI.Theme = "dark";
    };
  };
  // Compared as a whole object in the row without folders, so an unexpected extra key would fail
  // as well as a wrong count.
  const json zeroFolderUses = {
      {"sendonly", 0},           {"sendreceive", 0},         {"ignorePerms", 0},
      {"ignoreDelete", 0},       {"autoNormalize", 0},       {"simpleVersioning", 0},
      {"externalVersioning", 0}, {"staggeredVersioning", 0}, {"trashcanVersioning", 0}};
  // The edit is applied to a new configuration, and the wanted list names just the members the row
  // is about.
  struct Row {
    std::string what;
    std::function<void(config::Configuration&)> edit;
    bool noUpgrade = false;
    std::vector<std::pair<std::string, json>> want;  // JSON pointer, value
  };
  const std::vector<Row> rows = {
      {"no folders",
       [](config::Configuration& c) { c.Folders->clear(); },
       false,
       {{"/numFolders", 0},
        {"/totFiles", 0},
        {"/rescanIntvs", nullptr},
        {"/folderUses", zeroFolderUses},
        {"/folderUsesV3/fsWatcherDelays", nullptr},
        {"/folderUsesV3/pullOrder", json::object()}}},
      {"folder types: receive-only counts in neither",
       folders({[](auto& f) { f.Type = config::FolderType::kSendReceive; },
                [](auto& f) { f.Type = config::FolderType::kSendOnly; },
                [](auto& f) { f.Type = config::FolderType::kReceiveOnly; }}),
       false,
       {{"/numFolders", 3}, {"/folderUses/sendreceive", 1}, {"/folderUses/sendonly", 1}}},
      {"folder flags",
       folders({[](auto& f) {
                  f.IgnorePerms = true;
                  // Set explicitly so that the wanted count of 1 can come from the second folder
                  // alone, whatever the default is.
                  f.AutoNormalize = false;
                },
                [](auto& f) {
                  f.IgnoreDelete = true;
                  f.AutoNormalize = true;
                }}),
       false,
       {{"/folderUses/ignorePerms", 1},
        {"/folderUses/ignoreDelete", 1},
        {"/folderUses/autoNormalize", 1}}},
      {"versioning types, an unknown one under a key of its own",
       folders({[](auto& f) { f.Versioning.Type = "external"; },
                [](auto& f) { f.Versioning.Type = "foo"; },
                [](auto& f) { f.Versioning.Type = ""; }}),
       false,
       {{"/folderUses/externalVersioning", 1},
        {"/folderUses/fooVersioning", 1},
        {"/folderUses/simpleVersioning", 0}}},
      {"rescan intervals and watcher delays in ascending order",
       folders({[](auto& f) {
                  // Neither list is in order as configured: 3600, 60, 600 and 10, 1, 30. Each is
                  // sorted by itself, so equal positions need not belong to one folder: 600 ends
                  // up beside 10 although its folder has 30.
                  f.RescanIntervalS = 3600;
                  f.FSWatcherDelayS = 10;
                },
                [](auto& f) {
                  f.RescanIntervalS = 60;
                  f.FSWatcherDelayS = 1;
                },
                [](auto& f) {
                  f.RescanIntervalS = 600;
                  f.FSWatcherDelayS = 30;
                }}),
       false,
       {{"/rescanIntvs", {60, 600, 3600}}, {"/folderUsesV3/fsWatcherDelays", {1, 10, 30}}}},
      {"addresses count once each",
       [](config::Configuration& c) {
         // The first device adds two static addresses and one dynamic, and the second keeps the
         // helper's "dynamic", which makes 2 of each.
         c.Devices = std::vector<config::DeviceConfiguration>{
             device(0x31,
                    [](auto& d) {
                      d.Addresses = std::vector<std::string>{"tcp://192.0.2.1:22330",
                                                             "tcp://192.0.2.2:22330", "dynamic"};
                    }),
             device(0x32, [](auto& d) { d.Introducer = true; })};
       },
       false,
       {{"/numDevices", 2},
        {"/deviceUses/staticAddr", 2},
        {"/deviceUses/dynamicAddr", 2},
        {"/deviceUses/introducer", 1}}},
      {"certificate names: empty and the default one are not custom",
       [](config::Configuration& c) {
         // The empty name and "tarnwick" are not counted, the other two are, which gives 2.
         c.Devices = std::vector<config::DeviceConfiguration>{
             device(0x31, [](auto& d) { d.CertName = ""; }),
             device(0x32, [](auto& d) { d.CertName = "tarnwick"; }),
             device(0x33, [](auto& d) { d.CertName = "quillmere"; }),
             device(0x34, [](auto& d) { d.CertName = "relay.example"; })};
       },
       false,
       {{"/deviceUses/customCertName", 2}}},
      {"compressions",
       [](config::Configuration& c) {
         // Never is used twice, so mixing up its key with one of the others would change the
         // counts.
         c.Devices = std::vector<config::DeviceConfiguration>{
             device(0x31, [](auto& d) { d.Compression = protocol::CompressAlways; }),
             device(0x32, [](auto& d) { d.Compression = protocol::CompressMetadata; }),
             device(0x33, [](auto& d) { d.Compression = protocol::CompressNever; }),
             device(0x34, [](auto& d) { d.Compression = protocol::CompressNever; })};
       },
       false,
       {{"/deviceUses/compressAlways", 1},
        {"/deviceUses/compressMetadata", 1},
        {"/deviceUses/compressNever", 2}}},
      {"announce servers",
       [](config::Configuration& c) {
         // The two flags differ so that swapping them would be noticed, and one server falls on
         // each side of the count.
         c.Options.GlobalAnnEnabled = true;
         c.Options.LocalAnnEnabled = false;
         c.Options.GlobalAnnServers =
             std::vector<std::string>{"default", "https://disco.example:8443/"};
       },
       false,
       {{"/announce",
         {{"globalEnabled", true},
          {"localEnabled", false},
          {"defaultServersDNS", 1},
          {"defaultServersIP", 0},
          {"otherServers", 1}}}}},
      {"the default listen address holds the built-in relay pool",
       [](config::Configuration& c) {
         // The word itself is no relay address; config::ListenAddresses expands it, and exactly
         // one of the resulting entries is the built-in pool. The others must not count as relays.
         c.Options.ListenAddresses = std::vector<std::string>{"default"};
       },
       false,
       {{"/relays", {{"defaultServers", 1}, {"otherServers", 0}, {"enabled", true}}}}},
      {"other relays",
       [](config::Configuration& c) {
         // One address for each of the two relay prefixes, and a TCP one that must not be counted.
         c.Options.ListenAddresses = std::vector<std::string>{
             "relay://192.0.2.9:22067", "dynamic+http://relays.example/endpoint",
             "tcp://0.0.0.0:22330"};
       },
       false,
       {{"/relays", {{"defaultServers", 0}, {"otherServers", 2}, {"enabled", true}}}}},
      {"TCP alone",
       [](config::Configuration& c) {
         c.Options.ListenAddresses = std::vector<std::string>{"tcp://0.0.0.0:22330"};
       },
       false,
       {{"/relays", {{"defaultServers", 0}, {"otherServers", 0}, {"enabled", false}}}}},
      {"upgrades with pre-releases",
       [](config::Configuration& c) {
         c.Options.AutoUpgradeIntervalH = 12;
         c.Options.UpgradeToPreReleases = true;
       },
       false,
       {{"/upgradeAllowedManual", true},
        {"/upgradeAllowedAuto", true},
        {"/upgradeAllowedPre", true}}},
      {"manual upgrades only",
       [](config::Configuration& c) {
         // Pre-releases are allowed by the option, but without automatic upgrades the report must
         // still say false for them.
         c.Options.AutoUpgradeIntervalH = 0;
         c.Options.UpgradeToPreReleases = true;
       },
       false,
       {{"/upgradeAllowedManual", true},
        {"/upgradeAllowedAuto", false},
        {"/upgradeAllowedPre", false}}},
      {"TWNOUPGRADE",
       [](config::Configuration& c) {
         // The same options as in the row with all three upgrades allowed, so the false values
         // come from the variable alone.
         c.Options.AutoUpgradeIntervalH = 12;
         c.Options.UpgradeToPreReleases = true;
       },
       true,
       {{"/upgradeAllowedManual", false},
        {"/upgradeAllowedAuto", false},
        {"/upgradeAllowedPre", false}}},
      {"rate limits",
       [](config::Configuration& c) { c.Options.MaxRecvKbps = 1; },
       false,
       {{"/usesRateLimit", true}}},
      {"weak hash thresholds 25, -1 and 10",
       folders({[](auto& f) { f.WeakHashThresholdPct = 25; },
                [](auto& f) { f.WeakHashThresholdPct = -1; },
                [](auto& f) { f.WeakHashThresholdPct = 10; }}),
       false,
       {{"/folderUsesV3/alwaysWeakHash", 1}, {"/folderUsesV3/customWeakHashThreshold", 1}}},
      {"conflicts 0, -1 and 3",
       folders({[](auto& f) { f.MaxConflicts = 0; }, [](auto& f) { f.MaxConflicts = -1; },
                [](auto& f) { f.MaxConflicts = 3; }}),
       false,
       {{"/folderUsesV3/conflictsDisabled", 1},
        {"/folderUsesV3/conflictsUnlimited", 1},
        {"/folderUsesV3/conflictsOther", 1}}},
      {"folder flags of version 3",
       folders({[](auto& f) {
                  // Just below the limit: a negative interval counts as disabled, while the 0 of
                  // the second folder does not. The remaining flags are spread over the two
                  // folders.
                  f.ScanProgressIntervalS = -1;
                  f.DisableSparseFiles = true;
                  f.FSWatcherEnabled = true;
                },
                [](auto& f) {
                  f.ScanProgressIntervalS = 0;
                  f.DisableTempIndexes = true;
                  f.FSWatcherEnabled = false;
                }}),
       false,
       {{"/folderUsesV3/scanProgressDisabled", 1},
        {"/folderUsesV3/disableSparseFiles", 1},
        {"/folderUsesV3/disableTempIndexes", 1},
        {"/folderUsesV3/fsWatcherEnabled", 1}}},
      {"temporaries kept 0 hours",
       [](config::Configuration& c) { c.Options.KeepTemporariesH = 0; },
       false,
       {{"/temporariesDisabled", true}, {"/temporariesCustom", true}}},
      {"temporaries kept 24 hours",
       [](config::Configuration& c) { c.Options.KeepTemporariesH = 24; },
       false,
       {{"/temporariesDisabled", false}, {"/temporariesCustom", false}}},
      {"temporaries kept 5 hours",
       [](config::Configuration& c) { c.Options.KeepTemporariesH = 5; },
       false,
       {{"/temporariesDisabled", false}, {"/temporariesCustom", true}}},
      {"version-3 options beside their defaults",
       [](config::Configuration& c) {
         // One step below 0, where the progress emitter goes from enabled to disabled.
         c.Options.ProgressUpdateIntervalS = -1;
         c.Options.DefaultFolderPath = "/srv";
         c.Options.TrafficClass = 8;
         // One more than the default of 10, which is enough to count as custom.
         c.Options.TempIndexMinBlocks = 11;
         c.Options.ReleasesURL = "https://releases.example/";
         c.Options.AlwaysLocalNets = std::vector<std::string>{"192.0.2.0/24"};
       },
       false,
       {{"/progressEmitterEnabled", false},
        {"/customDefaultFolderPath", true},
        {"/customTrafficClass", true},
        {"/customTempIndexMinBlocks", true},
        {"/customReleaseURL", true},
        {"/alwaysLocalNets", true}}},
      {"version-3 options at their defaults",
       [](config::Configuration& c) {
         // The lowest interval that still counts as enabled.
         c.Options.ProgressUpdateIntervalS = 0;
         c.Options.DefaultFolderPath = "~";
         c.Options.TrafficClass = 0;
         c.Options.TempIndexMinBlocks = 10;
         c.Options.ReleasesURL = std::string(config::kDefaultReleasesURL);
         // A list that is set but empty must report false, just like an unset one.
         c.Options.AlwaysLocalNets = std::vector<std::string>{};
       },
       false,
       {{"/progressEmitterEnabled", true},
        {"/customDefaultFolderPath", false},
        {"/customTrafficClass", false},
        {"/customTempIndexMinBlocks", false},
        {"/customReleaseURL", false},
        {"/alwaysLocalNets", false}}},
      {"pull orders, an unknown one included, and filesystem types",
       folders({[](auto& f) { f.Order = config::PullOrder::kRandom; },
                [](auto& f) { f.Order = config::PullOrder::kNewestFirst; },
                [](auto& f) {
                  // A value outside the enumeration. It is still counted, under the name
                  // config::String gives it, so the pull orders add up to the number of folders.
                  f.Order = static_cast<config::PullOrder>(99);
                  // Whatever is not the basic type is counted as unknown. The other two folders
                  // keep their default and make up the 2 under basic.
                  f.FilesystemType = fs::FilesystemType{7};
                }}),
       false,
       {{"/folderUsesV3/pullOrder", {{"random", 1}, {"newestFirst", 1}, {"unknown", 1}}},
        {"/folderUsesV3/filesystemType", {{"basic", 2}, {"unknown", 1}}}}},
      {"GUI on loopback",
       gui("127.0.0.1:8886"),
       false,
       {{"/guiStats/enabled", 1},
        {"/guiStats/listenLocal", 1},
        {"/guiStats/listenUnspecified", 0},
        {"/guiStats/theme", {{"dark", 1}}}}},
      {"GUI on the unspecified address",
       gui("0.0.0.0:8886"),
       false,
       {{"/guiStats/listenLocal", 0}, {"/guiStats/listenUnspecified", 1}}},
      {"GUI on another address",
       gui("gui.example:8886"),
       false,
       {{"/guiStats/listenLocal", 0}, {"/guiStats/listenUnspecified", 0}}},
      {"GUI on a host that does not resolve",
       gui("nowhere.invalid:8886"),
       false,
       {{"/guiStats/enabled", 1},
        {"/guiStats/listenLocal", 0},
        {"/guiStats/listenUnspecified", 0}}},
      {"GUI with TLS, login and every flag",
       [](config::Configuration& c) {
         c.GUI.Enabled = true;
         c.GUI.RawAddress = "127.0.0.1:8886";
         c.GUI.RawUseTLS = true;
         c.GUI.User = "admin";
         // The report tests this text only for being non-empty and never puts it in the document.
         c.GUI.Password = "$2a$10$hash";
         c.GUI.InsecureAdminAccess = true;
         c.GUI.Debugging = true;
         c.GUI.InsecureSkipHostCheck = true;
         c.GUI.InsecureAllowFrameLoading = true;
       },
       false,
       {{"/guiStats/useTLS", 1},
        {"/guiStats/useAuth", 1},
        {"/guiStats/insecureAdminAccess", 1},
        {"/guiStats/debugging", 1},
        {"/guiStats/insecureSkipHostCheck", 1},
        {"/guiStats/insecureAllowFrameLoading", 1}}},
      {"GUI disabled",
       [](config::Configuration& c) {
         // The settings below would set flags and a theme on an enabled GUI, so the zeros and the
         // empty theme object show that Enabled is checked before them.
         c.GUI.Enabled = false;
         c.GUI.RawAddress = "127.0.0.1:8886";
         c.GUI.RawUseTLS = true;
         c.GUI.User = "admin";
         c.GUI.Password = "$2a$10$hash";
         c.GUI.Debugging = true;
         c.GUI.Theme = "dark";
       },
       false,
       {{"/guiStats",
         {{"enabled", 0},
          {"useTLS", 0},
          {"useAuth", 0},
          {"insecureAdminAccess", 0},
          {"debugging", 0},
          {"insecureSkipHostCheck", 0},
          {"insecureAllowFrameLoading", 0},
          {"listenLocal", 0},
          {"listenUnspecified", 0},
          {"theme", json::object()}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a new configuration, so no edit carries over to the next.
    config::Configuration c = config::New(kMe);
    row.edit(c);
    // Holds the row by reference, which is enough because report calls it within the same round
    // and the next round replaces it.
    figures.noUpgrade = [&] { return row.noUpgrade; };
    const json doc = report(c);
    for (const auto& [ptr, want] : row.want) {
      // A path that does not exist yields the marker text. This keeps an absent member apart from
      // one that is null, which the row without folders relies on for rescanIntvs.
      EXPECT_EQ(doc.value(json::json_pointer(ptr), json("<missing>")), want) << ptr;
    }
  }
}

// ---- Memory size ----

TEST(MemorySize, FirstLineOfTheMemorySummary) {
  fs::testutil::TempDir dir;
  struct Row {
    std::string what;
    std::optional<std::string> content;  // none: no file
    // In bytes: 2048 kB are 2048 * 1024 = 2097152. The largest row fits 64 bits as a number of kB
    // but not after multiplying by 1024, so it must be an error and not a wrapped value.
    std::optional<int64_t> want;
    // Only the beginning of the message, since the text after "open " depends on the path and the
    // system.
    std::string err;
  } rows[] = {
      {"three fields", "MemTotal:       2048 kB\nMemFree: 1 kB\n", 2097152, ""},
      {"a fourth field", "MemTotal: 2048 kB x\n", std::nullopt, "/proc/meminfo parse error 2"},
      {"another unit", "MemTotal: 2048 MB\n", std::nullopt, "/proc/meminfo parse error 2"},
      {"an empty file", "", std::nullopt, "/proc/meminfo parse error 1"},
      {"not a number", "MemTotal: 2k kB\n", std::nullopt, "parsing \"2k\": invalid syntax"},
      {"beyond 64 bits once in bytes", "MemTotal: 9223372036854775807 kB\n", std::nullopt,
       "parsing \"9223372036854775807\": value out of range"},
      {"no file", std::nullopt, std::nullopt, "open "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir / "meminfo";
    // Takes away the file of the row before; the row without a file would otherwise read that one.
    std::filesystem::remove(path);
    // The stream is a temporary and closes at the end of the statement, so the content is on file
    // before memorySize opens it.
    if (row.content) std::ofstream(path) << *row.content;
    auto got = memorySize(path);
    if (row.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(row.err)) << got.error().Text();
    }
  }
  // The machine's own summary reads.
  auto own = memorySize();
  // Uses the default path, so the test needs a system that provides /proc/meminfo.
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_GT(*own, 0);
}

}  // namespace
}  // namespace tw::tarnwick
