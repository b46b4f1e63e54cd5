// Index senders on the fake clock: what goes out from where, in which
// batches, when changes are followed and when a sender ends.
#include "model/indexsender.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "db/leveldb_dbinstance.h"
#include "fs/testing.h"
#include "model/peer_testing.h"

namespace tw::model {
namespace {

using testing::FakeConnection;
using testing::fileRecord;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::symlinkRecord;

const protocol::ShortID kMeShort = kMe.Short();

class IndexSenderTest : public ::testing::Test {
 protected:
  IndexSenderTest()
      : db(std::move(*db::Open(dir / "index"))),
        files(db::NewFileSet("f1", fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path()), *db)) {}
  // The join has to come before any member goes: the sender holds plain pointers to bus and clock,
  // and destroying a std::thread that is still joinable ends the program.
  ~IndexSenderTest() override { StopSender(); }

  // Local records, announced as the scan path announces them.
  void Local(std::vector<protocol::FileInfo> records, bool announce = true) {
    // The records are stored before the event goes out, because a sender woken by it compares
    // sequences at once and would go back to waiting if they had not risen yet.
    files->Update(protocol::LocalDeviceID, records);
    if (announce) {
      bus.Log(events::kLocalIndexUpdated, {{"folder", "f1"},
                                           {"items", records.size()},
                                           {"version", files->Sequence(protocol::LocalDeviceID)}});
    }
  }
  std::vector<protocol::FileInfo> Files(int n, const std::string& prefix = "file") {
    std::vector<protocol::FileInfo> out;
    for (int i = 0; i < n; i++) out.push_back(fileRecord(prefix + std::to_string(i), kMeShort));
    return out;
  }
  void StartSender(int64_t start, bool dropSymlinks = false, bool ready = true) {
    spec = indexSender{.conn = conn,
                       .folder = "f1",
                       .files = files,
                       .startSequence = start,
                       .dropSymlinks = dropSymlinks,
                       .bus = &bus,
                       .clock = &clock};
    if (ready) spec.ready.Raise();
    // Counted before the thread starts; taken later, the count could already include the sender's
    // timer, and WaitIdle would wait for a second one.
    idle = clock.Pending();
    // The thread runs on its own copy of spec, while tests raise stop and ready on the original,
    // so this relies on copies of a stopSignal sharing one state.
    sender = std::thread([s = spec] { sendIndexes(s); });
  }
  // Waits until the sender waits for a change (or pauses) on the clock.
  void WaitIdle() { ASSERT_TRUE(clock.BlockUntilPending(idle + 1)); }
  // Can be called when the test has joined the thread itself or started none, since joinable() is
  // then false. The raise must precede the join, or a waiting sender would keep join() blocked.
  void StopSender() {
    spec.stop.Raise();
    if (sender.joinable()) sender.join();
  }
  std::vector<std::pair<std::string, size_t>> Sent() {
    return conn->Locked([](FakeConnection& c) {
      std::vector<std::pair<std::string, size_t>> out;
      for (const auto& i : c.indexes) out.emplace_back(i.kind, i.files.size());
      return out;
    });
  }
  using sent = std::vector<std::pair<std::string, size_t>>;

  fs::testutil::TempDir dir;
  base::FakeClock clock;
  // The bus keeps timers of its own (one made and stopped per
  // subscription); on another clock they never look like a sender's wait.
  events::Logger bus{base::RealClock()};
  std::unique_ptr<db::Instance> db;
  std::shared_ptr<db::FileSet> files;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>(kPeer);
  indexSender spec;
  size_t idle = 0;
  std::thread sender;
};

// The walk from sequence 1 finds nothing, so initial is still true afterwards and the empty batch
// goes out. The local sequence then equals the sent value 0, and the sender waits.
TEST_F(IndexSenderTest, AFullIndexOfAnEmptyFolderIsOneEmptyIndex) {
  StartSender(0);
  WaitIdle();
  EXPECT_EQ(Sent(), (sent{{"Index", 0}}));
  conn->Locked([](FakeConnection& c) { EXPECT_EQ(c.indexes[0].folder, "f1"); });
}

// A full batch goes out when the next record arrives: record 1001 sends the first thousand as
// Index, record 2001 the second as IndexUpdate, and the last 500 follow after the walk.
TEST_F(IndexSenderTest, RecordsGoInBatchesOfAThousand) {
  Local(Files(2500), false);
  auto r = sendIndexTo(0, *conn, "f1", *files, false);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sent, 2500);
  EXPECT_EQ(Sent(), (sent{{"Index", 1000}, {"IndexUpdate", 1000}, {"IndexUpdate", 500}}));
  // In sequence order, the first batch from sequence 1.
  conn->Locked([](FakeConnection& c) {
    EXPECT_EQ(c.indexes[0].files.front().Sequence, 1);
    EXPECT_EQ(c.indexes[2].files.back().Sequence, 2500);
  });
  // Above a start sequence only what lies above it, as updates.
  auto more = sendIndexTo(2400, *conn, "f1", *files, false);
  EXPECT_EQ(more.sent, 2500);
  EXPECT_EQ(Sent().back(), (std::pair<std::string, size_t>{"IndexUpdate", 100}));
  // Nothing above the start: nothing sent, the start returned.
  auto none = sendIndexTo(2500, *conn, "f1", *files, false);
  EXPECT_EQ(none.sent, 2500);
  EXPECT_EQ(Sent().size(), 4u);
}

// The limit is tested before a record is added, so a batch may exceed it by its last record: a and
// big fill the first batch, c finds it over the limit and sends it, and c and d go out at the end.
TEST_F(IndexSenderTest, ARecordOverTheByteLimitClosesItsBatch) {
  auto big = fileRecord("big", kMeShort);
  big.Blocks.resize(8000, big.Blocks[0]);
  ASSERT_GT(big.ProtoSize(), static_cast<size_t>(kIndexBatchBytes));
  std::vector<protocol::FileInfo> records = {fileRecord("a", kMeShort), big,
                                             fileRecord("c", kMeShort), fileRecord("d", kMeShort)};
  Local(records, false);
  auto r = sendIndexTo(0, *conn, "f1", *files, false);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Sent(), (sent{{"Index", 2}, {"IndexUpdate", 2}}));
}

TEST_F(IndexSenderTest, AStartAtTheLocalSequenceWaitsForALocalChangeThenPauses) {
  Local(Files(3), false);
  StartSender(3);
  WaitIdle();
  EXPECT_TRUE(Sent().empty());

  Local({fileRecord("new", kMeShort)});
  ASSERT_TRUE(conn->WaitFor([](FakeConnection& c) { return c.indexes.size() == 1; }));
  EXPECT_EQ(Sent(), (sent{{"IndexUpdate", 1}}));
  conn->Locked([](FakeConnection& c) { EXPECT_EQ(c.indexes[0].files[0].Name, "new"); });
  // The pause: a change made now waits for it to end.
  WaitIdle();
  // This record has sequence 5 while 4 was the last one sent. The sender is sleeping, not
  // listening, and finds the difference when it compares sequences after the pause.
  Local({fileRecord("newer", kMeShort)});
  EXPECT_EQ(Sent().size(), 1u);
  clock.Advance(kIndexSenderPause);
  ASSERT_TRUE(conn->WaitFor([](FakeConnection& c) { return c.indexes.size() == 2; }));
  conn->Locked([](FakeConnection& c) { EXPECT_EQ(c.indexes[1].files[0].Name, "newer"); });
}

TEST_F(IndexSenderTest, WithoutAnEventTheSenderLooksAgainAfterAMinute) {
  StartSender(0);
  WaitIdle();
  Local({fileRecord("quiet", kMeShort)}, false);
  clock.Advance(kIndexSenderMaxWait - base::Milliseconds(1));
  EXPECT_EQ(Sent().size(), 1u);
  clock.Advance(base::Milliseconds(1));
  ASSERT_TRUE(conn->WaitFor([](FakeConnection& c) { return c.indexes.size() == 2; }));
  // Nothing was above 0 before, so the index is still due in full.
  EXPECT_EQ(Sent(), (sent{{"Index", 0}, {"Index", 1}}));
}

// sendIndexTo notes a link's sequence before it skips the link. Without that the local sequence
// would stay above the sent one, and the sender would walk the same links again after each pause.
TEST_F(IndexSenderTest, SymbolicLinksLeftOutStillMoveTheSenderOn) {
  Local({symlinkRecord("l1", kMeShort)}, false);
  // A full index of only links is one empty Index.
  auto r = sendIndexTo(0, *conn, "f1", *files, true);
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(Sent(), (sent{{"Index", 0}}));
  // A cycle of only a link sends nothing, yet covers the link.
  Local({symlinkRecord("l2", kMeShort)}, false);
  r = sendIndexTo(1, *conn, "f1", *files, true);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(Sent().size(), 1u);
  Local({symlinkRecord("l3", kMeShort), fileRecord("f", kMeShort)}, false);
  r = sendIndexTo(2, *conn, "f1", *files, true);
  EXPECT_EQ(r.sent, 4);
  EXPECT_EQ(Sent(), (sent{{"Index", 0}, {"IndexUpdate", 1}}));
  conn->Locked([](FakeConnection& c) { EXPECT_EQ(c.indexes[1].files[0].Name, "f"); });
}

TEST_F(IndexSenderTest, TheStopSignalEndsAWaitingSenderAtOnce) {
  LogCapture logs;
  StartSender(0);
  WaitIdle();
  // The fake clock is not moved, so the join can return only because the stop signal is part of
  // the sender's wait.
  spec.stop.Raise();
  sender.join();
  EXPECT_EQ(logs.Count({"SendInexes receive closer signal  f1 to " + kPeer.String() +
                        " conn: " + conn->String()}),
            1u);
  EXPECT_EQ(logs.Count({"Exiting sendIndexes for f1 to " + kPeer.String() + " at " +
                        conn->String() + ": <nil>"}),
            1u);
}

TEST_F(IndexSenderTest, AClosedConnectionEndsTheSenderAtItsNextCycle) {
  LogCapture logs;
  StartSender(0);
  WaitIdle();
  // The wait does not watch the connection itself, so the event below is what wakes the sender.
  // Closing first makes Closed() true by the time it looks, and the loop ends without an error.
  conn->Close();
  bus.Log(events::kDeviceDisconnected, {{"id", kPeer.String()}, {"error", "connection closed"}});
  sender.join();
  EXPECT_EQ(logs.Count({"Exiting sendIndexes for f1", ": <nil>"}), 1u);
}

TEST_F(IndexSenderTest, AFailedSendEndsTheSenderWithItsError) {
  LogCapture logs;
  Local(Files(2), false);
  // The sender does not check for a closed connection until the first send has been tried, so the
  // exit line carries that send's error.
  conn->Close();
  StartSender(0);
  sender.join();
  EXPECT_EQ(logs.Count({"Exiting sendIndexes for f1", ": connection closed"}), 1u);
}

TEST_F(IndexSenderTest, NothingGoesOutBeforeOurClusterConfig) {
  LogCapture logs;
  Local(Files(2), false);
  StartSender(0, false, /*ready=*/false);
  // The start line is logged before the sender waits for ready, so seeing it proves that the
  // thread is running; the loop gives it about a second of real time.
  for (int i = 0; i < 1000 && !logs.Contains("Starting sendIndexes for f1"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(logs.Contains("Starting sendIndexes for f1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Sent().empty());
  spec.ready.Raise();
  ASSERT_TRUE(conn->WaitFor([](FakeConnection& c) { return c.indexes.size() == 1; }));
  EXPECT_EQ(Sent(), (sent{{"Index", 2}}));
}

}  // namespace
}  // namespace tw::model
