// Serving block requests against real files, a real FileSet and a fake
// runner: the refusals in their order, reading from temporary and real
// files, entries swapped in under the checks, and the recheck of a file
// whose data no longer matches the index.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "db/leveldb.h"
#include "db/leveldb_dbinstance.h"
#include "fs/faultfs.h"
#include "model/model_testing.h"
#include "model/tempname.h"
#include "protocol/protocol.h"
#include "scanner/adler32.h"
#include "sha256/sha256.h"

namespace tw::model {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;
using testing::dev;
using testing::FakeRunner;
using testing::kMe;
using testing::kPeer;
using testing::LogCapture;
using testing::ModelFixture;

// The folders set up below are shared with kPeer alone, so requests from this device meet the
// sharing check.
const protocol::DeviceID kStranger = dev(0x33);
// The block length the recheck tests count on: a file of 2 * kBlock, 262144 bytes, is expected to
// be indexed as two blocks.
constexpr int32_t kBlock = 131072;

std::vector<uint8_t> sha(std::string_view s) {
  auto d = sha256::Sum256(s);
  return {d.begin(), d.end()};
}

uint32_t adler(std::string_view s) {
  return scanner::Adler32Update(scanner::kAdler32Start,
                                {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Two lowercase digits per byte, the form the recheck's mismatch line is logged in, so a test can
// search for the full text.
std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Sets up two folders shared with kPeer, f1 with files and f2 without, started in a model whose
// runners are fakes. Tests send a request through Request, then look at its answer, the buffer,
// the outgoing byte total and the scans that reached the runner.
class RequestTest : public ModelFixture {
 protected:
  void SetUp() override {
    dir.Write("f1/a", "hello world");
    dir.Write("f1/sub/b", "below");
    dir.Write("f1/ign", "ignored");
    dir.Write("f1/.tarnwick/ignoreList", "ign\n");
    // A link to the sibling directory, so ln/b leads to the existing file sub/b and a refusal must
    // come from the link, not from a missing file.
    std::filesystem::create_directory_symlink("sub", dir / "f1/ln");
    f = Folder("f1", "", {kPeer});
    Configure(f);
    other = Folder("f2", "", {kPeer});
    Configure(other);
    Make();
    for (const auto& fc : {f, other}) {
      model->AddFolder(fc);
      model->StartFolder(fc.ID);
    }
    runner = runners.Latest("f1");
  }
  // The defaults describe a plain request by kPeer for f1, so a row spells out fields only up to
  // the last one it changes. The rows fill it by position: reordering the fields would change
  // their meaning.
  struct Req {
    std::string name;
    int64_t offset = 0;
    size_t size = 0;
    std::vector<uint8_t> hash;
    uint32_t weak = 0;
    bool fromTemporary = false;
    protocol::DeviceID device = kPeer;
    std::string folder = "f1";
  };
  base::Error Request(const Req& r) {
    // Zeroed for each request, so zeros after a refusal show that no file data reached the buffer.
    buf.assign(r.size, 0);
    return model->Request(r.device, r.folder, r.name, r.offset, r.hash, r.weak, r.fromTemporary,
                          buf);
  }
  std::string Served() const { return {buf.begin(), buf.end()}; }
  // Adding 0 leaves the total as it is and returns it.
  int64_t Outgoing() { return ModelTestPeer::folderStatRef(*model, "f1")->AddOutgoing(0); }
  // Wraps the real filesystem of f1 and installs the wrapper in the model, so the file calls made
  // by Request pass through it. Each call makes a new wrapper with its own hooks and call counts.
  std::shared_ptr<FaultFS> Faults() {
    auto faults = std::make_shared<FaultFS>(f.Filesystem());
    ModelTestPeer::setFolderFilesystem(*model, "f1", faults);
    return faults;
  }
  // Calls the model's scan directly rather than through the runner, so it leaves no entry in the
  // fake's scans and a test can still expect that list to be empty.
  base::Error Scan() { return model->internalScanFolderSubdirs({}, "f1", {}); }
  std::optional<protocol::FileInfo> Local(const std::string& name) {
    return model->CurrentFolderFile("f1", name);
  }

  config::FolderConfiguration f, other;
  std::shared_ptr<FakeRunner> runner;
  std::vector<uint8_t> buf;
};

TEST_F(RequestTest, RefusalsComeInTheirOrderWithTheirAnswers) {
  // A paused configuration in the model's table, as no commit leaves it
  // (a commit drops the folder; see the test below): the pause check alone.
  auto paused = other;
  paused.Paused = true;
  model->updateFolder(paused);
  // Gives a local record to compare with afterwards; a recheck that withdrew it would mark it
  // invalid and raise its sequence.
  ASSERT_FALSE(Scan());
  const auto a = *Local("a");
  LogCapture logs;
  struct Row {
    std::string what;
    Req req;
    base::Error want;
    std::string log;
  };
  // Rows are built to fail more than one check where order matters, so the answer tells which came
  // first. An offset of -1 in the unknown folder nope must give ErrInvalid, since a folder lookup
  // would have given ErrNoSuchFile. The size row is one byte over the limit, 16777217. The last
  // row has size 0 and a hash that cannot match: it must be refused without a recheck, whose block
  // index is the offset divided by the size.
  const std::vector<Row> rows = {
      {"negative offset before any lookup",
       {"a", -1, 4, {}, 0, false, kPeer, "nope"},
       protocol::ErrInvalid,
       ""},
      {"over 16 MiB before any lookup",
       {"a", 0, (16u << 20) + 1, {}, 0, false, kPeer, "nope"},
       protocol::ErrInvalid,
       ""},
      {"a name Canonicalize refuses", {"../f1/a", 0, 4}, protocol::ErrInvalid, ""},
      {"a paused folder, even unshared",
       {"a", 0, 4, {}, 0, false, kStranger, "f2"},
       protocol::ErrInvalid,
       "Request from " + kStranger.String() + " for file a in paused folder \"f2\""},
      {"an unshared folder",
       {"a", 0, 4, {}, 0, false, kStranger},
       protocol::ErrNoSuchFile,
       "Request from " + kStranger.String() + " for file a in unshared folder \"f1\""},
      {"a folder the model does not hold",
       {"a", 0, 4, {}, 0, false, kPeer, "nope"},
       protocol::ErrNoSuchFile,
       "in unshared folder \"nope\""},
      {"the ignore file",
       {".tarnwick/ignoreList", 0, 4},
       protocol::ErrNoSuchFile,
       "REQ(in) for internal file"},
      {"an ignored file", {"ign", 0, 4}, protocol::ErrNoSuchFile, "REQ(in) for ignored file"},
      {"a file below a symbolic link",
       {"ln/b", 0, 4},
       protocol::ErrNoSuchFile,
       "REQ(in) traversal check"},
      {"a directory", {"sub", 0, 4}, protocol::ErrNoSuchFile, ""},
      {"empty data that fails to verify", {"a", 0, 0, sha("x")}, protocol::ErrNoSuchFile, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Keeps a line logged by an earlier row from satisfying this one.
    logs.Clear();
    EXPECT_EQ(Request(row.req), row.want);
    // An empty log means the row makes no claim about logging.
    if (!row.log.empty()) {
      EXPECT_TRUE(logs.Contains(row.log));
    }
  }
  // The unshared request is logged as information, the others only in
  // debug lines; nothing was rechecked or counted.
  EXPECT_TRUE(runner->Locked([](FakeRunner& r) { return r.scans.empty(); }));
  EXPECT_FALSE(Local("a")->IsInvalid());
  EXPECT_EQ(Local("a")->Sequence, a.Sequence);
  EXPECT_EQ(Outgoing(), 0);
}

TEST_F(RequestTest, AFolderPausedThroughTheConfigurationIsNotServed) {
  // Served once before the pause, so the later refusal can be put down to the pause.
  ASSERT_EQ(Request({"a", 0, 5}), base::Error());
  ASSERT_EQ(Served(), "hello");
  auto paused = f;
  paused.Paused = true;
  // The wait lets the commit take effect before the next request; without it the folder might
  // still be served.
  wrapper->SetFolder(paused).waiter.Wait();
  // The commit took the folder out of the model's table: it reads as
  // unshared.
  LogCapture logs;
  EXPECT_EQ(Request({"a", 0, 5}), protocol::ErrNoSuchFile);
  EXPECT_EQ(Served(), std::string(5, '\0'));
  EXPECT_TRUE(
      logs.Contains("Request from " + kPeer.String() + " for file a in unshared folder \"f1\""));
}

// A peer may ask for unshared folders without end; the operator learns of
// it once per connection, the rest goes to the debug log.
TEST_F(RequestTest, UnsharedRequestsAreInformationOncePerConnection) {
  using modelview::testing::FakeConnection;
  // Registers a new connection for the stranger, which gives it one more unshared request logged
  // as information.
  auto connect = [&] {
    auto c = std::make_shared<FakeConnection>(kStranger);
    c->SetReceiver(model.get());
    model->AddConnection(c, {});
    return c;
  };
  const std::string line = "Request from " + kStranger.String() + " for file a in unshared folder";
  LogCapture logs;
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    auto c = connect();
    for (int i = 0; i < 50; i++) {
      ASSERT_EQ(Request({"a", 0, 4, {}, 0, false, kStranger}), protocol::ErrNoSuchFile);
    }
    // The log is not cleared between rounds, so the counts add up: 1 and 49 after the first round,
    // 2 and 98 after the second.
    EXPECT_EQ(logs.Count({"INFO: ", line}), static_cast<size_t>(round));
    EXPECT_EQ(logs.Count({"DEBUG: ", line}), static_cast<size_t>(49 * round));
    c->Close();
    // The next round must not connect before this close has been reported, or it would not start
    // as a new connection.
    ASSERT_TRUE(c->WaitFor([](FakeConnection& f) { return f.closedReported == 1; }));
  }
}

TEST_F(RequestTest, ReadingFromTemporaryAndRealFiles) {
  // Both files are 8 bytes long but differ in content, so the bytes served tell which one was
  // read.
  dir.Write("f1/" + TempName("t"), "TEMPDATA");
  dir.Write("f1/t", "realdata");
  struct Row {
    std::string what;
    Req req;
    base::Error want;
    std::string served;
  };
  // The real file is a fallback only when a temporary file exists but cannot be read or fails to
  // verify; with no temporary file the request ends there. The range past the end asks a for bytes
  // 6 to 15 of its 11: the short read of 5 bytes is a generic error, not a missing file.
  const std::vector<Row> rows = {
      {"a range as read, without hashes", {"a", 6, 5}, {}, "world"},
      {"a strong hash that matches", {"a", 0, 5, sha("hello")}, {}, "hello"},
      {"a weak hash alone that matches", {"a", 0, 5, {}, adler("hello")}, {}, "hello"},
      {"a weak hash alone that does not",
       {"a", 0, 5, {}, adler("jello")},
       protocol::ErrNoSuchFile,
       ""},
      {"from the temporary file", {"t", 0, 8, sha("TEMPDATA"), 0, true}, {}, "TEMPDATA"},
      {"a temporary file that fails to verify falls back to the real one",
       {"t", 0, 8, sha("realdata"), 0, true},
       {},
       "realdata"},
      {"no temporary file: not even the real one",
       {"a", 0, 5, {}, 0, true},
       protocol::ErrNoSuchFile,
       ""},
      {"a range past the end", {"a", 6, 10}, protocol::ErrGeneric, ""},
      {"a file that does not exist", {"missing", 0, 4}, protocol::ErrNoSuchFile, ""},
  };
  // Grows with successful rows only: 5, 10, 15, unchanged on the weak mismatch, then 23 and 31.
  // Comparing after each row shows that a refusal adds nothing and that a fallback is counted
  // once.
  int64_t served = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Request(row.req), row.want);
    if (!row.want) {
      EXPECT_EQ(Served(), row.served);
      served += static_cast<int64_t>(row.served.size());
    }
    EXPECT_EQ(Outgoing(), served);
  }
}

TEST_F(RequestTest, WithTemporaryIndexesDisabledTheFlagIsIgnored) {
  auto noTemp = f;
  noTemp.DisableTempIndexes = true;
  model->updateFolder(noTemp);
  // No hash is sent, so this data would pass verification if it were read, and the answer would be
  // TEMPO instead of hello.
  dir.Write("f1/" + TempName("a"), "TEMPORARY!!");
  EXPECT_FALSE(Request({"a", 0, 5, {}, 0, true}));
  EXPECT_EQ(Served(), "hello");
}

TEST_F(RequestTest, AFileGoneBetweenTheChecksAndTheReadIsNoSuchFile) {
  auto faults = Faults();
  // Runs as the file is about to be opened. Returning no error lets the real open go ahead, and it
  // then fails because the file is gone; that must read as ErrNoSuchFile and not as ErrGeneric.
  faults->Inject(FaultOp::OpenFile, "a", [&](FaultOp, std::string_view) {
    std::filesystem::remove(dir / "f1/a");
    return base::Error();
  });
  EXPECT_EQ(Request({"a", 0, 5}), protocol::ErrNoSuchFile);
  EXPECT_EQ(faults->Calls(FaultOp::Lstat, "a"), 1);  // it passed the check
}

// An entry swapped in for the file after the checks, just before it is
// opened, is never read through.
TEST_F(RequestTest, AnEntrySwappedInAfterTheChecksIsNeverFollowed) {
  dir.Write("outside", "SECRET");
  struct Row {
    std::string what;
    std::function<void(const std::string& path)> swap;
  };
  // The entries are stopped at different points. A link fails the open itself, because of
  // O_NOFOLLOW. The pipe opens at once thanks to O_NONBLOCK, where a plain open would wait for a
  // writer and hang the test, and is then refused, like the directory, because the open descriptor
  // is not a regular file.
  const std::vector<Row> rows = {
      {"a symbolic link out of the folder",
       [&](const std::string& p) { std::filesystem::create_symlink(dir / "outside", p); }},
      {"a symbolic link inside the folder",
       [&](const std::string& p) { std::filesystem::create_symlink("sub/b", p); }},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A regular file has to stand here again for each row, or the Lstat check would refuse the
    // request before the swap happens.
    dir.Write("f1/a", "hello");
    auto faults = Faults();
    faults->Inject(FaultOp::OpenFile, "a", [&](FaultOp, std::string_view) {
      const std::string p = dir / "f1/a";
      std::filesystem::remove(p);
      row.swap(p);
      return base::Error();
    });
    EXPECT_EQ(Request({"a", 0, 5}), protocol::ErrNoSuchFile);
    EXPECT_EQ(Served(), std::string(5, '\0'));
    // Shows that the request got past the checks and that the swap took place.
    EXPECT_EQ(faults->Calls(FaultOp::OpenFile, "a"), 1);
    // Removes a link itself and not its target, so the next row's write does not go through it.
    std::filesystem::remove_all(dir / "f1/a");
  }
  EXPECT_EQ(Outgoing(), 0);
}

// ---- Recheck ----

class RecheckTest : public RequestTest {
 protected:
  // Leaves the index and the disk in disagreement: the record holds the hashes of two blocks of a,
  // while the file now holds b. The length is unchanged, so reads still fill the buffer and fail
  // only at verification.
  void SetUp() override {
    RequestTest::SetUp();
    dir.Write("f1/big", std::string(2 * kBlock, 'a'));
    ASSERT_FALSE(Scan());
    before = *Local("big");
    ASSERT_EQ(before.Blocks.size(), 2u);
    // Changed behind the scanner's back.
    dir.Write("f1/big", std::string(2 * kBlock, 'b'));
  }
  // The hash the index promised for block i, which a peer relying on that index would send.
  std::vector<uint8_t> Hash(size_t i) {
    return {before.Blocks[i].Hash.begin(), before.Blocks[i].Hash.end()};
  }
  protocol::FileInfo before;
};

TEST_F(RecheckTest, ARecordThatPromisedTheBlockIsInvalidatedAndRescannedBeforeTheAnswer) {
  LogCapture logs;
  std::optional<protocol::FileInfo> atRescan;
  runner->Locked([&](FakeRunner& r) {
    // Reads the record while the rescan is being asked for, which shows that the invalid record
    // was stored before the scan and not after it.
    r.onScan = [&](const std::vector<std::string>&) {
      atRescan = Local("big");
      return base::Error();
    };
    return 0;
  });
  // Offset 131072 divided by size 131072 gives block index 1, whose recorded hash equals the
  // requested one, so the recheck goes through.
  EXPECT_EQ(Request({"big", kBlock, kBlock, Hash(1)}), protocol::ErrNoSuchFile);

  EXPECT_EQ(runner->Locked([](FakeRunner& r) { return r.scans; }),
            std::vector<std::vector<std::string>>{{"big"}});
  ASSERT_TRUE(atRescan);
  EXPECT_TRUE(atRescan->IsInvalid());
  EXPECT_TRUE(atRescan->Blocks.empty());
  EXPECT_EQ(atRescan->ModifiedBy, kMe.Short());
  // The version stays as it was while the sequence rises: the record is withdrawn without claiming
  // a new version of the file.
  EXPECT_EQ(atRescan->Version.Compare(before.Version), protocol::Ordering::Equal);
  EXPECT_GT(atRescan->Sequence, before.Sequence);
  EXPECT_TRUE(logs.Contains("recheckFile: " + kPeer.String() + ": \"f1\" / \"big\""));
  EXPECT_EQ(Outgoing(), 0);
}

TEST_F(RecheckTest, AHashTheRecordDoesNotHoldChangesNothing) {
  LogCapture logs;
  auto wrong = sha("something else");
  // The hash matches neither the disk nor block 0 of the record. The index never promised this
  // data, so the recheck stops before touching the record.
  EXPECT_EQ(Request({"big", 0, kBlock, wrong}), protocol::ErrNoSuchFile);
  EXPECT_TRUE(runner->Locked([](FakeRunner& r) { return r.scans.empty(); }));
  EXPECT_FALSE(Local("big")->IsInvalid());
  EXPECT_EQ(Local("big")->Sequence, before.Sequence);
  EXPECT_TRUE(logs.Contains("\"big\" i=0: hash mismatch " + hex(Hash(0)) + " != " + hex(wrong)));
}

TEST_F(RecheckTest, ABlockIndexPastTheRecordIsTooFar) {
  // Without the growth, a read at 262144 would hit the end of the file and answer ErrGeneric
  // before any recheck. Now the read succeeds, and index 262144 / 131072 = 2 is past the record's
  // blocks 0 and 1.
  dir.Write("f1/big", std::string(3 * kBlock, 'b'));  // grew since the scan
  LogCapture logs;
  EXPECT_EQ(Request({"big", 2 * kBlock, kBlock, Hash(0)}), protocol::ErrNoSuchFile);
  EXPECT_TRUE(logs.Contains("\"big\" i=2: block index too far"));
  EXPECT_TRUE(runner->Locked([](FakeRunner& r) { return r.scans.empty(); }));
  EXPECT_FALSE(Local("big")->IsInvalid());
}

// A store that runs a hook once, right after a chosen key was read.
class hookedStore final : public db::Store {
 public:
  explicit hookedStore(std::unique_ptr<db::Store> inner) : inner_(std::move(inner)) {}
  void AfterReading(std::string key, std::function<void()> fn) {
    std::lock_guard g(mu_);
    key_ = std::move(key);
    hook_ = std::move(fn);
  }
  // Reads before running the hook, so the caller gets the old value even if the hook stores a new
  // one.
  base::Result<std::string> Get(std::string_view key, const db::Snapshot* snap) override {
    auto value = inner_->Get(key, snap);
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      // Cleared as it is taken, so a read of the same key from inside the hook does not start it
      // again. It runs after the lock is released, because its own reads come back through Get and
      // would block on mu_.
      if (hook_ && key == key_) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
    return value;
  }
  base::Error Put(std::string_view key, std::string_view value) override {
    return inner_->Put(key, value);
  }
  base::Error Delete(std::string_view key) override { return inner_->Delete(key); }
  base::Error Write(const db::WriteBatch& batch) override { return inner_->Write(batch); }
  std::unique_ptr<db::Snapshot> NewSnapshot() override { return inner_->NewSnapshot(); }
  std::unique_ptr<db::StoreIterator> NewIterator(const db::Range& range,
                                                 const db::Snapshot* snap) override {
    return inner_->NewIterator(range, snap);
  }

 private:
  const std::unique_ptr<db::Store> inner_;
  std::mutex mu_;
  std::string key_;
  std::function<void()> hook_;
};

class RecheckRaceTest : public RecheckTest {
 protected:
  // Replaces the fixture's database with one opened through hookedStore. This has to come before
  // RecheckTest::SetUp, which builds the model and scans, so that the model works on the hooked
  // store.
  void SetUp() override {
    db.reset();
    auto real = db::LevelDBOpener();
    auto hooked = [this](base::Result<std::unique_ptr<db::Store>> s)
        -> base::Result<std::unique_ptr<db::Store>> {
      // A failed open is passed on unwrapped, leaving store unset.
      if (!s) return s;
      auto h = std::make_unique<hookedStore>(std::move(*s));
      // Keeps a plain pointer before ownership moves on to the database, as the test needs it to
      // set the hook.
      store = h.get();
      return h;
    };
    db::StoreOpener opener{
        .open = [=](const std::string& p) { return hooked(real.open(p)); },
        .recover = [=](const std::string& p) { return hooked(real.recover(p)); },
    };
    auto opened = db::openWith(dir / "index", opener);
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    RecheckTest::SetUp();
  }
  hookedStore* store = nullptr;  // owned by db
};

TEST_F(RecheckRaceTest, ARecordStoredWhileTheRecheckRunsIsNotReplacedByTheStaleOne) {
  // The puller puts a newer version in place and stores its record just
  // after the recheck has read the old one.
  protocol::FileInfo pulled = before;
  pulled.Sequence = 0;
  pulled.ModifiedS += 10;
  pulled.ModifiedBy = kPeer.Short();
  // Counts one more change by the peer, so this version is newer than the one in before.
  pulled.Version = before.Version.Update(kPeer.Short());
  // Has to be the exact key under which the local record is stored, as the hook compares whole
  // keys.
  auto key = db->deviceKey("f1", db::deviceBytes(protocol::LocalDeviceID), "big");
  ASSERT_TRUE(key);
  // Set only now, so the reads of the setup scan cannot use it up. The recheck's read returns the
  // old record, the hook then stores pulled under a new sequence, and the conditional update finds
  // that the sequence it read is no longer current and gives up.
  store->AfterReading(*key, [&] { model->updateLocalsFromPulling("f1", {pulled}); });

  EXPECT_EQ(Request({"big", kBlock, kBlock, Hash(1)}), protocol::ErrNoSuchFile);
  auto now = Local("big");
  ASSERT_TRUE(now);
  // An overwrite by the stale record would show up here as an invalid record with the old version
  // and time.
  EXPECT_FALSE(now->IsInvalid());
  EXPECT_EQ(now->Version.Compare(pulled.Version), protocol::Ordering::Equal);
  EXPECT_EQ(now->ModifiedS, pulled.ModifiedS);
}

}  // namespace
}  // namespace tw::model
