// File lists, sequences and the global directory tree over a real FileSet
// and a fake runner: pages split by pull state, a connected device's
// needs, the sequence sums and the tree's shapes.
#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/quote.h"
#include "db/set.h"
#include "model/model_testing.h"
#include "modelview/fake_connection.h"

namespace tw::model {
namespace {

using modelview::testing::FakeConnection;
using testing::dev;
using testing::FakeRunner;
using testing::kMe;
using testing::kPeer;
using testing::ModelFixture;

// Checks the model's index views against records written straight into a folder's FileSet, not
// found by a scan. Each test first calls Start, which configures the folders, makes the model and
// starts the chosen ones; Set, Needed and Jobs work only after that, as they look up the file set
// or the runner it created. The tests then plant records per device, and job lists where pull
// state matters, and compare the names, sequences or JSON that the model returns.
const protocol::DeviceID kOther = dev(0x44);
constexpr int64_t kModS = 1700000000;
constexpr int32_t kModNs = 250000000;

// Makes a record whose version holds one counter, 1 for the given device. A record the other side
// lacks is therefore needed, and one with that counter plus another supersedes it.
protocol::FileInfo record(const std::string& name, const protocol::DeviceID& by,
                          protocol::FileInfoType type = protocol::FileInfoTypeFile,
                          int64_t size = 10) {
  protocol::FileInfo f;
  f.Name = name;
  f.Type = type;
  f.Size = type == protocol::FileInfoTypeFile ? size : 0;
  f.ModifiedS = kModS;
  f.ModifiedNs = kModNs;
  f.ModifiedBy = by.Short();
  f.Version.Counters.push_back({by.Short(), 1});
  if (type == protocol::FileInfoTypeSymlink) f.SymlinkTarget = "target";
  return f;
}

std::vector<std::string> namesOf(const std::vector<db::FileInfoTruncated>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

class FileListsTest : public ModelFixture {
 protected:
  // Start builds the model later, so the third device is in its configuration from the beginning
  // and folders may be shared with it.
  void SetUp() override {
    config::DeviceConfiguration other;
    other.DeviceID = kOther;
    cfg.Devices->push_back(other);
  }
  // Configures the folders; those named in `start` also run.
  void Start(const std::vector<config::FolderConfiguration>& folders,
             const std::set<std::string>& start) {
    for (const auto& f : folders) Configure(f);
    Make();
    for (const auto& f : folders) {
      model->AddFolder(f);
      // A folder that is added but not started has an index and no runner; the test without a
      // runner depends on that.
      if (start.contains(f.ID)) model->StartFolder(f.ID);
    }
  }
  db::FileSet& Set(const std::string& folder) { return *model->folderFiles(folder); }
  // Records of the peer that the local device lacks.
  void Needed(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<protocol::FileInfo> files;
    for (const auto& n : names) files.push_back(record(n, kPeer));
    // Update adds to what the peer already has, so repeated calls build up one list of needs.
    Set(folder).Update(kPeer, files);
  }
  // Needs a started folder, since Latest gives null when no runner was made. The lists are put in
  // under the runner's lock, the one its own Jobs() takes.
  void Jobs(const std::string& folder, JobLists jobs) {
    runners.Latest(folder)->Locked([&](FakeRunner& r) {
      r.jobs = std::move(jobs);
      return 0;
    });
  }
};

TEST_F(FileListsTest, PagesHoldInProgressThenQueuedThenOtherNeededRecords) {
  Start({Folder("f1", "", {kPeer})}, {"f1"});
  // Other needed names sort first, so they lead the need walk.
  std::vector<std::string> rest;
  for (int i = 0; i < 10; i++) rest.push_back(fmt::format("a{:02}", i));
  Needed("f1", rest);
  Needed("f1", {"p0", "p1", "p2", "q0", "q1", "q2", "q3"});
  Jobs("f1", {.Progress = {"p0", "p1", "p2"}, .Queued = {"q0", "q1", "q2", "q3"}});

  struct Row {
    int page;
    int perPage;
    std::vector<std::string> progress, queued, rest;
  };
  // A page is cut from p0 to p2, then q0 to q3, then the walk. Page 2 starts with skip 5: the p
  // names use 3, q0 and q1 the other 2, q2 and q3 fill two places and the walk adds three. Page 3
  // starts with skip 10: the seven jobs leave 3, which the walk spends on a00 to a02. For INT_MAX
  // the product is just under 2 to the 62nd, so it fits in 64 bits and skips everything.
  const std::vector<Row> rows = {
      {1, 5, {"p0", "p1", "p2"}, {"q0", "q1"}, {}},
      {2, 5, {}, {"q2", "q3"}, {"a00", "a01", "a02"}},
      // The walk skips the ten records of the pages before it.
      {3, 5, {}, {}, {"a03", "a04", "a05", "a06", "a07"}},
      {1, 100000, {"p0", "p1", "p2"}, {"q0", "q1", "q2", "q3"}, rest},
      {10, 5, {}, {}, {}},
      {INT_MAX, INT_MAX, {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("page {} of {}", row.page, row.perPage));
    auto got = model->NeedFolderFiles("f1", row.page, row.perPage);
    EXPECT_EQ(namesOf(got.Progress), row.progress);
    EXPECT_EQ(namesOf(got.Queued), row.queued);
    EXPECT_EQ(namesOf(got.Rest), row.rest);
    // Found records come whole from the global index.
    for (const auto& f : got.Progress) EXPECT_EQ(f.Size, 10);
    // Nothing is made ready for the page size, only for what is listed.
    EXPECT_LE(got.Progress.capacity(), 2 * row.progress.size());
    EXPECT_LE(got.Queued.capacity(), 2 * row.queued.size());
    // Rest grows by push_back, so its capacity may run past its size; the bound leaves room for
    // doubling but not for a reserve of 100000.
    EXPECT_LE(got.Rest.capacity(), 2 * row.rest.size() + 1);
  }
  // No record stands in two lists of one answer, on any page.
  for (int page = 1; page <= 4; page++) {
    auto got = model->NeedFolderFiles("f1", page, 5);
    std::set<std::string> names;
    size_t n = 0;
    for (const auto* list : {&got.Progress, &got.Queued, &got.Rest}) {
      for (const auto& f : *list) names.insert(f.Name), n++;
    }
    EXPECT_EQ(names.size(), n) << "page " << page;
    EXPECT_LE(n, 5u);
  }
}

TEST_F(FileListsTest, AJobWithoutAGlobalRecordKeepsItsPlaceAsAnEmptyRecord) {
  Start({Folder("f1", "", {kPeer})}, {"f1"});
  Needed("f1", {"known", "other"});
  Jobs("f1", {.Progress = {"gone", "known"}});
  auto got = model->NeedFolderFiles("f1", 1, 10);
  ASSERT_EQ(got.Progress.size(), 2u);
  // The page has already counted the missing name, and dropping it would shift "known" to index 0.
  EXPECT_EQ(got.Progress[0], db::FileInfoTruncated{});
  EXPECT_EQ(got.Progress[1].Name, "known");
  // Only the found name counts as listed.
  EXPECT_EQ(namesOf(got.Rest), std::vector<std::string>{"other"});
}

TEST_F(FileListsTest, WithoutRunnerOnlyRestAndIgnoredDeletionsNeitherListedNorCounted) {
  auto plain = Folder("plain", "", {kPeer});
  auto ignoring = Folder("ignoring", "", {kPeer});
  ignoring.IgnoreDelete = true;
  Start({plain, ignoring}, {});
  for (const auto& folder : {"plain", "ignoring"}) {
    SCOPED_TRACE(folder);
    // The local device has "b" and "d"; the peer deleted them.
    Set(folder).Update(protocol::LocalDeviceID, {record("b", kMe), record("d", kMe)});
    auto gone = [&](const std::string& name) {
      auto f = record(name, kPeer);
      f.Deleted = true;
      f.Size = 0;
      // One counter more than the local version, which has only kMe at 1, so the deletion is newer
      // and the local device needs it.
      f.Version.Counters = {{kMe.Short(), 1}, {kPeer.Short(), 1}};
      return f;
    };
    Set(folder).Update(
        kPeer, {record("a", kPeer), gone("b"), record("c", kPeer), gone("d"), record("e", kPeer)});
    // folder is a const char*, so it is turned into a string to compare the text and not the
    // pointer.
    const bool ignores = std::string(folder) == "ignoring";
    auto page1 = model->NeedFolderFiles(folder, 1, 2);
    auto page2 = model->NeedFolderFiles(folder, 2, 2);
    EXPECT_TRUE(page1.Progress.empty() && page1.Queued.empty());
    using names = std::vector<std::string>;
    // The walk meets a to e in order. With deletions ignored, b uses up no skip: page 2 skips a
    // and c and lists e, where counting b would list c a second time.
    EXPECT_EQ(namesOf(page1.Rest), (ignores ? names{"a", "c"} : names{"a", "b"}));
    EXPECT_EQ(namesOf(page2.Rest), (ignores ? names{"e"} : names{"c", "d"}));
  }
  auto none = model->NeedFolderFiles("nope", 1, 5);
  EXPECT_TRUE(none.Progress.empty() && none.Queued.empty() && none.Rest.empty());
}

TEST_F(FileListsTest, RemoteNeedsOfAConnectedSharingDeviceOnly) {
  Start({Folder("f1", "", {kPeer}), Folder("solo")}, {"f1", "solo"});
  std::vector<protocol::FileInfo> local;
  for (auto n : {"a", "b", "c", "d", "e"}) local.push_back(record(n, kMe));
  // The peer has "b", which the local device deleted: deletions are listed
  // too.
  Set("f1").Update(kPeer, {record("b", kMe)});
  local[1].Deleted = true;
  // Counter 2 beats the peer's 1, so the peer needs this deletion of "b".
  local[1].Version.Counters = {{kMe.Short(), 2}};
  Set("f1").Update(protocol::LocalDeviceID, local);

  auto notConnected = model->RemoteNeedFolderFiles(kPeer, "f1", 1, 10);
  ASSERT_FALSE(notConnected);
  EXPECT_TRUE(base::Is(notConnected.error(), errDeviceNotConnected));

  // Put straight into the model; from here the connection check passes, so the next error comes
  // from the sharing check.
  ModelTestPeer::setConnection(*model, std::make_shared<FakeConnection>(kPeer));
  auto notShared = model->RemoteNeedFolderFiles(kPeer, "solo", 1, 10);
  ASSERT_FALSE(notShared);
  EXPECT_TRUE(base::Is(notShared.error(), errFolderNotSharedWithDevice));
  EXPECT_EQ(notShared.error().Text(), "folder is not shared with device");

  auto page2 = model->RemoteNeedFolderFiles(kPeer, "f1", 2, 2);
  ASSERT_TRUE(page2);
  EXPECT_EQ(namesOf(*page2), (std::vector<std::string>{"c", "d"}));
  auto all = model->RemoteNeedFolderFiles(kPeer, "f1", 1, 100000);
  ASSERT_TRUE(all);
  EXPECT_EQ(namesOf(*all), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_LE(all->capacity(), 8u);
  // Skips (4 - 1) * 2 = 6 records where only five are needed: an empty list and not an error.
  auto beyond = model->RemoteNeedFolderFiles(kPeer, "f1", 4, 2);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->empty());
}

TEST_F(FileListsTest, SequencesOfTheLocalDeviceAndOfTheSharingDevices) {
  Start({Folder("f1", "", {kPeer, kOther})}, {"f1"});
  EXPECT_EQ(model->CurrentSequence("f1"), 0);
  EXPECT_EQ(model->RemoteSequence("f1"), 0);

  Set("f1").Update(protocol::LocalDeviceID, {record("a", kMe), record("b", kMe)});
  auto seq = [](protocol::FileInfo f, int64_t s) {
    f.Sequence = s;
    return f;
  };
  Set("f1").Update(kPeer, {seq(record("p1", kPeer), 5), seq(record("p2", kPeer), 9)});
  Set("f1").Update(kOther, {seq(record("o1", kOther), 4)});
  // A device the folder is not shared with does not count.
  Set("f1").Update(dev(0x55), {seq(record("s1", dev(0x55)), 100)});

  EXPECT_EQ(model->CurrentSequence("f1"), 2);
  // 9 from the peer and 4 from the other device; the 100 is left out because the folder's device
  // list does not hold its sender.
  EXPECT_EQ(model->RemoteSequence("f1"), 13);
  Set("f1").Update(kOther, {seq(record("o2", kOther), 6)});
  EXPECT_EQ(model->RemoteSequence("f1"), 15);

  EXPECT_EQ(model->CurrentSequence("nope"), std::nullopt);
  EXPECT_EQ(model->RemoteSequence("nope"), std::nullopt);
}

TEST_F(FileListsTest, DirectoryTreeByPrefixLevelsAndDirectoriesOnly) {
  Start({Folder("f1"), Folder("f2")}, {"f1", "f2"});
  auto invalid = record("A/inv", kMe);
  invalid.Invalid = true;
  auto deleted = record("A/gone", kMe);
  deleted.Deleted = true;
  Set("f1").Update(protocol::LocalDeviceID,
                   {record("A", kMe, protocol::FileInfoTypeDirectory),
                    record("A/B", kMe, protocol::FileInfoTypeDirectory),
                    record("A/B/f", kMe, protocol::FileInfoTypeFile, 5), record("A/g", kMe),
                    record("A/l", kMe, protocol::FileInfoTypeSymlink), invalid, deleted,
                    record("top", kMe, protocol::FileInfoTypeFile, 7)});

  const std::string t = base::Time::Unix(kModS, kModNs).RFC3339Nano();
  auto entry = [&](int64_t size) { return nlohmann::json::array({t, size}); };
  // The 128 for "l" comes from FileSize(), as the symlink's stored Size is 0. "A" itself is absent
  // here because the walk drops the prefix directory.
  const nlohmann::json underA = {{"B", {{"f", entry(5)}}}, {"g", entry(10)}, {"l", entry(128)}};
  struct Row {
    std::string prefix;
    int levels;
    bool dirsOnly;
    nlohmann::json want;
  };
  // levels is compared with the slashes left after the prefix is cut off: with levels 0, "A/B" is
  // dropped from the root, but under prefix "A" it becomes "B" and stays. Empty directories are
  // written as json::object(), since bare braces would make null.
  const std::vector<Row> rows = {
      {"", -1, false, {{"A", underA}, {"top", entry(7)}}},
      {"A", -1, false, underA},
      {"A/", -1, false, underA},
      {"A/B", -1, false, {{"f", entry(5)}}},
      {"", 0, false, {{"A", nlohmann::json::object()}, {"top", entry(7)}}},
      {"A", 0, false, {{"B", nlohmann::json::object()}, {"g", entry(10)}, {"l", entry(128)}}},
      {"", -1, true, {{"A", {{"B", nlohmann::json::object()}}}}},
      {"", 1, true, {{"A", {{"B", nlohmann::json::object()}}}}},
      {"", 0, true, {{"A", nlohmann::json::object()}}},
      {"nothing", -1, false, nlohmann::json::object()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("prefix {} levels {} dirsOnly {}", base::Quote(row.prefix), row.levels,
                             row.dirsOnly));
    EXPECT_EQ(model->GlobalDirectoryTree("f1", row.prefix, row.levels, row.dirsOnly), row.want);
  }

  // Directories without records of their own still get their tables; a
  // file "a" beside "a/x" gives way to the directory it would hide.
  Set("f2").Update(protocol::LocalDeviceID,
                   {record("X/Y/z", kMe), record("a", kMe), record("a/x", kMe)});
  EXPECT_EQ(model->GlobalDirectoryTree("f2", "", -1, false),
            (nlohmann::json{{"X", {{"Y", {{"z", entry(10)}}}}}, {"a", {{"x", entry(10)}}}}));
  // With dirsOnly the tables are still made on the way to each file, so X, Y and "a" appear though
  // no directory record exists.
  EXPECT_EQ(
      model->GlobalDirectoryTree("f2", "", -1, true),
      (nlohmann::json{{"X", {{"Y", nlohmann::json::object()}}}, {"a", nlohmann::json::object()}}));

  // Null marks an unknown folder; the unmatched prefix above gave an empty object.
  EXPECT_TRUE(model->GlobalDirectoryTree("nope", "", -1, false).is_null());
}

}  // namespace
}  // namespace tw::model
