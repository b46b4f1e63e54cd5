/*
 * Drives the tree through a fake watcher and hand-made events, so neither inotify nor its timing
 * takes part, while the directories are real because the tree walks the disk. A test registers
 * receivers, injects events into the queue the tree reads, and then looks at the receivers, the
 * fake's sets or the node count. Two threads of the tree work behind each test: settle() waits for
 * dispatch alone, whereas the walk of a created directory is awaited with waitWatched() and, where
 * its end matters, by taking the tree's lock.
 */
#include "notify/tree_nonrecursive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "notify/debug.h"
#include "notify/event_inotify.h"
#include "notify/testing_test.h"

namespace tw::notify {
namespace {

using EventChan = base::Chan<EventInfo>;
using Masks = std::map<std::string, Event>;

// Keeps the set each directory would have in the kernel. Like the kernel,
// it refuses to watch a path that does not exist.
class fakeWatcher : public watcher {
 public:
  // The call is counted before its outcome is known, so refused attempts count too. A planted
  // failure wins over the look at the disk. Success replaces the old set instead of adding to it,
  // so masks_ shows exactly what the tree asked for last.
  base::Error Watch(const std::string& path, Event e) override {
    std::lock_guard lk(mu_);
    calls_++;
    watchCalls_[path]++;
    if (auto it = fail_.find(path); it != fail_.end()) return it->second;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::ErrnoError(errno);
    masks_[path] = e;
    cv_.notify_all();
    return {};
  }
  // The old set is ignored. Going through Watch means that a changed set also counts in
  // watchCalls_ and meets the planted failures.
  base::Error Rewatch(const std::string& path, Event, Event e) override { return Watch(path, e); }
  // Counts in calls_ but not in watchCalls_, and succeeds for a path that has no set.
  base::Error Unwatch(const std::string& path) override {
    std::lock_guard lk(mu_);
    calls_++;
    masks_.erase(path);
    return {};
  }
  bool Watched(const std::string& path) override {
    std::lock_guard lk(mu_);
    return masks_.contains(path);
  }
  base::Error Close() override { return {}; }

  // The kernel dropped the watch of a deleted directory.
  void drop(const std::string& path) {
    // Not counted as a call, since the tree did not ask for it, and no event follows: a test that
    // wants the kernel's report injects InIgnored itself.
    std::lock_guard lk(mu_);
    masks_.erase(path);
  }
  // The failure stays for the life of the fake; a second one for the same path replaces it.
  void failOn(const std::string& path, base::Error err) {
    std::lock_guard lk(mu_);
    fail_[path] = err;
  }
  // The sets of path and the directories below it.
  Masks below(const std::string& path) {
    std::lock_guard lk(mu_);
    Masks out;
    for (const auto& [p, e] : masks_) {
      // The added slash keeps siblings out: below("/t/a") takes "/t/a/b" but not "/t/ab".
      if (p == path || p.starts_with(path + "/")) out[p] = e;
    }
    return out;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int watchCalls(const std::string& path) {
    std::lock_guard lk(mu_);
    return watchCalls_[path];
  }
  // Waits for exactly this set, not merely for some watch on path, and returns false after ten
  // seconds. Tests need it because a created directory is walked on a thread of the tree that
  // settle() does not cover.
  bool waitWatched(const std::string& path, Event e) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      auto it = masks_.find(path);
      return it != masks_.end() && it->second == e;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Masks masks_;
  std::map<std::string, int> watchCalls_;
  std::map<std::string, base::Error> fail_;
  int calls_ = 0;
};

class Tree : public testing::Test {
 protected:
  void SetUp() override {
    auto fw = std::make_unique<fakeWatcher>();
    w = fw.get();
    t = std::make_unique<nonrecursiveTree>(c, std::move(fw));
    // Registered before baseNodes is taken, so the sentinel's own nodes are part of the baseline,
    // and a test that cleans up fully comes back to exactly baseNodes.
    ASSERT_FALSE(t->Watch(sentinelDir.path(), sentinel, nullptr, {InAccess}));
    baseNodes = t->nodeCountForTest();
  }
  void TearDown() override { t->Close(); }

  // Receivers are served without waiting, so the queue must have room for all that a test injects
  // before it drains; 64 is ample here.
  static Receiver receiver(size_t cap = 64) { return std::make_shared<EventChan>(cap); }
  // An event as the watcher would send it.
  void inject(Event e, const std::string& path, bool isDir = false) {
    ASSERT_FALSE(c->Send(EventInfo(e, path, InotifyEvent{1, isDir ? kInIsDir : 0u, 0})));
  }
  // Returns once everything injected before has been dispatched: events are
  // dispatched one after the other, so the sentinel's comes last.
  void settle() {
    // InAccess in a directory of its own keeps the ping away from the receivers under test.
    // Without this wait, an empty receiver could just mean that dispatch had not got there yet.
    inject(InAccess, sentinelDir.at("ping"));
    ASSERT_TRUE(waitFor(*sentinel, is(InAccess, sentinelDir.at("ping"))));
  }
  // The events waiting on r, as "set path".
  static std::vector<std::string> drain(const Receiver& r) {
    // Takes only what is already queued and never blocks, so settle() has to come first wherever
    // the result must be complete.
    std::vector<std::string> got;
    while (auto ev = r->TryRecv()) got.push_back(EventString(ev->Event()) + " " + ev->Path());
    return got;
  }

  TestDir d;
  TestDir sentinelDir;
  Receiver sentinel = receiver();
  std::shared_ptr<EventChan> c = std::make_shared<EventChan>(kTreeQueueSize);
  // Borrowed: the tree owns the watcher, so w is valid only as long as t.
  fakeWatcher* w = nullptr;
  std::unique_ptr<nonrecursiveTree> t;
  size_t baseNodes = 0;
};

TEST_F(Tree, RecursiveWatchAsksForItsKindsAndCreateOnEveryDirectory) {
  d.mkdir("a");
  d.mkdir("a/b");
  d.mkdir("c");
  d.write("f");
  // Neither the file nor the link may appear among the watches. Following the link would place a
  // watch under d/link as well.
  d.symlink(d.at("a"), "link");
  ASSERT_FALSE(t->Watch(d.path() + "/...", receiver(), nullptr, {InModify}));
  // Create is not in the caller's list; the recursive registration adds it so that new directories
  // are noticed.
  const Event want = InModify | Create;
  EXPECT_EQ(w->below(d.path()),
            (Masks{{d.path(), want}, {d.at("a"), want}, {d.at("a/b"), want}, {d.at("c"), want}}));
  // The inotify bits are 0x002 for modification, 0x080 for moving in and 0x100 for creation,
  // together 0x182.
  EXPECT_EQ(encode(want), 0x182u);  // modification, creation and moving in
}

TEST_F(Tree, FilterKeepsDirectoriesOutOfTheWalk) {
  d.mkdir("keep");
  d.mkdir("skip");
  d.mkdir("skip/below");
  // True means keep out. Only "skip" itself matches, so the absence of "skip/below" shows that the
  // walk does not descend into a refused directory.
  auto filter = [&](std::string_view p) { return p == d.at("skip"); };
  ASSERT_FALSE(t->Watch(d.path() + "/...", receiver(), filter, {InModify}));
  EXPECT_EQ(w->below(d.path()),
            (Masks{{d.path(), InModify | Create}, {d.at("keep"), InModify | Create}}));
}

TEST_F(Tree, EventsReachTheReceiversTheirPathBelongsTo) {
  d.mkdir("a");
  d.mkdir("a/b");
  d.write("a/b/f");
  auto recA = receiver();
  auto plainA = receiver();
  auto plainB = receiver();
  auto onF = receiver();
  ASSERT_FALSE(t->Watch(d.at("a/..."), recA, nullptr, {InModify}));
  ASSERT_FALSE(t->Watch(d.at("a"), plainA, nullptr, {InModify}));
  ASSERT_FALSE(t->Watch(d.at("a/b"), plainB, nullptr, {InModify}));
  ASSERT_FALSE(t->Watch(d.at("a/b/f"), onF, nullptr, {InModify}));
  struct row {
    std::string path;
    std::vector<Receiver> served;
  };
  // A plain registration covers the directory's direct entries only: a/b/f reaches plainB but not
  // plainA, one level higher, while recA hears of everything below a. Most of these paths are not
  // on disk, as dispatch goes by the path in the event.
  const row rows[] = {
      {d.at("a/b/f"), {recA, plainB, onF}},
      {d.at("a/x"), {recA, plainA}},
      {d.at("a/b/g"), {recA, plainB}},
      {d.at("other"), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    inject(InModify, r.path);
    settle();
    for (const auto& rcv : {recA, plainA, plainB, onF}) {
      bool want = std::find(r.served.begin(), r.served.end(), rcv) != r.served.end();
      auto got = drain(rcv);
      // Comparing the whole list also catches a receiver served twice for one event, which could
      // happen to one reached in more than one way.
      EXPECT_EQ(got, want ? std::vector<std::string>{"notify.InModify " + r.path}
                          : std::vector<std::string>{});
    }
  }
}

TEST_F(Tree, CreatedDirectoryIsWatchedWholeWhateverTheFilterSaid) {
  // Refuses both directories made below, so their watches can only come from a walk that does not
  // ask the filter.
  auto filter = [&](std::string_view p) { return p.find("new") != std::string_view::npos; };
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, filter, {InModify}));
  d.mkdir("new");
  d.mkdir("new/inner");
  // Only the outer directory is reported. The inner one was made before any watch could have seen
  // it, so the walk has to find it on disk.
  inject(Create, d.at("new"), true);
  ASSERT_TRUE(w->waitWatched(d.at("new/inner"), InModify | Create));
  EXPECT_EQ(w->below(d.at("new")),
            (Masks{{d.at("new"), InModify | Create}, {d.at("new/inner"), InModify | Create}}));
  inject(InModify, d.at("new/inner/f"));
  EXPECT_TRUE(waitFor(*r, is(InModify, d.at("new/inner/f"))));
}

TEST_F(Tree, SecondReceiverWithKnownKindsTouchesNeitherDiskNorKernel) {
  ASSERT_FALSE(t->Watch(d.path() + "/...", receiver(), nullptr, {InModify}));
  // Calls of every kind are counted, so the comparison below rules out a repeated Watch with an
  // unchanged set as well as a new one.
  int calls = w->calls();
  size_t nodes = t->nodeCountForTest();
  d.mkdir("later");  // a walk of the disk would find it
  auto second = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", second, nullptr, {InModify}));
  EXPECT_EQ(w->calls(), calls);
  EXPECT_EQ(t->nodeCountForTest(), nodes);
  inject(InModify, d.at("later"));
  EXPECT_TRUE(waitFor(*second, is(InModify, d.at("later"))));
}

TEST_F(Tree, EmptyListOfSetsRegistersNothing) {
  ASSERT_FALSE(t->Watch(d.path() + "/...", receiver(), nullptr, {}));
  EXPECT_TRUE(w->below(d.path()).empty());
  // No watch is not enough: nodes made on the way to the path would stay, as there is no
  // registration for a later Stop to remove.
  EXPECT_EQ(t->nodeCountForTest(), baseNodes);
}

TEST_F(Tree, StopOfTheOnlyReceiverUnwatchesEverythingAndDropsTheNodes) {
  d.mkdir("a");
  d.mkdir("a/b");
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  // The three are the directory itself, a and a/b.
  ASSERT_EQ(w->below(d.path()).size(), 3u);
  t->Stop(r);
  EXPECT_TRUE(w->below(d.path()).empty());
  EXPECT_EQ(t->nodeCountForTest(), baseNodes);
  inject(InModify, d.at("a/f"));
  settle();
  EXPECT_TRUE(drain(r).empty());
}

TEST_F(Tree, StoppingOneOfTwoNestedRegistrationsKeepsTheOthersKinds) {
  d.mkdir("a");
  d.mkdir("a/b");
  d.mkdir("a/b/c");
  const Event mod = InModify | Create;
  const Event attr = InAttrib | Create;
  struct row {
    const char* stop;
    Masks want;
  };
  // Both registrations ask for Create, so it must survive either Stop. Stopping the inner one
  // takes InAttrib out of a/b and a/b/c; stopping the outer one takes InModify out of those two
  // and drops a, which nobody else needs.
  const row rows[] = {
      {"a/b", {{d.at("a"), mod}, {d.at("a/b"), mod}, {d.at("a/b/c"), mod}}},
      {"a", {{d.at("a/b"), attr}, {d.at("a/b/c"), attr}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stop);
    auto onA = receiver();
    auto onB = receiver();
    ASSERT_FALSE(t->Watch(d.at("a/..."), onA, nullptr, {InModify}));
    ASSERT_FALSE(t->Watch(d.at("a/b/..."), onB, nullptr, {InAttrib}));
    ASSERT_EQ(w->below(d.at("a")),
              (Masks{{d.at("a"), mod}, {d.at("a/b"), mod | attr}, {d.at("a/b/c"), mod | attr}}));
    t->Stop(std::string(r.stop) == "a" ? onA : onB);
    EXPECT_EQ(w->below(d.at("a")), r.want);
    // One of the two was stopped above already, so this also runs Stop on a receiver that has
    // nothing left. Both must be gone before the next row expects its own sets.
    t->Stop(onA);
    t->Stop(onB);
    EXPECT_TRUE(w->below(d.at("a")).empty());
  }
}

TEST_F(Tree, FailedWalkReportsTheLimitAndStopCleansUp) {
  d.mkdir("a");
  d.mkdir("a/b");
  struct row {
    int errnum;
    const char* cause;
  };
  for (const auto& row :
       {row{EMFILE, "too many open files"}, row{ENOSPC, "no space left on device"}}) {
    SCOPED_TRACE(row.cause);
    // The failure sits two levels down, so the walk has placed watches by the time it meets it.
    // The second row replaces the first row's error.
    w->failOn(d.at("a/b"), base::ErrnoError(row.errnum));
    auto r = receiver();
    base::Error err = t->Watch(d.path() + "/...", r, nullptr, {InModify});
    EXPECT_EQ(err.Text(), "error while traversing " + d.at("a/b") + ": " + row.cause);
    EXPECT_EQ(err.Errno(), row.errnum);
    EXPECT_FALSE(w->below(d.path()).empty());  // what the walk placed before failing
    inject(InModify, d.at("f"));
    settle();
    EXPECT_TRUE(drain(r).empty());  // the receiver was not added
    // Although r was never added as a receiver, Stop must find and clear what the failed walk left
    // under it.
    t->Stop(r);
    EXPECT_TRUE(w->below(d.path()).empty());
    EXPECT_EQ(t->nodeCountForTest(), baseNodes);
  }
}

TEST_F(Tree, FailedPlainWatchTakesItsKindsBackOut) {
  w->failOn(d.path(), base::ErrnoError(ENOSPC));
  auto r = receiver();
  EXPECT_EQ(t->Watch(d.path(), r, nullptr, {InModify}).Errno(), ENOSPC);
  // Unlike the failed recursive walk, a failed plain registration leaves nothing behind, even
  // without a Stop.
  EXPECT_EQ(t->nodeCountForTest(), baseNodes);
}

TEST_F(Tree, OverflowReachesEveryReceiverOnceForEachDirectoryItRegistered) {
  d.mkdir("a");
  d.write("f");
  auto rec = receiver();
  auto plain = receiver();
  auto twice = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", rec, nullptr, {InModify}));
  ASSERT_FALSE(t->Watch(d.at("a"), plain, nullptr, {InCreate}));
  ASSERT_FALSE(t->Watch(d.at("a"), twice, nullptr, {InDelete}));
  ASSERT_FALSE(t->Watch(d.at("f"), twice, nullptr, {InAttrib}));
  inject(InQOverflow, "");
  settle();
  // Kernel watches exist on both the directory and a, but rec registered once, at the top, and so
  // hears once.
  EXPECT_EQ(drain(rec), std::vector<std::string>{"notify.InQOverflow " + d.path()});
  EXPECT_EQ(drain(plain), std::vector<std::string>{"notify.InQOverflow " + d.at("a")});
  auto got = drain(twice);
  // The order in which the two registrations are told is not part of what is tested.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"notify.InQOverflow " + d.at("a"),
                                           "notify.InQOverflow " + d.at("f")}));
}

TEST_F(Tree, DirectoryWhoseWatchTheKernelDroppedIsForgotten) {
  d.mkdir("gone");
  d.mkdir("kept");
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  size_t nodes = t->nodeCountForTest();
  // Still watched (a directory of that name was watched again): kept.
  inject(InIgnored, d.at("kept"));
  // The drop comes before the report: while the watcher still lists the path, the tree keeps the
  // node, as it did for "kept".
  w->drop(d.at("gone"));
  inject(InIgnored, d.at("gone"));
  settle();
  EXPECT_EQ(t->nodeCountForTest(), nodes - 1);
  // The registered directory keeps its receiver when its own watch goes.
  w->drop(d.path());
  // This node holds a registration, so it must outlive its watch; the count stays at nodes - 1,
  // and r is still served by the event below.
  inject(InIgnored, d.path());
  settle();
  EXPECT_EQ(t->nodeCountForTest(), nodes - 1);
  inject(InModify, d.at("f"));
  EXPECT_TRUE(waitFor(*r, is(InModify, d.at("f"))));
  t->Stop(r);
  EXPECT_EQ(t->nodeCountForTest(), baseNodes);
}

TEST_F(Tree, RecreatedDirectoryIsWatchedAgainWithWhatItHolds) {
  d.mkdir("x");
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  ASSERT_EQ(w->watchCalls(d.at("x")), 1);
  // x is deleted and made again, with content, before the kernel's report
  // of the dropped watch has come through: its old node is still there.
  ASSERT_EQ(::rmdir(d.at("x").c_str()), 0);
  d.mkdir("x");
  d.mkdir("x/y");
  inject(Create, d.at("x"), true);
  // Waiting for x would prove nothing: its old set was never dropped from the fake and would match
  // at once. Only the new walk can add x/y.
  ASSERT_TRUE(w->waitWatched(d.at("x/y"), InModify | Create));
  EXPECT_EQ(w->watchCalls(d.at("x")), 2);
  { sync::LockGuard walkDone(t->lockForTest()); }
  // Directories made in there later are found too.
  d.mkdir("x/y/z");
  // Injected only after the lock above was free, so the walk of x has ended and this event cannot
  // be answered by it.
  inject(Create, d.at("x/y/z"), true);
  EXPECT_TRUE(w->waitWatched(d.at("x/y/z"), InModify | Create));
}

// The walk of a created directory runs on its own thread, after dispatch
// has moved on: by then the directory may be gone, and the kernel's reports
// of dropped watches handled. Nothing reports a watch that never was, so the
// walk itself must leave no node behind that has none.
TEST_F(Tree, CreatedDirectoryGoneBeforeItsWalkLeavesNoNodeWithoutAWatch) {
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  const Event want = InModify | Create;
  const size_t nodes = t->nodeCountForTest();
  // A directory made, walked, deleted and its watch dropped by the kernel.
  auto churn = [&](const std::string& dir, const std::string& inner) {
    d.mkdir(dir);
    d.mkdir(inner);
    inject(Create, d.at(dir), true);
    ASSERT_TRUE(w->waitWatched(d.at(inner), want));
    { sync::LockGuard walkDone(t->lockForTest()); }
    // The inner directory goes first because rmdir takes only empty ones. The kernel's reports are
    // left to the caller, who thereby chooses which of them are handled before the late walk.
    ASSERT_EQ(::rmdir(d.at(inner).c_str()), 0);
    ASSERT_EQ(::rmdir(d.at(dir).c_str()), 0);
    w->drop(d.at(inner));
    w->drop(d.at(dir));
  };
  struct row {
    std::string name;
    std::function<void()> before;  // up to the late walk
    std::string created;
    std::function<void()> after;
  };
  // The rows differ in what is left of the parent when the walk comes: it never went away, its
  // node is already dropped, or its node still waits for the InIgnored sent in after. In the last
  // row the directory exists, but one child refuses its watch.
  const row rows[] = {
      {"never there when walked", [] {}, "a", [] {}},
      {"its parent forgotten before",
       [&] {
         churn("b", "b/c");
         inject(InIgnored, d.at("b/c"));
         inject(InIgnored, d.at("b"));
       },
       "b/c", [] {}},
      {"its parent's report still to come",
       [&] {
         churn("e", "e/f");
         inject(InIgnored, d.at("e/f"));
       },
       "e/f", [&] { inject(InIgnored, d.at("e")); }},
      {"a directory below it cannot be watched",
       [&] {
         d.mkdir("g");
         d.mkdir("g/h");
         d.mkdir("g/i");
         w->failOn(d.at("g/h"), base::ErrnoError(ENOENT));
       },
       "g", [] {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    settle();
    // Runs the walk on the test's own thread, which fixes its place between before and after. The
    // settle() above makes sure that the reports from before have been handled by then.
    t->watchCreatedForTest(EventInfo(Create, d.at(row.created), InotifyEvent{1, kInIsDir, 0}));
    row.after();
    // The count below subtracts one because nodes already includes the registered directory: with
    // only that one watched, it is nodes + 1 - 1.
    settle();
    // Every node below the registered directory stands for a directory
    // with a kernel watch.
    EXPECT_EQ(t->nodeCountForTest(), nodes + w->below(d.path()).size() - 1);
  }
  // The watches still there serve as before.
  d.mkdir("later");
  inject(Create, d.at("later"), true);
  ASSERT_TRUE(w->waitWatched(d.at("later"), want));
  inject(InModify, d.at("later/f"));
  EXPECT_TRUE(waitFor(*r, is(InModify, d.at("later/f"))));
  t->Stop(r);
  EXPECT_EQ(t->nodeCountForTest(), baseNodes);
}

TEST_F(Tree, DebugLinesOnlyWithNotifyDebug) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto capture = [&](std::string_view s) {
    std::lock_guard lk(mu);
    // Lines about the sentinel are passed over. The lock is needed because dispatch logs from its
    // own thread.
    if (s.find(d.at("f")) != std::string_view::npos) lines.emplace_back(s);
  };
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  dbgSetForTest(false, capture);
  inject(InModify, d.at("f"));
  // Without this wait the first event might be dispatched only after debugging is switched on, and
  // two lines would be captured.
  settle();
  dbgSetForTest(true, capture);
  inject(InModify, d.at("f"));
  settle();
  // The capture refers to locals of this test, so it must be taken out before they go.
  dbgSetForTest(false, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\\.[0-9]{6} \\[D\\] "
                                    "dispatching notify.InModify on \".*/f\"\n"));
}

TEST_F(Tree, NullReceiverEndsTheProcess) {
  // This style runs the test anew in a fresh process instead of continuing in a forked copy, which
  // matters because the fixture already has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)t->Watch(d.path(), nullptr, nullptr, {InModify}),
               "notify: Watch using nil channel");
}

}  // namespace
}  // namespace tw::notify
