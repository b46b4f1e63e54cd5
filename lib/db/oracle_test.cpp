// The independent check of the stored records' codec: libprotobuf, compiled
// from a schema of the same records, must parse what we write to the same
// values, and its own bytes for those values must be exactly ours (every
// embedded Version is set, so it writes them as we do), which we then read
// back to the same record.
#include <gtest/gtest.h>

#include "db/structs.h"
#include "protocol/testrandom.h"
#include "structs.pb.h"

namespace tw::db {
namespace {

using Bytes = std::vector<uint8_t>;

// Random records (fixed seed), with edge values likely.
class gen : public protocol::testing::RandomValues {
 public:
  using RandomValues::RandomValues;

  // Braced initialisers are evaluated left to right, so the order of the random draws is fixed;
  // reordering fields changes the records that follow.
  FileVersion fileVersion() { return {.Version = vector(), .Device = bytes(), .Invalid = coin()}; }
  VersionList versionList() {
    VersionList l;
    // The length is drawn once, before the loop, not on each turn.
    for (size_t n = count(3); n > 0; n--) l.Versions.push_back(fileVersion());
    return l;
  }
  FileInfoTruncated file() {
    // The type is cast from any 32-bit number, so values without a named enumerator must survive
    // the codec too.
    return {.Name = text(),
            .Type = static_cast<protocol::FileInfoType>(i32()),
            .Size = i64(),
            .Permissions = u32(),
            .ModifiedS = i64(),
            .ModifiedNs = i32(),
            .ModifiedBy = protocol::ShortID{u64()},
            .Deleted = coin(),
            .Invalid = coin(),
            .NoPermissions = coin(),
            .Version = vector(),
            .Sequence = i64(),
            .RawBlockSize = i32(),
            .SymlinkTarget = text()};
  }
  Counts counts() {
    // Each field is drawn on its own, so the numbers need not make sense together; only their
    // encoding is under test.
    return {.Files = i32(),
            .Directories = i32(),
            .Symlinks = i32(),
            .Deleted = i32(),
            .Bytes = i64(),
            .Sequence = i64(),
            .DeviceID = bytes()};
  }
  CountsSet countsSet() {
    CountsSet s;
    for (size_t n = count(3); n > 0; n--) s.Counts.push_back(counts());
    s.Created = i64();
    return s;
  }
};

// Libprotobuf hands out bytes fields as std::string while our records hold uint8_t; each char is
// converted, so '\xff' becomes 255 even where char is signed.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

void expectSame(const protocol::Vector& ours, const dbtest::Vector& theirs) {
  // A differing length ends this comparison before the loop could index past the shorter list; the
  // caller carries on. Elements are then compared by position, so order counts.
  ASSERT_EQ(ours.Counters.size(), static_cast<size_t>(theirs.counters_size()));
  for (size_t i = 0; i < ours.Counters.size(); i++) {
    EXPECT_EQ(ours.Counters[i].ID.value, theirs.counters(static_cast<int>(i)).id());
    EXPECT_EQ(ours.Counters[i].Value, theirs.counters(static_cast<int>(i)).value());
  }
}

void expectSame(const FileVersion& ours, const dbtest::FileVersion& theirs) {
  // Needed besides the comparison below: for an absent message the accessor returns an empty
  // default, which would pass as equal to an empty version vector.
  EXPECT_TRUE(theirs.has_version());
  expectSame(ours.Version, theirs.version());
  EXPECT_EQ(ours.Device, bytesOf(theirs.device()));
  EXPECT_EQ(ours.Invalid, theirs.invalid());
}

void expectSame(const VersionList& ours, const dbtest::VersionList& theirs) {
  ASSERT_EQ(ours.Versions.size(), static_cast<size_t>(theirs.versions_size()));
  for (int i = 0; i < theirs.versions_size(); i++) {
    expectSame(ours.Versions[static_cast<size_t>(i)], theirs.versions(i));
  }
}

void expectSame(const FileInfoTruncated& ours, const dbtest::FileInfoTruncated& theirs) {
  EXPECT_EQ(ours.Name, theirs.name());
  // Compared as a plain number, since the drawn type may match no enumerator.
  EXPECT_EQ(static_cast<int32_t>(ours.Type), theirs.type());
  EXPECT_EQ(ours.Size, theirs.size());
  EXPECT_EQ(ours.Permissions, theirs.permissions());
  EXPECT_EQ(ours.ModifiedS, theirs.modified_s());
  EXPECT_EQ(ours.ModifiedNs, theirs.modified_ns());
  EXPECT_EQ(ours.ModifiedBy.value, theirs.modified_by());
  EXPECT_EQ(ours.Deleted, theirs.deleted());
  EXPECT_EQ(ours.Invalid, theirs.invalid());
  EXPECT_EQ(ours.NoPermissions, theirs.no_permissions());
  EXPECT_TRUE(theirs.has_version());
  expectSame(ours.Version, theirs.version());
  EXPECT_EQ(ours.Sequence, theirs.sequence());
  EXPECT_EQ(ours.RawBlockSize, theirs.block_size());
  EXPECT_EQ(ours.SymlinkTarget, theirs.symlink_target());
}

void expectSame(const Counts& ours, const dbtest::Counts& theirs) {
  EXPECT_EQ(ours.Files, theirs.files());
  EXPECT_EQ(ours.Directories, theirs.directories());
  EXPECT_EQ(ours.Symlinks, theirs.symlinks());
  EXPECT_EQ(ours.Deleted, theirs.deleted());
  EXPECT_EQ(ours.Bytes, theirs.bytes());
  EXPECT_EQ(ours.Sequence, theirs.sequence());
  EXPECT_EQ(ours.DeviceID, bytesOf(theirs.deviceid()));
}

void expectSame(const CountsSet& ours, const dbtest::CountsSet& theirs) {
  ASSERT_EQ(ours.Counts.size(), static_cast<size_t>(theirs.counts_size()));
  for (int i = 0; i < theirs.counts_size(); i++) {
    // Overload resolution picks the comparison for the element type, so each nested record is
    // checked field by field.
    expectSame(ours.Counts[static_cast<size_t>(i)], theirs.counts(i));
  }
  EXPECT_EQ(ours.Created, theirs.created());
}

// Ours and Theirs are named by the caller and Make is deduced. Every round takes a fresh record
// from make, so the callable must draw new values each time.
template <typename Ours, typename Theirs, typename Make>
void check(Make make) {
  for (int i = 0; i < 300; i++) {
    // Puts the round's number into failure messages; with the fixed seed, that is enough to find
    // the same record again.
    SCOPED_TRACE(i);
    Ours r = make();
    auto ours = r.Marshal().value();
    Theirs theirs;
    // Without a parsed message the comparisons below would mean nothing. The assertion leaves only
    // this call of check, so the other record types still run.
    ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
    expectSame(r, theirs);
    auto written = theirs.SerializeAsString();
    // Stricter than the comparison of values: a parser also accepts fields in another order or a
    // single field written twice, and such differences show up only in the bytes.
    EXPECT_EQ(bytesOf(written), ours);
    Ours back;
    // Unmarshal returns an error, so false means success. It reads the library's bytes, not ours,
    // so this step still tests our reader when the byte comparison has failed.
    ASSERT_FALSE(back.Unmarshal(bytesOf(written)));
    EXPECT_EQ(back, r);
  }
}

TEST(Oracle, StoredRecordsMatchLibprotobuf) {
  // One generator feeds all five checks, captured by reference so that its state moves on.
  // Reordering the checks or changing the number of rounds therefore gives the later types
  // different records.
  gen g(1);
  // The single entry is checked before the list that embeds it, as are the counts before their
  // set, so a fault in the inner record shows up first on its own.
  check<FileVersion, dbtest::FileVersion>([&] { return g.fileVersion(); });
  check<VersionList, dbtest::VersionList>([&] { return g.versionList(); });
  check<FileInfoTruncated, dbtest::FileInfoTruncated>([&] { return g.file(); });
  check<Counts, dbtest::Counts>([&] { return g.counts(); });
  check<CountsSet, dbtest::CountsSet>([&] { return g.countsSet(); });
}

}  // namespace
}  // namespace tw::db
