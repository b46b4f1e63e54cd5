/*
 * Exercises the tracker through its public methods: which count a record moves, clamping on
 * removal, sequence numbering, the device list, and storing and loading. Most tests need no
 * database and compare whole Counts values, so a stray change to another field also fails them.
 * Only the round trip through toDB and fromDB opens a store, in a temporary directory. Where a
 * missing entry matters, the marshalled form is checked as well, since Counts() answers all zeros
 * for an absent device.
 */
#include "db/meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store_testing.h"

namespace tw::db {
namespace {

using ::testing::ElementsAre;
using testing::file;
using testing::MustOpen;
using testing::TempDir;

const protocol::DeviceID devA = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 0xaa));
const protocol::DeviceID devB = protocol::DeviceIDFromBytes(std::vector<uint8_t>(32, 0xbb));

// The given size stays in the record whatever its type or deleted flag, so the tests show that the
// counted size comes from FileSize() and not from the raw field.
protocol::FileInfo ofType(protocol::FileInfoType type, int64_t size, bool deleted = false) {
  auto f = file("x", {}, size);
  f.Type = type;
  f.Deleted = deleted;
  return f;
}

TEST(MetadataTracker, EachRecordMovesExactlyOneCountAndItsSize) {
  struct {
    const char* name;
    protocol::FileInfo f;
    Counts want;
  } cases[] = {
      {"file", ofType(protocol::FileInfoTypeFile, 1000), {.Files = 1, .Bytes = 1000}},
      {"directory",
       ofType(protocol::FileInfoTypeDirectory, 1000),
       {.Directories = 1, .Bytes = 128}},
      {"symlink", ofType(protocol::FileInfoTypeSymlink, 1000), {.Symlinks = 1, .Bytes = 128}},
      {"old symlink kind",
       ofType(protocol::FileInfoTypeDeprecatedSymlinkDirectory, 1),
       {.Symlinks = 1, .Bytes = 128}},
      {"deleted file", ofType(protocol::FileInfoTypeFile, 1000, true), {.Deleted = 1}},
      {"deleted directory", ofType(protocol::FileInfoTypeDirectory, 0, true), {.Deleted = 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    metadataTracker m;
    // A nonzero sequence shows that addFile raises the device's sequence along with the count.
    c.f.Sequence = 7;
    m.addFile(devA, c.f);
    c.want.Sequence = 7;
    c.want.DeviceID.assign(devA.Bytes().begin(), devA.Bytes().end());
    EXPECT_EQ(m.Counts(devA), c.want);
    // Truncated and FileIntf forms count the same.
    m.removeFile(devA, FileIntf(c.f));
    // After the removal the counts and bytes are back at zero, but the sequence stays at 7 because
    // remove() does not touch it.
    EXPECT_EQ(m.Counts(devA), (Counts{.Sequence = 7, .DeviceID = c.want.DeviceID}));
  }
}

TEST(MetadataTracker, InvalidRecordsCountForNothingAndCreateNoEntry) {
  metadataTracker m;
  auto f = ofType(protocol::FileInfoTypeFile, 10);
  f.Invalid = true;
  m.addFile(devA, f);
  // A different device is used here so that adding and removing are each shown to create no entry.
  // Created staying at 100 below also shows that the removal did not reach the clamping step.
  m.removeFile(devB, f);
  m.SetCreated(base::Time::Unix(100));
  EXPECT_EQ(m.Counts(devA), Counts{});
  EXPECT_EQ(m.Counts(devB), Counts{});
  EXPECT_TRUE(m.Created().Equal(base::Time::Unix(100)));
  metadataTracker loaded;
  ASSERT_FALSE(loaded.Unmarshal(m.Marshal()));
  EXPECT_TRUE(loaded.devices().empty());
  // The set is decoded directly because devices() would also hide an entry whose sequence is 0.
  CountsSet set;
  ASSERT_FALSE(set.Unmarshal(m.Marshal()));
  EXPECT_TRUE(set.Counts.empty());
}

TEST(MetadataTracker, RemovalBelowZeroClampsAndMarksForRebuild) {
  metadataTracker m;
  m.SetCreated(base::Time::Unix(1000));
  // The tracker has no entry for devA yet, so one is created at zero: Files goes 0, -1 and is
  // clamped to 0, while Bytes goes to -300 and Created drops to the epoch.
  m.removeFile(devA, ofType(protocol::FileInfoTypeFile, 300));
  auto c = m.Counts(devA);
  EXPECT_EQ(c.Files, 0);
  EXPECT_EQ(c.Bytes, -300);  // bytes are not clamped
  EXPECT_TRUE(m.Created().Equal(base::Time::UnixNano(0)));
}

TEST(MetadataTracker, SequencesCountFromOneAndSurviveCountResets) {
  metadataTracker m;
  EXPECT_EQ(m.nextSeq(protocol::LocalDeviceID), 1);
  EXPECT_EQ(m.nextSeq(protocol::LocalDeviceID), 2);
  m.addFile(protocol::LocalDeviceID, ofType(protocol::FileInfoTypeFile, 5));
  m.resetCounts(protocol::LocalDeviceID);
  EXPECT_EQ(m.Counts(protocol::LocalDeviceID).Files, 0);
  // The sequence was 2 before resetCounts and was kept, so the next number is 3; resetAll then
  // clears it and numbering starts at 1 again.
  EXPECT_EQ(m.nextSeq(protocol::LocalDeviceID), 3);
  m.resetAll(protocol::LocalDeviceID);
  EXPECT_EQ(m.nextSeq(protocol::LocalDeviceID), 1);
}

TEST(MetadataTracker, DevicesListsRemoteDevicesWithASequence) {
  metadataTracker m;
  auto f = ofType(protocol::FileInfoTypeFile, 1);
  f.Sequence = 4;
  // devB is added before devA so that the expected list shows entry order. The local and global
  // entries also reach sequence 4, so they are left out for their IDs alone.
  for (const auto& dev : {devB, protocol::LocalDeviceID, globalDeviceID, devA}) m.addFile(dev, f);
  EXPECT_THAT(m.devices(), ElementsAre(devB, devA));
  // The entry remains, but with its sequence at 0 the device drops out of the list.
  m.resetAll(devB);
  EXPECT_THAT(m.devices(), ElementsAre(devA));
  // Reading counts creates no entry.
  metadataTracker empty;
  EXPECT_EQ(empty.Counts(devA), Counts{});
  EXPECT_TRUE(empty.devices().empty());
  EXPECT_TRUE(empty.Marshal().empty());
}

TEST(MetadataTracker, StoredCountsLoadBackInTheSameOrder) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  metadataTracker m;
  auto f = ofType(protocol::FileInfoTypeFile, 10);
  f.Sequence = 9;
  m.addFile(devB, f);
  m.addFile(devA, ofType(protocol::FileInfoTypeDirectory, 0));
  m.addFile(globalDeviceID, f);
  m.SetCreated(base::Time::Unix(1700000000, 5));
  ASSERT_FALSE(m.toDB(*db, "folder"));

  metadataTracker loaded;
  ASSERT_FALSE(loaded.fromDB(*db, "folder"));
  // Comparing the bytes covers the entry order, the global entry and Created in one check.
  EXPECT_EQ(loaded.Marshal(), m.Marshal());
  EXPECT_EQ(loaded.Counts(devB), m.Counts(devB));
  EXPECT_TRUE(loaded.Created().Equal(m.Created()));

  metadataTracker none;
  EXPECT_TRUE(base::Is(none.fromDB(*db, "other"), ErrNotFound));
}

TEST(MetadataTracker, StoredEntryWithShortDeviceIDIsRefused) {
  CountsSet set;
  set.Counts.push_back({.Files = 1, .DeviceID = {1, 2, 3}});
  metadataTracker m;
  // This count must survive the failed load, which shows that nothing is replaced until the whole
  // set has been checked.
  m.addFile(devA, ofType(protocol::FileInfoTypeFile, 1));
  auto err = m.Unmarshal(set.Marshal().value());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "stored counts: device ID of 3 bytes");
  EXPECT_EQ(m.Counts(devA).Files, 1);
}

}  // namespace
}  // namespace tw::db
