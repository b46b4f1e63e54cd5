/*
 * Drives a real Wrapper through its public calls and checks what its subscribers, readers and
 * saved files get to see. Nearly every test builds a Fixture, which joins a Wrapper to its own
 * event bus and fake clock, and subscribes fake committers that count and record what reaches
 * them. A change is verified by the subscribers in order before the setter returns, while commits
 * run later on other threads, so a test must wait on the returned waiter before it looks at commit
 * results. The later tests write into temporary directories and read the files back with Load. The
 * last two run several threads at once and use hooks, channels or promises to force the
 * interleaving they need.
 */
#include "config/wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/chan.h"
#include "config/internal.h"
#include "config/storedforms.h"
#include "config/storedforms_internal.h"
#include "config/testutil_test.h"
#include "fs/testing.h"
#include "util/utils.h"

namespace tw::config {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// document() contains kA and kB but not kC, so the tests use kC for a device that is unknown or
// about to be added.
const protocol::DeviceID kA = idOf(0x20);
const protocol::DeviceID kB = idOf(0x30);
const protocol::DeviceID kC = idOf(0x40);

// A committer that records what it is asked and answers as told. Verify
// runs under the wrapper's lock; commits run on the committer's thread.
class fakeCommitter final : public Committer {
 public:
  explicit fakeCommitter(std::string name) : name_(std::move(name)) {}

  // The question is recorded even when the answer is a refusal, so Verified() counts how often the
  // committer was asked, not how often it agreed. A default reject_ holds no error and means
  // consent.
  base::Error VerifyConfiguration(const Configuration&, const Configuration& to) override {
    std::lock_guard g(mu_);
    verified_.push_back(to);
    return reject_;
  }
  bool CommitConfiguration(const Configuration& from, const Configuration& to) override {
    // The hook runs before mu_ is taken. A hook may block while the wrapper asks this same
    // committer to verify further changes, and VerifyConfiguration needs mu_; holding it here
    // would stall those changes.
    if (onCommit) onCommit(from, to);
    std::lock_guard g(mu_);
    // Recorded after the hook has returned, so Committed() leaves out a commit that is still held
    // up inside onCommit.
    committed_.push_back(to);
    return answer_;
  }
  std::string String() const override { return name_; }

  void Reject(base::Error err) {
    std::lock_guard g(mu_);
    reject_ = std::move(err);
  }
  void Answer(bool answer) {
    std::lock_guard g(mu_);
    answer_ = answer;
  }
  size_t Verified() {
    std::lock_guard g(mu_);
    return verified_.size();
  }
  size_t Committed() {
    std::lock_guard g(mu_);
    return committed_.size();
  }
  std::vector<Configuration> CommittedDocs() {
    std::lock_guard g(mu_);
    return committed_;
  }

  // Set before subscribing; runs at the start of every commit.
  std::function<void(const Configuration&, const Configuration&)> onCommit;

 private:
  const std::string name_;
  std::mutex mu_;
  std::vector<Configuration> verified_;
  std::vector<Configuration> committed_;
  base::Error reject_;
  // The answer false makes the wrapper report that a restart is required.
  bool answer_ = true;
};

// The finished document has three devices and one folder, "f1", shared with three devices: kMe is
// there besides kA and kB, at index 0 of the device list. Tests rely on these counts and on that
// position.
Configuration document() {
  Configuration c = New(kMe);
  c.Devices->push_back(device(kA, "a"));
  c.Devices->push_back(device(kB, "b"));
  FolderConfiguration f = NewFolderConfiguration(kMe, "f1", "", fs::FilesystemTypeBasic, "");
  f.Devices->push_back({kA, {}});
  f.Devices->push_back({kB, {}});
  c.Folders->push_back(f);
  EXPECT_FALSE(clean(c));
  return c;
}

// The wrapper is constructed from bus and clock, so both must be declared before w. The default
// path lies in a directory that should not exist, which suits tests that never save; those that do
// pass a path of their own.
struct Fixture {
  explicit Fixture(std::string path = "/nonexistent/setting.dat", Configuration c = document())
      : w(std::move(path), std::move(c), bus, clock) {}
  events::Logger bus;
  base::FakeClock clock;
  Wrapper w;
};

std::vector<protocol::DeviceID> deviceIDs(const Configuration& c) {
  std::vector<protocol::DeviceID> ids;
  for (const auto& d : *c.Devices) ids.push_back(d.DeviceID);
  return ids;
}

TEST(Wrapper, RejectionStopsAtTheFirstCommitterAndChangesNothing) {
  Fixture fx;
  auto first = std::make_shared<fakeCommitter>("first");
  auto second = std::make_shared<fakeCommitter>("second");
  auto third = std::make_shared<fakeCommitter>("third");
  const base::Error refusal = base::NewError("no thanks");
  second->Reject(refusal);
  // Subscription order is the order of asking, which is what makes the counts 1, 1, 0 below
  // meaningful.
  for (const auto& c : {first, second, third}) fx.w.Subscribe(c);

  const Configuration before = fx.w.RawCopy();
  // Held to compare with the map handed out after the refusal: a rejected change must not replace
  // the map that readers share.
  auto devices = fx.w.Devices();
  Configuration next = fx.w.RawCopy();
  next.GUI.Theme = "dark";
  ChangeResult res = fx.w.Replace(next);

  EXPECT_EQ(res.err, refusal);  // the same error value, not a copy of its text
  res.waiter.Wait();            // a rejected change has nothing to wait for
  EXPECT_EQ(first->Verified(), 1u);
  EXPECT_EQ(second->Verified(), 1u);
  EXPECT_EQ(third->Verified(), 0u);
  EXPECT_EQ(first->Committed() + second->Committed() + third->Committed(), 0u);
  EXPECT_EQ(withoutFilesystems(fx.w.RawCopy()), withoutFilesystems(before));
  EXPECT_EQ(fx.w.Devices(), devices);
}

TEST(Wrapper, AcceptedChangeIsCommittedByEveryoneOnTheirOwnCopies) {
  Fixture fx;
  auto a = std::make_shared<fakeCommitter>("a");
  auto b = std::make_shared<fakeCommitter>("b");
  fx.w.Subscribe(a);
  fx.w.Subscribe(b);
  GUIConfiguration gui = fx.w.GUI();
  gui.Theme = "dark";
  ChangeResult res = fx.w.SetGUI(gui);
  ASSERT_FALSE(res.err);
  // Commits run on other threads, so the counts below could still be 0 without this wait. The
  // waiter covers both committers.
  res.waiter.Wait();
  ASSERT_EQ(a->Committed(), 1u);
  ASSERT_EQ(b->Committed(), 1u);
  EXPECT_EQ(a->CommittedDocs()[0].GUI.Theme, "dark");
  EXPECT_EQ(fx.w.GUI().Theme, "dark");
  EXPECT_FALSE(fx.w.RequiresRestart());
}

TEST(Wrapper, DuplicateFolderIDIsRejectedBeforeAnyCommitterIsAsked) {
  Fixture fx;
  auto c = std::make_shared<fakeCommitter>("c");
  fx.w.Subscribe(c);
  Configuration next = fx.w.RawCopy();
  // A second entry with the ID "f1" makes the document invalid in itself, so the wrapper can
  // refuse it without asking its subscribers.
  next.Folders->push_back((*next.Folders)[0]);
  ChangeResult res = fx.w.Replace(next);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Text(), "duplicate folder ID \"f1\" in configuration");
  EXPECT_EQ(c->Verified(), 0u);
  EXPECT_EQ(fx.w.FolderList().size(), 1u);
}

TEST(Wrapper, RestartFlagIsSetByACommitAnsweringFalseAndNeverCleared) {
  Fixture fx;
  auto c = std::make_shared<fakeCommitter>("c");
  fx.w.Subscribe(c);
  EXPECT_FALSE(fx.w.RequiresRestart());
  c->Answer(false);
  OptionsConfiguration o = fx.w.Options();
  o.MaxSendKbps = 1;
  // The flag depends on the answer of a commit on another thread, so it may be read only after the
  // wait.
  fx.w.SetOptions(o).waiter.Wait();
  EXPECT_TRUE(fx.w.RequiresRestart());
  c->Answer(true);
  o.MaxSendKbps = 2;
  fx.w.SetOptions(o).waiter.Wait();
  EXPECT_EQ(c->Committed(), 2u);
  // The second commit answered true, yet the flag from the first one stays: a later success does
  // not undo a needed restart.
  EXPECT_TRUE(fx.w.RequiresRestart());
}

TEST(Wrapper, AddressKeywordsAreExpanded) {
  const std::string relay(kDefaultRelayPool);
  const auto& v4 = DefaultDiscoveryServersV4();
  const auto& v6 = DefaultDiscoveryServersV6();
  // The lookup server is in both halves.
  ASSERT_EQ(v4[0], v6[0]);
  // Both lists begin with the same server, so two entries from each give three different
  // addresses, not four. UniqueStrings also puts the expected values into the order the wrapper
  // returns.
  const Strings allDiscovery = util::UniqueStrings({v4[0], v4[1], v6[1]});
  ASSERT_EQ(allDiscovery.size(), 3u);
  // The listen field is the input in both tables; the discovery rows put it into GlobalAnnServers.
  // Keywords are matched before trimming, so " default" is no keyword and comes out as the plain
  // entry "default". Results are sorted by byte, which puts "Relay" before "default".
  struct Row {
    std::string name;
    Strings listen;
    Strings want;
  } listenRows[] = {
      {"default relay and tcp",
       {"default", "relay", "tcp://0.0.0.0:22330"},
       util::UniqueStrings({relay, "tcp://0.0.0.0:22330"})},
      {"relay alone", {"relay"}, {relay}},
      {"keywords must match exactly", {" default", "Relay"}, {"Relay", "default"}},
      {"other entries trimmed and unique",
       {"tcp://b ", " tcp://b", "tcp://a"},
       {"tcp://a", "tcp://b"}},
  };
  for (const auto& row : listenRows) {
    Configuration c = document();
    c.Options.ListenAddresses = row.listen;
    Fixture fx("/nonexistent/setting.dat", c);
    EXPECT_EQ(fx.w.ListenAddresses(), row.want) << row.name;
    // The free function must agree with the wrapper's method when given the same options directly.
    EXPECT_EQ(ListenAddresses(c.Options), row.want) << row.name;
  }
  Row discoveryRows[] = {
      {"default", {"default"}, allDiscovery},
      {"v4 and v6", {"default-v4", "default-v6"}, allDiscovery},
      {"v4 only", {"default-v4"}, util::UniqueStrings(v4)},
      {"v6 and another",
       {"default-v6", "https://x/"},
       util::UniqueStrings({v6[0], v6[1], "https://x/"})},
      {"case matters", {"Default"}, {"Default"}},
  };
  for (const auto& row : discoveryRows) {
    Configuration c = document();
    c.Options.GlobalAnnServers = row.listen;
    Fixture fx("/nonexistent/setting.dat", c);
    EXPECT_EQ(fx.w.GlobalDiscoveryServers(), row.want) << row.name;
  }
}

TEST(Wrapper, ReadersShareMapsUntilTheNextChangeAndGetDeepCopies) {
  Fixture fx;
  auto devices = fx.w.Devices();
  auto folders = fx.w.Folders();
  EXPECT_EQ(fx.w.Devices(), devices);
  EXPECT_EQ(fx.w.Folders(), folders);
  EXPECT_EQ(devices->size(), 3u);
  EXPECT_EQ(devices->at(kA).Name, "a");
  EXPECT_TRUE(folders->contains("f1"));

  // A copy belongs to the caller.
  Configuration copy = fx.w.RawCopy();
  (*copy.Folders)[0].Devices->clear();
  copy.Options.ListenAddresses->push_back("tcp://changed");
  // The folder in the copy has lost its devices, but the wrapper's still has three. A copy that
  // shared its nested lists would show 0 here.
  EXPECT_EQ(fx.w.FolderList()[0].Devices->size(), 3u);
  EXPECT_EQ(fx.w.Options().ListenAddresses, (Strings{"default"}));

  ASSERT_FALSE(fx.w.SetDevice(device(kC, "c")).err);
  EXPECT_NE(fx.w.Devices(), devices);
  // Adding a device leaves folder "f1" as it was, yet the folder map is a new one too: any
  // accepted change retires both shared maps, so a caller must fetch them again to see the new
  // state.
  EXPECT_NE(fx.w.Folders(), folders);
  EXPECT_EQ(fx.w.Devices()->size(), 4u);
  EXPECT_EQ(devices->size(), 3u);  // an old map stays as it was
}

TEST(Wrapper, LookupsOfWhatIsNotConfigured) {
  Configuration c = document();
  c.IgnoredDevices = std::vector{kC};
  c.IgnoredFolders = Strings{"gone"};
  Fixture fx("/nonexistent/setting.dat", c);
  // A miss gives a default-constructed value and false, so callers must look at the flag before
  // they use the value.
  auto [d, found] = fx.w.Device(kC);
  EXPECT_FALSE(found);
  EXPECT_EQ(d, DeviceConfiguration{});
  auto [f, ffound] = fx.w.Folder("F1");
  EXPECT_FALSE(ffound);
  EXPECT_EQ(f, FolderConfiguration{});
  EXPECT_TRUE(fx.w.Folder("f1").second);
  EXPECT_TRUE(fx.w.IgnoredDevice(kC));
  EXPECT_FALSE(fx.w.IgnoredDevice(kA));
  EXPECT_TRUE(fx.w.IgnoredFolder("gone"));
  EXPECT_FALSE(fx.w.IgnoredFolder("Gone"));

  Configuration named = document();
  (*named.Devices)[0].Name = "me";
  ASSERT_EQ((*named.Devices)[0].DeviceID, kMe);
  EXPECT_EQ(Fixture("/x", named).w.MyName(), "me");
  Configuration without = document();
  // The first entry is kMe's, as asserted above. Without it MyName gives an empty string instead
  // of failing.
  without.Devices->erase(without.Devices->begin());
  EXPECT_EQ(Fixture("/x", without).w.MyName(), "");
}

TEST(Wrapper, SetterEdits) {
  Fixture fx;
  // Two entries of one new ID: the second wins.
  ASSERT_FALSE(fx.w.SetDevices({device(kC, "first"), device(kC, "second")}).err);
  const auto ids = deviceIDs(fx.w.RawCopy());
  // The list passed in may repeat an ID, but the stored document must not: kC appears once and
  // carries the later name.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kC), 1);
  EXPECT_EQ(fx.w.Device(kC).first.Name, "second");
  // An existing device is replaced in place.
  ASSERT_FALSE(fx.w.SetDevice(device(kA, "renamed")).err);
  EXPECT_EQ(fx.w.Device(kA).first.Name, "renamed");
  // Four devices are kMe, kA, kB and kC. Renaming kA must replace its entry, not append a fifth.
  EXPECT_EQ(fx.w.RawCopy().Devices->size(), 4u);

  // Folder IDs compare byte for byte.
  FolderConfiguration upper = NewFolderConfiguration(kMe, "F1", "", fs::FilesystemTypeBasic, "");
  ASSERT_FALSE(fx.w.SetFolder(upper).err);
  // "F1" and "f1" differ only in case and live side by side, so setting "F1" adds a folder.
  // Relabelling "f1" below finds its own entry and leaves the count at 2.
  EXPECT_EQ(fx.w.FolderList().size(), 2u);
  FolderConfiguration relabelled = fx.w.Folder("f1").first;
  relabelled.Label = "docs";
  ASSERT_FALSE(fx.w.SetFolder(relabelled).err);
  EXPECT_EQ(fx.w.FolderList().size(), 2u);
  EXPECT_EQ(fx.w.Folder("f1").first.Label, "docs");
}

TEST(Wrapper, RemovingDevices) {
  Fixture fx;
  auto c = std::make_shared<fakeCommitter>("c");
  fx.w.Subscribe(c);

  // Nothing to remove: no change, nobody asked.
  for (ChangeResult res : {fx.w.RemoveDevice(kC), fx.w.RemoveDeviceMapped({{kC, device(kC)}}),
                           fx.w.RemoveDeviceList({})}) {
    EXPECT_FALSE(res.err);
    res.waiter.Wait();
  }
  // Three removals that match nothing succeed and return before verification, so subscribers are
  // not bothered by a change that is none.
  EXPECT_EQ(c->Verified(), 0u);

  // Two devices in one change, also from the folder lists.
  ChangeResult res = fx.w.RemoveDeviceList({device(kA), device(kB), device(kC)});
  ASSERT_FALSE(res.err);
  res.waiter.Wait();
  // One list is one change: a single verification and a single commit cover both devices. The
  // absent kC in the same list is passed over without an error.
  EXPECT_EQ(c->Verified(), 1u);
  EXPECT_EQ(c->Committed(), 1u);
  Configuration after = fx.w.RawCopy();
  EXPECT_EQ(deviceIDs(after), std::vector{kMe});
  ASSERT_EQ((*after.Folders)[0].Devices->size(), 1u);
  EXPECT_EQ((*after.Folders)[0].Devices->at(0).DeviceID, kMe);

  // One device by ID.
  ASSERT_FALSE(fx.w.SetDevice(device(kA, "a")).err);
  ASSERT_FALSE(fx.w.RemoveDevice(kA).err);
  EXPECT_FALSE(fx.w.Device(kA).second);
}

TEST(Wrapper, DevicesCopyBelongsToTheCaller) {
  Fixture fx;
  DeviceMap m = fx.w.DevicesCopy();
  EXPECT_EQ(m.size(), 3u);
  // Erasing and renaming touch the returned map alone. Unlike the shared map from Devices(), this
  // one may be edited freely.
  m.erase(kA);
  m[kB].Name = "changed";
  EXPECT_TRUE(fx.w.Device(kA).second);
  EXPECT_EQ(fx.w.Device(kB).first.Name, "b");
}

TEST(Wrapper, UnsubscribedCommitterIsNotAskedAgain) {
  Fixture fx;
  auto a = std::make_shared<fakeCommitter>("a");
  auto b = std::make_shared<fakeCommitter>("b");
  fx.w.Subscribe(a);
  fx.w.Subscribe(b);
  fx.w.Unsubscribe(a);
  // Unsubscribing a committer that is not on the list must do nothing, and above all must not
  // remove b.
  fx.w.Unsubscribe(std::make_shared<fakeCommitter>("never subscribed"));
  fx.w.SetDevice(device(kC)).waiter.Wait();
  EXPECT_EQ(a->Verified(), 0u);
  EXPECT_EQ(b->Verified(), 1u);
  fx.w.Subscribe(a);
  // Subscribing again puts a at the end, behind b. The old place is not remembered, so a would now
  // be asked second.
  EXPECT_EQ(fx.w.Subscribers(), (std::vector<std::shared_ptr<Committer>>{b, a}));
}

TEST(Wrapper, OneCommittersCommitsRunInChangeOrder) {
  Fixture fx;
  auto slow = std::make_shared<fakeCommitter>("slow");
  // The first commit holds until the test has made every other change.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::Seconds(10), base::RealClock());
  // With no buffer, a send completes only when a receiver takes the value, so the successful send
  // below shows that the first commit really was waiting.
  base::Chan<base::Unit> release(0);
  // The exchange returns true to the first commit alone; later ones pass straight through. The
  // ten-second limit on ctx keeps a broken wrapper from hanging the test.
  std::atomic<bool> first{true};
  slow->onCommit = [&](const Configuration&, const Configuration&) {
    if (first.exchange(false)) (void)release.Recv(ctx);
  };
  fx.w.Subscribe(slow);
  std::vector<Waiter> waiters;
  for (int i = 1; i <= 5; i++) {
    // Options() already shows the previous change although its commit is still held up: a setter
    // takes effect for readers before the committers have run.
    OptionsConfiguration o = fx.w.Options();
    o.MaxSendKbps = i;
    ChangeResult res = fx.w.SetOptions(o);
    ASSERT_FALSE(res.err);
    waiters.push_back(res.waiter);
  }
  ASSERT_FALSE(release.Send(base::Unit{}, ctx));
  for (const auto& w : waiters) w.Wait();
  cancel();
  std::vector<int> order;
  for (const auto& c : slow->CommittedDocs()) order.push_back(c.Options.MaxSendKbps);
  // Changes 2 to 5 were accepted while the commit of 1 was blocked. They must be queued for this
  // committer and neither overtake one another nor be merged into one.
  EXPECT_EQ(order, (std::vector{1, 2, 3, 4, 5}));
}

TEST(Wrapper, CommitsOfDifferentCommittersRunAtOnce) {
  Fixture fx;
  // Each commit waits for the other: only commits that run at once meet.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::Seconds(10), base::RealClock());
  base::Chan<base::Unit> ab(0), ba(0);
  std::atomic<bool> aMet{false}, bMet{false};
  auto a = std::make_shared<fakeCommitter>("a");
  auto b = std::make_shared<fakeCommitter>("b");
  a->onCommit = [&](const Configuration&, const Configuration&) {
    // The send on ab needs b's receive, and b's send on ba needs this receive. Run one after the
    // other, the first commit would sit here until ctx expires and its flag would stay false.
    aMet = !ab.Send(base::Unit{}, ctx) && ba.Recv(ctx).has_value();
  };
  b->onCommit = [&](const Configuration&, const Configuration&) {
    bMet = ab.Recv(ctx).has_value() && !ba.Send(base::Unit{}, ctx);
  };
  fx.w.Subscribe(a);
  fx.w.Subscribe(b);
  fx.w.SetDevice(device(kC)).waiter.Wait();
  cancel();
  EXPECT_TRUE(aMet);
  EXPECT_TRUE(bMet);
}

// Saving and loading.

class failingWrites {
 public:
  // Files may grow to at most `limit` bytes; larger writes fail with EFBIG
  // instead of raising the signal.
  explicit failingWrites(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which the destructor depends on.
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The size limit goes first and the signal handler second; the other way round, a large write in
  // between could kill the process. Both settings are process-wide, so an object of this class
  // should live no longer than the write under test.
  ~failingWrites() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

std::shared_ptr<events::Subscription> savedEvents(events::Logger& bus) {
  return bus.Subscribe(events::kConfigSaved);
}

TEST(Wrapper, SaveChoosesTheFormByTheExactSuffix) {
  fs::testutil::TempDir dir;
  struct Row {
    std::string name;
    bool xml;
  } rows[] = {{"setting.dat", false}, {"config.xml", true}, {"config.XML", false}};
  for (const auto& row : rows) {
    Fixture fx(dir / row.name);
    auto sub = savedEvents(fx.bus);
    ASSERT_FALSE(fx.w.Save()) << row.name;
    const std::string bytes = dir.Read(row.name);
    if (row.xml) {
      EXPECT_THAT(bytes, StartsWith("<configuration version=\"28\">\n")) << row.name;
    } else {
      EXPECT_THAT(bytes, StartsWith("\x88\xA1\x31\x1C")) << row.name;
    }
    // TryRecv does not wait, so the event must have been posted by the time Save returns.
    auto ev = sub->C().TryRecv();
    ASSERT_TRUE(ev.has_value()) << row.name;
    EXPECT_EQ(ev->Data->at("version"), 28) << row.name;

    // What was saved loads back as the same document.
    auto loaded = Load(dir / row.name, kMe);
    ASSERT_TRUE(loaded) << row.name << ": " << loaded.error().Text();
    // Comparing the JSON of both documents covers the whole content and does not depend on which
    // of the two stored forms the file used.
    EXPECT_EQ(MarshalJSON((*loaded)->RawCopy()), MarshalJSON(fx.w.RawCopy())) << row.name;
  }
  // Only the targets are left: no temporary files.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.exists();
  // config.xml and config.XML count as two files, so this needs a file system that tells case
  // apart.
  EXPECT_EQ(files, 3u);
}

TEST(Wrapper, FailedSaveKeepsTheOldFileAndPostsNothing) {
  fs::testutil::TempDir dir;
  dir.Write("setting.dat", "old");
  Fixture fx(dir / "setting.dat");
  auto sub = savedEvents(fx.bus);
  base::Error err;
  {
    // Sixteen bytes are far less than the encoded document, so the save fails partway. The block
    // ends right after Save, before the file is read back and before the test writes anything
    // else.
    failingWrites limit(16);
    err = fx.w.Save();
  }
  ASSERT_TRUE(err);
  // The system error number must survive whatever wrapping Save adds, so that callers can tell the
  // cause.
  EXPECT_EQ(err.Errno(), EFBIG);
  EXPECT_EQ(dir.Read("setting.dat"), "old");
  EXPECT_FALSE(sub->C().TryRecv().has_value());

  // A directory that does not exist fails before anything is written.
  Fixture nowhere(dir / "missing/setting.dat");
  auto sub2 = savedEvents(nowhere.bus);
  EXPECT_TRUE(nowhere.w.Save());
  EXPECT_FALSE(sub2->C().TryRecv().has_value());
}

TEST(Wrapper, LoadReadsTheFormOfThePath) {
  fs::testutil::TempDir dir;
  dir.Write("config.xml",
            "<configuration version=\"27\"><gui><theme>dark</theme></gui></configuration>\n");
  auto w = Load(dir / "config.xml", kMe);
  ASSERT_TRUE(w) << w.error().Text();
  Configuration c = (*w)->RawCopy();
  EXPECT_EQ(c.Version, 28);
  // The file says version 27 and loading upgrades it to 28. OriginalVersion keeps the 27, which
  // ArchiveConfig uses to name the old file.
  EXPECT_EQ(c.OriginalVersion, 27);
  EXPECT_EQ(c.GUI.Theme, "dark");
  EXPECT_EQ(c.MyID, kMe);
  EXPECT_EQ((*w)->ConfigPath(), dir / "config.xml");

  // The same XML under another name is read as MessagePack and refused.
  dir.Write("config.dat", dir.Read("config.xml"));
  EXPECT_FALSE(Load(dir / "config.dat", kMe));

  auto missing = Load(dir / "none.dat", kMe);
  ASSERT_FALSE(missing);
  // A missing file can be told from an unreadable one by its error number.
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST(Wrapper, ArchiveCopiesTheFileUnderItsVersionAndTime) {
  fs::testutil::TempDir dir;
  dir.Write("setting.dat", "stored bytes");
  Configuration c = document();
  c.OriginalVersion = 26;
  events::Logger bus;
  // The time is given in the local zone because the archive name uses local time; the expected
  // name then holds on a machine in any time zone.
  base::FakeClock clock(base::Time::Date(2023, 12, 24, 15, 30, 0, 0, base::Zone::Local()));
  Wrapper w(dir / "setting.dat", c, bus, clock);
  ASSERT_FALSE(w.ArchiveConfig());
  // The original version 26 gives "v26", and 24 December 2023, 15:30:00 gives 20231224153000. The
  // current version of the document plays no part in the name.
  const std::string name = "setting.dat.v26.20231224153000";
  EXPECT_EQ(dir.Read(name), "stored bytes");
  struct stat st;
  ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
  // The mask drops the file type bits. The archive must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Wrapper gone(dir / "gone.dat", c, bus, clock);
  EXPECT_EQ(gone.ArchiveConfig().Errno(), ENOENT);
}

TEST(Wrapper, CheckHomeFreeSpace) {
  fs::testutil::TempDir dir;
  struct Row {
    Size req;
    bool fails;
  } rows[] = {
      {{0, "%"}, false},
      {{1, ""}, false},       // one free byte
      {{100.5, "%"}, true},   // no volume is more than all free
      {{999999, "T"}, true},  // nor this large
  };
  for (const auto& row : rows) {
    Configuration c = document();
    c.Options.MinHomeDiskFree = row.req;
    // The check concerns the directory that holds the configuration file, as the message below
    // shows; setting.dat itself need not exist.
    Fixture fx(dir / "setting.dat", c);
    base::Error err = fx.w.CheckHomeFreeSpace();
    EXPECT_EQ(static_cast<bool>(err), row.fails) << row.req.String();
    if (row.fails) {
      EXPECT_THAT(err.Text(), StartsWith("insufficient space in basic " + dir.path() + "/: "))
          << row.req.String();
    }
  }
}

// Readers, writers, committers, saves and subscription churn at once. Run
// under ThreadSanitizer for races; under any build it checks that nothing
// deadlocks and that every committer sees every accepted change, in the
// order the changes were accepted.
TEST(Wrapper, ConcurrentUse) {
  fs::testutil::TempDir dir;
  Fixture fx(dir / "setting.dat");

  // Every accepted change in acceptance order, as the first committer's
  // verification sees it (under the wrapper's lock).
  std::mutex orderMu;
  std::vector<std::string> accepted;
  // The JSON of the whole document stands for the change, so two lists of strings can be compared
  // for both content and order.
  auto fingerprint = [](const Configuration& c) { return MarshalJSON(c); };

  class orderCommitter final : public Committer {
   public:
    orderCommitter(std::function<void(const Configuration&)> verify, Wrapper& w)
        : verify_(std::move(verify)), w_(w) {}
    base::Error VerifyConfiguration(const Configuration&, const Configuration& to) override {
      if (verify_) verify_(to);
      return {};
    }
    bool CommitConfiguration(const Configuration&, const Configuration& to) override {
      // Commits may read the wrapper.
      (void)w_.Devices();
      (void)w_.Folder("f1");
      // Taken after the wrapper calls, so mu is not held while this thread may be waiting for the
      // wrapper's own lock.
      std::lock_guard g(mu);
      seen.push_back(MarshalJSON(to));
      return true;
    }
    std::string String() const override { return "order"; }
    std::mutex mu;
    std::vector<std::string> seen;

   private:
    std::function<void(const Configuration&)> verify_;
    Wrapper& w_;
  };

  auto recorder = std::make_shared<orderCommitter>(
      [&](const Configuration& to) {
        std::lock_guard g(orderMu);
        accepted.push_back(fingerprint(to));
      },
      fx.w);
  auto second = std::make_shared<orderCommitter>(nullptr, fx.w);
  // None of the committers in this test refuses a change, so whatever the recorder is asked to
  // verify is also accepted. A refusing committer would leave entries in accepted that are never
  // committed.
  fx.w.Subscribe(recorder);
  fx.w.Subscribe(second);
  // A committer that answers some commits with a further change.
  auto chained = std::make_shared<fakeCommitter>("chained");
  chained->onCommit = [&](const Configuration&, const Configuration& to) {
    if (to.GUI.Theme.starts_with("w")) {
      GUIConfiguration gui = to.GUI;
      // The prefix ends the chain: "w2-8" is answered with "cw2-8", which no longer starts with
      // "w" and so triggers nothing more.
      gui.Theme = "c" + gui.Theme;
      // The new change must not be waited for here. Its commit to this committer comes after the
      // one now running, so the wait would never end.
      ASSERT_FALSE(fx.w.SetGUI(gui).err);
    }
  };
  fx.w.Subscribe(chained);

  constexpr int kWriters = 4;
  constexpr int kChangesEach = 40;
  std::atomic<int> writersLeft{kWriters};
  std::vector<std::thread> threads;
  std::mutex waitersMu;
  std::vector<Waiter> waiters;
  for (int i = 0; i < kWriters; i++) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kChangesEach; n++) {
        const std::string tag = "w" + std::to_string(i) + "-" + std::to_string(n);
        ChangeResult res;
        // Forty rounds give each writer ten changes of each kind. Reading and then setting is not
        // one atomic step, so a writer may put back older values of another; the test therefore
        // compares the order of whole documents, not their final content.
        switch (n % 4) {
          case 0: {
            GUIConfiguration gui = fx.w.GUI();
            gui.Theme = tag;
            res = fx.w.SetGUI(gui);
            break;
          }
          case 1: {
            FolderConfiguration f = fx.w.Folder("f1").first;
            f.Label = tag;
            res = fx.w.SetFolder(f);
            break;
          }
          case 2:
            res = fx.w.SetDevice(device(kC, tag));
            break;
          case 3: {
            Configuration c = fx.w.RawCopy();
            // Distinct for every writer and round, as n stays below 1000: writer 2 in round 7 sets
            // 2007.
            c.Options.MaxRecvKbps = i * 1000 + n;
            res = fx.w.Replace(c);
            break;
          }
        }
        ASSERT_FALSE(res.err) << tag;
        std::lock_guard g(waitersMu);
        // Waiters are collected instead of waited for, so that commits pile up while the writers
        // go on.
        waiters.push_back(res.waiter);
      }
      writersLeft--;
    });
  }
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&, i] {
      auto churn = std::make_shared<fakeCommitter>("churn");
      while (writersLeft.load() > 0) {
        EXPECT_EQ(fx.w.Devices()->count(kMe), 1u);
        EXPECT_TRUE(fx.w.Folders()->contains("f1"));
        EXPECT_EQ(fx.w.RawCopy().Version, 28);
        EXPECT_FALSE(fx.w.ListenAddresses().empty());
        EXPECT_FALSE(fx.w.GlobalDiscoveryServers().empty());
        (void)fx.w.MyName();
        (void)fx.w.RequiresRestart();
        // The first thread also saves, the second also subscribes and unsubscribes, and the third
        // only reads.
        if (i == 0) {
          EXPECT_FALSE(fx.w.Save());
        }
        if (i == 1) {
          fx.w.Subscribe(churn);
          fx.w.Unsubscribe(churn);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Chained changes may still be arriving; wait until the document stops
  // changing, then for every commit.
  for (size_t done = 0;;) {
    std::vector<Waiter> batch;
    {
      std::lock_guard g(waitersMu);
      // The index done marks how many waiters were taken before. With the writers joined, the
      // first round copies 160 and the second finds none, which ends the loop.
      batch.assign(waiters.begin() + static_cast<std::ptrdiff_t>(done), waiters.end());
      done = waiters.size();
    }
    if (batch.empty()) break;
    for (const auto& w : batch) w.Wait();
  }
  // The chained committer's own changes gave no waiters to the list; wait
  // for the commits they started by making one last change of our own.
  while (true) {
    size_t before;
    {
      // The lock must be released before SetDevice, because the recorder's verification takes
      // orderMu and would block on it.
      std::lock_guard g(orderMu);
      before = accepted.size();
    }
    fx.w.SetDevice(device(kC, "last")).waiter.Wait();
    std::lock_guard g(orderMu);
    // Growth by exactly one means that no chained change slipped in while we waited. With 170
    // before and 172 after, a commit has started another change, so the loop goes round again
    // until things are quiet.
    if (accepted.size() == before + 1) break;
  }

  std::lock_guard g(orderMu);
  // The 160 changes of the writers are the least; chained changes and the closing ones come on
  // top.
  EXPECT_GE(accepted.size(), static_cast<size_t>(kWriters * kChangesEach));
  for (auto* c : {recorder.get(), second.get()}) {
    std::lock_guard cg(c->mu);
    // Compared with == inside EXPECT_TRUE, so that a failure prints two counts instead of hundreds
    // of whole documents.
    EXPECT_TRUE(c->seen == accepted)
        << c->seen.size() << " commits, " << accepted.size() << " accepted changes";
  }
  EXPECT_EQ(chained->Committed(), accepted.size());
}

// Two saves at once: the file ends with the newer document, never with the
// older one written last.
TEST(Wrapper, OverlappingSavesLeaveTheNewestDocument) {
  fs::testutil::TempDir dir;
  Fixture fx(dir / "setting.dat");
  std::promise<void> olderRead;
  std::promise<void> newerDone;
  auto newerDoneF = newerDone.get_future().share();
  std::atomic<bool> first{true};
  // The first save, having read its document, waits (a while at most) for
  // the second save to finish.
  testHookSaveRead = [&] {
    // The second save runs this hook too and must pass at once; otherwise it would wait for its
    // own end.
    if (!first.exchange(false)) return;
    olderRead.set_value();
    // The wait needs a limit. If the wrapper lets one save run at a time, the second cannot finish
    // while the first is held here, and both would be stuck for good.
    newerDoneF.wait_for(std::chrono::milliseconds(300));
  };
  std::thread older([&] { EXPECT_FALSE(fx.w.Save()); });
  // Makes sure that the older save has read its document before the device is renamed. Otherwise
  // both saves could hold the new name and the test would prove nothing.
  olderRead.get_future().wait();
  ASSERT_FALSE(fx.w.SetDevice(device(kA, "newer")).err);
  EXPECT_FALSE(fx.w.Save());
  newerDone.set_value();
  older.join();
  // The hook is global and refers to local variables of this test, so it must be cleared before
  // they go, and only once the older save has ended.
  testHookSaveRead = nullptr;

  auto loaded = Load(dir / "setting.dat", kMe);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->Device(kA).first.Name, "newer");
}

}  // namespace
}  // namespace tw::config
