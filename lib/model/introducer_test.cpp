// How a peer's cluster configuration changes our configuration: auto-accept
// of its folders (where new ones go, and that no candidate leads outside
// the default folder path) and introducers that add and take back devices
// and sharings.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include "config/envguard_test.h"
#include "model/peer_testing.h"

namespace tw::model {
namespace {

using testing::dev;
using testing::eventually;
using testing::EventWatch;
using testing::FakeConnection;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;

const protocol::DeviceID kC = dev(0x44);
const protocol::DeviceID kD = dev(0x66);
const protocol::DeviceID kJ = dev(0x77);  // another introducer

config::FolderConfiguration& folderOf(config::Configuration& cfg, const std::string& id) {
  auto it = std::find_if(cfg.Folders->begin(), cfg.Folders->end(),
                         [&](const auto& f) { return f.ID == id; });
  if (it == cfg.Folders->end()) ADD_FAILURE() << "no folder " << id;
  return *it;
}

config::DeviceConfiguration& deviceOf(config::Configuration& cfg, const protocol::DeviceID& d) {
  auto it = std::find_if(cfg.Devices->begin(), cfg.Devices->end(),
                         [&](const auto& dc) { return dc.DeviceID == d; });
  if (it == cfg.Devices->end()) ADD_FAILURE() << "no device " << d.String();
  return *it;
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again: a-a with a turned into aa gives aa-aa. An empty from would be found again without end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

// The peer, connected, with its configuration; saves are counted from the
// connection on.
class ChangesFixture : public testing::PeerFixture {
 public:
  using testing::PeerFixture::wrapper;

  // The folder's device entries in the live configuration (none when it
  // is not configured).
  std::vector<config::FolderDeviceConfiguration> Entries(const std::string& folder) {
    auto [fc, ok] = wrapper->Folder(folder);
    return ok && fc.Devices ? *fc.Devices : std::vector<config::FolderDeviceConfiguration>{};
  }
  // Three answers are told apart: nullopt when the folder does not list the device, an empty ID
  // when it is listed without an introducer (by the user or auto-accept), and otherwise the
  // introducer's ID.
  std::optional<protocol::DeviceID> IntroducedBy(const std::string& folder,
                                                 const protocol::DeviceID& d) {
    for (const auto& e : Entries(folder)) {
      if (e.DeviceID == d) return e.IntroducedBy;
    }
    return std::nullopt;
  }

 protected:
  ChangesFixture() {
    cfg.Options.ProgressUpdateIntervalS = -1;
    // Connecting stores no name, so every save is the handler's.
    cfg.Options.OverwriteRemoteDevNames = false;
  }
  // Makes the model, starts the unpaused folders as start-up does and
  // connects the peer.
  void Start() {
    MakeModel();
    for (const auto& f : *cfg.Folders) {
      if (f.Paused) continue;
      model->AddFolder(f);
      model->StartFolder(f.ID);
    }
    conn = Connect(kPeer);
    // The watch is made last, so saves caused by setting up or connecting are not in the count.
    // Saves() must not be called before this point, as the optional is still empty.
    saves.emplace(bus, events::kConfigSaved);
  }
  size_t Saves() { return saves->Drain().size(); }

  std::shared_ptr<FakeConnection> conn;
  std::optional<EventWatch> saves;
};

// ---- Auto-accept ----

struct AutoAcceptCase {
  std::string name;
  // The offered folder; "$hash" stands for the secret folder's hash.
  std::string id;
  std::string label;
  // Directories made below the default folder path beforehand.
  std::vector<std::string> existing;
  // Symbolic links (name, target) made below the default folder path.
  std::vector<std::pair<std::string, std::string>> links;
  // Leave the default folder path empty, with HOME at <dir>/home.
  bool homeDefault = false;
  // Parts of the one line logged ("$peer", "$dir", "$hash" replaced);
  // none: no auto-accept line at all.
  std::vector<std::string> line;
  // The local folder that lists the peer afterwards ("$secret": the secret
  // folder); none: no folder of that ID.
  std::string local;
  // A new folder's path below the test directory.
  std::string path;
  bool saved = false;
};

// GoogleTest finds this overload by the argument's type and prints the name in its messages
// instead of the struct's raw bytes.
void PrintTo(const AutoAcceptCase& c, std::ostream* os) { *os << c.name; }

// The default folder path is <dir>/outer/base, so that anything that
// escapes it one level shows up in <dir>/outer. Configured: "known"
// (shared with the peer), "mine" and a secret folder (not shared).
class AutoAcceptTest : public ChangesFixture, public ::testing::WithParamInterface<AutoAcceptCase> {
 protected:
  // The body may already use secret: its member initialiser runs before the constructor body,
  // although it is declared at the end of the class.
  AutoAcceptTest() {
    std::filesystem::create_directories(dir / "outer/base");
    cfg.Options.DefaultFolderPath = dir / "outer/base";
    for (auto& dc : *cfg.Devices) {
      if (dc.DeviceID == kPeer) dc.AutoAcceptFolders = true;
    }
    Configure(Folder("known", "Known", {kPeer}));
    Configure(Folder("mine"));
    Configure(Folder(secret->String()));
  }
  // Names directly in outer, without descending. A folder placed by a label such as ../x would
  // show up here beside base, so the test compares this set from before and after the message.
  std::set<std::string> Outer() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / "outer")) {
      out.insert(e.path().filename());
    }
    return out;
  }

  foldersecret::SecretKey secret = foldersecret::NewSecretKey();
};

// Fields left out keep their defaults, so a case without line, path or saved expects none of them.
// The label is tried before the folder's wire name. For a/../../b nameBelowBase refuses the label,
// as it climbs one level above the base; up/x passes that test, but its parent up is a symbolic
// link, so TraversesSymlink refuses it. Both then end at base/newid. With Photos already there,
// Lstat succeeds and the label is passed over in the same way; with newid taken too, no candidate
// is left and the path conflict is logged.
const std::vector<AutoAcceptCase> kAutoAcceptCases = {
    {.name = "AFolderThatListsThePeerChangesNothing", .id = "known", .local = "known"},
    {
        .name = "AnExistingFolderGainsThePeer",
        .id = "mine",
        .line = {"Shared mine with $peer due to auto-accept"},
        .local = "mine",
        .saved = true,
    },
    {
        .name = "ANewFolderGoesBelowTheDefaultPathByItsLabel",
        .id = "newid",
        .label = "Photos",
        .line = {"Auto-accepted $peer folder \"Photos\" (newid) at path $dir/outer/base/Photos"},
        .local = "newid",
        .path = "outer/base/Photos",
        .saved = true,
    },
    {
        .name = "ATakenLabelFallsBackToTheFolderID",
        .id = "newid",
        .label = "Photos",
        .existing = {"Photos"},
        .line = {"Auto-accepted $peer folder \"Photos\" (newid) at path $dir/outer/base/newid"},
        .local = "newid",
        .path = "outer/base/newid",
        .saved = true,
    },
    {
        .name = "BothTakenIsAPathConflict",
        .id = "newid",
        .label = "Photos",
        .existing = {"Photos", "newid"},
        .line = {"Failed to auto-accept folder \"Photos\" (newid) from $peer due to path conflict"},
    },
    {
        .name = "ASecretFolderByItsHashJoinsTheFolderHeldHere",
        .id = "$hash",
        .line = {"Shared $hash with $peer due to auto-accept"},
        .local = "$secret",
        .saved = true,
    },
    {
        .name = "AnEmptyDefaultPathMeansTheHomeDirectory",
        .id = "newid",
        .label = "Photos",
        .homeDefault = true,
        .line = {"Auto-accepted $peer folder", "at path $dir/home/Photos"},
        .local = "newid",
        .path = "home/Photos",
        .saved = true,
    },
    // Labels that could lead elsewhere are refused; the folder ID is next.
    {
        .name = "ParentLabel",
        .id = "newid",
        .label = "..",
        .line = {"Auto-accepted", "at path $dir/outer/base/newid"},
        .local = "newid",
        .path = "outer/base/newid",
        .saved = true,
    },
    {
        .name = "UpwardLabel",
        .id = "newid",
        .label = "../x",
        .line = {"Auto-accepted", "at path $dir/outer/base/newid"},
        .local = "newid",
        .path = "outer/base/newid",
        .saved = true,
    },
    {
        .name = "LabelClimbingOutThroughADirectory",
        .id = "newid",
        .label = "a/../../b",
        .line = {"Auto-accepted", "at path $dir/outer/base/newid"},
        .local = "newid",
        .path = "outer/base/newid",
        .saved = true,
    },
    {
        .name = "AbsoluteLabel",
        .id = "newid",
        .label = "/b",
        .line = {"Auto-accepted", "at path $dir/outer/base/newid"},
        .local = "newid",
        .path = "outer/base/newid",
        .saved = true,
    },
    {
        .name = "LabelWithANul",
        .id = "newid",
        .label = std::string("a\0b", 3),
        .line = {"Auto-accepted", "at path $dir/outer/base/newid"},
        .local = "newid",
        .path = "outer/base/newid",
        .saved = true,
    },
    {
        .name = "LabelBelowALinkOutOfTheDefaultPath",
        .id = "newid",
        .label = "up/x",
        .links = {{"up", ".."}},
        .line = {"Auto-accepted", "at path $dir/outer/base/newid"},
        .local = "newid",
        .path = "outer/base/newid",
        .saved = true,
    },
    {
        .name = "LabelAndIDBothLeadingOutside",
        .id = "../evil",
        .label = "../evil2",
        .line = {"Failed to auto-accept folder", "due to path conflict"},
    },
};

TEST_P(AutoAcceptTest, PlacesOrSharesTheFolder) {
  const AutoAcceptCase& c = GetParam();
  // Declared outside the if so that the guard lives to the end of the test: the home directory is
  // looked up only while the message is handled.
  std::optional<config::EnvGuard> home;
  if (c.homeDefault) {
    std::filesystem::create_directories(dir / "home");
    home.emplace("HOME", (dir / "home").c_str());
    cfg.Options.DefaultFolderPath = "";
  }
  for (const auto& e : c.existing) std::filesystem::create_directories(dir / ("outer/base/" + e));
  for (const auto& [name, target] : c.links) {
    std::filesystem::create_directory_symlink(target, dir / ("outer/base/" + name));
  }
  Start();
  const std::string hash = secret->Hash();
  // The two names differ for a secret folder: the peer offers it by its hash, while the
  // configuration holds it under the secret itself, which translateFolderIDReceive has to find.
  const std::string id = c.id == "$hash" ? hash : c.id;
  const std::string local = c.local == "$secret" ? secret->String() : c.local;
  const size_t folders = wrapper->FolderList().size();
  const auto outer = Outer();

  // Capturing starts after Start(), so lines from setting up do not count towards the single
  // expected one.
  LogCapture logs;
  auto offered = SharedFolder(id);
  offered.Label = c.label;
  model->ClusterConfig(kPeer, {.Folders = {offered}});

  if (c.line.empty()) {
    EXPECT_FALSE(logs.Contains("auto-accept"));
  } else {
    std::vector<std::string> parts;
    for (auto p : c.line) {
      p = replaceAll(p, "$peer", kPeer.String());
      p = replaceAll(p, "$dir", dir.path());
      parts.push_back(replaceAll(p, "$hash", hash));
    }
    size_t n = 0;
    // A line counts only when it holds all the parts; searching for each part on its own would
    // also pass if they were spread over several lines.
    for (const auto& l : logs.Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    EXPECT_EQ(n, 1u) << parts[0];
  }
  // Only a case with a path makes a new folder; adding the peer to a folder already held leaves
  // the number as it was.
  EXPECT_EQ(wrapper->FolderList().size(), folders + (c.path.empty() ? 0 : 1));
  if (local.empty()) {
    EXPECT_FALSE(wrapper->Folder(id).second);
  } else {
    auto [fc, ok] = wrapper->Folder(local);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(IntroducedBy(local, kPeer).has_value());
    // The handler waited for the commit: the model has the peer already.
    EXPECT_TRUE(ModelTestPeer::folderDevices(*model, local).contains(kPeer));
    if (!c.path.empty()) {
      EXPECT_EQ(fc.Path, dir / c.path);
      // The label is kept even when the directory is named after the ID, as when Photos is taken
      // and the folder goes to base/newid.
      EXPECT_EQ(fc.Label, c.label);
      EXPECT_TRUE(ModelTestPeer::hasRunner(*model, local));
      // The handler picks a path that does not exist and makes no directory itself, so finding one
      // here shows that the commit has set the folder up.
      EXPECT_TRUE(std::filesystem::is_directory(dir / c.path));
    }
  }
  EXPECT_EQ(Outer(), outer);
  EXPECT_EQ(Saves(), c.saved ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(AutoAccept, AutoAcceptTest, ::testing::ValuesIn(kAutoAcceptCases),
                         [](const auto& info) { return info.param.name; });

// Uses the parameterised fixture through TEST_F, so there is no case to read and GetParam() must
// not be called here.
TEST_F(AutoAcceptTest, AnAcceptedFolderIsExchangedOnTheSameMessage) {
  Start();
  model->ClusterConfig(kPeer, {.Folders = {SharedFolder("mine")}});
  // The commit updated "mine" in place, so the connection stays; the
  // handler, looking the folder up after the commit, started its sender.
  EXPECT_FALSE(conn->Closed());
  auto stops = ModelTestPeer::senderStops(*model, conn.get());
  ASSERT_TRUE(stops);
  EXPECT_EQ(stops->size(), 1u);
  // The last configuration sent is the one that matters: after the acceptance the peer shares
  // known and mine, hence two folders. The secret folder is not shared with it and not counted.
  EXPECT_TRUE(conn->WaitFor([](FakeConnection& f) {
    return !f.clusterConfigs.empty() && f.clusterConfigs.back().Folders.size() == 2;
  }));
}

// ---- Introductions ----

protocol::Device listed(const protocol::DeviceID& id, std::string name = "",
                        std::vector<std::string> addresses = {}, bool introducer = false,
                        bool skipRemovals = false) {
  protocol::Device d;
  d.ID = id;
  d.Name = std::move(name);
  d.Addresses = std::move(addresses);
  d.Introducer = introducer;
  d.SkipIntroductionRemovals = skipRemovals;
  return d;
}

protocol::Folder offered(const std::string& id, std::vector<protocol::Device> devices) {
  protocol::Folder f;
  f.ID = id;
  f.Devices = std::move(devices);
  return f;
}

struct IntroductionCase {
  std::string name;
  // Changes the configuration before the model is made.
  std::function<void(config::Configuration&)> setup;
  protocol::ClusterConfig message;
  // Parts of lines that each appear exactly once; parts that never appear.
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> absent;
  bool saved = false;
  // Takes the base fixture, so a lambda can use only its public members; that is why wrapper and
  // the two lookups are public there.
  std::function<void(ChangesFixture&)> check;
};

void PrintTo(const IntroductionCase& c, std::ostream* os) { *os << c.name; }

// The peer introduces (compression "always"); "both1" and "both2" are
// shared with it, "mineOnly" is not.
class IntroductionTest : public ChangesFixture,
                         public ::testing::WithParamInterface<IntroductionCase> {
 protected:
  IntroductionTest() {
    auto& peer = deviceOf(cfg, kPeer);
    peer.Introducer = true;
    peer.Compression = protocol::CompressAlways;
    Configure(Folder("both1", "", {kPeer}));
    Configure(Folder("both2", "", {kPeer}));
    // Configured but not shared with the peer, which lets cases show that an introduction leaves
    // such a folder alone.
    Configure(Folder("mineOnly"));
  }
};

// The device C, introduced by the peer and shared in the folder by it.
void introducedC(config::Configuration& cfg, const std::string& folder) {
  // Marks the introduction in two places, which are read separately: the mark in the folder's
  // entry decides whether the sharing may be withdrawn, the one on the device whether the device
  // may be removed. The folder must already be configured.
  config::DeviceConfiguration c;
  c.DeviceID = kC;
  c.IntroducedBy = kPeer;
  cfg.Devices->push_back(c);
  folderOf(cfg, folder).Devices->push_back({kC, kPeer});
}

// Both strings stand above the table because these variables are initialised in the order of their
// definitions, and the table copies their text.
const std::string kAddC = "Adding device " + kC.String();
const std::string kVouched = "(vouched for by introducer " + kPeer.String() + ")";

// In the first case C is unknown when both1 is handled, so it is added and shared; for both2 the
// device list is read again, C is found, and only the sharing is added; elsewhere is not
// configured here and is skipped. The cases from AnUnlistedSharingGoesAndTheUsersStays on turn to
// taking back: an entry goes when the peer introduced it and the message does not list it, and an
// introduced device goes when the message lists it in no configured folder and no entry made by
// someone else holds it.
const std::vector<IntroductionCase> kIntroductionCases = {
    {
        .name = "ANewDeviceIsAddedOnceAndSharedInEveryFolderBothHave",
        .message =
            {.Folders = {offered("both1", {listed(kPeer), listed(kMe),
                                           listed(kC, "c", {"tcp://192.0.2.1:22000", "dynamic"})}),
                         offered("both2", {listed(kC, "c")}), offered("elsewhere", {listed(kC)})}},
        .lines = {{kAddC + " to config " + kVouched},
                  {"Sharing folder both1 with " + kC.String() + " " + kVouched},
                  {"Sharing folder both2 with " + kC.String() + " " + kVouched}},
        .absent = {"is now also an introducer"},
        .saved = true,
        .check =
            [](ChangesFixture& t) {
              auto [c, ok] = t.wrapper->Device(kC);
              ASSERT_TRUE(ok);
              EXPECT_EQ(c.Name, "c");
              // introduceDevice puts dynamic first and drops it from the peer's list, so the two
              // offered entries change places instead of giving dynamic twice.
              EXPECT_EQ(*c.Addresses,
                        (std::vector<std::string>{"dynamic", "tcp://192.0.2.1:22000"}));
              EXPECT_EQ(c.Compression, protocol::CompressAlways);
              EXPECT_EQ(c.IntroducedBy, kPeer);
              EXPECT_FALSE(c.Introducer);
              EXPECT_EQ(t.IntroducedBy("both1", kC), kPeer);
              EXPECT_EQ(t.IntroducedBy("both2", kC), kPeer);
              EXPECT_FALSE(t.IntroducedBy("mineOnly", kC).has_value());
              // A listed folder that is not configured here is passed over; an introduction does
              // not create folders.
              EXPECT_FALSE(t.wrapper->Folder("elsewhere").second);
              // The local device was listed and stays as it was.
              EXPECT_EQ(t.Entries("both1").size(), 3u);
            },
    },
    {
        .name = "AnIntroducedIntroducerBecomesOneWithItsRemovalSetting",
        .message = {.Folders = {offered("both1", {listed(kD, "d", {}, true, true)})}},
        .lines = {{"Device " + kD.String() + " is now also an introducer"}},
        .saved = true,
        .check =
            [](ChangesFixture& t) {
              auto [d, ok] = t.wrapper->Device(kD);
              ASSERT_TRUE(ok);
              EXPECT_TRUE(d.Introducer);
              // Copied only for a device that is itself an introducer; for others the setting
              // keeps its default.
              EXPECT_TRUE(d.SkipIntroductionRemovals);
              EXPECT_EQ(*d.Addresses, std::vector<std::string>{"dynamic"});
            },
    },
    {
        .name = "TheLocalDeviceIsNeverIntroduced",
        .message = {.Folders = {offered("both1", {listed(kPeer), listed(kMe)}),
                                offered("mineOnly", {listed(kMe)})}},
        .absent = {"Adding device", "Sharing folder"},
        .check =
            [](ChangesFixture& t) {
              EXPECT_EQ(t.Entries("both1").size(), 2u);
              // Listing the local device under mineOnly changes nothing, and the peer is not added
              // just because it sent the message.
              EXPECT_EQ(t.Entries("mineOnly").size(), 1u);
            },
    },
    {
        .name = "AnUnlistedSharingGoesAndTheUsersStays",
        .setup =
            [](config::Configuration& cfg) {
              introducedC(cfg, "both1");
              // An empty introducer marks this sharing as the user's own. It is collected into
              // others, which later keeps C from being removed.
              folderOf(cfg, "both2").Devices->push_back({kC, {}});
            },
        .message = {.Folders = {offered("both1", {listed(kPeer)}),
                                offered("both2", {listed(kPeer)})}},
        .lines = {{"Unsharing folder both1 with " + kC.String() + " as introducer " +
                   kPeer.String() + " no longer shares the folder with that device"},
                  {"Would have removed " + kC.String() + " as " + kPeer.String() +
                   " no longer shares any folders, yet there are other folders"}},
        .absent = {"Unsharing folder both2", "Removing device"},
        .saved = true,
        .check =
            [](ChangesFixture& t) {
              EXPECT_FALSE(t.IntroducedBy("both1", kC).has_value());
              EXPECT_EQ(t.IntroducedBy("both2", kC), protocol::EmptyDeviceID);
              // The device still names the peer as its introducer and is listed nowhere in the
              // message; the user's sharing of both2 alone keeps it.
              EXPECT_TRUE(t.wrapper->Device(kC).second);
            },
    },
    {
        .name = "ADeviceSharedNowhereElseGoes",
        .setup = [](config::Configuration& cfg) { introducedC(cfg, "both1"); },
        .message = {.Folders = {offered("both1", {listed(kPeer)})}},
        .lines = {{"Unsharing folder both1 with " + kC.String()},
                  {"Removing device " + kC.String() + " as introducer " + kPeer.String() +
                   " no longer shares any folders with that device"}},
        .saved = true,
        .check =
            [](ChangesFixture& t) {
              // others holds just the devices of sharings that the peer did not introduce. C's one
              // entry was the peer's, so nothing keeps the device once that entry is erased.
              EXPECT_FALSE(t.wrapper->Device(kC).second);
              EXPECT_FALSE(t.IntroducedBy("both1", kC).has_value());
            },
    },
    {
        .name = "ASharingByAnotherIntroducerKeepsTheDevice",
        .setup =
            [](config::Configuration& cfg) {
              config::DeviceConfiguration j;
              j.DeviceID = kJ;
              j.Introducer = true;
              cfg.Devices->push_back(j);
              config::DeviceConfiguration c;
              c.DeviceID = kC;
              c.IntroducedBy = kPeer;
              cfg.Devices->push_back(c);
              // C itself was introduced by the peer, but this sharing by J. The introducer of the
              // entry decides, so the sharing stays and in turn keeps the device; nothing is
              // stored.
              folderOf(cfg, "both1").Devices->push_back({kC, kJ});
            },
        .message = {.Folders = {offered("both1", {listed(kPeer)})}},
        .lines = {{"Would have removed " + kC.String()}},
        .absent = {"Unsharing", "Removing device"},
        .check =
            [](ChangesFixture& t) {
              EXPECT_TRUE(t.wrapper->Device(kC).second);
              EXPECT_EQ(t.IntroducedBy("both1", kC), kJ);
            },
    },
    {
        .name = "SkippingRemovalsRemovesNothing",
        .setup =
            [](config::Configuration& cfg) {
              introducedC(cfg, "both1");
              // The same start as in ADeviceSharedNowhereElseGoes, apart from this setting.
              // handleDeintroductions does not look at it, so its caller has to leave the call
              // out.
              deviceOf(cfg, kPeer).SkipIntroductionRemovals = true;
            },
        .message = {.Folders = {offered("both1", {listed(kPeer)})}},
        .absent = {"Unsharing", "Removing device", "Would have removed"},
        .check =
            [](ChangesFixture& t) {
              EXPECT_TRUE(t.wrapper->Device(kC).second);
              EXPECT_EQ(t.IntroducedBy("both1", kC), kPeer);
            },
    },
    {
        .name = "AStillListedSharingStays",
        .setup = [](config::Configuration& cfg) { introducedC(cfg, "both1"); },
        .message = {.Folders = {offered("both1", {listed(kPeer), listed(kC)})}},
        .absent = {"Unsharing", "Removing device", "Sharing folder", "Adding device"},
        .check = [](ChangesFixture& t) { EXPECT_EQ(t.IntroducedBy("both1", kC), kPeer); },
    },
};

TEST_P(IntroductionTest, ChangesTheConfiguration) {
  const IntroductionCase& c = GetParam();
  if (c.setup) c.setup(cfg);
  Start();
  LogCapture logs;
  model->ClusterConfig(kPeer, c.message);
  for (const auto& parts : c.lines) {
    std::vector<std::string_view> views(parts.begin(), parts.end());
    size_t n = 0;
    for (const auto& l : logs.Lines()) {
      bool all = true;
      for (auto p : views) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    // Exactly one match also rules out repeats, such as C being added a second time for both2.
    EXPECT_EQ(n, 1u) << parts[0];
  }
  for (const auto& part : c.absent) EXPECT_FALSE(logs.Contains(part)) << part;
  // Several stores may share one save: the first case makes one SetDevice and two SetFolder calls,
  // yet expects a single event.
  EXPECT_EQ(Saves(), c.saved ? 1u : 0u);
  if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Introductions, IntroductionTest, ::testing::ValuesIn(kIntroductionCases),
                         [](const auto& info) { return info.param.name; });

// Holds every commit until opened.
class gateCommitter final : public config::Committer {
 public:
  // Counts the arrival before it waits, so Arrived() sees a commit that is still held. cv_.wait
  // gives up mu_ meanwhile, which lets Arrived() and Open() in; once open_ is true, later commits
  // pass straight through.
  bool CommitConfiguration(const config::Configuration&, const config::Configuration&) override {
    std::unique_lock lk(mu_);
    arrived_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    return true;
  }
  std::string String() const override { return "gate"; }
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    return {};
  }
  // open_ is set under the mutex, so a commit cannot test it and then sleep through the
  // notification. The gate does not close again.
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// The handler holds the folder lock while it introduces, and the model's
// commits take it: introductions store their changes and go on.
TEST_F(IntroductionTest, IntroductionsDoNotWaitForTheirCommits) {
  Start();
  auto gate = std::make_shared<gateCommitter>();
  // Subscribed after Start(), so that commits made while setting up are not held by a gate that
  // nobody opens yet.
  wrapper->Subscribe(gate);
  // Handled on a second thread, so that a handler stuck behind its commit shows as a timeout here
  // instead of hanging the test.
  auto handled = std::async(std::launch::async, [&] {
    model->ClusterConfig(kPeer, {.Folders = {offered("both1", {listed(kC, "c")})}});
  });
  // The result is only noted for now: an ASSERT here would leave with the gate shut, and the
  // future's destructor would wait forever for a handler stuck on its commit.
  const bool returned = handled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The change was made: its commit reaches the gate.
  const bool arrived = eventually([&] { return gate->Arrived() >= 1; });
  gate->Open();
  handled.wait();
  wrapper->Unsubscribe(gate);
  ASSERT_TRUE(returned);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(Saves(), 1u);
  // The model's own commit follows once the handler is done.
  EXPECT_TRUE(
      eventually([&] { return ModelTestPeer::folderDevices(*model, "both1").contains(kC); }));
}

}  // namespace
}  // namespace tw::model
