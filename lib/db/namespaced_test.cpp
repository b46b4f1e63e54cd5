/*
 * Pins down how typed values are laid out in the store under a key prefix, and what reads give
 * back for missing, malformed or unusual bytes. The fixture opens a store in a temporary directory
 * with a probe attached; the tests write through a view made by NewNamespacedKV and check through
 * such a view or by reading the raw store. The probe makes puts fail and records batch sizes. The
 * last test lays the modification-time overlay over such a view, so a time set on a file travels
 * into the store and back.
 */
#include "db/namespaced.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store_testing.h"
#include "fs/forwarding.h"
#include "fs/mtimefs.h"
#include "fs/testing.h"

namespace tw::db {
namespace {

using testing::bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::keys;
using testing::MustOpen;
using testing::StoreProbe;
using testing::TempDir;
using testing::wholeSecondsFS;

class NamespacedKVTest : public ::testing::Test {
 protected:
  NamespacedKVTest() : db(MustOpen(dir.path(), probe)) {}
  // The raw stored value of key in the namespace "ns".
  std::optional<std::string> raw(const std::string& key) {
    // Prefix and key are simply joined, with no separator: raw("i") reads the store key "nsi".
    auto v = db->store().Get("ns" + key);
    if (!v) return std::nullopt;
    return *v;
  }

  TempDir dir;
  std::shared_ptr<StoreProbe> probe = std::make_shared<StoreProbe>();
  // Declared last because it is opened from dir and probe: members are built in this order and
  // destroyed in reverse, so db goes first.
  std::unique_ptr<Instance> db;
};

TEST_F(NamespacedKVTest, StoredFormsAreExact) {
  auto kv = NewNamespacedKV(*db, "ns");
  kv.PutInt64("i", -1);
  kv.PutInt64("j", 0x0102030405060708);
  kv.PutBool("t", true);
  kv.PutBool("f", false);
  kv.PutString("s", "text");
  kv.PutBytes("b", bytes({0, 1, 0xff}));
  // 2001-02-03 04:05:06.000000007 UTC: 63116769906 seconds after year 1.
  auto t = base::Time::Date(2001, 2, 3, 4, 5, 6, 7, base::Zone::UTC());
  kv.PutTime("utc", t);
  kv.PutTime("cet", t.In(base::Zone::Fixed(3600, "CET")));

  EXPECT_EQ(raw("i"), std::string(8, '\xff'));
  // Integers take eight bytes, most significant first, in two's complement, which is why -1 above
  // is eight 0xff bytes.
  EXPECT_EQ(raw("j"), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // True is the byte 0 and false the byte 1; swapping them would flip every flag already stored.
  EXPECT_EQ(raw("t"), bytes({0}));
  EXPECT_EQ(raw("f"), bytes({1}));
  EXPECT_EQ(raw("s"), "text");
  EXPECT_EQ(raw("b"), bytes({0, 1, 0xff}));
  // Thirteen bytes: form 1, eight bytes of seconds (0x0eb20d7a72 is 63116769906), four of
  // nanoseconds. Two bytes of zone offset in minutes follow: 0xffff marks UTC, and 3600 seconds
  // give 60, or 0x3c.
  auto instant = bytes({1, 0, 0, 0, 0x0e, 0xb2, 0x0d, 0x7a, 0x72, 0, 0, 0, 7});
  EXPECT_EQ(raw("utc"), instant + bytes({0xff, 0xff}));
  EXPECT_EQ(raw("cet"), instant + bytes({0x00, 0x3c}));
}

TEST_F(NamespacedKVTest, ValuesReadBack) {
  auto kv = NewNamespacedKV(*db, "ns");
  kv.PutInt64("i", -1);
  kv.PutBool("t", true);
  kv.PutBool("f", false);
  kv.PutString("s", "text");
  kv.PutBytes("b", bytes({0, 1}));
  EXPECT_EQ(kv.Int64("i"), -1);
  EXPECT_EQ(kv.Bool("t"), true);
  EXPECT_EQ(kv.Bool("f"), false);
  EXPECT_EQ(kv.String("s"), "text");
  EXPECT_EQ(kv.Bytes("b"), bytes({0, 1}));

  // The empty key asks for the bare prefix "ns", which must not match the longer keys stored under
  // it.
  for (const char* missing : {"nothing", ""}) {
    EXPECT_EQ(kv.Int64(missing), std::nullopt);
    EXPECT_EQ(kv.Bool(missing), std::nullopt);
    EXPECT_EQ(kv.Time(missing), std::nullopt);
    EXPECT_EQ(kv.String(missing), std::nullopt);
    EXPECT_EQ(kv.Bytes(missing), std::nullopt);
  }

  kv.Delete("i");
  EXPECT_EQ(kv.Int64("i"), std::nullopt);
}

TEST_F(NamespacedKVTest, TimeKeepsInstantAndZone) {
  auto kv = NewNamespacedKV(*db, "ns");
  auto t = base::Time::Date(2020, 6, 1, 12, 30, 0, 123456789, base::Zone::UTC());
  // The fixed zone is -19800 seconds, exactly -330 minutes, so it fits the stored offset, which
  // counts whole minutes.
  struct {
    const char* name;
    base::Time in;
    base::Zone::Kind zone;
  } cases[] = {
      {"utc", t, base::Zone::Kind::kUTC},
      {"local", t.Local(), base::Zone::Kind::kLocal},
      {"fixed", t.In(base::Zone::Fixed(-5 * 3600 - 1800)), base::Zone::Kind::kFixed},
      {"zero", base::Time(), base::Zone::Kind::kUTC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv.PutTime(c.name, c.in);
    auto got = kv.Time(c.name);
    // Must end the test on failure, as got is dereferenced below.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->Equal(c.in));
    EXPECT_EQ(got->Offset(), c.in.Offset());
    // A fixed offset that equals the local zone's reads back as local.
    if (c.zone != base::Zone::Kind::kFixed || c.in.Offset() != c.in.Local().Offset()) {
      EXPECT_EQ(got->Location().kind(), c.zone);
    }
  }
}

// The offset is stored in whole minutes, so 3630 seconds has no form, and -60 seconds would be -1,
// the 0xffff that already means UTC. Such a put leaves an empty value under the key, which then
// reads as no time at all.
TEST_F(NamespacedKVTest, TimesWithoutAStoredFormReadAsNotFound) {
  auto kv = NewNamespacedKV(*db, "ns");
  auto t = base::Time::Date(2020, 6, 1, 12, 30, 0, 0, base::Zone::UTC());
  struct {
    const char* name;
    int offsetSeconds;
  } cases[] = {{"seconds", 3600 + 30}, {"minusOneMinute", -60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv.PutTime(c.name, t.In(base::Zone::Fixed(c.offsetSeconds)));
    EXPECT_EQ(raw(c.name), "");
    EXPECT_EQ(kv.Time(c.name), std::nullopt);
  }
}

TEST_F(NamespacedKVTest, ValuesTooShortOrOfAnotherFormReadAsNotFound) {
  auto kv = NewNamespacedKV(*db, "ns");
  // Fifteen bytes: the form at 0, seconds at 1 to 8, nanoseconds at 9 to 12 and the offset at 13
  // and 14. The cases below cut and splice at these positions; 0x3b9aca00 is 1000000000, one more
  // than the highest nanosecond count.
  auto valid = base::Time::Date(2020, 6, 1, 0, 0, 0, 0, base::Zone::UTC()).MarshalBinary();
  struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"int64 of 8 bytes read as time", std::string(8, '\0')},
      {"time of 16 bytes", valid + "x"},
      {"time of form 2", "\x02" + valid.substr(1)},
      {"time of 14 bytes", valid.substr(0, 14)},
      {"nanoseconds out of range",
       valid.substr(0, 9) + bytes({0x3b, 0x9a, 0xca, 0x00}) + valid.substr(13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv.PutBytes("v", c.stored);
    EXPECT_EQ(kv.Time("v"), std::nullopt);
  }
  kv.PutBytes("short", "1234567");
  EXPECT_EQ(kv.Int64("short"), std::nullopt);
  kv.PutBytes("empty", "");
  EXPECT_EQ(kv.Bool("empty"), std::nullopt);
  // Integers tolerate extra bytes where times do not: the first eight give 9 and the trailing 0xee
  // is ignored.
  kv.PutBytes("long", bytes({0, 0, 0, 0, 0, 0, 0, 9, 0xee}));
  EXPECT_EQ(kv.Int64("long"), 9);
  // Any first byte but 0 is expected to read as false, not just 1.
  kv.PutBytes("other", "\x02");
  EXPECT_EQ(kv.Bool("other"), false);
}

TEST_F(NamespacedKVTest, PrefixesShareKeysAndResetClearsLongerPrefixes) {
  auto ab = NewNamespacedKV(*db, "ab");
  auto a = NewNamespacedKV(*db, "a");
  // Both views reach the same store key: "ab" + "bc" and "a" + "bbc" are each "abbc". A prefix
  // that begins another one therefore shares its keys, and resetting the shorter clears the
  // longer, while "bk" stays.
  ab.PutString("bc", "x");
  EXPECT_EQ(a.String("bbc"), "x");
  NewNamespacedKV(*db, "b").PutString("k", "other");

  ASSERT_FALSE(a.Reset());
  EXPECT_EQ(ab.String("bc"), std::nullopt);
  EXPECT_EQ(NewNamespacedKV(*db, "b").String("k"), "other");
}

// A full batch holds 65 deletions and the rest go in a last, smaller one: 131 keys give 65, 65 and
// 1. Exact multiples must not add an empty batch, and an empty namespace writes none.
TEST_F(NamespacedKVTest, ResetWritesBatchesOfSixtyFive) {
  struct {
    int keys;
    std::vector<size_t> batches;
  } cases[] = {
      {0, {}}, {64, {64}}, {65, {65}}, {130, {65, 65}}, {131, {65, 65, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // The slash ends the number, so no case's prefix can begin another's.
    auto kv = NewNamespacedKV(*db, "r" + std::to_string(c.keys) + "/");
    for (int i = 0; i < c.keys; i++) kv.PutInt64(std::to_string(i), i);
    // Forgets what was recorded before, so that only the writes of Reset are compared.
    probe->batchWrites.clear();
    ASSERT_FALSE(kv.Reset());
    EXPECT_EQ(probe->batches(), c.batches);
    EXPECT_THAT(keys(*db, kv.prefix()), IsEmpty());
  }
}

TEST_F(NamespacedKVTest, FailedPutLeavesTheOldValue) {
  auto kv = NewNamespacedKV(*db, "ns");
  kv.PutString("k", "old");
  // Installed after the first put, so "old" is stored and every later put fails whatever its key.
  probe->failPut = [](std::string_view) { return base::NewError("IO error: disk full"); };
  kv.PutString("k", "new");
  kv.PutBool("b", true);
  EXPECT_EQ(kv.String("k"), "old");
  EXPECT_EQ(kv.Bool("b"), std::nullopt);
}

TEST_F(NamespacedKVTest, KeepsTheOverlayTimesOfAFolderUnderItsMtimesPrefix) {
  fs::testutil::TempDir folder;
  folder.Write("f", "x");
  auto disk =
      std::make_shared<wholeSecondsFS>(fs::NewFilesystem(fs::FilesystemTypeBasic, folder.path()));
  auto overlay =
      fs::NewMtimeFS(disk, std::make_shared<NamespacedKV>(*db, db->mtimesKey("folder").value()));
  // The half second is what the disk cannot keep, so reading it back proves that the time came
  // from the store.
  const auto asked = base::Time::Unix(1700000001, 500000000);

  ASSERT_FALSE(overlay->Chtimes("f", asked, asked));
  EXPECT_TRUE(overlay->Lstat("f").value()->ModTime().Equal(asked));
  EXPECT_TRUE(db->store().Get(bytes({5, 0, 0, 0, 0}) + "f").has_value());

  // With the stored entry gone, the same overlay falls back to the disk's time, cut to the whole
  // second.
  ASSERT_FALSE(db->dropMtimes("folder"));
  EXPECT_TRUE(overlay->Lstat("f").value()->ModTime().Equal(base::Time::Unix(1700000001, 0)));
}

}  // namespace
}  // namespace tw::db
