// File pull planning: adoption, the metadata shortcut, downloads, reuse of
// temporary files, the free-space test and the check of a peer's block list.
#include <sys/stat.h>

#include <functional>

#include "model/pullpipeline_testing.h"

namespace tw::model {
namespace {

using fs::testutil::FaultOp;
using testing::Bytes;
using testing::kBlock;
using testing::kInjected;
using testing::randomBytes;

// Holds permission bits and modification time in a form that can be compared before and after
// planning. The zero defaults stand for a path that is not there.
struct diskEntry {
  mode_t mode = 0;
  int64_t mtimeS = 0;
  int64_t mtimeNs = 0;
};
// Uses stat, which follows links, so for a link row the figures are those of the file it points
// to. A path that cannot be read gives all zeros, which lets the same before and after comparison
// serve rows with nothing on disk.
diskEntry statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

class PlanTest : public testing::PipelineFixture {};

// Each row sets up one combination of disk, local record and configuration, plans the peer's
// record once and checks everything planning leaves behind: job or copy request, disk, events,
// recorded error and queue. The rows share one fixture and are kept apart by their names.
TEST_F(PlanTest, DiskAndIndexDecideBetweenAdoptionShortcutAndDownload) {
  enum class local { none, sameBlocks, otherBlocks };
  enum class outcome { adopt, download, shortcut, shortcutFails };
  struct Row {
    std::string name;
    enum { nothing, same, other, linkToSame } disk;
    local index;
    bool ignorePerms;
    outcome want;
    // What happened on disk since the local record was made (when there is
    // one): nothing, or an edit or mode change no scan has seen yet.
    enum { asRecorded, edited, chmodded } since = asRecorded;
  } rows[] = {
      {"identical-unscanned", Row::same, local::none, false, outcome::adopt},
      {"other-unscanned", Row::other, local::none, false, outcome::download},
      {"link-to-identical", Row::linkToSame, local::none, false, outcome::download},
      {"nothing-on-disk", Row::nothing, local::none, false, outcome::download},
      {"metadata", Row::same, local::sameBlocks, false, outcome::shortcut},
      {"metadata-ignoreperms", Row::same, local::sameBlocks, true, outcome::shortcut},
      {"metadata-chmod-fails", Row::same, local::sameBlocks, false, outcome::shortcutFails},
      {"metadata-over-unscanned-edit", Row::same, local::sameBlocks, false, outcome::download,
       Row::edited},
      {"metadata-over-unscanned-chmod", Row::same, local::sameBlocks, false, outcome::download,
       Row::chmodded},
      {"metadata-over-unscanned-chmod-ignoreperms", Row::same, local::sameBlocks, true,
       outcome::shortcut, Row::chmodded},
      {"metadata-over-unscanned-link", Row::linkToSame, local::sameBlocks, false,
       outcome::download},
      {"metadata-nothing-on-disk", Row::nothing, local::sameBlocks, false, outcome::download},
      {"changed", Row::same, local::otherBlocks, false, outcome::download},
  };
  // Three full blocks and a tail of 100 bytes make four blocks, the count the download rows
  // expect. The second content has the same length, so its size never gives the difference away.
  const Bytes content = randomBytes(3 * kBlock + 100, 1);
  const Bytes other = randomBytes(3 * kBlock + 100, 2);
  // Lies beside the folder's own directory f1 and is reached only through the link rows, so a
  // change to it shows that planning followed a link.
  dir.Write("outside", std::string(content.begin(), content.end()));
  ::chmod((dir / "outside").c_str(), 0600);
  const diskEntry outsideBefore = statOf(dir / "outside");

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cfg.IgnorePerms = r.ignorePerms;
    Pipeline();
    const protocol::FileInfo rec = Record(r.name, content);
    const std::string path = dir / ("f1/" + r.name);
    switch (r.disk) {
      case Row::nothing:
        break;
      case Row::same:
        OnDisk(r.name, content);
        break;
      case Row::other:
        OnDisk(r.name, other);
        break;
      case Row::linkToSame:
        std::filesystem::create_symlink(dir / "outside", path);
        break;
    }
    // Mode 0600 equals the local record's, without which the shortcut rows would count as changed
    // since the scan and turn into downloads. It also differs from the 0644 a shortcut applies.
    if (r.disk == Row::same) ::chmod(path.c_str(), 0600);
    std::optional<protocol::FileInfo> cur;
    if (r.index != local::none) {
      // The local record describes the file as it was scanned: mode 0600
      // and a time of its own, both of which the peer's record changes.
      auto l = Record(r.name, r.index == local::sameBlocks ? content : other);
      l.Permissions = 0600;
      // Being 1000 seconds older than the peer's record, this time lets the checks tell whether
      // planning set the new one.
      l.ModifiedS = rec.ModifiedS - 1000;
      l.Version = protocol::Vector().Update(model.myShortID);
      set->Update(protocol::LocalDeviceID, {l});
      cur = l;
      // unchangedOnDisk compares the file's time with the record's, so the two must agree before a
      // shortcut is possible. The link row is left out, as its entry is refused for not being a
      // regular file whatever its time.
      if (r.disk == Row::same) {
        ASSERT_FALSE(disk->Chtimes(r.name, l.ModTime(), l.ModTime()));
      }
    }
    // The new content has the recorded size and is given the recorded mode, so only the
    // modification time can reveal the edit.
    if (r.since == Row::edited) {
      OnDisk(r.name, other);  // the same size
      ::chmod(path.c_str(), 0600);
    }
    // A mode change leaves the modification time alone, so only the permission test in
    // changedSinceRecord can notice 0700 against the recorded 0600. With ignorePerms that test is
    // skipped and the row becomes a shortcut.
    if (r.since == Row::chmodded) ::chmod(path.c_str(), 0700);
    // Taken after the whole set-up, edits included, so that it is the state planning starts from.
    const diskEntry before = statOf(path);
    const Bytes contentBefore = r.disk == Row::nothing ? Bytes() : ReadDisk(r.name);
    // Set just before planning. Chmod is the first disk change shortcutFile makes, and its failure
    // ends the shortcut before any job is sent.
    if (r.want == outcome::shortcutFails) faults->Fail(FaultOp::Chmod, r.name, kInjected);

    auto planned = Plan(rec);
    const diskEntry after = statOf(path);
    const bool timeSet = after.mtimeS == rec.ModifiedS && after.mtimeNs == rec.ModifiedNs;
    switch (r.want) {
      case outcome::adopt:
        ASSERT_TRUE(planned.job.has_value());
        EXPECT_EQ(planned.job->jobType, jobHandleFile);
        // With no local record there is no version to merge, so the peer's record goes to the
        // database unchanged.
        EXPECT_EQ(planned.job->file, rec);
        EXPECT_FALSE(planned.copy.has_value());
        EXPECT_TRUE(timeSet);
        EXPECT_EQ(after.mode, 0600u) << "permissions are left as they are";
        // Adoption returns before any item event is posted.
        EXPECT_TRUE(Items(r.name).empty());
        EXPECT_FALSE(InProgress(r.name));
        break;
      case outcome::download:
        ASSERT_TRUE(planned.copy.has_value());
        EXPECT_FALSE(planned.job.has_value());
        EXPECT_EQ(planned.copy->state->realName(), r.name);
        // No row has a temporary file, so nothing is reused and all four blocks must be obtained,
        // even where the local record already lists them.
        EXPECT_EQ(planned.copy->blocks.size(), 4u);
        // The count comes from comparing the two records, not from the disk: a file edited or
        // missing since its scan still gives 4, while differing blocks or no local record give 0.
        EXPECT_EQ(planned.copy->have, r.index == local::sameBlocks ? 4 : 0)
            << "blocks at the same index in the local record";
        EXPECT_EQ(planned.copy->state->hasCurFile(), cur.has_value());
        EXPECT_EQ(Items(r.name), (std::vector<std::string>{"started update"}));
        EXPECT_TRUE(InProgress(r.name)) << "the finisher marks it done";
        // Left for the finisher to refuse and a scan to record.
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.mtimeS, before.mtimeS);
        EXPECT_EQ(after.mtimeNs, before.mtimeNs);
        if (r.disk != Row::nothing) {
          EXPECT_EQ(ReadDisk(r.name), contentBefore);
        }
        break;
      case outcome::shortcut: {
        ASSERT_TRUE(planned.job.has_value());
        EXPECT_EQ(planned.job->jobType, jobShortcutFile);
        EXPECT_FALSE(planned.copy.has_value());
        // Every shortcut row has a local record, so cur is set here. The stored version has to
        // cover both sides, because the result stands for the peer's change applied on top of the
        // local one.
        EXPECT_EQ(planned.job->file.Version, rec.Version.Merge(cur->Version));
        EXPECT_TRUE(timeSet);
        // The peer's mode is applied only when permissions count. Otherwise the file keeps what it
        // had, 0600 in one row and 0700 in the other.
        EXPECT_EQ(after.mode, r.ignorePerms ? before.mode : 0644u);
        EXPECT_EQ(Items(r.name),
                  (std::vector<std::string>{"started metadata", "finished metadata -"}));
        EXPECT_FALSE(InProgress(r.name));
        EXPECT_EQ(PullError(r.name), "");
        break;
      }
      case outcome::shortcutFails:
        EXPECT_FALSE(planned.job.has_value());
        EXPECT_FALSE(planned.copy.has_value());
        EXPECT_EQ(Items(r.name),
                  (std::vector<std::string>{"started metadata", "finished metadata injected"}));
        // handleFile reports the same failure again under the shortcut context, but the first
        // error recorded for a path stands.
        EXPECT_EQ(PullError(r.name), "shortcut chmod: injected");
        EXPECT_FALSE(InProgress(r.name));
        break;
    }
    faults->Clear();
    NewEvents();
  }
  // Nothing reached through the links was touched.
  const diskEntry outsideAfter = statOf(dir / "outside");
  // Adopting or shortcutting through a link would have set the peer's time, or its mode, on this
  // file.
  EXPECT_EQ(outsideAfter.mode, 0600u);
  EXPECT_EQ(outsideAfter.mtimeS, outsideBefore.mtimeS);
  EXPECT_EQ(outsideAfter.mtimeNs, outsideBefore.mtimeNs);
}

TEST(BlockDiff, ComparesByIndexOnly) {
  // The blocks differ in nothing but their hash, the one field blockDiff compares.
  auto blk = [](uint8_t h) {
    protocol::BlockInfo b;
    b.Size = 1;
    b.Hash = protocol::BlockHash(std::vector<uint8_t>(32, h));
    return b;
  };
  using L = std::vector<protocol::BlockInfo>;
  const auto A = blk('A'), B = blk('B'), C = blk('C'), X = blk('X');
  // In the first case index 0 matches, index 1 has B against X and is needed, and index 2 lies
  // past the end of the source, so the rest of the target is needed. Source blocks beyond the
  // target's length are ignored.
  struct Case {
    std::string what;
    L source, target, have, need;
  } cases[] = {
      {"[A, X] to [A, B, C]", {A, X}, {A, B, C}, {A}, {B, C}},
      {"empty target", {A, X}, {}, {}, {}},
      {"empty source", {}, {A, B}, {}, {A, B}},
      {"moved content is needed", {B, A}, {A, B}, {}, {A, B}},
      {"longer source", {A, B, C}, {A}, {A}, {}},
  };
  for (const auto& c : cases) {
    auto got = blockDiff(c.source, c.target);
    EXPECT_EQ(got.have, c.have) << c.what;
    EXPECT_EQ(got.need, c.need) << c.what;
  }
}

TEST(PopulateOffsets, EachOffsetIsTheSumOfTheSizesBefore) {
  std::vector<protocol::BlockInfo> blocks(3);
  blocks[0].Size = 5;
  // A stale offset must be overwritten and not taken as the starting point: the sizes 5, 7 and 1
  // give 0, 5 and 12.
  blocks[0].Offset = 99;
  blocks[1].Size = 7;
  blocks[2].Size = 1;
  populateOffsets(blocks);
  EXPECT_EQ(blocks[0].Offset, 0);
  EXPECT_EQ(blocks[1].Offset, 5);
  EXPECT_EQ(blocks[2].Offset, 12);
}

TEST_F(PlanTest, ATemporaryFileHoldingSomeBlocksIsContinued) {
  Pipeline();
  // Five blocks, the last one short.
  const Bytes content = randomBytes(4 * kBlock + 1000, 3);
  const auto rec = Record("big", content);
  // An earlier attempt got blocks 0 and 2; the rest holds other bytes.
  Bytes temp = randomBytes(content.size(), 4);
  // Blocks are copied to their own index, since a block held at another position would not count
  // as reusable.
  std::copy_n(content.begin(), kBlock, temp.begin());
  std::copy_n(content.begin() + 2 * kBlock, kBlock, temp.begin() + 2 * kBlock);
  OnDisk(TempName("big"), temp);

  // That is 263144 bytes of the file's 525288. If the two held blocks were counted as well, the
  // second attempt below would be refused too.
  const int64_t needed = 2 * kBlock + 1000;  // blocks 1, 3 and 4
  disk->free = needed - 1;
  // A minimum above zero only switches the test on; the percentage is not added to the bytes
  // needed, so free space equal to the need is enough.
  cfg.MinDiskFree = {1, "%"};
  Pipeline();
  // The refusal comes after the temporary file was examined but leaves it in place, because it
  // holds reusable blocks.
  auto refused = Plan(rec);
  EXPECT_FALSE(refused.copy.has_value()) << "one byte short";
  errors.clearErrors();
  disk->free = needed;
  auto planned = Plan(rec);
  ASSERT_TRUE(planned.copy.has_value());
  const auto& state = *planned.copy->state;
  EXPECT_EQ(state.reused(), 2);
  EXPECT_EQ(state.Available(), (std::vector<int32_t>{0, 2}));
  std::vector<int64_t> offsets;
  for (const auto& b : planned.copy->blocks) offsets.push_back(b.Offset);
  // The blocks are handed over shuffled, so they are sorted before comparing. Blocks 1, 3 and 4
  // start at 131072, 393216 and 524288.
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<int64_t>{kBlock, 3 * kBlock, 4 * kBlock}));
  EXPECT_TRUE(Exists(TempName("big")));
}

TEST_F(PlanTest, ATemporaryFileSharingNoBlockIsRemovedBeforeTheDownload) {
  Pipeline();
  const Bytes content = randomBytes(2 * kBlock, 5);
  // The leftover has the right size, so only its hashes show that it is of no use.
  OnDisk(TempName("f"), randomBytes(2 * kBlock, 6));
  auto planned = Plan(Record("f", content));
  ASSERT_TRUE(planned.copy.has_value());
  EXPECT_EQ(planned.copy->state->reused(), 0);
  EXPECT_EQ(planned.copy->blocks.size(), 2u);
  // Planning itself creates no temporary file, so its absence shows that the old one was removed.
  EXPECT_FALSE(Exists(TempName("f")));
}

TEST_F(PlanTest, TheBlocksToObtainAreShuffledByFisherYatesAndTheRecordKeepsItsOrder) {
  Pipeline();
  const Bytes content = randomBytes(50 * 1000, 7);
  auto rec = Record("f", content, 1000);
  rec.RawBlockSize = 0;  // offsets come from the sizes, whatever the block size says
  // Seeded right before planning, as a draw made in between would shift the whole order.
  rng.Seed(5);
  auto planned = Plan(rec);
  ASSERT_TRUE(planned.copy.has_value());

  // For i from 0 to n-1 a draw j from [0, i] of the same seeded generator,
  // and a swap of i and j.
  std::vector<int64_t> want;
  for (int i = 0; i < 50; i++) want.push_back(i * 1000);
  rand::PseudoRandom ref(5);
  // Starts at 1 as the loop in handleFile does: both sides must make the same number of draws, in
  // the same order, to agree.
  for (size_t i = 1; i < want.size(); i++) {
    std::swap(want[i], want[static_cast<size_t>(ref.Int63n(static_cast<int64_t>(i) + 1))]);
  }
  std::vector<int64_t> got, own;
  for (const auto& b : planned.copy->blocks) got.push_back(b.Offset);
  // Only the copiers' list is shuffled. The state's record must stay in file order, because reused
  // blocks are named by their index in it.
  for (const auto& b : planned.copy->state->file().Blocks) own.push_back(b.Offset);
  EXPECT_EQ(got, want);
  std::vector<int64_t> inOrder = want;
  std::sort(inOrder.begin(), inOrder.end());
  EXPECT_EQ(own, inOrder);
  // Keeps the test from passing with a seed whose shuffle changes nothing.
  EXPECT_NE(got, inOrder);

  // One block: nothing to shuffle, one block handed on.
  queue.Done("f");
  auto one = Plan(Record("one", randomBytes(10, 8)));
  ASSERT_TRUE(one.copy.has_value());
  EXPECT_EQ(one.copy->blocks.size(), 1u);
}

TEST_F(PlanTest, FreeSpaceIsTestedOnlyWithAMinimumSet) {
  const Bytes content = randomBytes(1000, 8);
  auto rec = Record("f", content);
  rec.Size = 20 << 20;  // 20 MiB wanted; the content does not matter here
  rec.Blocks.clear();
  // 160 blocks of 131072 bytes add up to exactly 20 MiB; otherwise checkBlockList would refuse the
  // record before the space test.
  for (int i = 0; i < 160; i++) {
    protocol::BlockInfo b;
    b.Size = kBlock;
    b.Hash = protocol::BlockHash(std::vector<uint8_t>(32, static_cast<uint8_t>(i)));
    rec.Blocks.push_back(b);
  }
  // Half of what the file needs, so the outcome depends only on whether the test is made at all.
  disk->free = 10 << 20;

  struct Case {
    std::string what;
    config::Size min;
    bool refused;
  } cases[] = {
      {"no minimum", {0, "GB"}, false},
      {"no minimum in percent", {0, "%"}, false},
      {"1 GB", {1, "GB"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg.MinDiskFree = c.min;
    Pipeline();
    errors.clearErrors();
    log.Clear();
    auto planned = Plan(rec);
    EXPECT_FALSE(planned.job.has_value());
    if (!c.refused) {
      EXPECT_TRUE(planned.copy.has_value());
      EXPECT_EQ(PullError("f"), "");
      // A planned download stays in progress, so it is marked done here before the next case plans
      // the same name.
      queue.Done("f");
      continue;
    }
    EXPECT_FALSE(planned.copy.has_value());
    EXPECT_EQ(PullError("f"), "disk space: insufficient space");
    // Matched in two pieces because the folder's location stands between them.
    EXPECT_EQ(log.Count({"WARNING: Folder \"f1\": insufficient disk space in ",
                         " for f: have "
                         "10.00 MiB, need 20.00 MiB"}),
              1u);
    EXPECT_FALSE(InProgress("f"));
    EXPECT_FALSE(Exists(TempName("f")));
  }
  // Without a minimum the disk is not even asked.
  cfg.MinDiskFree = {0, "GB"};
  Pipeline();
  // Earlier cases may have asked already, so the difference in calls is what counts.
  const int before = faults->Calls(FaultOp::Usage);
  disk->free.reset();
  (void)Plan(rec);
  EXPECT_EQ(faults->Calls(FaultOp::Usage), before);
}

TEST_F(PlanTest, AnUnusableBlockListIsRefusedBeforeAnythingIsPlanned) {
  const Bytes content = randomBytes(2 * kBlock, 9);
  struct Case {
    std::string what;
    // Applied to a fresh record each time, so no damage carries over into the next case.
    std::function<void(protocol::FileInfo&)> damage;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a block of 0 bytes in a non-empty file",
       [](auto& f) {
         f.Blocks[1].Size = 0;
         // The file size follows the damage, so the sum is right and only the range test on the
         // block can refuse it.
         f.Size = kBlock;
       },
       "pull: invalid block list: block 1 has 0 bytes, not 1 to 16777216"},
      {"a block of 20 MiB",
       [](auto& f) {
         f.Blocks[1].Size = 20 << 20;
         // Again the sum is kept right, leaving the upper limit of 16777216 bytes as the only
         // reason to refuse.
         f.Size = kBlock + (20 << 20);
       },
       "pull: invalid block list: block 1 has 20971520 bytes, not 1 to 16777216"},
      {"a negative block", [](auto& f) { f.Blocks[0].Size = -kBlock; },
       "pull: invalid block list: block 0 has -131072 bytes, not 1 to 16777216"},
      {"sizes that do not add up", [](auto& f) { f.Size += 1; },
       "pull: invalid block list: the blocks hold 262144 bytes, the file 262145"},
      {"a file with content and no block", [](auto& f) { f.Blocks.clear(); },
       "pull: invalid block list: the blocks hold 0 bytes, the file 262144"},
      {"an empty block hash", [](auto& f) { f.Blocks[1].Hash.clear(); },
       "pull: invalid block list: block 1 has a hash of 0 bytes, not 32"},
      {"a short block hash",
       [](auto& f) { f.Blocks[0].Hash = protocol::BlockHash(std::vector<uint8_t>(16, 1)); },
       "pull: invalid block list: block 0 has a hash of 16 bytes, not 32"},
      {"an empty file with two blocks",
       [](auto& f) {
         f.Size = 0;
         f.Blocks[0].Size = 0;
         // Both blocks hold nothing, so it is their number alone that breaks the rule for an empty
         // file.
         f.Blocks[1].Size = 0;
       },
       "pull: invalid block list: an empty file with 2 blocks, the first of 0 bytes"},
      {"an empty file with one block of 1 byte",
       [](auto& f) {
         f.Size = 0;
         f.Blocks.resize(1);
         f.Blocks[0].Size = 1;
       },
       "pull: invalid block list: an empty file with 1 blocks, the first of 1 bytes"},
      {"an empty file with no block",
       [](auto& f) {
         f.Size = 0;
         f.Blocks.clear();
       },
       ""},
      {"an empty file with one block of 0 bytes",
       [](auto& f) {
         f.Size = 0;
         f.Blocks.resize(1);
         f.Blocks[0].Size = 0;
       },
       ""},
      {"the largest block",
       [](auto& f) {
         // Exactly 16777216 bytes, the limit itself, which is still accepted.
         f.Blocks[1].Size = 16 << 20;
         f.Size = kBlock + (16 << 20);
       },
       ""},
  };
  Pipeline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errors.clearErrors();
    auto rec = Record("f", content);
    c.damage(rec);
    auto planned = Plan(rec);
    EXPECT_FALSE(planned.job.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(planned.copy.has_value());
      EXPECT_EQ(PullError("f"), "");
      queue.Done("f");
      continue;
    }
    EXPECT_FALSE(planned.copy.has_value());
    EXPECT_EQ(PullError("f"), c.error);
    EXPECT_FALSE(InProgress("f"));
    EXPECT_FALSE(Exists(TempName("f")));
    // The count is not reset between cases, which works because the refused cases all stand before
    // the accepted ones.
    EXPECT_EQ(faults->Calls(FaultOp::OpenFile), 0) << "no temporary file made";
  }
}

}  // namespace
}  // namespace tw::model
