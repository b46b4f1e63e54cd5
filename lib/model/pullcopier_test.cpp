// The copier: which local source gives each block, what it costs in reads
// and writes, how it is counted, and what a failure stops.
#include <fmt/format.h>

#include <future>
#include <thread>

#include "model/pullpipeline_testing.h"
#include "sha256/sha256.h"

namespace tw::model {
namespace {

using fs::testutil::FaultFS;
using fs::testutil::FaultOp;
using testing::Bytes;
using testing::kBlock;
using testing::kInjected;
using testing::randomBytes;

// Runs the copier on the test's own thread, so once CopyFile returns nothing is still at work and
// the queues and counters can be read without waiting.
class CopierTest : public testing::PipelineFixture {
 protected:
  // What the copier left behind: the shared state of the file, the blocks it passed on for
  // fetching, and the states it sent to the finisher. state is null when planning gave nothing to
  // copy.
  struct Run {
    std::shared_ptr<sharedPullerState> state;
    std::vector<pullBlockState> pulled;
    std::vector<std::shared_ptr<sharedPullerState>> finished;
  };
  // Plans the record and runs one copier over it to the end.
  Run CopyFile(const protocol::FileInfo& rec) {
    auto planned = Plan(rec);
    EXPECT_TRUE(planned.copy.has_value());
    // The expectation above does not end the function, and an ASSERT macro cannot stand in a
    // function that returns a value, so the empty plan needs its own way out before it is
    // dereferenced.
    if (!planned.copy) return {};
    Run r;
    r.state = planned.copy->state;
    copyQueue in(1);
    EXPECT_TRUE(in.TrySend(std::move(*planned.copy)));
    // Closing before the copier starts lets its receive loop take the one queued file and then
    // end; left open, copierRoutine would never return.
    in.Close();
    // Nothing receives while the copier runs on this thread, so each block it may send needs a
    // slot, or the send would block for good.
    pullQueue pullChan(rec.Blocks.size() + 1);
    finishQueue out(2);
    pipe->copierRoutine(in, pullChan, out);
    pullChan.Close();
    out.Close();
    while (auto p = pullChan.TryRecv()) r.pulled.push_back(std::move(*p));
    while (auto s = out.TryRecv()) r.finished.push_back(std::move(*s));
    // A file that waits for fetched blocks reaches the finisher with them.
    const size_t arrivals = r.pulled.empty() || r.state->failed() ? 1 : 0;
    EXPECT_EQ(r.finished.size(), arrivals)
        << "a complete or failed state reaches the finisher once";
    return r;
  }
  // Reads and writes of block data through the folder's filesystem.
  int DataIO() {
    // A running total over all paths, so a caller takes one reading before and one after and
    // compares the difference.
    int n = 0;
    for (auto op :
         {FaultOp::FileRead, FaultOp::FileReadAt, FaultOp::FileWrite, FaultOp::FileWriteAt}) {
      n += faults->Calls(op);
    }
    return n;
  }
};

// The shortcut for zeroes needs both a state that reused nothing and sparse files enabled. Each of
// the other two cases breaks one of these conditions, and the block then has to be fetched because
// no local file holds it.
TEST_F(CopierTest, ABlockOfZeroesCostsNothingOnlyInAFreshSparseFile) {
  const Bytes zeroes(kBlock, 0);
  struct Case {
    std::string what;
    bool disableSparse;
    bool continued;  // a temporary file holds the first block already
    bool free;       // neither read nor written nor fetched
  } cases[] = {
      {"fresh sparse file", false, false, true},
      {"continued temporary file", false, true, false},
      {"sparse files disabled", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg.DisableSparseFiles = c.disableSparse;
    Pipeline();
    // The pointer difference is the index of the case, giving zero-0, zero-1 and zero-2, so that
    // no case meets the files of an earlier one under its own name. It needs c to be a reference
    // into the array, not a copy.
    const std::string name = "zero-" + std::to_string(&c - cases);
    Bytes content = randomBytes(kBlock, 1);
    content.insert(content.end(), zeroes.begin(), zeroes.end());
    const auto rec = Record(name, content);
    ASSERT_TRUE(rec.Blocks[1].IsEmpty());
    if (c.continued) {
      // The earlier attempt got the first block only.
      Bytes temp(content.begin(), content.begin() + kBlock);
      // The filler must not be zero: a tail of zeroes would equal the second block, which would
      // then count as already present in the temporary file.
      temp.resize(content.size(), 0xee);
      OnDisk(TempName(name), temp);
    } else {
      // Only the data block gets a local source, under another name, so the block of zeroes has
      // nowhere to be copied from.
      OnDisk(name + ".src", Bytes(content.begin(), content.begin() + kBlock));
      Local(name + ".src", Bytes(content.begin(), content.begin() + kBlock));
    }
    const int before = DataIO();
    auto run = CopyFile(rec);
    auto counts = run.state->counts();
    if (c.free) {
      // One read and one write for the data block, nothing for the zeroes.
      EXPECT_EQ(DataIO() - before, 2);
      EXPECT_TRUE(run.pulled.empty());
      // This one is the block of zeroes; the data block came from the .src file, whose name
      // differs, and so does not count as origin.
      EXPECT_EQ(counts.copyOrigin, 1);
    } else {
      ASSERT_EQ(run.pulled.size(), 1u) << "found nowhere, so fetched";
      EXPECT_EQ(run.pulled[0].block.Offset, kBlock);
      EXPECT_EQ(counts.copyOrigin, 0);
    }
    faults->Clear();
  }
}

// The extra leading byte moves each block by one: the block for offset kBlock lies at kBlock + 1
// in the current file. The weak-hash finder reports that offset, and the copier must write to the
// block's own offset instead.
TEST_F(CopierTest, ABlockOneBytePastItsOffsetIsWrittenAtItsOwn) {
  Pipeline();
  const Bytes content = randomBytes(4 * kBlock, 2);
  Bytes current = {0x42};
  current.insert(current.end(), content.begin(), content.end());
  OnDisk("f", current);
  Local("f", current);
  auto run = CopyFile(Record("f", content));
  EXPECT_TRUE(run.pulled.empty());
  auto& state = *run.state;
  EXPECT_FALSE(state.failed());
  EXPECT_EQ(state.counts().copyOrigin, 4);
  // A shifted block raises both counters, so the shifted ones are a part of copyOrigin and not an
  // addition to it.
  EXPECT_EQ(state.counts().copyOriginShifted, 4);
  EXPECT_EQ(ReadDisk(TempName("f")), content);
  EXPECT_GT(emitter.BytesCompleted("f1"), 0) << "registered with the progress emitter";
  EXPECT_EQ(faults->Calls(FaultOp::FileClose, "f"), 1) << "the finder's file is closed";
}

// With 80 of 100 blocks at hand, (100 - 80) * 100 / 100 gives 20% changed, which is under the
// threshold of 25.
TEST_F(CopierTest, BelowTheThresholdNoFinderIsBuiltButTheBlockMapIsAsked) {
  cfg.WeakHashThresholdPct = 25;
  Pipeline();
  constexpr int32_t kSmall = 1024;
  // 100 blocks; 80 unchanged at their index, 20 new, one of which another
  // local file holds.
  const Bytes old = randomBytes(100 * kSmall, 3);
  Bytes content = old;
  const Bytes fresh = randomBytes(20 * kSmall, 4);
  std::copy(fresh.begin(), fresh.end(), content.begin() + 80 * kSmall);
  OnDisk("f", old);
  // Indexed with the record's block size, since the copier reads a candidate at its index times
  // that size. In the file other, block 0 is read at offset 0 and written to 85 * 1024 = 87040.
  Local("f", old, kSmall);
  const Bytes block85(content.begin() + 85 * kSmall, content.begin() + 86 * kSmall);
  OnDisk("other", block85);
  Local("other", block85, kSmall);

  auto run = CopyFile(Record("f", content, kSmall));
  auto& state = *run.state;
  // Copies found through the block map use ReadAt, which is counted apart, so they do not disturb
  // this check for a sequential read.
  EXPECT_EQ(faults->Calls(FaultOp::FileRead, "f"), 0) << "no pass over the current file";
  EXPECT_EQ(log.Count({"not weak hashing f: 20% changed, below the threshold of 25%"}), 1u);
  EXPECT_EQ(state.counts().copyOrigin, 80);
  EXPECT_EQ(state.Progress().CopiedFromElsewhere, 1);
  // 80 from the file itself, 1 from the other file and 19 to fetch make up the 100 blocks.
  EXPECT_EQ(run.pulled.size(), 19u);
}

// Old and new content share no block, so the change is 100% and the threshold does not decide; the
// missing weak hashes do. The block map has no match in f either, hence no open at all.
TEST_F(CopierTest, ARecordWithoutWeakHashesBuildsNoFinder) {
  Pipeline();
  const Bytes content = randomBytes(2 * kBlock, 5);
  const Bytes current = randomBytes(3 * kBlock, 6);
  OnDisk("f", current);
  Local("f", current);
  auto run = CopyFile(Record("f", content, kBlock, /*weak=*/false));
  EXPECT_EQ(log.Count({"not weak hashing f. file did not contain any weak hashes"}), 1u);
  EXPECT_EQ(faults->Calls(FaultOp::Open, "f"), 0);
  EXPECT_EQ(run.pulled.size(), 2u);
}

TEST_F(CopierTest, AStaleBlockMapCandidateIsSkippedAndTheNextTried) {
  Pipeline();
  const Bytes block = randomBytes(kBlock, 7);
  // Candidates come in path order, so the stale copy is offered first. With the names the other
  // way round the good copy would end the search before the stale one was read.
  for (const char* name : {"a-stale", "b-good"}) {
    OnDisk(name, block);
    Local(name, block);
  }
  // Changed behind the index's back.
  OnDisk("a-stale", randomBytes(kBlock, 8));

  auto run = CopyFile(Record("new", block));
  EXPECT_TRUE(run.pulled.empty());
  EXPECT_EQ(run.state->Progress().CopiedFromElsewhere, 1);
  EXPECT_EQ(log.Count({"Finder failed to verify buffer", "hash mismatch"}), 1u);
  EXPECT_EQ(ReadDisk(TempName("new")), block);
  // The database still lists the stale copy.
  std::vector<std::string> listed;
  // Returning false asks for the next candidate, so this walks the whole list, where the copier
  // stops at its first verified one. The record serves only to compute the hash.
  model.finder().Iterate(std::vector<std::string>{"f1"}, Record("x", block).Blocks[0].Hash,
                         [&](std::string_view, std::string_view file, int32_t) {
                           listed.emplace_back(file);
                           return false;
                         });
  EXPECT_EQ(listed, (std::vector<std::string>{"a-stale", "b-good"}));
}

// The copier compares just the path of a candidate with the file's name, not its folder, so a copy
// in f2 counts as origin for a file of f1.
TEST_F(CopierTest, ABlockInASameNamedFileOfAnotherFolderCountsAsOrigin) {
  auto fs2 = std::make_shared<FaultFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, dir / "f2"));
  auto cfg2 = Folder("f2", fs2);
  std::shared_ptr<db::FileSet> set2 = db::NewFileSet("f2", fs2, *db);
  // The copier takes its list of folders from the model when it starts on a file, so f2 has to be
  // added before the copy.
  model.AddFolder(cfg2, set2);
  Pipeline();
  const Bytes block = randomBytes(kBlock, 9);
  dir.Write("f2/same", std::string(block.begin(), block.end()));
  auto there = Record("same", block);
  set2->Update(protocol::LocalDeviceID, {there});

  auto run = CopyFile(Record("same", block));
  EXPECT_TRUE(run.pulled.empty());
  EXPECT_EQ(run.state->counts().copyOrigin, 1);
  // The read went through the second folder's filesystem, which shows where the block came from.
  EXPECT_EQ(fs2->Calls(FaultOp::FileReadAt, "same"), 1);
}

// The copier sends a file to the finisher only when it is complete or
// failed by the copier's end; the fetch of each pulled block sends it after
// its block. Whichever ends last, the finisher must see the file complete
// once: here it looks at each arrival as soon as it comes.
TEST_F(CopierTest, AFileIsFinishedOnceWhetherItsFetchOrItsCopyEndsLast) {
  Pipeline();
  const Bytes here = randomBytes(kBlock, 12);
  OnDisk("src", here);
  Local("src", here);
  for (bool fetchedFirst : {true, false}) {
    SCOPED_TRACE(fetchedFirst ? "fetched block first" : "copied block first");
    // One block is copied from src, the other fetched.
    Bytes content = here;
    const Bytes away = randomBytes(kBlock, 13);
    content.insert(content.end(), away.begin(), away.end());
    const std::string name = fetchedFirst ? "fetched-first" : "copied-first";
    auto planned = Plan(Record(name, content));
    ASSERT_TRUE(planned.copy.has_value());
    auto& order = planned.copy->blocks;
    ASSERT_EQ(order.size(), 2u);
    // The copied block is the one at offset 0. For fetchedFirst a leading offset 0 is swapped to
    // the back; otherwise a leading offset other than 0 is.
    if ((order[0].Offset == 0) == fetchedFirst) std::swap(order[0], order[1]);
    auto state = planned.copy->state;
    int closedNow = 0;
    std::promise<void> arrived;
    if (fetchedFirst) {
      // The copier reads src only once the fetch's arrival was looked at.
      auto seen = arrived.get_future().share();
      // Holds the copier inside its read of src until the fetch thread has called finalClose, then
      // returns no error so that the read goes on. A shared future is used because the stored
      // callback must be copyable.
      faults->Inject(FaultOp::FileReadAt, "src", [seen](FaultOp, std::string_view) {
        seen.wait();
        return base::Error();
      });
    }
    copyQueue in(1);
    ASSERT_TRUE(in.TrySend(std::move(*planned.copy)));
    in.Close();
    pullQueue pullChan(0);
    finishQueue out(4);
    // Follows the steps of pullBlock, then looks at the state as the finisher would, at the point
    // where pullBlock would send it.
    std::thread fetch([&] {
      while (auto p = pullChan.Recv()) {
        auto w = p->state->tempFile();
        ASSERT_TRUE(w.has_value());
        const auto off = static_cast<size_t>(p->block.Offset);
        EXPECT_FALSE(w->WriteAt(std::span(content).subspan(off, kBlock), p->block.Offset));
        p->state->pullDone(p->block);
        p->state->syncIfComplete();
        closedNow += p->state->finalClose().first ? 1 : 0;
        // Comes after finalClose, so the copier cannot complete the file before that look. A
        // promise can be set only once, which holds as one block is fetched per round.
        arrived.set_value();
      }
    });
    pipe->copierRoutine(in, pullChan, out);
    pullChan.Close();
    // After the join this thread alone touches closedNow, so the plain int needs no lock.
    fetch.join();
    faults->Clear();
    out.Close();
    while (auto s = out.TryRecv()) closedNow += (*s)->finalClose().first ? 1 : 0;
    // With the fetch first, its look finds the file incomplete and adds 0, and the copier's
    // arrival adds 1.
    EXPECT_EQ(closedNow, 1);
    EXPECT_FALSE(state->failed());
    EXPECT_EQ(state->Progress().Pulled, 1);
    EXPECT_EQ(ReadDisk(TempName(name)), content);
  }
}

TEST(VerifyBuffer, LengthFirstThenHash) {
  const Bytes ten(10, 'x');
  protocol::BlockInfo b;
  // The hash is still unset and would not match either, so this message proves that the length is
  // compared first.
  b.Size = 11;
  EXPECT_EQ(verifyBuffer(ten, b).Text(), "length mismatch 10 != 11");

  b.Size = 10;
  b.Hash = protocol::BlockHash(Bytes(32, 0xab));
  const auto d = sha256::Sum256(ten);
  std::string hex;
  for (auto c : d) hex += fmt::format("{:02x}", c);
  std::string want = "hash mismatch " + hex + " != ";
  for (int i = 0; i < 32; i++) want += "ab";
  EXPECT_EQ(verifyBuffer(ten, b).Text(), want);

  b.Hash = protocol::BlockHash(d);
  // An empty error converts to false, so this means the buffer was accepted.
  EXPECT_FALSE(verifyBuffer(ten, b));
}

// The block is found in src but cannot be written, and the copier leaves its loop before counting
// it or trying the other two.
TEST_F(CopierTest, AFailedWriteStopsTheFile) {
  Pipeline();
  const Bytes content = randomBytes(3 * kBlock, 10);
  OnDisk("src", content);
  Local("src", content);
  faults->Fail(FaultOp::FileWriteAt, TempName("f"), kInjected);
  auto run = CopyFile(Record("f", content));
  auto& state = *run.state;
  EXPECT_EQ(state.failed().Text(), "dst write: injected");
  EXPECT_TRUE(run.pulled.empty()) << "nothing more goes to the puller";
  EXPECT_EQ(faults->Calls(FaultOp::FileWriteAt, TempName("f")), 1);
  const auto p = state.Progress();
  EXPECT_EQ(p.CopiedFromElsewhere, 0) << "no block counts as done";
  EXPECT_EQ(p.Total, 3);
}

// copyBlocks returns before it registers the state or looks at a block, and copierRoutine still
// sends the failed state on, which CopyFile checks.
TEST_F(CopierTest, AStateWhoseTemporaryFileCannotBeMadeGoesStraightToTheFinisher) {
  Pipeline();
  faults->Fail(FaultOp::OpenFile, TempName("f"), kInjected);
  auto run = CopyFile(Record("f", randomBytes(2 * kBlock, 11)));
  EXPECT_EQ(run.state->failed().Text(), "dst create: injected");
  EXPECT_TRUE(run.pulled.empty());
  EXPECT_EQ(emitter.BytesCompleted("f1"), 0) << "never registered";
}

}  // namespace
}  // namespace tw::model
