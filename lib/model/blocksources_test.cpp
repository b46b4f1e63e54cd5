// Block sources and outgoing requests: which devices Availability lists,
// how leastBusy spreads requests, and what requestGlobal sends and counts.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db/set.h"
#include "model/deviceactivity.h"
#include "model/model_testing.h"

namespace tw::model {
namespace {

using modelview::testing::FakeConnection;
using testing::dev;
using testing::kPeer;
using testing::ModelFixture;

// Shares the folder but is never connected and announces nothing, so no expected list may name it.
const protocol::DeviceID kOther = dev(0x44);

// Runs a model with one folder shared with kPeer and kOther. A test calls Start first, then
// Connect for a peer that should be reachable, and scripts or inspects that peer's fake through
// `conns`.
class BlockSourcesTest : public ModelFixture {
 protected:
  void Start(const std::string& id = "f1") {
    config::DeviceConfiguration other;
    other.DeviceID = kOther;
    cfg.Devices->push_back(other);
    f = Folder(id, "", {kPeer, kOther});
    Configure(f);
    Make();
    model->AddFolder(f);
    model->StartFolder(f.ID);
  }
  void Connect(const protocol::DeviceID& d) {
    auto c = std::make_shared<FakeConnection>(d);
    conns[d] = c;
    ModelTestPeer::setConnection(*model, c);
  }
  // Adding 0 changes nothing and returns the running total, which makes it a plain read.
  int64_t Incoming() { return ModelTestPeer::folderStatRef(*model, f.ID)->AddIncoming(0); }

  config::FolderConfiguration f;
  std::map<protocol::DeviceID, std::shared_ptr<FakeConnection>> conns;
};

TEST_F(BlockSourcesTest, SourcesComeFromTheIndexAndFromTemporaryFiles) {
  Start();
  // The peer holds the global version of "file".
  protocol::FileInfo file;
  file.Name = "file";
  file.Size = 10 * 131072;
  file.Version = file.Version.Update(kPeer.Short());
  model->folderFiles("f1")->Update(kPeer, {file});
  // Read back from the model, so that version and size are those it holds as global.
  auto global = *model->CurrentGlobalFile("f1", "file");
  protocol::BlockInfo block;
  block.Offset = 393216;  // index 3 in blocks of 131072 bytes
  block.Size = 131072;

  struct Row {
    std::string what;
    bool connected;
    bool paused;               // the peer paused the folder
    std::vector<int32_t> has;  // blocks the peer announced from its temporary file
    // With 0 the file counts in blocks of 131072 bytes, so offset 393216 is index 3; with 262144
    // the division gives 1.5, rounded down to index 1.
    int32_t blockSize;         // of the record; 0: none stored
    std::vector<Availability> want;
  };
  const std::vector<Row> rows = {
      {"connected", true, false, {}, 0, {{kPeer, false}}},
      {"not connected", false, false, {}, 0, {}},
      {"paused by the peer", true, true, {}, 0, {}},
      {"paused, with the block in its temporary file", true, true, {3}, 0, {{kPeer, true}}},
      {"listed twice", true, false, {3}, 0, {{kPeer, false}, {kPeer, true}}},
      {"temporary blocks need no connection test", false, false, {3}, 0, {{kPeer, true}}},
      {"another block of the temporary file", false, false, {2}, 0, {}},
      {"blocks of 256 KiB: index 1", false, false, {1}, 262144, {{kPeer, true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the connection, pause list and announced blocks of the row before, so that each row
    // starts from nothing.
    ModelTestPeer::forgetDevice(*model, kPeer);
    if (row.connected) Connect(kPeer);
    // The folder stands second in the list, so a look at the first entry alone would miss it.
    if (row.paused) ModelTestPeer::setRemotePaused(*model, kPeer, {"other", "f1"});
    auto g = global;
    g.RawBlockSize = row.blockSize;
    if (!row.has.empty()) {
      protocol::FileDownloadProgressUpdate u;
      u.Name = "file";
      // Availability looks the block up by folder, name and version, so the announcement carries
      // the version of the record asked about.
      u.Version = g.Version;
      u.BlockIndexes = row.has;
      ModelTestPeer::downloadState(*model, kPeer).Update("f1", {u}, [](const std::string&) {
        return std::optional<int32_t>(10);
      });
    }
    EXPECT_EQ(model->Availability("f1", g, block), row.want);
  }
  EXPECT_TRUE(model->Availability("nope", global, block).empty());
}

TEST(DeviceActivity, LeastBusyTakesTheFirstOfEqualsAndTheLowerCount) {
  const protocol::DeviceID a = dev(1), b = dev(2), c = dev(3);
  struct Row {
    std::string what;
    // Requests under way per device, built up below by calling use() that many times.
    std::map<protocol::DeviceID, int> using_;
    std::vector<Availability> sources;
    std::optional<Availability> want;
  };
  const std::vector<Row> rows = {
      {"no sources", {}, {}, std::nullopt},
      {"equals", {}, {{a}, {b}}, Availability{a}},
      {"counts 2 and 1", {{a, 2}, {b, 1}}, {{a}, {b}}, Availability{b}},
      {"a device never asked counts 0", {{a, 1}}, {{a}, {c, true}}, Availability{c, true}},
      {"ties after the minimum keep the earlier", {{a, 3}}, {{a}, {b}, {c}}, Availability{b}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    deviceActivity act;
    for (const auto& [d, n] : row.using_) {
      for (int i = 0; i < n; i++) act.use({d});
    }
    // Only a strictly lower count displaces an earlier source: with counts 3, 0, 0 the second
    // wins, not the third.
    EXPECT_EQ(act.leastBusy(row.sources), row.want);
  }
  deviceActivity act;
  act.use({a});
  // Temporary and index sources of a device share one count: two uses less one done leaves 1.
  act.use({a, true});
  act.done({a});
  EXPECT_EQ(act.count(a), 1);
  EXPECT_EQ(act.count(b), 0);
}

TEST_F(BlockSourcesTest, RequestGlobalSendsOnTheConnectionAndCountsOnlySuccess) {
  Start();
  const std::vector<uint8_t> hash(32, 0xab);
  // Nothing is connected yet, so the request fails before it is sent.
  auto err = model->requestGlobal({}, kPeer, "f1", "a", 0, 4, hash, 7, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "requestGlobal: no such device: " + kPeer.String());

  Connect(kPeer);
  // Answers with as many bytes as were asked for, so the 5 requested are the 5 counted.
  conns[kPeer]->serve = [](const FakeConnection::RequestCall& c) {
    return base::Result<std::vector<uint8_t>>(std::vector<uint8_t>(c.size, 'x'));
  };
  auto data = model->requestGlobal({}, kPeer, "f1", "dir/a", 131072, 5, hash, 7, true);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::vector<uint8_t>(5, 'x'));
  EXPECT_EQ(Incoming(), 5);
  auto calls = conns[kPeer]->Locked([](FakeConnection& c) { return c.requests; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].folder, "f1");
  EXPECT_EQ(calls[0].name, "dir/a");
  EXPECT_EQ(calls[0].offset, 131072);
  EXPECT_EQ(calls[0].size, 5);
  EXPECT_TRUE(calls[0].fromTemporary);

  conns[kPeer]->serve = [](const FakeConnection::RequestCall&) {
    return base::Result<std::vector<uint8_t>>(base::Fail(protocol::ErrNoSuchFile));
  };
  auto failed = model->requestGlobal({}, kPeer, "f1", "a", 0, 5, hash, 7, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), protocol::ErrNoSuchFile);
  // The failed request leaves the count at the 5 bytes of the first one.
  EXPECT_EQ(Incoming(), 5);

  // A cancelled caller sends nothing.
  auto [ctx, cancel] = base::WithCancel({});
  cancel();
  EXPECT_FALSE(model->requestGlobal(ctx, kPeer, "f1", "a", 0, 5, hash, 7, false));
  // Two: the answered request and the failed one. The cancelled call stopped before the
  // connection.
  EXPECT_EQ(conns[kPeer]->Locked([](FakeConnection& c) { return c.requests.size(); }), 2u);
}

TEST_F(BlockSourcesTest, ARequestToAPeerThatNeverAnswersEndsWithTheCallersContext) {
  Start();
  Connect(kPeer);
  // The peer never answers: the fake's request waits for the requester's
  // context, as the protocol connection's does.
  conns[kPeer]->serve = [](const FakeConnection::RequestCall& c) {
    // Returns only when the context passed to the request ends, which shows that requestGlobal
    // hands the caller's context on.
    c.ctx.Wait();
    return base::Result<std::vector<uint8_t>>(base::Fail(c.ctx.Err()));
  };
  auto [ctx, cancel] = base::WithCancel({});
  std::promise<base::Result<std::vector<uint8_t>>> res;
  auto done = res.get_future();
  std::thread t([&, ctx = ctx] {
    res.set_value(model->requestGlobal(ctx, kPeer, "f1", "a", 0, 5, {}, 0, false));
  });
  // The request must have reached the connection before cancel(); otherwise the check ahead of
  // sending could end the call and the wait would go untested.
  ASSERT_TRUE(conns[kPeer]->WaitFor([](FakeConnection& c) { return c.requests.size() == 1; }));
  // Still pending before the cancel, so the result can only come from it.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.join();
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrCanceled);
  EXPECT_EQ(Incoming(), 0);
}

TEST_F(BlockSourcesTest, RequestGlobalNamesASecretFolderByItsHash) {
  auto key = foldersecret::NewSecretKey();
  // The folder ID here is the secret itself, so the name sent to the peer must differ from it.
  Start(key->String());
  Connect(kPeer);
  conns[kPeer]->serve = [](const FakeConnection::RequestCall&) {
    return base::Result<std::vector<uint8_t>>(std::vector<uint8_t>{1});
  };
  ASSERT_TRUE(model->requestGlobal({}, kPeer, f.ID, "a", 0, 1, {}, 0, false));
  auto calls = conns[kPeer]->Locked([](FakeConnection& c) { return c.requests; });
  ASSERT_EQ(calls.size(), 1u);
  // The peer sees the key's hash, while the bytes are still counted under the local ID.
  EXPECT_EQ(calls[0].folder, key->Hash());
  EXPECT_EQ(Incoming(), 1);
}

}  // namespace
}  // namespace tw::model
