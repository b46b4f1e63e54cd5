#include "protocol/protocol.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/threadlimit_testing.h"
#include "base/timescale_testing.h"
#include "net/conn.h"
#include "protocol/bufferpool.h"
#include "protocol/framing.h"
#include "protocol/testing.h"
#include "protocol/testprint.h"

namespace tw::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using base::testing::Check;
using base::testing::ExpectUnderThreadLimit;
using testing::LogWatcher;
using testing::RecordingModel;

DeviceID peerID() {
  std::array<uint8_t, 32> b;
  b.fill(0x42);
  return DeviceID(b);
}

FileInfo fileNamed(std::string name) {
  return FileInfo{.Name = std::move(name),
                  .Blocks = {BlockInfo{.Size = 1, .Hash = BlockHash(Bytes(32, 1))}}};
}

// Our connection on one end of a socketpair; the test plays the peer on the
// other end, writing and reading raw frames.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { open(CompressMetadata); }

  void open(Compression c) {
    newPair();
    conn_ = NewConnection(peerID(), *ours_, *ours_, model_, "test connection", c, clock_);
  }
  void newPair() {
    auto [a, b] = net::SocketPair();
    ours_ = std::move(a);
    peer_ = std::move(b);
  }
  // A test's next round on the pair newPair made: a model that has seen no
  // close and no cluster configuration (startReady waits for the new
  // connection's), and a connection writing through out.
  void connectThrough(base::Writer& out) {
    model_.Locked([](auto& m) {
      m.closedCount = 0;
      m.clusterConfigs.clear();
    });
    conn_ = NewConnection(peerID(), *ours_, out, model_, "test connection", CompressMetadata,
                          clock_);
  }

  void TearDown() override {
    // The owner closes the stream, then destroys the connection.
    ours_->Close();
    peer_->Close();
    conn_.reset();
  }

  void start() {
    conn_->Start();
    // The two ping tasks have armed their tickers.
    ASSERT_TRUE(clock_.BlockUntilPending(2));
  }
  void peerSends(const Message& m) { ASSERT_FALSE(writeMessage(*peer_, m, CompressNever, {})); }
  // Reads the next frame the connection wrote (10 s at most, real time).
  Message peerReads() {
    peer_->SetReadDeadline(base::RealClock().Now().Add(base::testing::Scaled(base::Seconds(10))));
    auto m = readMessage(*peer_);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? *m : Message(Close{"read failed"});
  }
  // Starts, and completes the protocol's first step from the peer's side.
  void startReady() {
    start();
    peerSends(ClusterConfig{});
    ASSERT_TRUE(model_.WaitFor([](auto& m) { return m.clusterConfigs.size() == 1; }));
  }
  bool waitClosed() {
    return model_.WaitFor([](auto& m) { return m.closedCount > 0; });
  }
  std::string closedText() {
    return model_.Locked([](auto& m) { return m.closedErr.Text(); });
  }

  LogWatcher log_;  // first in, last out: threads may log until the end
  base::FakeClock clock_;
  RecordingModel model_;
  std::unique_ptr<net::FdConn> ours_, peer_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, OnlyAClusterConfigIsAcceptedFirst) {
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {Index{"f", {}}, "protocol error: index message in state 0"},
      {IndexUpdate{"f", {}}, "protocol error: index update message in state 0"},
      {Request{.Name = "a"}, "protocol error: request message in state 0"},
      {Response{}, "protocol error: response message in state 0"},
      {DownloadProgress{}, "protocol error: download progress message in state 0"},
      {Ping{}, "protocol error: ping message in state 0"},
  };
  for (const auto& c : cases) {
    TearDown();
    model_.Locked([](auto& m) {
      m.closedCount = 0;
      return 0;
    });
    open(CompressMetadata);
    conn_->Start();
    peerSends(c.m);
    ASSERT_TRUE(waitClosed()) << c.want;
    EXPECT_EQ(closedText(), c.want);
    EXPECT_TRUE(conn_->Closed());
  }
  EXPECT_TRUE(model_.Locked([](auto& m) { return m.indexes.empty() && m.requests.empty(); }));
}

TEST_F(ConnectionTest, ClusterConfigsAndIndexesReachTheReceiverInOrder) {
  startReady();
  peerSends(Index{"f", {fileNamed("a"), FileInfo{.Name = "d", .Type = FileInfoTypeDirectory}}});
  peerSends(IndexUpdate{"f", {FileInfo{.Name = "a", .Deleted = true}}});
  peerSends(ClusterConfig{{Folder{.ID = "second"}}});
  peerSends(DownloadProgress{"f", {FileDownloadProgressUpdate{.Name = "a"}}});
  ASSERT_TRUE(model_.WaitFor([](auto& m) { return !m.progress.empty(); }));
  model_.Locked([](auto& m) {
    EXPECT_EQ(m.clusterConfigs.size(), 2u);
    EXPECT_EQ(m.clusterConfigs[1].Folders[0].ID, "second");
    EXPECT_EQ(m.indexes.size(), 2u);
    EXPECT_EQ(m.indexes[0].kind, "Index");
    EXPECT_EQ(m.indexes[0].id, peerID());
    EXPECT_EQ(m.indexes[0].files.size(), 2u);
    EXPECT_EQ(m.indexes[1].kind, "IndexUpdate");
    EXPECT_EQ(m.progress[0].Folder, "f");
    EXPECT_EQ(m.closedCount, 0);
    return 0;
  });
}

TEST_F(ConnectionTest, BadRecordClosesBeforeTheReceiverSeesAny) {
  startReady();
  peerSends(Index{"f", {fileNamed("good"), fileNamed("a//b")}});
  ASSERT_TRUE(waitClosed());
  EXPECT_EQ(closedText(), "protocol error: index: \"a//b\": filename not in canonical format");
  EXPECT_TRUE(model_.Locked([](auto& m) { return m.indexes.empty(); }));
}

TEST_F(ConnectionTest, BadRequestNameCloses) {
  startReady();
  peerSends(Request{.ID = 1, .Name = std::string("a\0b", 3), .Size = 1});
  ASSERT_TRUE(waitClosed());
  EXPECT_EQ(closedText(), "protocol error: request: \"a\\x00b\": filename is invalid");
  EXPECT_TRUE(model_.Locked([](auto& m) { return m.requests.empty(); }));
}

TEST_F(ConnectionTest, UnknownFrameIsSkipped) {
  start();
  // A frame of type 9, then the cluster configuration.
  const Bytes unknown = {0x00, 0x02, 0x08, 0x09, 0x00, 0x00, 0x00, 0x01, 0xAA};
  ASSERT_FALSE(peer_->Write(unknown));
  peerSends(ClusterConfig{});
  ASSERT_TRUE(model_.WaitFor([](auto& m) { return m.clusterConfigs.size() == 1; }));
  EXPECT_FALSE(conn_->Closed());
}

TEST_F(ConnectionTest, PeersCloseReasonIsTheCause) {
  for (std::string reason : {"going away", ""}) {
    TearDown();
    model_.Locked([](auto& m) {
      m.closedCount = 0;
      return 0;
    });
    open(CompressMetadata);
    conn_->Start();
    peerSends(Close{reason});
    ASSERT_TRUE(waitClosed());
    EXPECT_EQ(closedText(), reason);
  }
}

TEST_F(ConnectionTest, RequestsAreMatchedToTheirResponses) {
  startReady();
  std::vector<base::Result<Bytes>> got(2);
  std::thread first([&] { got[0] = conn_->Request("f", "one", 0, 3, {}, 0, false); });
  Request r0 = std::get<Request>(peerReads());
  std::thread second([&] { got[1] = conn_->Request("f", "two", 0, 3, {}, 0, false); });
  Request r1 = std::get<Request>(peerReads());
  EXPECT_EQ(r0.ID, 0) << "the first request of a connection has ID 0";
  EXPECT_EQ(r1.ID, 1);
  EXPECT_EQ(r0.Name, "one");
  // Answered in the other order; one response nobody waits for is ignored.
  peerSends(Response{.ID = 99, .Data = {9}});
  peerSends(Response{.ID = r1.ID, .Data = {2, 2}});
  peerSends(Response{.ID = r0.ID, .Data = {1}});
  first.join();
  second.join();
  ASSERT_TRUE(got[0].has_value());
  ASSERT_TRUE(got[1].has_value());
  EXPECT_EQ(*got[0], Bytes{1});
  EXPECT_EQ(*got[1], (Bytes{2, 2}));
  EXPECT_FALSE(conn_->Closed());
}

TEST_F(ConnectionTest, ResponseCodesBecomeErrors) {
  startReady();
  struct Case {
    ErrorCode code;
    base::Error want;
  } cases[] = {
      {ErrorCodeNoSuchFile, ErrNoSuchFile},
      {ErrorCodeInvalidFile, ErrInvalid},
      {ErrorCodeGeneric, ErrGeneric},
      {static_cast<ErrorCode>(7), ErrGeneric},
  };
  for (const auto& c : cases) {
    base::Result<Bytes> got;
    std::thread t([&] { got = conn_->Request("f", "x", 0, 1, {}, 0, false); });
    Request r = std::get<Request>(peerReads());
    peerSends(Response{.ID = r.ID, .Code = c.code});
    t.join();
    ASSERT_FALSE(got.has_value()) << String(c.code);
    EXPECT_EQ(got.error(), c.want) << String(c.code);
  }
  EXPECT_EQ(ErrNoSuchFile.Text(), "no such file");
  EXPECT_EQ(ErrInvalid.Text(), "file is invalid");
  EXPECT_EQ(ErrGeneric.Text(), "generic error");
}

TEST_F(ConnectionTest, ServesRequestsThroughTheReceiver) {
  const base::Error someError = base::NewError("disk on fire");
  model_.serve = [&](const RecordingModel::RequestCall& c, std::span<uint8_t> buf) {
    if (c.name == "missing") return ErrNoSuchFile;
    if (c.name == "broken") return someError;
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(c.offset + i);
    return base::Error();
  };
  startReady();
  struct Case {
    const char* name;
    int32_t size;
    ErrorCode wantCode;
    size_t wantLen;
    bool receiverCalled;
  } cases[] = {
      {"ok", 5, ErrorCodeNoError, 5, true},
      {"missing", 5, ErrorCodeNoSuchFile, 0, true},
      {"broken", 5, ErrorCodeGeneric, 0, true},
      {"negative", -1, ErrorCodeInvalidFile, 0, false},
      {"largest", kMaxRequestSize, ErrorCodeNoError, size_t{kMaxRequestSize}, true},
      {"too large", kMaxRequestSize + 1, ErrorCodeInvalidFile, 0, false},
      {"zero", 0, ErrorCodeNoError, 0, true},
  };
  int32_t id = 100;
  for (const auto& c : cases) {
    const size_t before = model_.Locked([](auto& m) { return m.requests.size(); });
    peerSends(Request{.ID = ++id, .Folder = "f", .Name = c.name, .Offset = 3, .Size = c.size});
    Response r = std::get<Response>(peerReads());
    EXPECT_EQ(r.ID, id) << c.name;
    EXPECT_EQ(r.Code, c.wantCode) << c.name;
    ASSERT_EQ(r.Data.size(), c.wantLen) << c.name;
    if (c.wantLen > 0) {
      EXPECT_EQ(r.Data[0], 3) << c.name;
    }
    const size_t after = model_.Locked([](auto& m) { return m.requests.size(); });
    EXPECT_EQ(after - before, c.receiverCalled ? 1u : 0u) << c.name;
  }
  EXPECT_FALSE(conn_->Closed());
}

// Run inline, the connection reads and answers on the calling thread until
// the stream ends, then reports the close there.
TEST(InlineConnectionTest, ServesOnTheCallingThreadUntilTheStreamEnds) {
  testing::CapturingWriter peer;
  for (const Message& m :
       {Message(ClusterConfig{}), Message(Request{.ID = 7, .Folder = "f", .Name = "ok", .Size = 4}),
        Message(Request{.ID = 8, .Folder = "f", .Name = "x", .Size = -1})}) {
    ASSERT_FALSE(writeMessage(peer, m, CompressNever, {}));
  }
  testing::BytesReader in(peer.All());
  testing::CapturingWriter out;
  RecordingModel model;
  base::FakeClock clock;
  auto conn = NewConnection(peerID(), in, out, model, "inline", CompressNever, clock);
  RunInline(*conn);

  model.Locked([](auto& m) {
    EXPECT_EQ(m.clusterConfigs.size(), 1u);
    ASSERT_EQ(m.requests.size(), 1u);
    EXPECT_EQ(m.requests[0].name, "ok");
    EXPECT_EQ(m.closedCount, 1);
    EXPECT_EQ(m.closedOn, std::this_thread::get_id());
  });
  EXPECT_TRUE(conn->Closed());
  // Both answers were written, in order.
  testing::BytesReader written(out.All());
  auto first = readMessage(written);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const auto& ok = std::get<Response>(*first);
  EXPECT_EQ(ok.ID, 7);
  EXPECT_EQ(ok.Code, ErrorCodeNoError);
  EXPECT_EQ(ok.Data, Bytes({0, 1, 2, 3}));
  auto second = readMessage(written);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(std::get<Response>(*second).ID, 8);
  EXPECT_EQ(std::get<Response>(*second).Code, ErrorCodeInvalidFile);
}

TEST_F(ConnectionTest, RequestsInServiceAreBounded) {
  // Requests block in the receiver until released.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inService = 0, most = 0;
  model_.serve = [&](const RecordingModel::RequestCall&, std::span<uint8_t>) {
    std::unique_lock lk(mu);
    most = std::max(most, ++inService);
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    inService--;
    return base::Error();
  };
  startReady();
  const int n = static_cast<int>(kMaxRequestsInFlight) + 4;
  for (int i = 0; i < n; i++) peerSends(Request{.ID = i, .Name = "x", .Size = 1});
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10),
                [&] { return inService >= static_cast<int>(kMaxRequestsInFlight); });
    // Released whatever happened, so a failure cannot leave tasks stuck.
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < n; i++) EXPECT_EQ(std::get<Response>(peerReads()).Code, ErrorCodeNoError);
  EXPECT_EQ(most, static_cast<int>(kMaxRequestsInFlight));
}

// A gate that writes wait at until it is opened: a peer that stops
// reading. Counts the writes begun.
struct writeGate {
  // Counts a write begun and waits, with lk on mu, until the gate is open;
  // the write's number, from 1.
  int pass(std::unique_lock<std::mutex>& lk) {
    const int n = ++begun;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return n;
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  int begun = 0;
  bool open = false;
};

// A stream into which every write waits at the gate, and keeps what it
// was given.
class GatedWriter final : public base::Writer, public writeGate {
 public:
  base::Error Write(std::span<const uint8_t> buf) override {
    std::unique_lock lk(mu);
    pass(lk);
    frames.emplace_back(buf.begin(), buf.end());
    cv.notify_all();
    return {};
  }

  std::vector<Bytes> frames;  // guarded by mu
};

// The connection writes into `gate`; the gate is opened and the connection
// gone before the test's own locals are.
class GatedConnectionTest : public ConnectionTest {
 protected:
  void SetUp() override {
    auto [a, b] = net::SocketPair();
    ours_ = std::move(a);
    peer_ = std::move(b);
    conn_ =
        NewConnection(peerID(), *ours_, gate_, model_, "test connection", CompressMetadata, clock_);
  }
  void TearDown() override {
    gate_.Open();
    ConnectionTest::TearDown();
  }
  GatedWriter gate_;
};

TEST_F(GatedConnectionTest, BlocksWaitingForTheWriterCountAgainstTheBound) {
  // A block is held from its service until its frame is written; a peer
  // that sends requests but never reads must not make us hold more blocks
  // than the bound, however many it sends.
  int served = 0, mostHeld = 0;
  model_.serve = [&](const RecordingModel::RequestCall&, std::span<uint8_t>) {
    std::lock_guard lk(gate_.mu);
    served++;
    mostHeld = std::max(mostHeld, served - gate_.begun);
    gate_.cv.notify_all();
    return base::Error();
  };
  startReady();
  const int n = static_cast<int>(kMaxRequestsInFlight) * 3;
  for (int i = 0; i < n; i++) peerSends(Request{.ID = i, .Name = "x", .Size = 1024});
  // The first frame is stuck in the stream and every slot is taken.
  ASSERT_TRUE(testing::waitUntil(gate_.mu, gate_.cv, [&] {
    return gate_.begun == 1 && served >= static_cast<int>(kMaxRequestsInFlight);
  }));
  gate_.Open();
  ASSERT_TRUE(testing::waitUntil(gate_.mu, gate_.cv,
                                 [&] { return gate_.frames.size() == static_cast<size_t>(n); }));
  std::lock_guard lk(gate_.mu);
  EXPECT_EQ(served, n);
  EXPECT_LE(mostHeld, static_cast<int>(kMaxRequestsInFlight));
  for (int i = 0; i < n; i++) {
    testing::BytesReader frame(gate_.frames[i]);
    auto m = readMessage(frame);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(std::get<Response>(*m).Data.size(), 1024u) << i;
  }
}

// A stream whose every write fails, like a socket the peer has reset.
class FailingWriter final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t>) override {
    return base::NewError("connection reset");
  }
};

TEST_F(ConnectionTest, AFailedWriteClosesOnceWhicheverTaskWrote) {
  // With the writer idle, our request's frame is written on the requesting
  // thread and a served block's on its request task; the failure closes the
  // connection as the writer's own would, never on the requesting thread.
  FailingWriter failing;
  TearDown();
  for (const bool ourRequest : {true, false}) {
    SCOPED_TRACE(ourRequest ? "our request" : "a served block");
    newPair();
    connectThrough(failing);
    startReady();
    std::thread::id requester;
    if (ourRequest) {
      auto got = std::async(std::launch::async, [&] {
        requester = std::this_thread::get_id();
        return conn_->Request("f", "x", 0, 1, {}, 0, false);
      });
      ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(got.get().error(), ErrClosed);
    } else {
      peerSends(Request{.ID = 1, .Name = "x", .Size = 1024});
    }
    ASSERT_TRUE(waitClosed());
    EXPECT_EQ(closedText(), "writing message: connection reset");  // as from the writer
    EXPECT_NE(model_.Locked([](auto& m) { return m.closedOn; }), requester);
    TearDown();  // joins every task
    EXPECT_EQ(model_.Locked([](auto& m) { return m.closedCount; }), 1);
  }
  open(CompressMetadata);
}

// A stream whose writes wait at the gate and whose writes after
// the first `good` fail: a peer that stalls and then resets the link.
class StallThenFailWriter final : public base::Writer, public writeGate {
 public:
  explicit StallThenFailWriter(base::Writer& w, int good) : w_(w), good_(good) {}
  base::Error Write(std::span<const uint8_t> buf) override {
    std::unique_lock lk(mu);
    if (pass(lk) > good_) return base::NewError("connection reset");
    lk.unlock();
    return w_.Write(buf);
  }

 private:
  base::Writer& w_;
  const int good_;
};

TEST_F(ConnectionTest, AFailedWriteAmongQueuedBlocksClosesOnce) {
  // The request task whose block waits in the stalled stream writes the
  // blocks queued behind it too; a failure among them closes the
  // connection once, with the writer's cause, and drops the rest.
  TearDown();
  for (const int good : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} good writes", good));
    newPair();
    StallThenFailWriter stalling(*ours_, good);
    connectThrough(stalling);
    startReady();
    // The first block's frame is written on its request task (the writer
    // idles) and stalls there; the others queue behind it.
    const int n = 6;
    for (int i = 0; i < n; i++) peerSends(Request{.ID = i, .Name = "x", .Size = 1024});
    ASSERT_TRUE(model_.WaitFor([&](auto& m) { return m.requests.size() == n; }));
    ASSERT_TRUE(testing::waitUntil(stalling.mu, stalling.cv, [&] { return stalling.begun == 1; }));
    stalling.Open();
    ASSERT_TRUE(waitClosed());
    EXPECT_EQ(closedText(), "writing message: connection reset");
    // What got through before the failure arrives whole.
    for (int i = 0; i < good; i++) {
      const Response r = std::get<Response>(peerReads());
      EXPECT_EQ(r.Data.size(), 1024u);
    }
    TearDown();  // joins every task
    EXPECT_EQ(model_.Locked([](auto& m) { return m.closedCount; }), 1);
    EXPECT_EQ(model_.Locked([](auto& m) { return m.requests.size(); }), size_t{n});
    model_.Locked([](auto& m) {
      m.requests.clear();
      return 0;
    });
  }
  open(CompressMetadata);
}

TEST_F(ConnectionTest, AnswersOfAnotherLengthThanAskedArriveWhole) {
  // A requester takes a buffer for the answer while it waits and the reader
  // reads the answer's data into it; an answer shorter or longer than the
  // block asked for, or one nobody waits for any more, must come out (or
  // be dropped) exactly as the peer sent it.
  startReady();
  auto block = [](size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  };
  struct Case {
    int32_t asked;
    size_t answered;
    bool cancelled;
  } cases[] = {
      {8 << 10, 8 << 10, false},   {8 << 10, 5000, false},    {8 << 10, 200 << 10, false},
      {256 << 10, 1 << 10, false}, {8 << 10, 8 << 10, true},  {8 << 10, 300 << 10, true},
      {1 << 20, 1 << 20, false},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("asked {} answered {}{}", c.asked, c.answered,
                             c.cancelled ? " cancelled" : ""));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::promise<base::Result<Bytes>> got;
    auto done = got.get_future();
    std::thread t([&, ctx = ctx] {
      got.set_value(conn_->Request(ctx, "f", "x", 0, c.asked, {}, 0, false));
    });
    const Request r = std::get<Request>(peerReads());
    const Bytes data = block(c.answered, seed++);
    if (c.cancelled) {
      cancel();
      ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    peerSends(Response{.ID = r.ID, .Data = data});
    t.join();
    auto res = done.get();
    if (c.cancelled) {
      EXPECT_EQ(res.error(), base::ErrCanceled);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_TRUE(*res == data);
  }
  EXPECT_FALSE(conn_->Closed());
}

TEST_F(ConnectionTest, ConcurrentRequestsBothWaysEachGetTheirOwnBlock) {
  // Two connections serve each other from several threads at once, so that
  // on each side frames are written by requesting threads, request tasks
  // and the writer in turn: every frame must arrive whole and every answer
  // reach its own request.
  RecordingModel otherModel;
  auto other =
      NewConnection(peerID(), *peer_, *peer_, otherModel, "other", CompressMetadata, clock_);
  conn_->Start();
  other->Start();
  conn_->ClusterConfig({});
  other->ClusterConfig({});
  ASSERT_TRUE(model_.WaitFor([](auto& m) { return m.clusterConfigs.size() == 1; }));
  ASSERT_TRUE(otherModel.WaitFor([](auto& m) { return m.clusterConfigs.size() == 1; }));
  // A lost wake-up ends a request with the deadline instead of hanging.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(60), base::RealClock());
  const int32_t sizes[] = {1, 1000, 128 << 10};
  constexpr int kThreadsEachWay = 4, kRequestsEach = 24;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (Connection* c : {conn_.get(), other.get()}) {
    for (int t = 0; t < kThreadsEachWay; t++) {
      threads.emplace_back([&, c, t, ctx = ctx] {
        for (int i = 0; i < kRequestsEach; i++) {
          const int32_t size = sizes[(t + i) % 3];
          const int64_t offset = t * 1000 + i;
          auto got = c->Request(ctx, "f", "x", offset, size, {}, 0, false);
          std::string bad;
          if (!got) {
            bad = got.error().Text();
          } else if (got->size() != static_cast<size_t>(size)) {
            bad = fmt::format("{} bytes", got->size());
          } else {
            for (size_t j = 0; j < got->size(); j++) {
              if ((*got)[j] != static_cast<uint8_t>(offset + j)) {
                bad = fmt::format("byte {} differs", j);
                break;
              }
            }
          }
          if (!bad.empty()) {
            std::lock_guard lk(mu);
            failures.push_back(fmt::format("{} offset {}: {}", c->Name(), offset, bad));
          }
        }
      });
    }
  }
  for (auto& th : threads) th.join();
  cancel();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(conn_->Closed());
  EXPECT_FALSE(other->Closed());
  ours_->Close();
  peer_->Close();
  other.reset();
}

TEST_F(ConnectionTest, WaitingRequestsFailWhenTheConnectionCloses) {
  startReady();
  base::Result<Bytes> got;
  std::thread t([&] { got = conn_->Request("f", "x", 0, 1, {}, 0, false); });
  (void)std::get<Request>(peerReads());
  peerSends(Close{"bye"});
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrClosed);
  ASSERT_TRUE(waitClosed());
  // After the close nothing more is sent.
  EXPECT_EQ(conn_->Request("f", "x", 0, 1, {}, 0, false).error(), ErrClosed);
  EXPECT_EQ(conn_->Index("f", {fileNamed("a")}), ErrClosed);
  EXPECT_EQ(conn_->IndexUpdate("f", {fileNamed("a")}), ErrClosed);
  conn_->ClusterConfig({});
  EXPECT_EQ(conn_->Name(), "test connection");
  EXPECT_EQ(conn_->ID(), peerID());
}

TEST_F(ConnectionTest, ACancelledRequestStopsWaitingAndItsLateAnswerIsDropped) {
  startReady();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<base::Result<Bytes>> first;
  auto firstDone = first.get_future();
  std::thread t(
      [&, ctx = ctx] { first.set_value(conn_->Request(ctx, "f", "x", 0, 1, {}, 0, false)); });
  const Request asked = std::get<Request>(peerReads());
  // The peer never answers; only the cancellation ends the wait.
  cancel();
  ASSERT_EQ(firstDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.join();
  auto got = firstDone.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), base::ErrCanceled);

  // A request whose context is already done is not sent at all.
  EXPECT_EQ(conn_->Request(ctx, "f", "never sent", 0, 1, {}, 0, false).error(), base::ErrCanceled);

  // The late answer finds nobody; the next request gets its own answer.
  base::Result<Bytes> next;
  std::thread t2([&] { next = conn_->Request("f", "y", 0, 1, {}, 0, false); });
  const Request second = std::get<Request>(peerReads());
  EXPECT_EQ(second.Name, "y");
  EXPECT_NE(second.ID, asked.ID);
  peerSends(Response{.ID = asked.ID, .Data = {9}});
  peerSends(Response{.ID = second.ID, .Data = {7}});
  t2.join();
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(*next, Bytes{7});
  EXPECT_FALSE(conn_->Closed());
}

TEST_F(ConnectionTest, OutgoingNamesAreNFC) {
  start();
  const std::string decomposed = "cafe\xcc\x81";  // e + combining acute
  const std::string composed = "caf\xc3\xa9";
  std::vector<FileInfo> files = {fileNamed(decomposed)};
  ASSERT_FALSE(conn_->Index("f", files));
  EXPECT_EQ(files[0].Name, decomposed) << "the caller's list keeps its names";
  Index idx = std::get<Index>(peerReads());
  EXPECT_EQ(idx.Files[0].Name, composed);

  std::thread t([&] { (void)conn_->Request("f", decomposed, 0, 1, {}, 0, false); });
  Request r = std::get<Request>(peerReads());
  EXPECT_EQ(r.Name, composed);
  peerSends(ClusterConfig{});
  peerSends(Response{.ID = r.ID});
  t.join();
}

TEST_F(ConnectionTest, PingGoesOutAfter45SecondsWithoutWrites) {
  start();
  clock_.Advance(PingSendInterval);
  EXPECT_EQ(typeOf(peerReads()), messageTypePing);
}

TEST_F(ConnectionTest, NoPingWhenSomethingWasWrittenRecently) {
  start();
  clock_.Advance(base::Seconds(30));
  conn_->ClusterConfig({});
  EXPECT_EQ(typeOf(peerReads()), messageTypeClusterConfig);
  clock_.Advance(base::Seconds(15));
  // (15 s, or less when the write is stamped after the advance.)
  ASSERT_TRUE(log_.WaitFor("ping skipped after wr"));
  // Had a ping gone out, it would arrive before this.
  conn_->ClusterConfig({});
  EXPECT_EQ(typeOf(peerReads()), messageTypeClusterConfig);
}

TEST_F(ConnectionTest, SilentPeerIsDroppedAfterTheFirstTickPast300Seconds) {
  start();
  peerSends(ClusterConfig{});  // read at the start time
  ASSERT_TRUE(model_.WaitFor([](auto& m) { return m.clusterConfigs.size() == 1; }));
  clock_.Advance(PingReceiveInterval);
  ASSERT_TRUE(log_.WaitFor("last read within 2m30s"));
  clock_.Advance(PingReceiveInterval);
  ASSERT_TRUE(log_.WaitFor("last read within 5m0s"));
  EXPECT_FALSE(conn_->Closed()) << "300 s is not more than 300 s";
  clock_.Advance(PingReceiveInterval);
  ASSERT_TRUE(waitClosed());
  EXPECT_EQ(model_.Locked([](auto& m) { return m.closedErr; }), ErrTimeout);
  EXPECT_EQ(closedText(), "read timeout");
}

TEST_F(ConnectionTest, NothingEverReadClosesAtTheFirstTick) {
  start();
  clock_.Advance(PingReceiveInterval);
  ASSERT_TRUE(waitClosed());
  EXPECT_EQ(model_.Locked([](auto& m) { return m.closedErr; }), ErrTimeout);
}

TEST_F(ConnectionTest, ClosedReachesTheReceiverOnceWhenEverythingFailsTogether) {
  startReady();
  // The reader hits the end of the stream, the writer a closed socket and
  // the ping receiver the silence, all at once.
  std::thread writer([&] {
    for (int i = 0; i < 50; i++) conn_->ClusterConfig({});
  });
  peer_->Close();
  ours_->Close();
  clock_.Advance(base::Seconds(1000));
  writer.join();
  ASSERT_TRUE(waitClosed());
  conn_.reset();  // joins every task
  EXPECT_EQ(model_.Locked([](auto& m) { return m.closedCount; }), 1);
  EXPECT_EQ(model_.Locked([](auto& m) { return m.closedID; }), peerID());
}

TEST_F(ConnectionTest, StatisticsCountBothDirections) {
  startReady();  // the peer's empty cluster configuration: 2 + 0 + 4 bytes
  conn_->ClusterConfig({{Folder{.ID = "x"}}});
  (void)peerReads();
  // Logged once the write has returned and been counted (the peer's own
  // frames are 6 bytes).
  ASSERT_TRUE(log_.WaitFor("wrote 11 bytes on the wire"));
  auto s = conn_->Statistics();
  EXPECT_EQ(s.OutBytesTotal, 11);  // 2 + 0 + 4 + 5 bytes
  EXPECT_EQ(s.InBytesTotal, 6);
  EXPECT_EQ(s.At, clock_.Now());
}

TEST_F(ConnectionTest, CompressionFollowsTheSetting) {
  TearDown();
  open(CompressAlways);
  startReady();
  // The request is served; its response of 200 bytes goes out compressed.
  peerSends(Request{.ID = 1, .Name = "x", .Size = 200});
  peer_->SetReadDeadline(base::RealClock().Now().Add(base::Seconds(10)));
  uint8_t head[4];
  ASSERT_FALSE(base::ReadFull(*peer_, head));
  EXPECT_EQ(head[0], 0x00);
  EXPECT_EQ(head[1], 0x04);
  EXPECT_EQ(head[2], 0x08);
  EXPECT_EQ(head[3], 0x04);
}

// Out of threads (a process limit reached), a connection ends; the process
// goes on.
using ConnectionDeathTest = ConnectionTest;

TEST_F(ConnectionDeathTest, ATaskThatCannotStartClosesTheConnection) {
  ExpectUnderThreadLimit(0, [this] {
    conn_->Start();
    // Reported at once, on the starting thread.
    const int closed = model_.Locked([](auto& m) { return m.closedCount; });
    bool ok = Check(closed == 1, "closes reported: " + std::to_string(closed));
    ok &= Check(closedText().starts_with("starting a thread: "), "reason: " + closedText());
    ok &= Check(conn_->Closed(), "connection closed");
    // The owner closes the stream and lets the connection go, as after any end.
    ours_->Close();
    conn_.reset();
    return ok;
  });
}

TEST_F(ConnectionDeathTest, ARequestThatFindsNoTaskClosesTheConnection) {
  (void)pool();  // the block buffers' pool, with its reporting thread, is made
  startReady();
  ExpectUnderThreadLimit(0, [this] {
    peerSends(Request{.ID = 1, .Folder = "f", .Name = "a", .Size = 10});
    bool ok = Check(waitClosed(), "connection closed");
    ok &= Check(closedText() ==
                    "serving a request: starting a thread: resource temporarily "
                    "unavailable",
                "reason: " + closedText());
    ok &= Check(model_.Locked([](auto& m) { return m.requests.empty(); }), "nothing served");
    return ok;
  });
}

}  // namespace
}  // namespace tw::protocol
