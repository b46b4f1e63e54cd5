/*
 * Checks preparation from the outside in: whole documents through New, prepare and clean, then
 * single folders, then the list helpers alone. Most cases start from a document at the current
 * version, so that migration leaves it alone, change a few settings and compare the outcome.
 * Several expected results depend on the order in which the duplicate scan moves entries, so a
 * different filter would fail them even if it removed the same IDs. Tables of rows cover the
 * boundary values, with the row name traced on failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "config/internal.h"
#include "config/storedforms_internal.h"
#include "config/testutil_test.h"
#include "rand/random.h"

namespace tw::config {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

// Asks the system directly, so the expected name does not come from the helper that prepare uses.
// The zeroed spare byte keeps the result terminated even if the name fills the buffer.
std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// A document as a reader would hand it to preparation: declared defaults,
// then what the test sets.
Configuration document() {
  Configuration c = newDocument();
  // With the current version set, what a test observes comes from cleaning and not from a
  // migration.
  c.Version = CurrentVersion;
  return c;
}

// Keeps only the IDs, in list order, so a comparison checks order as well as membership.
std::vector<protocol::DeviceID> ids(const std::vector<FolderDeviceConfiguration>& ds) {
  std::vector<protocol::DeviceID> out;
  for (const auto& d : ds) out.push_back(d.DeviceID);
  return out;
}

// The API key is random, so only its length can be checked. The expected addresses are the literal
// strings, which pins the stored defaults and not just the constants.
TEST(New, GivesAPreparedCurrentDocumentForTheOwnDevice) {
  Configuration c = New(kMe);
  EXPECT_EQ(c.Version, CurrentVersion);
  EXPECT_EQ(c.OriginalVersion, CurrentVersion);
  EXPECT_EQ(c.MyID, kMe);
  ASSERT_EQ(c.Devices->size(), 1u);
  EXPECT_EQ((*c.Devices)[0].DeviceID, kMe);
  EXPECT_EQ((*c.Devices)[0].Name, hostname());
  EXPECT_EQ((*c.Devices)[0].Addresses, Strings{"dynamic"});
  EXPECT_TRUE(c.Folders && c.Folders->empty());
  EXPECT_EQ(c.Options.ListenAddresses, Strings{"default"});
  EXPECT_EQ(c.Options.GlobalAnnServers, Strings{"default"});
  EXPECT_EQ(c.Options.LocalAnnPort, 22027);
  EXPECT_EQ(c.Options.MinHomeDiskFree, (Size{0, "%"}));
  EXPECT_TRUE(c.GUI.Enabled);
  EXPECT_EQ(c.GUI.RawAddress, "127.0.0.1:8886");
  EXPECT_EQ(c.GUI.APIKey.size(), kAPIKeyLength);
  EXPECT_EQ(c.XMLName, XMLName{});
  // Nothing migrated: a new document carries no notification to acknowledge.
  EXPECT_TRUE(c.Options.UnackedNotificationIDs->empty());
}

// The ID "default" is not a secret, so the template's values survive preparation: the type stays
// send-receive and large blocks stay off.
TEST(NewFolderConfiguration, StartsFromTheTemplateSharedWithTheOwnDevice) {
  FolderConfiguration f =
      NewFolderConfiguration(kMe, "default", "Default Folder", fs::FilesystemTypeBasic, "/tmp/x");
  EXPECT_EQ(f.ID, "default");
  EXPECT_EQ(f.Label, "Default Folder");
  EXPECT_EQ(f.Path, "/tmp/x");
  ASSERT_EQ(f.Devices->size(), 1u);
  EXPECT_EQ((*f.Devices)[0], (FolderDeviceConfiguration{kMe, {}}));
  EXPECT_TRUE(f.FSWatcherEnabled);
  EXPECT_EQ(f.FSWatcherDelayS, 10);
  EXPECT_TRUE(f.AutoNormalize);
  EXPECT_EQ(f.MinDiskFree, (Size{0, "%"}));
  EXPECT_EQ(f.MaxConflicts, -1);
  EXPECT_EQ(f.RescanIntervalS, 0);
  EXPECT_EQ(f.Type, FolderType::kSendReceive);
  // Would be set by a version 3 secret; a plain ID never reaches that line.
  EXPECT_FALSE(f.UseLargeBlocks);
  EXPECT_EQ(f.WeakHashThresholdPct, 25);
  EXPECT_EQ(f.MarkerName, ".tarnwick");
  EXPECT_TRUE(f.Versioning.Params && f.Versioning.Params->empty());
  ASSERT_NE(f.cachedFilesystem, nullptr);
  // The path was given without a trailing slash; the filesystem reports it with one.
  EXPECT_EQ(f.cachedFilesystem->URI(), "/tmp/x/");
}

TEST(Prepare, AddsTheOwnDeviceOnceAndSharesEveryFolderWithIt) {
  Configuration c = document();
  FolderConfiguration a = folder("a");
  FolderConfiguration b = folder("b");
  // One folder already lists the own device, so the loop below shows both that it is added where
  // missing and that it is not added twice.
  b.Devices = std::vector<FolderDeviceConfiguration>{{kMe, {}}};
  c.Folders = std::vector{a, b};
  ASSERT_FALSE(prepare(c, kMe));
  ASSERT_EQ(c.Devices->size(), 1u);
  EXPECT_EQ((*c.Devices)[0].Name, hostname());
  for (const auto& f : *c.Folders) EXPECT_EQ(ids(*f.Devices), std::vector{kMe}) << f.ID;

  // Preparing again changes nothing.
  Configuration again = c;
  // The second run must find the own device, its folder entries and the API key in place and leave
  // them alone. Filesystems are left out of the comparison, as preparing a folder with a path
  // creates a new one each time.
  ASSERT_FALSE(prepare(again, kMe));
  EXPECT_EQ(withoutFilesystems(again), withoutFilesystems(c));
}

TEST(Clean, DropsDuplicateDevicesAsTheScanMeetsThemAndSortsByID) {
  // B sorts before A; the scan keeps A and the second B.
  const protocol::DeviceID a = idOf(0x20), b = idOf(0x01);
  Configuration c = document();
  // A' repeats A, so B' moves from the end into its slot and is kept; B is then the repeat and
  // goes. That leaves [A, B'], which sorting turns into [B', A].
  c.Devices = std::vector{device(a, "A"), device(a, "A'"), device(b, "B"), device(b, "B'")};
  ASSERT_FALSE(clean(c));
  ASSERT_EQ(c.Devices->size(), 2u);
  EXPECT_EQ((*c.Devices)[0].Name, "B'");
  EXPECT_EQ((*c.Devices)[1].Name, "A");
}

TEST(Clean, FolderDeviceListsKeepOnlyConfiguredDevicesOnceSorted) {
  const protocol::DeviceID a = idOf(0x20), b = idOf(0x01), stranger = idOf(0x99);
  Configuration c = document();
  c.Devices = std::vector{device(a), device(b)};
  FolderConfiguration f = folder("f");
  // The stranger goes first and the last b takes its place, giving [a, b, b, a]. The duplicate
  // scan reduces that to [a, b], and sorting puts b in front.
  f.Devices = std::vector<FolderDeviceConfiguration>{
      {a, {}}, {stranger, {}}, {b, {}}, {a, stranger}, {b, {}}};
  c.Folders = std::vector{f};
  ASSERT_FALSE(clean(c));
  EXPECT_EQ(ids(*(*c.Folders)[0].Devices), (std::vector{b, a}));
}

TEST(Clean, IgnoredFoldersAndDevicesLoseWhatIsConfigured) {
  const protocol::DeviceID known = idOf(1), unknown = idOf(2), other = idOf(3);
  Configuration c = document();
  c.Devices = std::vector{device(known)};
  c.Folders = std::vector{folder("y")};
  // The surviving entries must keep their order, unlike in the lists that go through the moving
  // scan.
  c.IgnoredFolders = Strings{"x", "y", "z"};
  c.IgnoredDevices = std::vector{other, known, unknown};
  ASSERT_FALSE(clean(c));
  EXPECT_EQ(c.IgnoredFolders, (Strings{"x", "z"}));
  EXPECT_EQ(c.IgnoredDevices, (std::vector{other, unknown}));
}

TEST(Clean, ListenAddressesAreUniqueSortedAndWithoutRemovedTransports) {
  Configuration c = document();
  // The two "default" entries collapse into one and the kcp address is filtered out. Below, " b"
  // and "b " differ only in spaces and count as one server.
  c.Options.ListenAddresses =
      Strings{"kcp://0.0.0.0:22330", "tcp://0.0.0.0:22330", "default", "default"};
  c.Options.GlobalAnnServers = Strings{" b", "a", "b "};
  ASSERT_FALSE(clean(c));
  EXPECT_EQ(c.Options.ListenAddresses, (Strings{"default", "tcp://0.0.0.0:22330"}));
  EXPECT_EQ(c.Options.GlobalAnnServers, (Strings{"a", "b"}));
}

TEST(Clean, DeviceAddresses) {
  struct Row {
    std::string name;
    std::optional<Strings> in;
    Strings want;
  } rows[] = {
      {"absent", std::nullopt, {"dynamic"}},
      {"empty", Strings{}, {"dynamic"}},
      {"one empty address", Strings{""}, {"dynamic"}},
      {"empty and another", Strings{"", "tcp://h:1"}, {"", "tcp://h:1"}},
      {"kcp dropped, order kept",
       Strings{"tcp://b:1", "kcp://h:1", "tcp://a:1"},
       {"tcp://b:1", "tcp://a:1"}},
      {"only kcp", Strings{"kcp://h:1"}, {}},
      {"unparsable kept", Strings{"kcp://h:x", "dynamic"}, {"kcp://h:x", "dynamic"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Configuration c = document();
    DeviceConfiguration d = device(idOf(1));
    d.Addresses = r.in;
    c.Devices = std::vector{d};
    ASSERT_FALSE(clean(c));
    EXPECT_EQ((*c.Devices)[0].Addresses, r.want);
    // The row leaves this list alone; clean must still make it present, if empty.
    EXPECT_TRUE((*c.Devices)[0].AllowedNetworks.has_value());
  }
}

TEST(Clean, FillsListsBoundsTheReconnectIntervalAndMakesAnAPIKey) {
  // Without declared defaults the interval starts below the minimum and is raised to 5. The
  // address lists come back as "default" because absent slices are filled before anything reads
  // them.
  Configuration c;  // no defaults, every list absent
  c.Version = CurrentVersion;
  ASSERT_FALSE(clean(c));
  EXPECT_EQ(c.Options.ListenAddresses, Strings{"default"});
  EXPECT_EQ(c.Options.GlobalAnnServers, Strings{"default"});
  EXPECT_TRUE(c.Folders && c.IgnoredDevices && c.IgnoredFolders);
  EXPECT_TRUE(c.Options.AlwaysLocalNets && c.Options.UnackedNotificationIDs);
  EXPECT_EQ(c.Options.ReconnectIntervalS, 5);
  ASSERT_EQ(c.GUI.APIKey.size(), 32u);
  EXPECT_EQ(c.GUI.APIKey.find_first_not_of(rand::kAlphabet), std::string::npos);

  Configuration kept = document();
  kept.GUI.APIKey = "abc";
  // One above the minimum, so it must pass unchanged.
  kept.Options.ReconnectIntervalS = 6;
  ASSERT_FALSE(clean(kept));
  EXPECT_EQ(kept.GUI.APIKey, "abc");
  EXPECT_EQ(kept.Options.ReconnectIntervalS, 6);
}

// The bad folder is not the first in either document, which shows that the check goes on past
// valid ones. The quote inside the repeated ID checks that the message escapes it.
TEST(Clean, RefusesEmptyAndRepeatedFolderIDs) {
  Configuration empty = document();
  empty.Folders = std::vector{folder("a"), folder("")};
  base::Error err = clean(empty);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "folder with empty ID in configuration");

  Configuration dup = document();
  dup.Folders = std::vector{folder("a\"b"), folder("c"), folder("a\"b")};
  err = clean(dup);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(duplicate folder ID "a\"b" in configuration)");
}

// The ID is the secret, so the message must identify the folder without containing it.
TEST(Clean, RepeatedSecretFolderIsNamedByItsHash) {
  const std::string secret = v3ReadWriteSecret();
  Configuration c = document();
  c.Folders = std::vector{folder(secret), folder(secret)};
  base::Error err = clean(c);
  ASSERT_TRUE(err);
  const std::string hash = (*foldersecret::FromString(secret))->Hash();
  EXPECT_EQ(err.Text(), "duplicate folder ID \"" + hash + "\" in configuration");
  // Looks for the secret without its first two characters, so even a message that left those out
  // would fail.
  EXPECT_THAT(err.Text(), Not(HasSubstr(secret.substr(2))));
}

// The message carries both the label and the ID, so the user can find the folder by either.
TEST(Clean, RefusesAVersioningTypeWithoutVersioner) {
  Configuration c = document();
  FolderConfiguration f = folder("photos");
  f.Label = "Photos";
  f.Versioning.Type = "shredder";
  c.Folders = std::vector{f};
  base::Error err = clean(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      R"(folder "Photos" (photos): Requested versioning type "shredder" that does not exist)");

  // The empty type means that none was chosen and has to pass just like the four known ones.
  for (const char* type : {"", "external", "simple", "staggered", "trashcan"}) {
    Configuration ok = document();
    FolderConfiguration g = folder("photos");
    g.Versioning.Type = type;
    ok.Folders = std::vector{g};
    EXPECT_FALSE(clean(ok)) << type;
  }
}

TEST(PrepareFolder, BoundsAndDefaults) {
  // Inputs come first, then the wanted values. Rescan intervals are clamped to 0 and 31536000 at
  // the two ends. A delay of 60 stays here because the upper cap applies to secret folders only.
  struct Row {
    std::string name;
    int rescan, delay;
    bool watcher;
    int wantRescan, wantDelay;
    bool wantWatcher;
  } rows[] = {
      {"too long rescan", 40000000, 5, true, 31536000, 5, true},
      {"negative rescan", -1, 5, true, 0, 5, true},
      {"largest rescan", 31536000, 5, false, 31536000, 5, false},
      {"negative delay turns the watcher off", 0, -3, true, 0, 10, false},
      {"zero delay turns the watcher off", 0, 0, true, 0, 10, false},
      {"long delay of a plain folder stays", 0, 60, true, 0, 60, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FolderConfiguration f = folder("plain");
    f.RescanIntervalS = r.rescan;
    f.FSWatcherDelayS = r.delay;
    f.FSWatcherEnabled = r.watcher;
    prepare(f);
    EXPECT_EQ(f.RescanIntervalS, r.wantRescan);
    EXPECT_EQ(f.FSWatcherDelayS, r.wantDelay);
    EXPECT_EQ(f.FSWatcherEnabled, r.wantWatcher);
    EXPECT_EQ(f.WeakHashThresholdPct, 25);
    EXPECT_EQ(f.MarkerName, ".tarnwick");
    EXPECT_EQ(f.cachedFilesystem, nullptr);  // no path, no filesystem
  }
  // Values that are already set must not be overwritten by the defaults.
  FolderConfiguration kept = folder("plain");
  kept.WeakHashThresholdPct = 40;
  kept.MarkerName = "custom";
  prepare(kept);
  EXPECT_EQ(kept.WeakHashThresholdPct, 40);
  EXPECT_EQ(kept.MarkerName, "custom");
}

TEST(PrepareFolder, SecretFoldersGetTheirForcedSettings) {
  const std::string v3 = v3ReadWriteSecret();
  const std::string v2 = v2ReadWriteSecret();
  // A read-write key corrects receive-only but respects send-only, while a read-only key forces
  // receive-only whatever was set. Large blocks follow the version of the key, and a write secret
  // is filled in only for read-write keys.
  struct Row {
    std::string name;
    std::string id;
    FolderType type;
    int delay;
    bool watcher;
    FolderType wantType;
    bool wantLargeBlocks;
    bool wantWriteSecret;
  } rows[] = {
      {"v3 read-write receiveonly", v3, FolderType::kReceiveOnly, -3, false,
       FolderType::kSendReceive, true, true},
      {"v3 read-write sendonly", v3, FolderType::kSendOnly, 60, false, FolderType::kSendOnly, true,
       true},
      {"v3 read-only", readSecretOf(v3), FolderType::kSendReceive, 5, true,
       FolderType::kReceiveOnly, true, false},
      {"v2 read-write", v2, FolderType::kSendReceive, 60, true, FolderType::kSendReceive, false,
       true},
      {"v2 read-only", readSecretOf(v2), FolderType::kSendOnly, 0, false, FolderType::kReceiveOnly,
       false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FolderConfiguration f = folder(r.id);
    f.Type = r.type;
    f.FSWatcherDelayS = r.delay;
    f.FSWatcherEnabled = r.watcher;
    // Starts from the opposite of the wanted value, so the row fails if preparation leaves the
    // flag untouched.
    f.UseLargeBlocks = !r.wantLargeBlocks;
    prepare(f);
    EXPECT_EQ(f.Type, r.wantType);
    EXPECT_TRUE(f.FSWatcherEnabled);
    // A delay from 1 to 9 is kept; -3 and 0 become the default of 10, and 60 is capped to it.
    EXPECT_EQ(f.FSWatcherDelayS, r.delay > 0 && r.delay < 10 ? r.delay : 10);
    EXPECT_EQ(f.UseLargeBlocks, r.wantLargeBlocks);
    EXPECT_EQ(f.ReadOnlySecret, readSecretOf(r.id));
    EXPECT_EQ(f.ReadWriteSecret, r.wantWriteSecret ? r.id : "");
  }
}

// Neither value belongs to the folder's ID, which shows that preparation fills only empty secrets
// and does not replace given ones.
TEST(PrepareFolder, KeepsSecretsThatAreSetAlready) {
  FolderConfiguration f = folder(v3ReadWriteSecret());
  f.ReadOnlySecret = "given-ro";
  f.ReadWriteSecret = "given-rw";
  prepare(f);
  EXPECT_EQ(f.ReadOnlySecret, "given-ro");
  EXPECT_EQ(f.ReadWriteSecret, "given-rw");
}

TEST(DeviceListRules, KeepTheFirstEntryTheScanMeets) {
  const protocol::DeviceID a = idOf(1), b = idOf(2), c = idOf(3);
  // [a1, a2, b, a3]: a2 is replaced by a3 (dropped too), then by b.
  std::vector<FolderDeviceConfiguration> list{
      {a, idOf(0x71)}, {a, idOf(0x72)}, {b, {}}, {a, idOf(0x73)}};
  auto out = ensureNoDuplicateFolderDevices(list);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (FolderDeviceConfiguration{a, idOf(0x71)}));
  EXPECT_EQ(out[1].DeviceID, b);

  // c is not configured, so b moves from the end into its slot and the result is [b, a], not the
  // original order.
  auto existing = ensureExistingDevices({{c, {}}, {a, {}}, {b, {}}}, {a, b});
  EXPECT_EQ(ids(existing), (std::vector{b, a}));

  auto present = ensureDevicePresent({{a, {}}}, a);
  EXPECT_EQ(present.size(), 1u);
  // A missing device is appended at the end with an empty second field, and the entries before it
  // stay.
  present = ensureDevicePresent(present, c);
  EXPECT_EQ(present.back(), (FolderDeviceConfiguration{c, {}}));
}

TEST(FilterURLSchemePrefix, RemovesOnlyParsedAddressesOfThatScheme) {
  EXPECT_EQ(
      filterURLSchemePrefix(
          {"kcp://a:1", "KCP://b:1", "kcpx://c:1", "tcp://kcp:1", "kcp://%zz", "dynamic"}, "kcp"),
      (Strings{"tcp://kcp:1", "kcp://%zz", "dynamic"}));
}

}  // namespace
}  // namespace tw::config
