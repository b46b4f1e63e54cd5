/*
 * Tests the folder watch in two ways: against a fake tree, where events are pushed straight into
 * the watch's queue, and on real directories, where the process's kernel watches under /proc show
 * when the tree is ready. Both fixtures own a context that their watches run under; the
 * destructors cancel it and wait until the registrations are gone, so that one test cannot disturb
 * the next. As a watch works on its own thread, tests poll for a condition or read its channel
 * with a time limit. To show that something was dropped, several tests send a later marker and
 * look at what came before it.
 */
#include "fs/basicfs_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "fs/basicfs.h"
#include "fs/testing.h"
#include "notify/event.h"

namespace tw::fs {
namespace {

using notify::EventInfo;
using EventChan = base::Chan<Event>;

// How long a test waits for something that must happen.
constexpr base::Duration kPatience = base::Seconds(20);

// Gives one comparable string, such as "a/b non-remove", for the expected sets and lists below.
std::string describe(const Event& e) { return e.name + " " + EventTypeString(e.type); }

// The next event, or nothing when none came within kPatience.
std::optional<Event> next(EventChan& c) {
  // Each call gets a fresh time limit, so a loop over next() may run longer than kPatience as long
  // as events keep coming.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPatience, base::RealClock());
  auto ev = c.Recv(ctx);
  cancel();
  if (!ev) return std::nullopt;
  return *ev;
}

// Reads until every wanted event has come (others are skipped); returns
// those that never came.
std::set<std::string> await(EventChan& c, std::set<std::string> wanted) {
  // An event that comes twice does no harm, since erasing an absent entry does nothing. An empty
  // result therefore means success, and on a timeout the leftovers show in the failed comparison.
  while (!wanted.empty()) {
    auto ev = next(c);
    if (!ev) break;
    wanted.erase(describe(*ev));
  }
  return wanted;
}

// Every event up to and including the first one named `last`.
std::vector<std::string> until(EventChan& c, const std::string& last) {
  std::vector<std::string> got;
  // Only the name ends the loop, whatever the event's type. On a timeout the list ends without
  // `last`, so the caller's comparison fails and prints what did come.
  while (auto ev = next(c)) {
    got.push_back(describe(*ev));
    if (ev->name == last) break;
  }
  return got;
}

// True once cond holds, checking for kPatience at most.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so it runs at least once even if the thread was
  // held up for long.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The kernel masks of every inotify watch of the process, from /proc.
std::vector<uint32_t> kernelMasks() {
  std::vector<uint32_t> masks;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    // Descriptors may close while the directory is read. With lec a vanished link gives an empty
    // path, which does not match, instead of an exception.
    if (std::filesystem::read_symlink(entry.path(), lec) != "anon_inode:inotify") continue;
    std::ifstream in("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(in, line)) {
      // The kernel writes one such line for each watch, with the mask in bare hexadecimal: "
      // mask:fc6 " gives 0xFC6. The search includes the leading space so that it cannot match
      // inside "ignored_mask:", and the 6 skips the label's length.
      if (!line.starts_with("inotify wd:")) continue;
      auto at = line.find(" mask:");
      masks.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 6), nullptr, 16)));
    }
  }
  return masks;
}

// Ignores the paths listed (and what lies below them) and remembers every
// path it was asked about.
class spyMatcher : public Matcher {
 public:
  explicit spyMatcher(std::set<std::string> ignore = {}, bool skipDirs = false)
      : ignore_(std::move(ignore)), skipDirs_(skipDirs) {}
  // Runs on the watch's thread while the test calls asked(), hence the lock. The path is noted
  // before the verdict, so ignored paths count as asked too.
  bool ShouldIgnore(std::string_view path) override {
    std::lock_guard lk(mu_);
    asked_.emplace(path);
    for (const auto& i : ignore_) {
      // The added slash keeps siblings apart: "skip" covers "skip/f" but not "skip.txt".
      if (path == i || path.starts_with(i + "/")) return true;
    }
    return false;
  }
  bool SkipIgnoredDirs() override { return skipDirs_; }
  // True means that the watch has begun to judge the path, not that an event for it was delivered.
  bool asked(const std::string& path) {
    std::lock_guard lk(mu_);
    return asked_.contains(path);
  }

 private:
  const std::set<std::string> ignore_;
  const bool skipDirs_;
  std::mutex mu_;
  std::set<std::string> asked_;
};

// Records what the watch asks of the tree; may fail the registration.
class fakeBackend : public watchBackend {
 public:
  // Keeps the latest registration only. The receiver is stored even when the call is going to
  // fail, so that the Stop which follows a failed start can be matched and counted.
  base::Error Watch(const std::string& path, const notify::Receiver& c,
                    const notify::DoNotWatchFn& doNotWatch, notify::Event events) override {
    std::lock_guard lk(mu_);
    watchCalls++;
    this->path = path;
    this->events = events;
    filter = doNotWatch;
    receiver = c;
    return fail;
  }
  void Stop(const notify::Receiver& c) override {
    std::lock_guard lk(mu_);
    // A stop counts only for the queue of the latest registration; a late one from an earlier
    // watch is passed over.
    if (c == receiver) stops++;
  }
  int stopCount() {
    std::lock_guard lk(mu_);
    return stops;
  }

  base::Error fail;
  int watchCalls = 0;
  std::string path;
  notify::Event events = 0;
  notify::DoNotWatchFn filter;
  notify::Receiver receiver;

 private:
  std::mutex mu_;
  int stops = 0;
};

// Forwards to the process-wide tree, keeping the watch's queue in view.
class recordingBackend : public watchBackend {
 public:
  base::Error Watch(const std::string& path, const notify::Receiver& c,
                    const notify::DoNotWatchFn& doNotWatch, notify::Event events) override {
    // Kept before forwarding, so that a test can read the queue's length while the real tree fills
    // it.
    receiver = c;
    return notifyBackend()->Watch(path, c, doNotWatch, events);
  }
  void Stop(const notify::Receiver& c) override { notifyBackend()->Stop(c); }
  notify::Receiver receiver;
};

// ---- Against a fake tree ----

class FolderWatchLogic : public testing::Test {
 protected:
  FolderWatchLogic() {
    auto [c, f] = base::WithCancel(base::Background());
    ctx = c;
    cancel = f;
  }
  ~FolderWatchLogic() override {
    // The cancel must come before the wait, because the watch gives up its queue only once its
    // context ends. A test that never registered passes the wait at once through watchCalls == 0.
    cancel();
    // The last watch's thread has taken its queue out of the tree.
    EXPECT_TRUE(eventually([&] { return backend->watchCalls == 0 || backend->stopCount() > 0; }));
  }

  std::shared_ptr<EventChan> start(std::shared_ptr<Matcher> m = nullptr, bool ignorePerms = false) {
    auto r = fs.Watch(".", std::move(m), ctx, ignorePerms);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // After a failed start the caller still gets a channel it can dereference; reads from it then
    // time out instead of crashing the test program.
    return r ? *r : std::make_shared<EventChan>();
  }
  // What the tree would hand the watch for a path under the root.
  void inject(notify::Event e, const std::string& rel) {
    // The root ends in "/", but an event on the root itself carries no slash: with root "/t/x/",
    // "." becomes "/t/x" and "a/b" becomes "/t/x/a/b".
    std::string p = rel == "." ? root.substr(0, root.size() - 1) : root + rel;
    // TrySend does not wait, so injecting into a full queue fails the test here instead of hanging
    // it.
    ASSERT_TRUE(backend->receiver->TrySend(EventInfo(e, p, {})));
  }

  testutil::TempDir dir;
  // The order of these members matters: fs is built from dir and backend, and root is read from
  // fs. Root is the resolved path, since the watch compares events with that one even when the
  // temporary directory lies behind a link.
  std::shared_ptr<fakeBackend> backend = std::make_shared<fakeBackend>();
  BasicFilesystem fs{dir.path(), backend};
  const std::string root = fs.rootSymlinkEvaluated();
  base::Context ctx;
  std::function<void()> cancel;
};

TEST_F(FolderWatchLogic, AsksForARecursiveWatchOfTheRootWithTheKindsThatMatter) {
  struct row {
    bool ignorePerms;
    notify::Event want;
  };
  for (const row& r : {row{true, 0xFC2}, row{false, 0xFC6}}) {
    SCOPED_TRACE(r.ignorePerms);
    auto [c, stop] = base::WithCancel(ctx);
    ASSERT_TRUE(fs.Watch(".", nullptr, c, r.ignorePerms).has_value());
    EXPECT_EQ(backend->path, root + "...");
    EXPECT_EQ(backend->events, r.want);
    // Without a matcher nothing can be left out, so the tree gets no filter.
    EXPECT_FALSE(backend->filter);
    stop();
  }
}

TEST_F(FolderWatchLogic, FilterLeavesOutIgnoredEntriesOnlyWhenTheMatcherAllowsIt) {
  auto [c, stop] = base::WithCancel(ctx);
  auto skipping = std::make_shared<spyMatcher>(std::set<std::string>{"skip"}, true);
  ASSERT_TRUE(fs.Watch(".", skipping, c, false).has_value());
  ASSERT_TRUE(backend->filter);
  EXPECT_TRUE(backend->filter(root + "skip"));
  // The internal folder is filtered although the matcher does not list it.
  EXPECT_TRUE(backend->filter(root + ".tarnwick"));
  EXPECT_FALSE(backend->filter(root + "keep"));
  // The verdict rests on the folder-relative name, so a path outside the root is not filtered even
  // though it ends in an ignored name.
  EXPECT_FALSE(backend->filter("/elsewhere/skip"));
  stop();

  // The same ignore set, but the matcher does not allow skipping: the ignored directory must stay
  // watched, so no filter is passed.
  auto watching = std::make_shared<spyMatcher>(std::set<std::string>{"skip"}, false);
  ASSERT_TRUE(fs.Watch(".", watching, ctx, false).has_value());
  EXPECT_FALSE(backend->filter);
}

TEST_F(FolderWatchLogic, KindsThatTookSomethingAwayAreRemoves) {
  auto out = start();
  struct row {
    notify::Event e;
    EventType want;
  };
  const row rows[] = {
      {notify::InCreate, EventType::NonRemove},  {notify::InModify, EventType::NonRemove},
      {notify::InAttrib, EventType::NonRemove},  {notify::InMovedTo, EventType::NonRemove},
      {notify::InDelete, EventType::Remove},     {notify::InMovedFrom, EventType::Remove},
      {notify::InDeleteSelf, EventType::Remove}, {notify::InMoveSelf, EventType::Remove},
  };
  // Each event is taken before the next is injected, which keeps every result paired with its row.
  for (const row& r : rows) {
    SCOPED_TRACE(notify::EventString(r.e));
    inject(r.e, "a/b");
    auto ev = next(*out);
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (Event{"a/b", r.want}));
  }
  inject(notify::InAttrib, ".");
  EXPECT_EQ(next(*out), (Event{".", EventType::NonRemove}));
}

// The queue keeps its order, so if any of the six unwanted paths got through, it would be read in
// place of "kept".
TEST_F(FolderWatchLogic, IgnoredInternalTemporaryAndOutsidePathsAreDropped) {
  auto out = start(std::make_shared<spyMatcher>(std::set<std::string>{"ign"}));
  inject(notify::InCreate, "ign");
  inject(notify::InCreate, "ign/deep");
  inject(notify::InCreate, ".tarnwick");
  inject(notify::InCreate, ".tarnwick/x");
  // A temporary file is known by its last element, so it is dropped in a subdirectory as well.
  inject(notify::InCreate, "a/.tw.b");
  ASSERT_TRUE(backend->receiver->TrySend(EventInfo(notify::InCreate, "/elsewhere/f", {})));
  inject(notify::InCreate, "kept");
  EXPECT_EQ(next(*out), (Event{"kept", EventType::NonRemove}));
}

TEST_F(FolderWatchLogic, AFullQueueBecomesExactlyOneWholeFolderEvent) {
  auto out = start();
  inject(notify::InCreate, "first");
  // The watch holds "first" until it is taken, so the rest piles up.
  ASSERT_TRUE(eventually([&] { return backend->receiver->Len() == 0; }));
  // With "first" in the watch's hands, these 500 events fill the queue exactly, and the next send
  // must be refused.
  for (size_t i = 0; i < backendBuffer; i++) inject(notify::InCreate, "f" + std::to_string(i));
  EXPECT_FALSE(backend->receiver->TrySend(EventInfo(notify::InCreate, root + "lost", {})));
  EXPECT_EQ(next(*out), (Event{"first", EventType::NonRemove}));
  EXPECT_EQ(next(*out), (Event{".", EventType::NonRemove}));
  // Reading "after" straight behind "." proves two things: the 500 queued events were thrown away,
  // and no second whole-folder event was made.
  inject(notify::InCreate, "after");
  EXPECT_EQ(next(*out), (Event{"after", EventType::NonRemove}));
}

TEST_F(FolderWatchLogic, AKernelQueueOverflowBecomesAWholeFolderEvent) {
  // Even a matcher that would drop "." cannot hold back the rescan.
  auto out = start(std::make_shared<spyMatcher>(std::set<std::string>{"."}));
  inject(notify::InQOverflow, ".");
  EXPECT_EQ(next(*out), (Event{".", EventType::NonRemove}));
}

TEST_F(FolderWatchLogic, CancellingWhileTheConsumerIsAwayStopsTheWatch) {
  auto out = start();
  inject(notify::InCreate, "waiting");
  // An empty queue means that the thread has taken "waiting" and now has it on offer to a reader
  // who never comes. The cancel has to break that wait.
  ASSERT_TRUE(eventually([&] { return backend->receiver->Len() == 0; }));
  cancel();
  ASSERT_TRUE(eventually([&] { return backend->stopCount() == 1; }));
  // The fake's Stop only counts, so the queue still accepts this event; a thread that was still
  // running would pick it up.
  inject(notify::InCreate, "late");
  // The thread has left its loop: nothing is offered any more.
  EXPECT_FALSE(out->TryRecv());
}

TEST_F(FolderWatchLogic, InotifyLimitsAtTheStartGiveTheLimitsMessage) {
  struct row {
    int errnum;
    bool limits;
  };
  // On Linux 24 is EMFILE, given when inotify instances or descriptors run out, and 28 is ENOSPC,
  // given when the watches run out. 2 (ENOENT) and 13 (EACCES) have nothing to do with the limits
  // and must keep their text.
  for (const row& r : {row{24, true}, row{28, true}, row{2, false}, row{13, false}}) {
    SCOPED_TRACE(r.errnum);
    // The count grows from row to row, so each row compares with its own starting value.
    const int stopsBefore = backend->stopCount();
    backend->fail = base::Wrap(base::ErrnoError(r.errnum), "error while traversing " + root);
    auto w = fs.Watch(".", nullptr, ctx, false);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), r.limits ? std::string(kInotifyLimitsText) : backend->fail.Text());
    // The error number survives even where the text is replaced, so callers can still tell the
    // causes apart.
    EXPECT_EQ(w.error().Errno(), r.errnum);
    // Whatever the failed walk left registered is taken out again.
    EXPECT_EQ(backend->stopCount(), stopsBefore + 1);
  }
  EXPECT_TRUE(kInotifyLimitsText.starts_with(
      "failed to setup inotify handler. Please increase inotify limits, see "));
  backend->fail = {};
}

TEST_F(FolderWatchLogic, PathsOutsideTheFolderAreRefusedBeforeRegistering) {
  auto w = fs.Watch("../x", nullptr, ctx, false);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrNotRelative));
  // Without a registration there is no Stop to wait for, which is the case the fixture's
  // destructor lets through.
  EXPECT_EQ(backend->watchCalls, 0);
}

TEST(UnrootedChecked, CutsTheRootOffOrRefuses) {
  struct row {
    const char* path;
    bool ok;
    const char* want;
  };
  const row rows[] = {
      {"/r/f", true, "."},                              // the root itself
      {"/r/f/a", true, "a"},                            // an entry
      {"/r/f/a/b", true, "a/b"}, {"/r/fa", false, ""},  // a sibling sharing the prefix
      {"/r", false, ""},         {"/other/f/a", false, ""},
  };
  for (const row& r : rows) {
    std::string rel;
    // The root's trailing slash is what refuses "/r/fa". The root itself arrives without that
    // slash and must still be accepted.
    EXPECT_EQ(unrootedChecked(r.path, "/r/f/", &rel), r.ok) << r.path;
    if (r.ok) {
      EXPECT_EQ(rel, r.want) << r.path;
    }
  }
}

// ---- On real directories, through the process-wide tree ----

class FolderWatch : public testing::Test {
 protected:
  FolderWatch() {
    auto [c, f] = base::WithCancel(base::Background());
    ctx = c;
    cancel = f;
  }
  ~FolderWatch() override {
    // The kernel watches are counted for the whole process, so any left behind would spoil the
    // counts of the next test.
    cancel();
    // The watch's thread takes its registrations out of the tree.
    EXPECT_TRUE(eventually([] { return kernelMasks().empty(); }));
  }

  std::shared_ptr<EventChan> start(Filesystem& f, std::shared_ptr<Matcher> m = nullptr,
                                   bool ignorePerms = false) {
    auto r = f.Watch(".", std::move(m), ctx, ignorePerms);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : std::make_shared<EventChan>();
  }
  std::shared_ptr<EventChan> start(std::shared_ptr<Matcher> m = nullptr, bool ignorePerms = false) {
    return start(*fs, std::move(m), ignorePerms);
  }
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((dir / rel).c_str(), 0755), 0) << rel; }
  void mv(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename((dir / from).c_str(), (dir / to).c_str()), 0);
  }
  void rm(const std::string& rel) { ASSERT_EQ(::remove((dir / rel).c_str()), 0) << rel; }
  // Waits until the tree has placed n kernel watches.
  bool watching(size_t n) {
    // The count must be exact, so no other watch may be alive in the process while a test uses
    // this.
    return eventually([&] { return kernelMasks().size() == n; });
  }

  testutil::TempDir dir;
  std::shared_ptr<Filesystem> fs = NewFilesystem(FilesystemTypeBasic, dir.path());
  base::Context ctx;
  std::function<void()> cancel;
};

TEST_F(FolderWatch, ChangesOfFilesAndNewDirectoriesArriveWithFolderRelativeNames) {
  auto out = start();
  // A change made before the kernel watch is in place would go unreported, so each test waits for
  // the expected count first.
  ASSERT_TRUE(watching(1));

  dir.Write("f", "x");
  // Creating and writing the file can give several equal events; await ignores the repeats.
  EXPECT_EQ(await(*out, {"f non-remove"}), std::set<std::string>{});
  mv("f", "g");
  // A rename arrives as two events, a removal of the old name and a change of the new one.
  EXPECT_EQ(await(*out, {"f remove", "g non-remove"}), std::set<std::string>{});
  rm("g");
  EXPECT_EQ(await(*out, {"g remove"}), std::set<std::string>{});
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(await(*out, {". non-remove"}), std::set<std::string>{});

  mkdir("a");
  EXPECT_EQ(await(*out, {"a non-remove"}), std::set<std::string>{});
  // The new directory needs its own kernel watch before anything is written into it, or "a/b"
  // might be missed.
  ASSERT_TRUE(watching(2));
  dir.Write("a/b", "x");
  EXPECT_EQ(await(*out, {"a/b non-remove"}), std::set<std::string>{});
  mv("a/b", "a/c");
  EXPECT_EQ(await(*out, {"a/b remove", "a/c non-remove"}), std::set<std::string>{});
  rm("a/c");
  EXPECT_EQ(await(*out, {"a/c remove"}), std::set<std::string>{});
  mv("a", "d");
  EXPECT_EQ(await(*out, {"a remove", "d non-remove"}), std::set<std::string>{});
}

TEST_F(FolderWatch, InternalAndTemporaryNamesNeverArrive) {
  mkdir(".tarnwick");
  // This matcher ignores nothing, so whatever is dropped was dropped by the watch's own rules. The
  // test relies on the matcher being asked about internal and temporary names as well.
  auto spy = std::make_shared<spyMatcher>();
  auto out = start(spy);
  ASSERT_TRUE(watching(2));
  dir.Write(".tarnwick/x", "x");
  dir.Write(".tw.f", "x");
  // Once the watch has looked at both, a later change shows what it sent.
  ASSERT_TRUE(eventually([&] { return spy->asked(".tarnwick/x") && spy->asked(".tw.f"); }));
  dir.Write("zz", "");
  EXPECT_EQ(until(*out, "zz"), std::vector<std::string>{"zz non-remove"});
}

TEST_F(FolderWatch, IgnoredPathsAreDroppedAndSkippedDirectoriesGetNoKernelWatch) {
  struct row {
    bool skipDirs;
    size_t watches;  // root, keep, and skip unless it is left out
  };
  for (const row& r : {row{true, 2}, row{false, 3}}) {
    SCOPED_TRACE(r.skipDirs);
    // Each row has its own directory, so files from the first row cannot show up in the second.
    testutil::TempDir d;
    ASSERT_EQ(::mkdir((d / "keep").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d / "skip").c_str(), 0755), 0);
    auto spy = std::make_shared<spyMatcher>(std::set<std::string>{"skip"}, r.skipDirs);
    auto [c, stop] = base::WithCancel(ctx);
    BasicFilesystem bfs(d.path());
    auto out = bfs.Watch(".", spy, c, false);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(watching(r.watches));
    // Each change is seen by the watch before the next is made, so that
    // they arrive in order.
    d.Write("skip/f", "");
    // With the directory left out no event for "skip/f" exists, so the matcher is never asked and
    // there is nothing to wait for.
    if (!r.skipDirs) {
      ASSERT_TRUE(eventually([&] { return spy->asked("skip/f"); }));
    }
    // Shares its first letters with the ignored "skip" but does not lie below it, so it must
    // arrive. The file is empty because content would add a modification and a second entry in the
    // list.
    d.Write("skip.txt", "");
    ASSERT_TRUE(eventually([&] { return spy->asked("skip.txt"); }));
    d.Write("keep/zz", "");
    EXPECT_EQ(until(**out, "keep/zz"),
              (std::vector<std::string>{"skip.txt non-remove", "keep/zz non-remove"}));
    stop();
    // The old watches must be gone before the next row counts its own.
    ASSERT_TRUE(watching(0));
  }
}

TEST_F(FolderWatch, AttributeChangesArriveUnlessPermissionsAreIgnored) {
  dir.Write("f", "x");
  for (bool ignorePerms : {false, true}) {
    SCOPED_TRACE(ignorePerms);
    auto [c, stop] = base::WithCancel(ctx);
    auto out = fs->Watch(".", nullptr, c, ignorePerms);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(watching(1));
    // The kernel is asked for attribute changes only when they count.
    EXPECT_EQ((kernelMasks()[0] & notify::InAttrib) != 0, !ignorePerms);
    ASSERT_EQ(::chmod((dir / "f").c_str(), ignorePerms ? 0600 : 0640), 0);
    // No event is expected for the chmod, so a marker file shows that nothing came before it.
    if (ignorePerms) {
      dir.Write("zz", "");
      EXPECT_EQ(until(**out, "zz"), std::vector<std::string>{"zz non-remove"});
      rm("zz");
    } else {
      EXPECT_EQ(await(**out, {"f non-remove"}), std::set<std::string>{});
    }
    stop();
    ASSERT_TRUE(watching(0));
  }
}

TEST_F(FolderWatch, CancellingUnregistersEveryKernelWatch) {
  mkdir("a");
  mkdir("a/b");
  mkdir("c");
  auto out = start();
  // The four are the root, "a", "a/b" and "c". The directory made next brings a fifth, so the
  // cancel must also remove watches added after the start.
  ASSERT_TRUE(watching(4));
  mkdir("a/b/new");
  ASSERT_TRUE(watching(5));
  cancel();
  EXPECT_TRUE(watching(0));
}

TEST_F(FolderWatch, AFloodOfChangesBecomesOneWholeFolderEvent) {
  auto backend = std::make_shared<recordingBackend>();
  BasicFilesystem bfs(dir.path(), backend);
  auto out = start(bfs);
  ASSERT_TRUE(watching(1));
  // Nobody reads: the watch holds one event and its queue fills up.
  for (int i = 0; i < 700; i++) dir.Write("f" + std::to_string(i), "");
  // 700 creations are more than the 500 places plus the one event in hand. With no reader the
  // queue stays full once it has filled, so the check cannot miss it.
  ASSERT_TRUE(eventually([&] { return backend->receiver->Len() == backendBuffer; }));

  auto first = next(*out);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->name.starts_with("f")) << first->name;
  EXPECT_EQ(next(*out), (Event{".", EventType::NonRemove}));
  dir.Write("zz", "");
  // The tail of the flood may still come, but never a second ".".
  auto rest = until(*out, "zz");
  EXPECT_EQ(std::count(rest.begin(), rest.end(), ". non-remove"), 0);
  // At least 500 of the 700 creations were swallowed by the ".", so at most 200 can follow, and
  // "zz" makes 201.
  EXPECT_LE(rest.size(), 700u - backendBuffer + 1);
  EXPECT_EQ(rest.back(), "zz non-remove");
}

TEST_F(FolderWatch, NamesAreRelativeToTheResolvedRoot) {
  mkdir("real");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // Made before its root exists, so the root's links are not resolved yet.
  auto later = NewFilesystem(FilesystemTypeBasic, dir / "link/later");
  auto linked = NewFilesystem(FilesystemTypeBasic, dir / "link");
  mkdir("real/later");
  for (auto* f : {later.get(), linked.get()}) {
    SCOPED_TRACE(f->URI());
    auto [c, stop] = base::WithCancel(ctx);
    auto out = f->Watch(".", nullptr, c, false);
    ASSERT_TRUE(out.has_value());
    // The link's root holds the directory "later", which makes two watches; the other filesystem
    // has "later" itself as its root and needs one.
    ASSERT_TRUE(watching(f == linked.get() ? 2 : 1));
    // Written through the real path, not the link. The same file is "later/f" below one root and
    // "f" below the other.
    dir.Write("real/later/f", "");
    EXPECT_EQ(await(**out, {f == linked.get() ? "later/f non-remove" : "f non-remove"}),
              std::set<std::string>{});
    stop();
    ASSERT_TRUE(watching(0));
    // Removed after the watch has ended, so that the next row's write creates the file anew and no
    // removal is reported.
    rm("real/later/f");
  }
}

// The counterpart of the limits test on the real tree: a missing directory keeps its error number
// and a text that names the path.
TEST_F(FolderWatch, AnotherStartFailureKeepsItsOwnText) {
  auto w = fs->Watch("missing", nullptr, ctx, false);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Errno(), ENOENT);
  EXPECT_TRUE(w.error().Text().ends_with("/missing: no such file or directory"))
      << w.error().Text();
  EXPECT_EQ(w.error().Text().find("inotify limits"), std::string::npos);
}

}  // namespace
}  // namespace tw::fs
