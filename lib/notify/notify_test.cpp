/*
 * Drives a watch tree end to end against real directories and the real inotify calls. Most tests
 * own a private tree through a fixture, change files in a temporary directory and wait for the
 * matching event on a receiver's queue. Since delivery and the watching of new directories happen
 * on other threads, a step that depends on one of these waits for it first. Other tests compare
 * nodes, records and kernel watches to show that nothing is left behind. The last one uses the
 * process-wide tree.
 */
#include "notify/notify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "notify/testing_test.h"
#include "notify/tree_nonrecursive.h"
#include "notify/watcher_inotify.h"

namespace tw::notify {
namespace {

using EventChan = base::Chan<EventInfo>;

// The kinds a folder watch asks for.
constexpr Event kFolderKinds =
    InModify | InAttrib | InMovedFrom | InMovedTo | InCreate | InDelete | InDeleteSelf | InMoveSelf;

// A private tree over the real inotify watcher, so each test sees only its
// own kernel watches.
class RealTree : public testing::Test {
 protected:
  explicit RealTree(inotifyKernel& k = systemKernel()) {
    auto c = std::make_shared<EventChan>(kTreeQueueSize);
    auto iw = std::make_unique<inotify>(c, k);
    // Ownership moves to the tree on the next line; this plain pointer stays valid until t is
    // destroyed.
    w = iw.get();
    t = std::make_unique<nonrecursiveTree>(c, std::move(iw));
  }
  // Joins the tree's threads before the members go; d is declared first, so the directory is
  // removed last.
  ~RealTree() override { t->Close(); }

  static Receiver receiver(size_t cap = 1024) { return std::make_shared<EventChan>(cap); }
  void mv(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(d.at(from).c_str(), d.at(to).c_str()), 0);
  }
  // Waits until the tree has placed the kernel watch of a directory.
  bool watched(const std::string& rel) {
    // A created directory is watched by a separate thread after its create event, so a file
    // written there too early would go unreported.
    return eventually([&] { return w->Watched(d.at(rel)); });
  }

  TestDir d;
  inotify* w = nullptr;
  std::unique_ptr<nonrecursiveTree> t;
};

TEST_F(RealTree, ChangesOfFilesAndNewDirectoriesArriveAsTheirKinds) {
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {kFolderKinds}));

  d.write("f");
  EXPECT_TRUE(waitFor(*r, is(InCreate, d.at("f"))));
  d.write("f", "more");
  EXPECT_TRUE(waitFor(*r, is(InModify, d.at("f"))));
  mv("f", "g");
  // Both halves are collected in one call because waitFor discards what it does not match: waiting
  // for one half could throw away the other.
  EXPECT_TRUE(waitForAll(*r, {is(InMovedFrom, d.at("f")), is(InMovedTo, d.at("g"))}));
  ASSERT_EQ(::unlink(d.at("g").c_str()), 0);
  EXPECT_TRUE(waitFor(*r, is(InDelete, d.at("g"))));
  ASSERT_EQ(::chmod(d.path().c_str(), 0700), 0);
  EXPECT_TRUE(waitFor(*r, is(InAttrib, d.path())));

  d.mkdir("sub");
  auto sub = waitFor(*r, is(InCreate, d.at("sub")));
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->IsDir());
  // The create event alone does not prove that the kernel watch is in place, and the events below
  // depend on it.
  ASSERT_TRUE(watched("sub"));
  d.write("sub/f");
  EXPECT_TRUE(waitFor(*r, is(InCreate, d.at("sub/f"))));
  d.write("sub/f", "more");
  EXPECT_TRUE(waitFor(*r, is(InModify, d.at("sub/f"))));
  ASSERT_EQ(::unlink(d.at("sub/f").c_str()), 0);
  EXPECT_TRUE(waitFor(*r, is(InDelete, d.at("sub/f"))));
  mv("sub", "moved");
  EXPECT_TRUE(waitForAll(*r, {is(InMovedFrom, d.at("sub")), is(InMovedTo, d.at("moved"))}));
  ASSERT_EQ(::rmdir(d.at("moved").c_str()), 0);
  EXPECT_TRUE(waitFor(*r, is(InDelete, d.at("moved"))));
}

TEST_F(RealTree, StopRemovesEveryKernelWatch) {
  d.mkdir("a");
  d.mkdir("a/b");
  d.mkdir("c");
  auto r = receiver();
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  // Four directories are watched: the root, a, a/b and c. Each mask is modify (0x2) plus create
  // (0x100) and moved-to (0x80), which a recursive registration adds to notice new directories.
  EXPECT_EQ(kernelMasks(w->fdForTest()), (std::vector<uint32_t>(4, 0x182)));
  t->Stop(r);
  EXPECT_TRUE(kernelMasks(w->fdForTest()).empty());
  EXPECT_EQ(w->recordsForTest(), 0u);
  EXPECT_EQ(t->nodeCountForTest(), 0u);
}

TEST_F(RealTree, ChurnOfDirectoriesLeavesNoNodesOrRecordsBehind) {
  d.mkdir("stay");
  auto r = receiver(8);  // only modifications reach it, and the churn makes none
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  // Measured rather than fixed, because nodes on the way to the temporary directory count too.
  const size_t nodes = t->nodeCountForTest();
  const size_t records = w->recordsForTest();
  for (int i = 0; i < 20; i++) {
    std::string name = "tmp" + std::to_string(i);
    d.mkdir(name);
    d.mkdir(name + "/inner");
    // Removing inner before it is watched would leave this round little to clean up.
    ASSERT_TRUE(watched(name + "/inner")) << name;
    ASSERT_EQ(::rmdir(d.at(name + "/inner").c_str()), 0);
    ASSERT_EQ(::rmdir(d.at(name).c_str()), 0);
  }
  // The kernel's reports of dropped watches and the walks of created
  // directories come late and in any order: wait for the whole state to be
  // back where it started at one moment.
  size_t n = 0, rec = 0, kernel = 0;
  const bool settled = eventually([&] {
    n = t->nodeCountForTest();
    rec = w->recordsForTest();
    kernel = kernelMasks(w->fdForTest()).size();
    return n == nodes && rec == records && kernel == records;
  });
  EXPECT_TRUE(settled) << n << " nodes, " << nodes << " at start; " << rec << " records and "
                       << kernel << " kernel watches, " << records << " at start";
  // The watches that were there before still serve.
  d.write("stay/f");
  EXPECT_TRUE(waitFor(*r, is(InModify, d.at("stay/f"))));
}

TEST_F(RealTree, KernelQueueOverflowBecomesOneEventForTheRegisteredDirectory) {
  // Stays zero when the file cannot be read, which skips the test just as a queue too large to
  // fill does.
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 100000) GTEST_SKIP() << "kernel queue of " << queued;
  // Room for 1048576 events: the tree drops what does not fit, and the overflow event comes behind
  // a flood of modifications.
  auto r = receiver(1 << 20);
  ASSERT_FALSE(t->Watch(d.path() + "/...", r, nullptr, {InModify}));
  int a = ::open(d.at("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int b = ::open(d.at("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    // Dispatch waits for the lock, so the tree's queue, the watcher's
    // batches in hand and then the kernel's queue fill up. Alternating
    // files keeps the kernel from merging the records.
    sync::LockGuard hold(t->lockForTest());
    // A record for a one-letter name takes 32 bytes: a 16-byte header and the name padded to 16.
    // With a kernel queue of 16384 and a buffer of, say, 65536 bytes, this gives 16384 + 3 * 2048
    // + 1000 = 23528 writes.
    const long writes = queued + 3 * static_cast<long>(kReadBufferBytes / 32) + 1000;
    for (long i = 0; i < writes; i++) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
  }
  ::close(a);
  ::close(b);
  EXPECT_TRUE(waitFor(*r, is(InQOverflow, d.path())));
}

class FailingRealTree : public RealTree {
 protected:
  FailingRealTree() : RealTree(k) {}
  // Static because the base constructor takes a reference to it before any member of this class
  // exists. It also outlives each tree, but keeps its settings between tests.
  static failingKernel k;
};
failingKernel FailingRealTree::k;

TEST_F(FailingRealTree, InotifyLimitsAtSetupCarryTheirErrorNumbers) {
  d.mkdir("a");
  struct row {
    int initErrno;
    int addErrno;
    int want;
    const char* cause;
  };
  // Both rows use one tree, so the second also shows that a failed start can be tried again.
  const row rows[] = {
      {EMFILE, 0, 24, "too many open files"},
      {0, ENOSPC, 28, "no space left on device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cause);
    k.initErrno = row.initErrno;
    k.addErrno = row.addErrno;
    auto r = receiver();
    base::Error err = t->Watch(d.path() + "/...", r, nullptr, {kFolderKinds});
    EXPECT_EQ(err.Errno(), row.want);
    EXPECT_EQ(err.Text(), "error while traversing " + d.path() + ": " + row.cause);
    // A failed recursive registration returns without pruning, so the nodes it made stay until
    // this call.
    t->Stop(r);
    EXPECT_EQ(w->recordsForTest(), 0u);
    EXPECT_EQ(t->nodeCountForTest(), 0u);
  }
  k.initErrno = k.addErrno = 0;
}

// The process-wide tree, as the folder watch uses it.
TEST(Notify, WatchWithFilterAndStopOnTheProcessWideTree) {
  TestDir d;
  d.mkdir("keep");
  d.mkdir("skip");
  auto r = std::make_shared<EventChan>(64);
  ASSERT_FALSE(WatchWithFilter(d.path() + "/...", r,
                               [&](std::string_view p) { return p == d.at("skip"); }, {InCreate}));
  d.write("skip/f");
  d.write("keep/f");
  // Accepts whatever comes first: skip/f was written before keep/f, so an event from the filtered
  // directory would show up here.
  auto first = waitFor(*r, [](const EventInfo&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Path(), d.at("keep/f"));
  Stop(r);

  // The filter belonged to the earlier registration only; the same directory can now be watched
  // directly.
  auto plain = std::make_shared<EventChan>(64);
  ASSERT_FALSE(Watch(d.at("skip"), plain, {InCreate}));
  d.write("skip/g");
  EXPECT_TRUE(waitFor(*plain, is(InCreate, d.at("skip/g"))));
  Stop(plain);
  EXPECT_TRUE(Watch(d.at("missing/..."), plain, {InCreate}));
}

}  // namespace
}  // namespace tw::notify
