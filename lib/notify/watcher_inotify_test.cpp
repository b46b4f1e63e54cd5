/*
 * Tests the inotify watcher at three depths: raw bytes through decodeRecords, hand-made records
 * through transform, and real directory changes up to the event queue. failingKernel injects
 * errors from the system calls, and pipeKernel lets a test choose the exact bytes the reading
 * thread gets. Where the real kernel is used, kernelMasks shows what is installed on the
 * descriptor and recordsForTest what the watcher remembers, so the two sides can be compared.
 * Events from the threads arrive later, so those tests wait for them instead of reading the queue
 * once.
 */
#include "notify/watcher_inotify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "notify/event_inotify.h"
#include "notify/testing_test.h"

namespace tw::notify {
namespace {

using EventChan = base::Chan<EventInfo>;

// Builds one record as the kernel lays it out: wd, mask, cookie and len at offsets 0, 4, 8 and 12
// in host byte order, then the name. len counts the zero padding too, so "file" padded to 16 gives
// 32 bytes with len 16.
std::vector<uint8_t> record(int32_t wd, uint32_t mask, uint32_t cookie, std::string name,
                            size_t padTo = 0) {
  // The max keeps a name longer than padTo whole; a bare resize to padTo would cut it, and with
  // the default of 0 would empty it.
  name.resize(std::max(name.size(), padTo), '\0');
  uint32_t len = static_cast<uint32_t>(name.size());
  std::vector<uint8_t> b(16 + len);
  std::memcpy(b.data(), &wd, 4);
  std::memcpy(b.data() + 4, &mask, 4);
  std::memcpy(b.data() + 8, &cookie, 4);
  std::memcpy(b.data() + 12, &len, 4);
  std::memcpy(b.data() + 16, name.data(), len);
  return b;
}

TEST(DecodeRecords, RecordsNamesAndShortInput) {
  auto a = record(1, IN_CREATE, 0, "file", 16);
  auto b = record(2, IN_DELETE_SELF, 7, "");
  auto c = record(3, IN_DELETE, 0, "gone", 16);
  std::vector<uint8_t> buf = a;
  buf.insert(buf.end(), b.begin(), b.end());
  buf.insert(buf.end(), c.begin(), c.end());
  auto evs = decodeRecords(buf);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].Path(), "file");
  EXPECT_EQ(evs[0].Sys().Wd, 1);
  EXPECT_EQ(evs[0].Sys().Mask, uint32_t{IN_CREATE});
  // Decoding leaves the event set at 0 and the path as the bare name; both are filled in by
  // transform, which knows the watches.
  EXPECT_EQ(evs[0].Event(), 0u);
  EXPECT_EQ(evs[1].Path(), "");
  EXPECT_EQ(evs[1].Sys().Cookie, 7u);
  EXPECT_EQ(evs[2].Path(), "gone");

  // One byte less than the 16-byte header gives no record at all.
  EXPECT_TRUE(decodeRecords(std::span(buf.data(), 15)).empty());
  // A name running past the end ends the batch after the records before it.
  EXPECT_EQ(decodeRecords(std::span(buf.data(), a.size() + b.size() + 20)).size(), 2u);
  // Here the header is whole, but it promises 16 name bytes and only 15 follow.
  EXPECT_TRUE(decodeRecords(std::span(buf.data(), a.size() - 1)).empty());
}

TEST(Inotify, EventsOutsideTheKnownKindsAreRefusedBeforeAnythingOpens) {
  TestDir d;
  failingKernel k;
  inotify w(std::make_shared<EventChan>(16), k);
  // The two middle sets join a valid kind with kRecursive or kOmit, so one good bit does not
  // excuse a bad one. InQOverflow is reported by the watcher but cannot be asked for.
  for (Event e : {Event{0x1000}, InModify | 0x1000000, InModify | 0x2000000, InQOverflow}) {
    EXPECT_EQ(w.Watch(d.path(), e), errUnknownEvent) << EventString(e);
  }
  EXPECT_EQ(k.calls, 0);
  EXPECT_EQ(w.fdForTest(), -1);
}

TEST(Inotify, CloseOfAnUnusedWatcherTouchesNothing) {
  failingKernel k;
  inotify w(std::make_shared<EventChan>(16), k);
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(k.calls, 0);
}

TEST(Inotify, LimitErrorsComeBackAsTheyAreAndLeaveNothingOpen) {
  TestDir d;
  failingKernel k;
  inotify w(std::make_shared<EventChan>(16), k);

  k.initErrno = EMFILE;
  base::Error err = w.Watch(d.path(), InModify);
  EXPECT_EQ(err.Errno(), 24);
  EXPECT_EQ(err.Text(), "too many open files");
  // A failed Init1 leaves the watcher closed, so the next Watch tries to open it again.
  EXPECT_EQ(w.fdForTest(), -1);

  k.initErrno = 0;
  k.addErrno = ENOSPC;
  err = w.Watch(d.path(), InModify);
  EXPECT_EQ(err.Errno(), 28);
  EXPECT_EQ(err.Text(), "no space left on device");
  EXPECT_EQ(w.recordsForTest(), 0u);
  // The instance opened before AddWatch failed and stays open; only the record and the kernel
  // watch are absent.
  ASSERT_NE(w.fdForTest(), -1);
  EXPECT_TRUE(kernelMasks(w.fdForTest()).empty());

  k.addErrno = 0;
  EXPECT_FALSE(w.Watch(d.path(), InModify));
  EXPECT_EQ(kernelMasks(w.fdForTest()).size(), 1u);
}

TEST(Inotify, WatchingTwiceKeepsOneKernelWatchWithTheSecondSet) {
  TestDir d;
  inotify w(std::make_shared<EventChan>(16));
  ASSERT_FALSE(w.Watch(d.path(), InAttrib | Remove));
  ASSERT_FALSE(w.Rewatch(d.path(), InAttrib | Remove, Create | InModify));
  // 0x182 is 0x100 (created) and 0x80 (moved in) for Create, plus 0x2 for InModify. The bits of
  // InAttrib and Remove are gone, so the second set replaces the first and is not or'ed to it.
  EXPECT_EQ(kernelMasks(w.fdForTest()), std::vector<uint32_t>{0x182});
  EXPECT_EQ(w.recordsForTest(), 1u);
}

TEST(Inotify, CloseRemovesEveryKernelWatchAndCanOpenAgain) {
  TestDir d;
  d.mkdir("a");
  auto c = std::make_shared<EventChan>(64);
  inotify w(c);
  ASSERT_FALSE(w.Watch(d.path(), Create));
  ASSERT_FALSE(w.Watch(d.at("a"), Create));
  int fd = w.fdForTest();
  EXPECT_EQ(kernelMasks(fd).size(), 2u);
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(w.fdForTest(), -1);
  EXPECT_EQ(w.recordsForTest(), 0u);
  EXPECT_FALSE(w.Watched(d.path()));
  // A second Close finds nothing open and is no error.
  EXPECT_FALSE(w.Close());

  // Close leaves the event queue usable: the reopened watcher delivers to the same one.
  ASSERT_FALSE(w.Watch(d.path(), Create));
  d.write("f");
  EXPECT_TRUE(waitFor(*c, is(Create, d.at("f"))));
}

// A kernel whose inotify descriptor is a pipe the test writes records into.
class pipeKernel : public inotifyKernel {
 public:
  // The write end of the newest pipe, owned here. The read end goes to the watcher as its inotify
  // descriptor and is not kept.
  int writeFd = -1;
  ~pipeKernel() override {
    if (writeFd >= 0) ::close(writeFd);
  }
  base::Result<int> Init1(int) override {
    // The watcher is opened twice in the test below, so the write end of the first pipe has to be
    // closed before it is overwritten.
    if (writeFd >= 0) ::close(writeFd);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno));
    writeFd = p[1];
    return p[0];
  }
  // Whatever the path, the descriptor is 1, which is why the test's records carry wd 1.
  base::Result<int> AddWatch(int, const std::string&, uint32_t) override { return 1; }
  base::Error RmWatch(int, int) override { return {}; }
};

TEST(Inotify, WatchDuringACloseDoesNotReopenUnderIt) {
  // Declared before w, which holds a reference to it and so must be destroyed first.
  pipeKernel k;
  auto c = std::make_shared<EventChan>(1);
  inotify w(c, k);
  ASSERT_FALSE(w.Watch("/d", Create));
  // One batch of three: the sender queues the first and blocks on the
  // second, so Close waits in its join until the test drains the queue.
  std::vector<uint8_t> b;
  for (const char* name : {"a", "b", "c"}) {
    auto r = record(1, IN_CREATE, 0, name, 4);
    b.insert(b.end(), r.begin(), r.end());
  }
  // The three records of 20 bytes go out in a single write, so that one read takes all 60 and they
  // form one batch.
  ASSERT_EQ(::write(k.writeFd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  ASSERT_TRUE(eventually([&] { return c->Len() == 1; }));

  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    EXPECT_FALSE(w.Close());
    closed = true;
  });
  // The descriptor turns -1 once Close has begun to shut the watcher down. Without this wait the
  // Watch below could run before Close and find the watcher still open.
  ASSERT_TRUE(eventually([&] { return w.fdForTest() == -1; }));
  EXPECT_EQ(w.Watch("/d", Create), errClosing);
  // Shows that Watch answered while Close was still waiting, not after it.
  EXPECT_FALSE(closed);

  // Each try takes at most one event off the queue, which frees the sender for its next one until
  // it can finish and Close can join it.
  ASSERT_TRUE(eventually([&] {
    c->TryRecv();
    return closed.load();
  }));
  ASSERT_FALSE(w.Watch("/d", Create));
  EXPECT_NE(w.fdForTest(), -1);
}

TEST(Inotify, UnwatchRemovesTheKernelWatch) {
  TestDir d;
  inotify w(std::make_shared<EventChan>(16));
  ASSERT_FALSE(w.Watch(d.path(), Create));
  EXPECT_TRUE(w.Watched(d.path()));
  EXPECT_FALSE(w.Unwatch(d.path()));
  EXPECT_TRUE(kernelMasks(w.fdForTest()).empty());
  EXPECT_FALSE(w.Watched(d.path()));
  // With the record gone a second Unwatch is an error, and its text names the path.
  base::Error err = w.Unwatch(d.path());
  EXPECT_THAT(err.Text(), testing::HasSubstr(d.path()));
}

// Watches two real directories with different sets and passes records straight to transform, so
// the result can be checked without the queue. Both sets mix a generic kind with a kernel kind.
class Transform : public testing::Test {
 protected:
  void SetUp() override {
    d.mkdir("a");
    d.mkdir("b");
    ASSERT_FALSE(w.Watch(d.at("a"), Create | InCreate));
    ASSERT_FALSE(w.Watch(d.at("b"), Remove | InModify));
    wdA = wdOf(d.at("a"), Create | InCreate);
    wdB = wdOf(d.at("b"), Remove | InModify);
  }
  // The kernel answers a second watch of a directory with its descriptor.
  int32_t wdOf(const std::string& path, Event e) {
    // Adding a watch again replaces its mask, so e has to be the set the directory is already
    // watched with, or the lookup would change the watch.
    auto wd = systemKernel().AddWatch(w.fdForTest(), path, encode(e));
    EXPECT_TRUE(wd.has_value());
    return wd.value_or(-1);
  }
  // Has the shape decodeRecords gives: event set 0, and the bare name as the path.
  static EventInfo raw(int32_t wd, uint32_t mask, std::string name) {
    return EventInfo(0, std::move(name), InotifyEvent{wd, mask, 0});
  }

  TestDir d;
  inotify w{std::make_shared<EventChan>(16)};
  int32_t wdA = -1;
  int32_t wdB = -1;
};

TEST_F(Transform, CreatedEntryGivesTheGenericAndTheKernelKind) {
  auto out = w.transform({raw(wdA, IN_CREATE | IN_ISDIR, "x")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Event(), Create);
  EXPECT_EQ(out[1].Event(), InCreate);
  for (const auto& ev : out) {
    EXPECT_EQ(ev.Path(), d.at("a/x"));
    EXPECT_TRUE(ev.IsDir());
  }
}

TEST_F(Transform, KindsNotAskedForAndUnknownDescriptorsGiveNothing) {
  // Directory a is watched for Create and InCreate only, so a modification has no taker.
  EXPECT_TRUE(w.transform({raw(wdA, IN_MODIFY, "f")}).empty());
  EXPECT_TRUE(w.transform({raw(9999, IN_CREATE, "f")}).empty());
}

TEST_F(Transform, RecordOnTheWatchedDirectoryCarriesItsPath) {
  auto out = w.transform({raw(wdB, IN_DELETE_SELF, "")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Event(), Remove);
  EXPECT_EQ(out[0].Path(), d.at("b"));
}

TEST_F(Transform, KernelOrderFirstThenTheKernelKinds) {
  // The modification is second in the batch but last in the result, because generic events go
  // ahead of kernel kinds. The move into a gives Create but no InCreate, and the deletion in b
  // gives only Remove, as InDelete was not asked for.
  auto out = w.transform({raw(wdA, IN_CREATE, "1"), raw(wdB, IN_MODIFY, "2"),
                          raw(wdA, IN_MOVED_TO, "3"), raw(wdB, IN_DELETE, "4")});
  std::vector<std::string> got;
  for (const auto& ev : out) got.push_back(EventString(ev.Event()) + " " + ev.Path());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "notify.Create " + d.at("a/1"),
                     "notify.Create " + d.at("a/3"),
                     "notify.Remove " + d.at("b/4"),
                     "notify.InCreate " + d.at("a/1"),
                     "notify.InModify " + d.at("b/2"),
                 }));
}

TEST_F(Transform, OverflowIsReportedOnce) {
  auto out = w.transform(
      {raw(-1, IN_Q_OVERFLOW, ""), raw(wdA, IN_CREATE, "x"), raw(-1, IN_Q_OVERFLOW, "")});
  // One overflow event for the two records, then Create and InCreate for "x".
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Event(), InQOverflow);
  EXPECT_EQ(out[0].Path(), "");
  EXPECT_EQ(out[1].Event(), Create);
}

TEST_F(Transform, DroppedWatchIsForgottenAndReported) {
  auto out = w.transform({raw(wdB, IN_IGNORED, "")});
  ASSERT_EQ(out.size(), 1u);
  // InIgnored is reported although b's set does not include it.
  EXPECT_EQ(out[0].Event(), InIgnored);
  EXPECT_EQ(out[0].Path(), d.at("b"));
  EXPECT_FALSE(w.Watched(d.at("b")));
  EXPECT_EQ(w.recordsForTest(), 1u);
  // Once forgotten, a repeated record is unknown.
  EXPECT_TRUE(w.transform({raw(wdB, IN_IGNORED, "")}).empty());
}

TEST_F(Transform, DroppedWatchOfAPathWatchedAnewIsNotReported) {
  // The directory is gone and one of the same name is watched already.
  ASSERT_EQ(::rmdir(d.at("b").c_str()), 0);
  d.mkdir("b");
  ASSERT_FALSE(w.Watch(d.at("b"), Remove));
  // wdB is the descriptor of the removed directory, while the path now has a newer record. An
  // InIgnored here would tell the tree that a live watch is gone. The reading thread may have
  // handled the kernel's own record already; the result is empty either way.
  EXPECT_TRUE(w.transform({raw(wdB, IN_IGNORED, "")}).empty());
  EXPECT_TRUE(w.Watched(d.at("b")));
}

TEST(Inotify, RealChangesArriveAsTheirKinds) {
  TestDir d;
  auto c = std::make_shared<EventChan>(256);
  inotify w(c);
  const Event kinds = InModify | InMovedFrom | InMovedTo | InCreate | InDelete | InDeleteSelf;
  d.mkdir("dir");
  ASSERT_FALSE(w.Watch(d.at("dir"), kinds));

  d.write("dir/f");
  EXPECT_TRUE(waitFor(*c, is(InCreate, d.at("dir/f"))));
  d.write("dir/f", "more");
  EXPECT_TRUE(waitFor(*c, is(InModify, d.at("dir/f"))));
  ASSERT_EQ(::rename(d.at("dir/f").c_str(), d.at("dir/g").c_str()), 0);
  // A rename inside one watched directory gives two records, one for each name.
  auto moved = waitForAll(*c, {is(InMovedFrom, d.at("dir/f")), is(InMovedTo, d.at("dir/g"))});
  ASSERT_TRUE(moved);
  // The cookie is kept in the record, never paired.
  EXPECT_EQ((*moved)[0].Sys().Cookie, (*moved)[1].Sys().Cookie);
  ASSERT_EQ(::unlink(d.at("dir/g").c_str()), 0);
  EXPECT_TRUE(waitFor(*c, is(InDelete, d.at("dir/g"))));
  d.mkdir("dir/sub");
  auto sub = waitFor(*c, is(InCreate, d.at("dir/sub")));
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->IsDir());
  ASSERT_EQ(::rmdir(d.at("dir/sub").c_str()), 0);
  ASSERT_EQ(::rmdir(d.at("dir").c_str()), 0);
  // The record of a directory's own deletion has no name, so the event carries the watched path
  // itself.
  EXPECT_TRUE(waitFor(*c, is(InDeleteSelf, d.at("dir"))));
}

TEST(Inotify, DirectoryReachedUnderASecondPathKeepsItsFirst) {
  TestDir d;
  d.mkdir("a");
  auto c = std::make_shared<EventChan>(64);
  inotify w(c);
  ASSERT_FALSE(w.Watch(d.at("a"), InCreate));
  ASSERT_EQ(::rename(d.at("a").c_str(), d.at("b").c_str()), 0);
  // A kernel watch belongs to the directory, not its name, so after the rename this gets the same
  // descriptor: the one record stays, its mask is replaced, and events keep the path "a".
  ASSERT_FALSE(w.Watch(d.at("b"), InCreate | InModify));
  EXPECT_EQ(w.recordsForTest(), 1u);
  EXPECT_EQ(kernelMasks(w.fdForTest()), std::vector<uint32_t>{InCreate | InModify});
  d.write("b/f");
  EXPECT_TRUE(waitFor(*c, is(InCreate, d.at("a/f"))));
}

}  // namespace
}  // namespace tw::notify
