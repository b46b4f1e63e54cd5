// Completion and sizes over a real FileSet: what a device still lacks as a
// percentage and counts, and the folder's global, local and needed sizes.
#include <gtest/gtest.h>

#include "db/set.h"
#include "model/model_testing.h"
#include "model/progress_testing.h"
#include "model/progressemitter.h"

namespace tw::model {
namespace {

using testing::kMe;
using testing::kPeer;
using testing::ModelFixture;

constexpr int64_t kBlock = 131072;

protocol::FileInfo record(const std::string& name, protocol::FileInfoType type, int64_t size,
                          const protocol::DeviceID& by = kMe, uint64_t counter = 1,
                          bool deleted = false) {
  protocol::FileInfo f;
  f.Name = name;
  f.Type = type;
  f.Size = size;
  f.Deleted = deleted;
  f.ModifiedBy = by.Short();
  f.Version.Counters.push_back({by.Short(), counter});
  for (int64_t off = 0; off < size; off += kBlock) {
    protocol::BlockInfo b;
    b.Offset = off;
    b.Size = static_cast<int32_t>(std::min(kBlock, size - off));
    f.Blocks.push_back(b);
  }
  return f;
}
protocol::FileInfo file(const std::string& name, int64_t size, uint64_t counter = 1) {
  return record(name, protocol::FileInfoTypeFile, size, kMe, counter);
}
protocol::FileInfo directory(const std::string& name) {
  return record(name, protocol::FileInfoTypeDirectory, 0);
}
protocol::FileInfo link(const std::string& name) {
  auto f = record(name, protocol::FileInfoTypeSymlink, 0);
  f.SymlinkTarget = "target";
  return f;
}
protocol::FileInfo deleted(const std::string& name, uint64_t counter) {
  return record(name, protocol::FileInfoTypeFile, 0, kMe, counter, true);
}

class SizesTest : public ModelFixture {
 protected:
  // Configures, adds and starts the folders, each shared with the peer.
  void Start(const std::vector<config::FolderConfiguration>& folders) {
    for (const auto& f : folders) Configure(f);
    Make();
    for (const auto& f : folders) {
      model->AddFolder(f);
      model->StartFolder(f.ID);
    }
  }
  config::FolderConfiguration Shared(const std::string& id) { return Folder(id, "", {kPeer}); }
  db::FileSet& Set(const std::string& folder) { return *model->folderFiles(folder); }
};

TEST_F(SizesTest, CompletionOfThePeerByWhatItLacks) {
  // Local records make the global state; the peer's records say what it has.
  struct Row {
    std::string what;
    std::vector<protocol::FileInfo> local;
    std::vector<protocol::FileInfo> peer;
    std::vector<int32_t> announced;  // blocks of "big" in the peer's temporary file
    FolderCompletion want;
  };
  const std::vector<Row> rows = {
      {"only empty files: 0 global bytes read 100 while items are missing",
       {file("e1", 0), file("e2", 0)},
       {},
       {},
       {.CompletionPct = 100}},
      // Directories and links count 128 bytes each in every size.
      {"a needed directory adds 128 bytes",
       {file("a", 872), directory("d")},
       {file("a", 872)},
       {},
       {.CompletionPct = 87.2, .NeedBytes = 128, .NeedItems = 1, .GlobalBytes = 1000}},
      {"a directory and a link, the link had",
       {directory("d"), link("l")},
       {link("l")},
       {},
       {.CompletionPct = 50, .NeedBytes = 128, .NeedItems = 1, .GlobalBytes = 256}},
      {"only deletions missing read 95",
       {file("a", 1000), deleted("b", 2)},
       {file("a", 1000), file("b", 5)},
       {},
       {.CompletionPct = 95, .GlobalBytes = 1000, .NeedDeletes = 1}},
      {"every block announced in the temporary file",
       {file("big", 300000)},
       {},
       {0, 1, 2},
       {.CompletionPct = 100, .NeedItems = 1, .GlobalBytes = 300000}},
      {"one block of three announced",
       {file("big", 3 * kBlock), file("small", 100)},
       {file("small", 100)},
       {0},
       {.CompletionPct = 100 * (1 - 2.0 * kBlock / (3 * kBlock + 100)),
        .NeedBytes = 2 * kBlock,
        .NeedItems = 1,
        .GlobalBytes = 3 * kBlock + 100}},
  };
  std::vector<config::FolderConfiguration> folders;
  for (size_t i = 0; i < rows.size(); i++) folders.push_back(Shared("c" + std::to_string(i)));
  Start(folders);

  for (size_t i = 0; i < rows.size(); i++) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string folder = folders[i].ID;
    Set(folder).Update(protocol::LocalDeviceID, row.local);
    if (!row.peer.empty()) Set(folder).Update(kPeer, row.peer);
    if (!row.announced.empty()) {
      auto global = *model->CurrentGlobalFile(folder, "big");
      ModelTestPeer::downloadState(*model, kPeer)
          .Update(folder, {{protocol::UpdateTypeAppend, "big", global.Version, row.announced}},
                  [](const std::string&) { return std::optional<int32_t>(3); });
    }
    auto got = model->Completion(kPeer, folder);
    EXPECT_NEAR(got.CompletionPct, row.want.CompletionPct, 1e-9);
    got.CompletionPct = row.want.CompletionPct;
    EXPECT_EQ(got, row.want);
  }
  // No file set: every field 0, the percentage too.
  EXPECT_EQ(model->Completion(kPeer, "nope"), FolderCompletion{});
}

TEST_F(SizesTest, NeedSizeLessWhatIsPulledAndWithoutDeletionsWhenTheyAreIgnored) {
  auto plain = Shared("plain");
  auto ignoring = Shared("ignoring");
  ignoring.IgnoreDelete = true;
  Start({plain, ignoring});

  // What the local device needs: a file of 4 blocks, a directory, a link
  // and the deletion of a file it has.
  auto fromPeer = [](protocol::FileInfo f) {
    f.ModifiedBy = kPeer.Short();
    f.Version.Counters = {{kPeer.Short(), 1}};
    return f;
  };
  std::vector<protocol::FileInfo> peer = {fromPeer(file("a", 4 * kBlock)), fromPeer(directory("d")),
                                          fromPeer(link("l"))};
  auto gone = deleted("x", 2);
  gone.Version.Counters = {{kMe.Short(), 1}, {kPeer.Short(), 1}};
  peer.push_back(gone);
  auto pulling = std::make_shared<progresstest::fakePullerState>(
      "plain", progresstest::fileOfBlocks("a", 4), clock.Now());
  pulling->AddAvailable({0, 1}, clock.Now());
  model->progressEmitter().Register(pulling);

  for (const auto& folder : {"plain", "ignoring"}) {
    SCOPED_TRACE(folder);
    Set(folder).Update(protocol::LocalDeviceID, {file("x", 10)});
    Set(folder).Update(kPeer, peer);
    const bool ignores = std::string(folder) == "ignoring";
    auto need = model->NeedSize(folder);
    EXPECT_EQ(need.Files, 1);
    EXPECT_EQ(need.Directories, 1);
    EXPECT_EQ(need.Symlinks, 1);
    EXPECT_EQ(need.Deleted, ignores ? 0 : 1);
    // 128 bytes each for the directory and the link, less what the pull of
    // "a" has done (only in the folder it is registered for).
    EXPECT_EQ(need.Bytes, 4 * kBlock + 256 - (ignores ? 0 : 2 * kBlock));
    // Completion counts the deletion either way.
    auto c = model->Completion(protocol::LocalDeviceID, folder);
    EXPECT_EQ(c.NeedDeletes, 1);
    EXPECT_EQ(c.NeedItems, 3);
    EXPECT_EQ(c.NeedBytes, 4 * kBlock + 256);
  }
  model->progressEmitter().Deregister(*pulling);

  // Without a file set: zero counts, the emitter asked all the same.
  pulling = std::make_shared<progresstest::fakePullerState>(
      "nope", progresstest::fileOfBlocks("a", 4), clock.Now());
  pulling->AddAvailable({0}, clock.Now());
  model->progressEmitter().Register(pulling);
  auto none = model->NeedSize("nope");
  EXPECT_EQ(none.Files + none.Directories + none.Symlinks + none.Deleted, 0);
  EXPECT_EQ(none.Bytes, -kBlock);
  model->progressEmitter().Deregister(*pulling);
}

TEST_F(SizesTest, GlobalAndLocalSizesAreTheFileSetsCounts) {
  Start({Shared("f1")});
  Set("f1").Update(protocol::LocalDeviceID,
                   {file("a", 10), directory("d"), link("l"), deleted("x", 1)});
  auto newer = file("a", 500, 2);
  newer.Version.Counters = {{kMe.Short(), 1}, {kPeer.Short(), 1}};
  Set("f1").Update(kPeer, {newer, file("b", 7)});

  auto global = model->GlobalSize("f1");
  EXPECT_EQ(global, Set("f1").GlobalSize());
  // The winners: the peer's "a" and "b", the local directory, link and
  // deletion.
  EXPECT_EQ(global.Files, 2);
  EXPECT_EQ(global.Directories, 1);
  EXPECT_EQ(global.Symlinks, 1);
  EXPECT_EQ(global.Deleted, 1);
  EXPECT_EQ(global.Bytes, 500 + 7 + 256);

  auto local = model->LocalSize("f1");
  EXPECT_EQ(local, Set("f1").LocalSize());
  EXPECT_EQ(local.Files, 1);
  EXPECT_EQ(local.Bytes, 10 + 256);

  EXPECT_EQ(model->GlobalSize("nope"), db::Counts{});
  EXPECT_EQ(model->LocalSize("nope"), db::Counts{});
}

}  // namespace
}  // namespace tw::model
