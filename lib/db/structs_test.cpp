/*
 * Tests the stored records by encoding them to exact bytes, decoding those back, and feeding the
 * decoder cut, damaged and unfamiliar input. Small builders make byte strings and records, and the
 * marshal helper checks the computed size against the real one on each use. Further tests cover
 * the shared size and time rules, the conversion to an invalid record, the text forms and the
 * debug lines of the version list decoder. Most expectations are written as raw bytes, where a
 * field's key is its number times 8 plus its wire type, so 0a is field 1 with a length and 12 is
 * field 2 with a length.
 */
#include "db/structs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "db/store_testing.h"

namespace tw::db {
namespace {

using ::testing::HasSubstr;
using testing::vec;
using Bytes = std::vector<uint8_t>;

// Gives a byte vector, as the decoders take, where the test helpers' function of the same name
// gives a string. Taking int lets hexadecimal numbers and character literals mix in one list.
Bytes bytes(std::initializer_list<int> b) {
  Bytes out;
  for (int c : b) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// The first part is taken by value, so the caller's vector stays as it was.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <typename R>
Bytes marshal(const R& r) {
  auto b = r.Marshal();
  EXPECT_TRUE(b.has_value());
  // Sizing and encoding walk the schema separately, so each record encoded in these tests also
  // checks that the two agree.
  EXPECT_EQ(b->size(), r.ProtoSize());
  return *b;
}

const Bytes localDevice(32, 0xff);

// Pins the encoding itself, which a round trip can't do: a change made to encoder and decoder
// alike would pass there, yet leave existing databases unreadable. The negative cases show sign
// extension, where -1 in a 32-bit field takes ten bytes, nine ff and a final 01.
TEST(StoredRecords, GoldenBytes) {
  struct {
    const char* name;
    Bytes got, want;
  } cases[] = {
      {"FileVersion, empty version", marshal(FileVersion{.Device = localDevice}),
       cat(bytes({0x0a, 0x00, 0x12, 0x20}), localDevice)},
      {"FileVersion, invalid", marshal(FileVersion{.Device = localDevice, .Invalid = true}),
       cat(cat(bytes({0x0a, 0x00, 0x12, 0x20}), localDevice), bytes({0x18, 0x01}))},
      {"FileVersion, version {1:2}", marshal(FileVersion{.Version = vec({{1, 2}})}),
       bytes({0x0a, 0x06, 0x0a, 0x04, 0x08, 0x01, 0x10, 0x02})},
      {"VersionList, empty", marshal(VersionList{}), {}},
      {"VersionList, two zero entries", marshal(VersionList{.Versions = {{}, {}}}),
       bytes({0x0a, 0x02, 0x0a, 0x00, 0x0a, 0x02, 0x0a, 0x00})},
      {"Counts, files -1", marshal(Counts{.Files = -1}),
       bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"Counts, device ID last", marshal(Counts{.Sequence = 1, .DeviceID = bytes({7})}),
       bytes({0x30, 0x01, 0x8a, 0x01, 0x01, 0x07})},
      {"CountsSet of the example",
       marshal(CountsSet{
           .Counts = {{.Files = 1, .Bytes = 10, .Sequence = 5, .DeviceID = localDevice}}}),
       cat(bytes({0x0a, 0x29, 0x08, 0x01, 0x28, 0x0a, 0x30, 0x05, 0x8a, 0x01, 0x20}), localDevice)},
      {"CountsSet, created -1, empty entry", marshal(CountsSet{.Counts = {{}}, .Created = -1}),
       bytes({0x0a, 0x00, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"FileInfoTruncated, symlink target and negative type",
       marshal(FileInfoTruncated{.Type = static_cast<protocol::FileInfoType>(-2),
                                 .SymlinkTarget = "t"}),
       bytes({0x10, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x4a, 0x00, 0x8a,
              0x01, 0x01, 't'})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
  // Index 7 is the CountsSet example, so a case inserted before it shifts this check. The 43 bytes
  // are 2 for key and length, then 41 (0x29) of content: three numbers at 2 bytes each, 3 for the
  // device's key and length, and 32 device bytes.
  EXPECT_EQ(cases[7].want.size(), 43u);
}

TEST(StoredRecords, DecodeBackToTheSameValues) {
  FileVersion fv{.Version = vec({{1, 2}, {3, 4}}), .Device = localDevice, .Invalid = true};
  // The second entry has a device of one byte: the codec itself does not check the length,
  // storedDeviceID does.
  VersionList vl{.Versions = {fv, FileVersion{.Device = bytes({1})}}};
  Counts c{.Files = -1,
           .Directories = 2,
           .Symlinks = 3,
           .Deleted = 4,
           .Bytes = -5,
           .Sequence = 6,
           .DeviceID = localDevice};
  // The empty second element must survive, since list elements are written even when they hold
  // nothing.
  CountsSet cs{.Counts = {c, Counts{}}, .Created = 1700000000000000000};
  // Each field differs from its default, so one missing from the schema would show up as a
  // difference. The negative numbers cover sign extension in both widths.
  FileInfoTruncated ft{.Name = "a/b",
                       .Type = protocol::FileInfoTypeSymlink,
                       .Size = 1,
                       .Permissions = 0644,
                       .ModifiedS = -1,
                       .ModifiedNs = -2,
                       .ModifiedBy = {42},
                       .Deleted = true,
                       .Invalid = true,
                       .NoPermissions = true,
                       .Version = vec({{9, 9}}),
                       .Sequence = 7,
                       .RawBlockSize = -8,
                       .SymlinkTarget = "x"};
  auto roundTrip = [](const auto& r) {
    // Decoding merges into what is there, so the target must be a fresh record of the same type.
    std::remove_cvref_t<decltype(r)> back;
    EXPECT_FALSE(back.Unmarshal(marshal(r)));
    EXPECT_EQ(back, r) << r.String();
  };
  roundTrip(fv);
  roundTrip(vl);
  roundTrip(c);
  roundTrip(cs);
  roundTrip(ft);
  VersionList empty;
  // No bytes at all is a valid empty list to the codec. Refusing it is left to
  // unmarshalVersionList.
  EXPECT_FALSE(empty.Unmarshal({}));
  EXPECT_TRUE(empty.Versions.empty());
}

TEST(StoredRecords, FullFileInfoDecodesAsTruncated) {
  protocol::FileInfo f;
  f.Name = "dir/file";
  f.Type = protocol::FileInfoTypeFile;
  f.Size = 300000;
  f.Permissions = 0755;
  f.ModifiedS = 1700000000;
  f.ModifiedNs = 5;
  f.ModifiedBy = {77};
  f.NoPermissions = true;
  f.Version = vec({{77, 3}});
  f.Sequence = 12;
  f.RawBlockSize = 131072;
  f.SymlinkTarget = "not really";
  // Blocks and signature are filled in so that the truncated decoder has real content to skip.
  f.Blocks.push_back(
      {.Offset = 0, .Size = 131072, .Hash = protocol::BlockHash(Bytes(32, 1)), .WeakHash = 9});
  f.Blocks.push_back({.Offset = 131072, .Size = 1, .Hash = protocol::BlockHash(Bytes(32, 2))});
  f.Signature = {.Version = 3, .Sign = Bytes(70, 5)};
  auto full = f.Marshal().value();

  FileInfoTruncated t;
  ASSERT_FALSE(t.Unmarshal(full));
  FileInfoTruncated want{.Name = f.Name,
                         .Type = f.Type,
                         .Size = f.Size,
                         .Permissions = f.Permissions,
                         .ModifiedS = f.ModifiedS,
                         .ModifiedNs = f.ModifiedNs,
                         .ModifiedBy = f.ModifiedBy,
                         .NoPermissions = true,
                         .Version = f.Version,
                         .Sequence = f.Sequence,
                         .RawBlockSize = f.RawBlockSize,
                         .SymlinkTarget = f.SymlinkTarget};
  EXPECT_EQ(t, want);

  // Without blocks, the full encoding is the truncated one plus the
  // signature field, which is always written.
  f.Blocks.clear();
  f.Signature = {};
  // The bytes a2 06 make the key 802, which is field 100 with a length, and 00 is that length.
  // Everything before them must match the truncated encoding byte for byte.
  EXPECT_EQ(f.Marshal().value(), cat(marshal(t), bytes({0xa2, 0x06, 0x00})));

  // The same stored bytes are read in both forms. The flag alone decides which of Truncated and
  // Full is non-null, and the blocks are there just in the full one.
  auto asTrunc = unmarshalTrunc({reinterpret_cast<const char*>(full.data()), full.size()}, true);
  ASSERT_TRUE(asTrunc.has_value());
  EXPECT_NE(asTrunc->Truncated(), nullptr);
  EXPECT_EQ(asTrunc->FileName(), "dir/file");
  auto asFull = unmarshalTrunc({reinterpret_cast<const char*>(full.data()), full.size()}, false);
  ASSERT_TRUE(asFull.has_value());
  ASSERT_NE(asFull->Full(), nullptr);
  EXPECT_EQ(asFull->Full()->Blocks.size(), 2u);
  // The input announces a name of 5 bytes and then ends.
  EXPECT_FALSE(unmarshalTrunc("\x0a\x05", true).has_value());
}

TEST(StoredRecords, TruncatedSecondEntryKeepsWhatWasDecoded) {
  VersionList vl{.Versions = {FileVersion{.Version = vec({{1, 1}}), .Device = localDevice},
                              FileVersion{.Version = vec({{2, 2}}), .Device = localDevice}}};
  auto b = marshal(vl);
  // Cut inside the second entry's device bytes.
  b.resize(b.size() - 5);
  VersionList got;
  auto err = got.Unmarshal(b);
  // The cut leaves the outer length running past the end.
  EXPECT_EQ(err, base::ErrUnexpectedEOF) << err.Text();
  ASSERT_EQ(got.Versions.size(), 1u);
  EXPECT_EQ(got.Versions[0], vl.Versions[0]);

  // A second entry whose own content is cut keeps its decoded part.
  Bytes second = marshal(vl.Versions[1]);
  second.resize(second.size() - 5);
  // The outer length is rebuilt to match the shortened content of 37 bytes, so the entry is added
  // and decoding goes on inside it. There the device announces 32 bytes with 27 left, which leaves
  // the version decoded and the device empty. Lengths below 128 fit the single byte used here.
  Bytes b2 = cat(
      cat(bytes({0x0a, static_cast<int>(marshal(vl.Versions[0]).size())}), marshal(vl.Versions[0])),
      cat(bytes({0x0a, static_cast<int>(second.size())}), second));
  VersionList got2;
  EXPECT_EQ(got2.Unmarshal(b2), base::ErrUnexpectedEOF);
  ASSERT_EQ(got2.Versions.size(), 2u);
  EXPECT_EQ(got2.Versions[1].Version, vl.Versions[1].Version);
  EXPECT_TRUE(got2.Versions[1].Device.empty());
}

TEST(StoredRecords, EveryTruncationFailsCleanlyOrEndsAtAField) {
  // The last field of each record here differs from its default. If it did not, a cut just before
  // it would decode to an equal record and fail the check below.
  CountsSet cs{.Counts = {{.Files = -1, .Bytes = 1 << 20, .DeviceID = localDevice}},
               .Created = 123456789};
  FileInfoTruncated ft{
      .Name = "name", .Size = 1000, .Version = vec({{1, 2}}), .SymlinkTarget = "t"};
  VersionList vl{.Versions = {FileVersion{.Version = vec({{1, 1}}), .Device = localDevice}}};
  auto check = [](const auto& r) {
    auto full = marshal(r);
    // The full length is left out, as it would decode to the same record. A cut at 0 or between
    // two fields decodes without an error but gives a different record; a cut inside a field must
    // report the unexpected end.
    for (size_t n = 0; n < full.size(); n++) {
      std::remove_cvref_t<decltype(r)> got;
      auto err = got.Unmarshal(std::span(full.data(), n));
      if (err) {
        EXPECT_EQ(err, base::ErrUnexpectedEOF) << "cut at " << n << ": " << err.Text();
      } else {
        EXPECT_NE(got, r) << "cut at " << n;
      }
    }
  };
  check(cs);
  check(ft);
  check(vl);
}

TEST(StoredRecords, DecodeErrorsNameTheRecordAndField) {
  // Each row decodes into a temporary record of its own type, which is why the decoder is held as
  // a function. Key 0c is field 1 with wire type 4, the end of a group, and 3e is field 7 with
  // wire type 6. Key 04 is field 0 as well as an end group, and the message shows that the end
  // group is reported first. Errors about a wrong wire type name the field by its first schema
  // name, without the record.
  struct {
    const char* name;
    std::function<base::Error(const Bytes&)> decode;
    Bytes input;
    std::string want;
  } cases[] = {
      {"end group", [](const Bytes& b) { return FileVersion{}.Unmarshal(b); }, bytes({0x0c}),
       "proto: FileVersion: wiretype end group for non-group"},
      {"field 0", [](const Bytes& b) { return Counts{}.Unmarshal(b); }, bytes({0x00, 0x01}),
       "proto: Counts: illegal tag 0 (wire type 0)"},
      {"field 0 of CountsSet", [](const Bytes& b) { return CountsSet{}.Unmarshal(b); },
       bytes({0x02}), "proto: CountsSet: illegal tag 0 (wire type 2)"},
      {"end group in list", [](const Bytes& b) { return VersionList{}.Unmarshal(b); },
       bytes({0x04}), "proto: VersionList: wiretype end group for non-group"},
      {"end group in truncated", [](const Bytes& b) { return FileInfoTruncated{}.Unmarshal(b); },
       bytes({0x0c}), "proto: FileInfoTruncated: wiretype end group for non-group"},
      {"wrong wire type", [](const Bytes& b) { return Counts{}.Unmarshal(b); }, bytes({0x0a, 0x00}),
       "proto: wrong wireType = 2 for field Files"},
      {"wrong wire type of Version", [](const Bytes& b) { return FileVersion{}.Unmarshal(b); },
       bytes({0x08, 0x00}), "proto: wrong wireType = 0 for field Version"},
      {"wrong wire type of DeviceID", [](const Bytes& b) { return Counts{}.Unmarshal(b); },
       bytes({0x88, 0x01, 0x00}), "proto: wrong wireType = 0 for field DeviceID"},
      {"negative length", [](const Bytes& b) { return FileInfoTruncated{}.Unmarshal(b); },
       bytes({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"varint of 11 bytes", [](const Bytes& b) { return Counts{}.Unmarshal(b); },
       bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: integer overflow"},
      {"length past the end", [](const Bytes& b) { return CountsSet{}.Unmarshal(b); },
       bytes({0x0a, 0x05, 0x08}), "unexpected EOF"},
      {"unknown field of wire type 6", [](const Bytes& b) { return Counts{}.Unmarshal(b); },
       bytes({0x3e}), "proto: illegal wireType 6"},
  };
  for (const auto& c : cases) {
    auto err = c.decode(c.input);
    // The text is compared, not just the presence of an error, because the names in it come from
    // the schemas.
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST(StoredRecords, UnknownFieldsAreSkippedAndRepeatedVersionsMerge) {
  // Counts: files 1, then unknown fields of every skippable wire type
  // (varint, fixed64, bytes, group with a field inside, fixed32), then bytes 2.
  Bytes in = bytes({0x08, 0x01,                             // files 1
                    0x38, 0x05,                             // 7: varint
                    0x41, 1,    2,    3,    4, 5, 6, 7, 8,  // 8: fixed64
                    0x4a, 0x02, 9,    9,                    // 9: bytes
                    0x53, 0x08, 0x01, 0x54,                 // 10: group
                    0x5d, 1,    2,    3,    4,              // 11: fixed32
                    0x28, 0x02});                           // bytes 2
  Counts c;
  ASSERT_FALSE(c.Unmarshal(in));
  // The final field is read correctly only if each skip before it ended on the right byte.
  EXPECT_EQ(c, (Counts{.Files = 1, .Bytes = 2}));

  // Two Version fields decode into one vector holding both counters.
  Bytes twice = bytes({0x0a, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x0a, 0x04, 0x0a, 0x02, 0x08, 0x02});
  FileVersion fv;
  ASSERT_FALSE(fv.Unmarshal(twice));
  // The second occurrence adds to the vector instead of replacing it, which is why a used record
  // must not be decoded into again.
  ASSERT_EQ(fv.Version.Counters.size(), 2u);
  EXPECT_EQ(fv.Version.Counters[1].ID.value, 2u);

  // A boolean is true for any non-zero varint; a 32-bit field takes the low bits.
  Bytes loose = bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10, 0x30, 0x02});
  FileInfoTruncated t;
  // Key 30 is field 6, Deleted in this record, with the value 2. Key 58 is field 11, ModifiedNs,
  // holding 2^32 + 1, whose low 32 bits are 1.
  ASSERT_FALSE(t.Unmarshal(cat(bytes({0x30, 0x02}), bytes({0x58, 0x81, 0x80, 0x80, 0x80, 0x10}))));
  EXPECT_TRUE(t.Deleted);
  EXPECT_EQ(t.ModifiedNs, 1);
  Counts low;
  ASSERT_FALSE(low.Unmarshal(loose));
  // The same key 30 is Sequence in Counts. Files was sent as 2^32, whose low 32 bits are 0.
  EXPECT_EQ(low.Files, 0);
  EXPECT_EQ(low.Sequence, 2);
}

TEST(FileInfoTruncated, SizesByKind) {
  using protocol::FileInfoType;
  // The sizes given differ from 128, so a directory or symlink that returned its own size would be
  // noticed. The deleted rows show that deletion goes before the kind.
  struct {
    const char* name;
    FileInfoType type;
    bool deleted;
    int64_t size;
    int64_t want;
  } cases[] = {
      {"file", protocol::FileInfoTypeFile, false, 1234, 1234},
      {"deleted file", protocol::FileInfoTypeFile, true, 1234, 0},
      {"directory", protocol::FileInfoTypeDirectory, false, 1234, 128},
      {"deleted directory", protocol::FileInfoTypeDirectory, true, 0, 0},
      {"symlink", protocol::FileInfoTypeSymlink, false, 9, 128},
      {"old file symlink", protocol::FileInfoTypeDeprecatedSymlinkFile, false, 9, 128},
      {"old directory symlink", protocol::FileInfoTypeDeprecatedSymlinkDirectory, false, 9, 128},
  };
  for (const auto& c : cases) {
    FileInfoTruncated f{.Type = c.type, .Size = c.size, .Deleted = c.deleted};
    EXPECT_EQ(f.FileSize(), c.want) << c.name;
    // Goes through the variant, so the forwarding accessor is checked along with the record's own.
    EXPECT_EQ(FileIntf(f).FileSize(), c.want) << c.name;
  }
  // An unset block size reads as 131072, while the stored field stays 0.
  EXPECT_EQ(FileInfoTruncated{}.BlockSize(), 131072);
  EXPECT_EQ(FileInfoTruncated{.RawBlockSize = 262144}.BlockSize(), 262144);
  EXPECT_TRUE(FileInfoTruncated{}.HasPermissionBits());
  EXPECT_FALSE(FileInfoTruncated{.NoPermissions = true}.HasPermissionBits());
}

TEST(FileInfoTruncated, ConvertsToAnInvalidFullRecord) {
  // The source also sets the fields that must be dropped, such as Deleted, Size and the
  // permissions, so copying one by mistake breaks the comparison.
  FileInfoTruncated t{.Name = "a",
                      .Type = protocol::FileInfoTypeDirectory,
                      .Size = 5,
                      .Permissions = 0755,
                      .ModifiedS = 10,
                      .ModifiedNs = 11,
                      .ModifiedBy = {1},
                      .Deleted = true,
                      .NoPermissions = true,
                      .Version = vec({{1, 1}}),
                      .Sequence = 4,
                      .RawBlockSize = 262144,
                      .SymlinkTarget = "x"};
  auto f = t.ConvertToInvalidFileInfo(protocol::ShortID{99});
  // Built up from an empty record, so the fields not named here are expected to be at their
  // defaults. The modifier is the 99 passed in, not the source's 1.
  protocol::FileInfo want;
  want.Name = "a";
  want.Type = protocol::FileInfoTypeDirectory;
  want.ModifiedS = 10;
  want.ModifiedNs = 11;
  want.ModifiedBy = {99};
  want.Invalid = true;
  want.Version = vec({{1, 1}});
  want.RawBlockSize = 262144;
  EXPECT_EQ(f, want);
}

TEST(FileInfoTruncated, ModTimeIsClampedLikeTheFullRecords) {
  // modified_s (field 5) as a stored record may hold any number: read as
  // either record kind it gives one time, without overflowing.
  constexpr int64_t kLimit = int64_t{1} << 56;
  // The first varint has its low 14 bits at 11342 and all higher bits set, which is 11342 - 16384
  // = -5042 and passes unchanged. The second is one byte shorter and holds 2^63 - 5042, the third
  // is the smallest 64-bit number; both are held to the limit of 2^56 seconds.
  struct {
    const char* name;
    Bytes record;
    int64_t wantUnixSec;
  } cases[] = {
      {"ten-byte varint", bytes({0x28, 0xce, 0xd8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       -5042},
      {"near the largest", bytes({0x28, 0xce, 0xd8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       kLimit},
      {"the smallest", bytes({0x28, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       -kLimit},
  };
  for (const auto& c : cases) {
    FileInfoTruncated t;
    ASSERT_FALSE(t.Unmarshal(c.record)) << c.name;
    protocol::FileInfo f;
    ASSERT_FALSE(f.Unmarshal(c.record)) << c.name;
    // The raw field is compared first, so a difference in decoding is told apart from one in
    // clamping.
    EXPECT_EQ(t.ModifiedS, f.ModifiedS) << c.name;
    EXPECT_EQ(t.ModTime().UnixSec(), c.wantUnixSec) << c.name;
    EXPECT_TRUE(t.ModTime().Equal(f.ModTime())) << c.name;
  }
}

TEST(StoredRecords, TextForms) {
  FileInfoTruncated t{.Name = "a\"b", .Size = 3, .Permissions = 0644, .Deleted = true};
  auto s = t.String();
  // The match ends at "Modified:" because the time is printed in local time and depends on the
  // machine's zone.
  EXPECT_THAT(s, ::testing::StartsWith("File{Name:\"a\\\"b\", Permissions:0644, Modified:"));
  EXPECT_THAT(s, HasSubstr(", Length:3, Deleted:true, Invalid:false, NoPermissions:false, "
                           "BlockSize:0}"));

  VersionList vl{.Versions = {FileVersion{.Device = localDevice, .Invalid = true},
                              FileVersion{.Device = bytes({1, 2})}}};
  // After fmt's escaping the expected text is "{{version, device}, {version, 0x0102}}". The 32
  // bytes of ff print as the local device ID, the two-byte device in hexadecimal.
  EXPECT_EQ(vl.String(), fmt::format("{{{{{}, {}}}, {{{}, 0x0102}}}}", protocol::Vector{},
                                     protocol::LocalDeviceID, protocol::Vector{}));

  // Zero fields are absent from the text. Byte ff becomes the octal escape \377 while the letter
  // after it stays readable.
  EXPECT_EQ((Counts{.Files = 1, .Bytes = -2, .DeviceID = bytes({0xff, 'a'})}).String(),
            "files:1 bytes:-2 deviceID:\"\\377a\"");
  // The embedded record comes from Counts' own text, placed between the angle brackets.
  EXPECT_EQ((CountsSet{.Counts = {{.Files = 1}}, .Created = 5}).String(),
            "counts:<files:1> created:5");
  EXPECT_EQ((FileVersion{.Version = vec({{1, 2}}), .Invalid = true}).String(),
            "version:<counters:<id:1 value:2>> invalid:true");
}

TEST(UnmarshalVersionList, EmptyOrDamagedListsAreAbsent) {
  testing::LogCapture log;
  // Both messages are at debug level, so the lines reach the capture only while this is on.
  logger::DefaultLogger().SetDebug("db", true);
  EXPECT_EQ(unmarshalVersionList(""), std::nullopt);
  // A key for field 1 with no length after it, so the decoder itself fails, unlike the empty input
  // above.
  EXPECT_EQ(unmarshalVersionList("\x0a"), std::nullopt);
  auto good = marshal(VersionList{.Versions = {FileVersion{.Device = localDevice}}});
  auto vl = unmarshalVersionList({reinterpret_cast<const char*>(good.data()), good.size()});
  // The logger is shared by the whole process. It is reset before the first ASSERT, since a
  // failing one returns from the test and would leave debugging on for later tests.
  logger::DefaultLogger().SetDebug("db", false);
  logger::DefaultLogger().SetFlags(logger::DefaultLineFlags());
  ASSERT_TRUE(vl.has_value());
  EXPECT_EQ(vl->Versions.size(), 1u);
  auto lines = log.lines();
  // Two lines for three calls: the good list must log nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("DEBUG: empty version list"));
  EXPECT_THAT(lines[1], HasSubstr("DEBUG: unmarshal error: unexpected EOF"));
}

}  // namespace
}  // namespace tw::db
