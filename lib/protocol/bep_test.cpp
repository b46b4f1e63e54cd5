/*
 * Checks the hand-checkable side of the record codec: what bytes each record becomes, what it
 * reads back from them, and which error bad input gives. Sample records filled with extreme values
 * go through a common round-trip helper, while fixed hex strings pin the exact bytes, so a mistake
 * made equally in encoder and decoder still shows up. Error cases run through a table of decoder
 * functions. The remaining tests cover tolerance and ownership: unknown fields, repeated fields,
 * odd values, truncated input and the lifetime of the input buffer. The samples are shared between
 * tests, and one expected text is derived from them, so changing a sample can mean changing that
 * text.
 */
#include "protocol/bep.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/io.h"
#include "protocol/testprint.h"
#include "protocol/wireformat.h"

namespace tw::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns text such as "0A 61" into the bytes 10 and 97. Spaces may stand between bytes but not
// inside one, since two characters are taken at a time; std::stoi throws when they do not start
// with a hex digit.
Bytes unhex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes upper-case pairs with one space between them and none at the ends. Expected strings are
// compared as text, so they must follow exactly this layout.
std::string hexOf(std::span<const uint8_t> b) {
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) s.push_back(' ');
    s += fmt::format("{:02X}", b[i]);
  }
  return s;
}

// Gives the decoders of all record types one common signature, so that a table can hold them as
// plain function pointers. The record itself is thrown away and only the error comes back.
template <typename T>
base::Error decodeAs(std::span<const uint8_t> b) {
  T t;
  return t.Unmarshal(b);
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure the
// test therefore goes on with whatever was decoded up to that point.
template <typename T>
T decoded(const Bytes& b) {
  T t;
  auto err = t.Unmarshal(b);
  EXPECT_FALSE(err) << err.Text();
  return t;
}

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Pairs the small value 1, a one-byte varint, with the largest uint64, which needs the full ten
// bytes.
Vector sampleVector() { return Vector{{{ShortID{1}, 1}, {ShortID{kMaxU64}, kMaxU64}}}; }

// The index feeds the offset, the hash bytes and the weak hash, so blocks that get swapped or
// mixed up compare unequal. For i = 1 the offset is 131072, the hash is 32 bytes of 01 and the
// weak hash is 0xFFFFFFF1.
BlockInfo sampleBlock(int i) {
  return BlockInfo{.Offset = int64_t{i} * 131072,
                   .Size = 131072,
                   .Hash = BlockHash(Bytes(32, static_cast<uint8_t>(i))),
                   .WeakHash = 0xFFFFFFF0u + static_cast<uint32_t>(i)};
}

// Every member differs from its default, so one that the encoder or decoder forgets breaks the
// round trip. The combination is deliberately unrealistic, a symlink with blocks and a negative
// size, because the codec carries values without judging them.
FileInfo sampleFile() {
  return FileInfo{.Name = "dir/f\xff\x00le",  // any bytes: no UTF-8 check
                  .Type = FileInfoTypeSymlink,
                  .Size = -5,
                  .Permissions = 0xFFFFFFFF,
                  .ModifiedS = kMin64,
                  .ModifiedNs = -1,
                  .ModifiedBy = ShortID{kMaxU64},
                  .Deleted = true,
                  .Invalid = true,
                  .NoPermissions = true,
                  .Version = sampleVector(),
                  .Sequence = 42,
                  .RawBlockSize = 262144,
                  .Blocks = {sampleBlock(0), sampleBlock(1)},
                  .SymlinkTarget = "../target",
                  .Signature = {.Version = 1, .Sign = {1, 2, 3}}};
}

// The ID bytes run from A0 to BF. Their text form is written out in the text test below, so the
// two must change together. The empty address between two others checks that empty list elements
// keep their place.
Device sampleDevice() {
  std::array<uint8_t, 32> id;
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(0xA0 + i);
  return Device{.ID = DeviceID(id),
                .Name = "laptop",
                .Addresses = {"tcp://10.0.0.1:22330", "", "dynamic"},
                .Compression = CompressAlways,
                .CertName = "cert",
                .MaxSequence = 1234567890123,
                .Introducer = true,
                .IndexID = IndexID{kMaxU64},
                .SkipIntroductionRemovals = true};
}

// The first folder sets its members and holds a full and a default device; the second has little
// more than an ID. Tests also take Folders[0] as a sample of its own.
ClusterConfig sampleClusterConfig() {
  return ClusterConfig{{Folder{.ID = "default",
                               .Label = "Default Folder",
                               .ReadOnly = true,
                               .IgnorePermissions = true,
                               .IgnoreDelete = true,
                               .DisableTempIndexes = true,
                               .Paused = true,
                               .Devices = {sampleDevice(), Device{}}},
                        Folder{.ID = "second"}}};
}

// The indexes include 0, which must not be dropped as a default value inside a list, and -1, which
// takes ten bytes on the wire.
FileDownloadProgressUpdate sampleUpdate() {
  return FileDownloadProgressUpdate{
      .UpdateType = UpdateTypeForget,
      .Name = "big.iso",
      .Version = sampleVector(),
      .BlockIndexes = {0, 5, -1, std::numeric_limits<int32_t>::max()}};
}

// A failed ASSERT leaves this helper but not the calling test, so the samples after it are still
// tried. The label tells which record failed.
template <typename T>
void expectRoundTrip(const T& sample, const char* what) {
  auto bytes = sample.Marshal();
  ASSERT_TRUE(bytes.has_value()) << what;
  // ProtoSize has to predict the encoded length exactly, not just give an upper limit.
  EXPECT_EQ(bytes->size(), sample.ProtoSize()) << what;
  T back;
  auto err = back.Unmarshal(*bytes);
  ASSERT_FALSE(err) << what << ": " << err.Text();
  EXPECT_EQ(back, sample) << what;

  // MarshalTo writes the same bytes into a caller's buffer, refusing one
  // that is too small without touching it.
  Bytes buf(bytes->size() + 3, 0xEE);
  // The buffer is three bytes longer than needed, so the returned count is what tells the caller
  // where the record ends.
  auto n = sample.MarshalTo(buf);
  ASSERT_TRUE(n.has_value()) << what;
  EXPECT_EQ(*n, bytes->size()) << what;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), *bytes) << what;
  // An encoding of length 0, as for Ping, has no shorter buffer to try, and size() - 1 would wrap
  // around to a huge number.
  if (!bytes->empty()) {
    Bytes small(bytes->size() - 1, 0xEE);
    auto r = sample.MarshalTo(small);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().Text(), "destination too short") << what;
    // The filler byte 0xEE must still be everywhere, which shows that the length is checked before
    // the first write.
    EXPECT_EQ(small, Bytes(bytes->size() - 1, 0xEE)) << what;
  }
}

// Calls the helper with a sample of each record type, nested ones also on their own, so a fault in
// an inner record can be told from one in its container.
TEST(Codec, EveryRecordRoundTrips) {
  expectRoundTrip(Hello{"name", "tarnwick", "v1.0.0"}, "Hello");
  expectRoundTrip(Header{messageTypeDownloadProgress, MessageCompressionLZ4}, "Header");
  expectRoundTrip(sampleClusterConfig(), "ClusterConfig");
  expectRoundTrip(sampleClusterConfig().Folders[0], "Folder");
  expectRoundTrip(sampleDevice(), "Device");
  expectRoundTrip(Index{"default", {sampleFile(), FileInfo{.Name = "b"}}}, "Index");
  expectRoundTrip(IndexUpdate{"default", {FileInfo{}, sampleFile()}}, "IndexUpdate");
  expectRoundTrip(sampleFile(), "FileInfo");
  expectRoundTrip(FileInfoSignagure{7, {9, 9}}, "FileInfoSignagure");
  expectRoundTrip(BlockInfo{.Offset = -1, .Size = -1, .Hash = {0}, .WeakHash = 1}, "BlockInfo");
  expectRoundTrip(sampleVector(), "Vector");
  expectRoundTrip(Counter{ShortID{kMaxU64}, kMaxU64}, "Counter");
  expectRoundTrip(Request{.ID = -7,
                          .Folder = "default",
                          .Name = "a/b",
                          .Offset = kMin64,
                          .Size = 131072,
                          .Hash = Bytes(32, 0x11),
                          .FromTemporary = true,
                          .WeakHash = 0xFFFFFFFF},
                  "Request");
  // A payload of 1000 bytes needs a two-byte length prefix, because one varint byte reaches only
  // 127.
  expectRoundTrip(Response{.ID = 3, .Data = Bytes(1000, 0x22), .Code = ErrorCodeInvalidFile},
                  "Response");
  expectRoundTrip(DownloadProgress{"default", {sampleUpdate(), FileDownloadProgressUpdate{}}},
                  "DownloadProgress");
  expectRoundTrip(sampleUpdate(), "FileDownloadProgressUpdate");
  expectRoundTrip(Ping{}, "Ping");
  expectRoundTrip(Close{"bye \x01"}, "Close");
  // Enumeration values outside their tables travel as they are.
  expectRoundTrip(Header{static_cast<MessageType>(99), static_cast<MessageCompression>(-3)},
                  "Header with odd values");
}

// The diagnostic text form: `Member:value` for each member the encoder
// writes, texts and bytes quoted, enumerations by name, embedded records in
// <...> by their own text form.
TEST(Codec, TextFormListsTheWrittenMembers) {
  // The second folder has only an ID, so its text shows that members at their defaults are left
  // out, while the unnamed ID of the device in the first folder still appears as "ID:".
  const ClusterConfig cc{{Folder{.ID = "default", .Paused = true, .Devices = {Device{.Name = "a"}}},
                          Folder{.ID = "second"}}};
  // The texts are computed while the table is built, so rows of different record types can share
  // one string column. A repeated member is printed once per element, with its name each time.
  struct {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"empty", Hello{}.String(), ""},
      {"texts", Hello{"name", "", "v\n1"}.String(), R"(DeviceName:"name" ClientVersion:"v\n1")"},
      {"enumerations", Header{messageTypeIndexUpdate, static_cast<MessageCompression>(-3)}.String(),
       "Type:INDEX_UPDATE Compression:-3"},
      {"device", sampleDevice().String(),
       "ID:UCQ2FI5-EUWTKPS-KFJVKV2-ZLNOV62-YLDMVTW-S23NN5L-YXG5LXP-F5X27QQ "
       R"(Name:"laptop" Addresses:"tcp://10.0.0.1:22330" Addresses:"" Addresses:"dynamic" )"
       R"(Compression:ALWAYS CertName:"cert" MaxSequence:1234567890123 Introducer:true )"
       "IndexID:18446744073709551615 SkipIntroductionRemovals:true"},
      {"device ID always written", Device{}.String(), "ID:"},
      {"nested lists", cc.String(),
       R"(Folders:<ID:"default" Paused:true Devices:<ID: Name:"a">> Folders:<ID:"second">)"},
      {"bytes", Response{.ID = -2, .Data = {0, 'a', 0xff}, .Code = ErrorCodeNoSuchFile}.String(),
       R"(ID:-2 Data:"\x00a\xff" Code:NO_SUCH_FILE)"},
      {"message and numbers", sampleUpdate().String(),
       R"(UpdateType:FORGET Name:"big.iso" Version:<Counters:<ID:1 Value:1> )"
       "Counters:<ID:18446744073709551615 Value:18446744073709551615>> "
       "BlockIndexes:0 BlockIndexes:5 BlockIndexes:-1 BlockIndexes:2147483647"},
      {"hash",
       Request{.Hash = Bytes(2, 0x11), .FromTemporary = true, .WeakHash = 0xFFFFFFFF}.String(),
       R"(Hash:"\x11\x11" FromTemporary:true WeakHash:4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A key is the field number times 8 plus the wire type: 0A is field 1 with a length (1 * 8 + 2),
// and A2 06 is 34 + 6 * 128 = 802, field 100 with a length. Most members at their default are
// omitted, but a FileInfo still writes its version (4A 00) and signature (A2 06 00), and a Device
// its 32 ID bytes. List elements are written even when zero, and a negative int32 is extended to
// 64 bits, hence nine FF and a 01.
TEST(Codec, GoldenBytes) {
  struct Case {
    const char* what;
    base::Result<Bytes> got;
    const char* want;
  } cases[] = {
      {"Counter{1,1}", Counter{ShortID{1}, 1}.Marshal(), "08 01 10 01"},
      {"Vector of Counter{1,1}", Vector{{{ShortID{1}, 1}}}.Marshal(), "0A 04 08 01 10 01"},
      {"FileInfo named a", FileInfo{.Name = "a"}.Marshal(), "0A 01 61 4A 00 A2 06 00"},
      {"zero FileInfo", FileInfo{}.Marshal(), "4A 00 A2 06 00"},
      {"zero Device", Device{}.Marshal(),
       "0A 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00"},
      {"FileDownloadProgressUpdate APPEND 0 5",
       FileDownloadProgressUpdate{.BlockIndexes = {0, 5}}.Marshal(), "1A 00 20 00 20 05"},
      {"BlockInfo size -1", BlockInfo{.Size = -1}.Marshal(), "10 FF FF FF FF FF FF FF FF FF 01"},
      {"Header uncompressed ClusterConfig", Header{}.Marshal(), ""},
      {"Header uncompressed Index", Header{messageTypeIndex}.Marshal(), "08 01"},
      {"Header uncompressed Response", Header{messageTypeResponse}.Marshal(), "08 04"},
      {"Header compressed ClusterConfig", Header{.Compression = MessageCompressionLZ4}.Marshal(),
       "10 01"},
      {"Header compressed Index", Header{messageTypeIndex, MessageCompressionLZ4}.Marshal(),
       "08 01 10 01"},
      {"Ping", Ping{}.Marshal(), ""},
      {"Close without reason", Close{}.Marshal(), ""},
      {"Device with an empty address", Device{.Addresses = {""}}.Marshal(),
       "0A 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 1A 00"},
      {"FileInfo field order and two-byte keys",
       FileInfo{.Name = "n",
                .ModifiedS = 1,
                .ModifiedNs = 2,
                .ModifiedBy = ShortID{3},
                .Sequence = 4,
                .RawBlockSize = 5,
                .Blocks = {BlockInfo{}},
                .SymlinkTarget = "t"}
           .Marshal(),
       "0A 01 6E 28 01 4A 00 50 04 58 02 60 03 68 05 82 01 00 8A 01 01 74 A2 06 00"},
      {"Folder devices use a two-byte key", Folder{.Devices = {Device{}}}.Marshal(),
       "82 01 22 0A 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    // Must be fatal, since the next line dereferences the result.
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_EQ(hexOf(*c.got), c.want) << c.what;
  }
}

// Decoding is more lenient than encoding: members that the encoder writes even at their default,
// such as the device ID, may be missing from the input and then keep that default.
TEST(Codec, EmptyInputIsTheZeroRecord) {
  EXPECT_EQ(decoded<Hello>({}), Hello{});
  EXPECT_EQ(decoded<Header>({}), Header{});
  EXPECT_EQ(decoded<ClusterConfig>({}), ClusterConfig{});
  EXPECT_EQ(decoded<Folder>({}), Folder{});
  EXPECT_EQ(decoded<Device>({}), Device{});
  EXPECT_EQ(decoded<Index>({}), Index{});
  EXPECT_EQ(decoded<IndexUpdate>({}), IndexUpdate{});
  EXPECT_EQ(decoded<FileInfo>({}), FileInfo{});
  EXPECT_EQ(decoded<FileInfoSignagure>({}), FileInfoSignagure{});
  EXPECT_EQ(decoded<BlockInfo>({}), BlockInfo{});
  EXPECT_EQ(decoded<Vector>({}), Vector{});
  EXPECT_EQ(decoded<Counter>({}), Counter{});
  EXPECT_EQ(decoded<Request>({}), Request{});
  EXPECT_EQ(decoded<Response>({}), Response{});
  EXPECT_EQ(decoded<DownloadProgress>({}), DownloadProgress{});
  EXPECT_EQ(decoded<FileDownloadProgressUpdate>({}), FileDownloadProgressUpdate{});
  EXPECT_EQ(decoded<Ping>({}), Ping{});
  EXPECT_EQ(decoded<Close>({}), Close{});
}

// Each row pairs a decoder with the shortest input that provokes one error, so the expected text
// also tells which check comes first. In the "21" row, for example, the key (4 * 8 + 1) has no
// value after it, yet the wrong wire type is reported and not the missing bytes.
TEST(Codec, DecoderErrors) {
  // The negative field number comes from 80 80 80 80 40, which is 2^34; divided by 8 that is 2^31,
  // which as an int32 is -2147483648. A length of 2^31 turns negative in the same way, while 2^31
  // - 1 is still accepted as a length and then fails for lack of data. That row puts another field
  // in front, so that position plus length would exceed an int32.
  struct Case {
    const char* what;
    base::Error (*decode)(std::span<const uint8_t>);
    const char* in;
    std::string want;
  } cases[] = {
      {"key 0", decodeAs<FileInfo>, "00", "proto: FileInfo: illegal tag 0 (wire type 0)"},
      {"field 0 length-delimited", decodeAs<Request>, "02 00",
       "proto: Request: illegal tag 0 (wire type 2)"},
      {"negative field number", decodeAs<FileInfo>, "80 80 80 80 40",
       "proto: FileInfo: illegal tag -2147483648 (wire type 0)"},
      {"end group", decodeAs<Vector>, "0C", "proto: Vector: wiretype end group for non-group"},
      {"end group of an unknown field", decodeAs<Counter>, "7C",
       "proto: Counter: wiretype end group for non-group"},
      {"Signature as a varint", decodeAs<FileInfo>, "A0 06 01",
       "proto: wrong wireType = 0 for field Signature"},
      {"RawBlockSize as bytes", decodeAs<FileInfo>, "6A 00",
       "proto: wrong wireType = 2 for field RawBlockSize"},
      {"DeviceName as a varint", decodeAs<Hello>, "08 01",
       "proto: wrong wireType = 0 for field DeviceName"},
      {"Blocks as fixed32", decodeAs<FileInfo>, "85 01 00 00 00 00",
       "proto: wrong wireType = 5 for field Blocks"},
      {"BlockIndexes as fixed64", decodeAs<FileDownloadProgressUpdate>, "21",
       "proto: wrong wireType = 1 for field BlockIndexes"},
      {"Devices as a varint", decodeAs<Folder>, "80 01 00",
       "proto: wrong wireType = 0 for field Devices"},
      {"truncated key", decodeAs<FileInfo>, "80", "unexpected EOF"},
      {"truncated value", decodeAs<FileInfo>, "18 80", "unexpected EOF"},
      {"truncated string", decodeAs<FileInfo>, "0A 05 61", "unexpected EOF"},
      {"truncated length", decodeAs<Response>, "12 80", "unexpected EOF"},
      {"eleven-byte key", decodeAs<FileInfo>, "80 80 80 80 80 80 80 80 80 80 01",
       "proto: integer overflow"},
      {"eleven-byte value", decodeAs<Counter>, "08 FF FF FF FF FF FF FF FF FF FF 01",
       "proto: integer overflow"},
      {"length of 2^31", decodeAs<FileInfo>, "0A 80 80 80 80 08",
       "proto: negative length found during unmarshaling"},
      {"length of 2^64-1", decodeAs<Response>, "12 FF FF FF FF FF FF FF FF FF 01",
       "proto: negative length found during unmarshaling"},
      {"length just below 2^31", decodeAs<FileInfo>, "28 01 0A FF FF FF FF 07 61 62",
       "unexpected EOF"},
      {"unknown wire type 6", decodeAs<FileInfo>, "76", "proto: illegal wireType 6"},
      {"unknown wire type 7", decodeAs<Close>, "17", "proto: illegal wireType 7"},
      {"unknown field past the end", decodeAs<FileInfo>, "72 05 00", "unexpected EOF"},
      {"device ID of 31 bytes", decodeAs<Device>,
       "0A 1F 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
       "61 61 61 61",
       "\"" + std::string(31, 'a') + "\": not enough data"},
      {"block hash of 33 bytes", decodeAs<BlockInfo>,
       "1A 21 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A "
       "1B 1C 1D 1E 1F 20",
       "proto: block hash longer than 32 bytes"},
      // An error inside an embedded record comes back unchanged.
      {"error in a block of a file of an index", decodeAs<Index>, "12 05 82 01 02 10 80",
       "unexpected EOF"},
      {"bad tag in a nested vector", decodeAs<FileInfo>, "4A 01 00",
       "proto: Vector: illegal tag 0 (wire type 0)"},
  };
  for (const auto& c : cases) {
    // The temporary byte vector lives until the end of this statement, which is long enough
    // because the decoder returns just an error.
    auto err = c.decode(unhex(c.in));
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.Text(), c.want) << c.what;
  }
}

// Callers can compare against these error constants instead of matching texts. The record is
// reused because each input fails and its contents are not looked at.
TEST(Codec, ErrorsAreTheSharedValues) {
  FileInfo f;
  EXPECT_EQ(f.Unmarshal(unhex("80")), base::ErrUnexpectedEOF);
  EXPECT_EQ(f.Unmarshal(unhex("0A 80 80 80 80 08")), ErrInvalidLengthBep);
  EXPECT_EQ(f.Unmarshal(unhex("80 80 80 80 80 80 80 80 80 80 01")), ErrIntOverflowBep);
}

TEST(Codec, UnknownFieldsAreSkippedAndDropped) {
  // field 14 varint, field 15 fixed64, field 18 fixed32, field 19 bytes,
  // field 20 a group holding nested groups; then the name.
  auto f =
      decoded<FileInfo>(unhex("70 05 79 01 02 03 04 05 06 07 08 95 01 01 02 03 04 9A 01 02 AA BB "
                              "A3 01 AB 01 08 01 AC 01 B3 01 B4 01 A4 01 0A 01 61"));
  // Inside the group, 08 01 carries field number 1, the same as Name, but as a varint. It has to
  // be skipped along with the group; read as a member it would give a wire type error.
  EXPECT_EQ(f, FileInfo{.Name = "a"});
  // Nothing of the unknown fields is kept for encoding: after the name come only the version and
  // signature that a FileInfo writes anyway.
  EXPECT_EQ(hexOf(f.Marshal().value()), "0A 01 61 4A 00 A2 06 00");
}

TEST(Codec, BlockIndexesArriveInEitherForm) {
  // 20 01 and 20 05 are single elements, and 22 02 03 04 is a packed run of two between them. Both
  // forms append to the same list in order of arrival.
  auto u = decoded<FileDownloadProgressUpdate>(unhex("20 01 22 02 03 04 20 05"));
  EXPECT_EQ(u.BlockIndexes, (std::vector<int32_t>{1, 3, 4, 5}));
  // The encoder writes one key per element, so a packed input does not come back byte for byte.
  EXPECT_EQ(hexOf(u.Marshal().value()), "1A 00 20 01 20 03 20 04 20 05");
  // A negative element, packed, takes ten bytes and comes back negative.
  auto n = decoded<FileDownloadProgressUpdate>(unhex("22 0A FF FF FF FF FF FF FF FF FF 01"));
  EXPECT_EQ(n.BlockIndexes, std::vector<int32_t>{-1});
}

TEST(Codec, RepeatedMembersReplaceOrMerge) {
  // Two names: the second wins. Two versions: the counters join in order.
  auto f =
      decoded<FileInfo>(unhex("0A 01 61 4A 06 0A 04 08 02 10 01 0A 01 62 4A 06 0A 04 08 01 10 07"));
  EXPECT_EQ(f.Name, "b");
  // The counters stay in the order they arrived, ID 2 before ID 1; the decoder neither sorts them
  // nor replaces the first version.
  EXPECT_EQ(f.Version, (Vector{{{ShortID{2}, 1}, {ShortID{1}, 7}}}));
  // Decoding into a record that holds values merges with them.
  FileInfo g{.Name = "kept", .Blocks = {BlockInfo{.Size = 1}}};
  // The input holds one block of size 2, which is added behind the existing block. A caller who
  // wants just the decoded contents must start from a fresh record.
  ASSERT_FALSE(g.Unmarshal(unhex("82 01 02 10 02")));
  EXPECT_EQ(g.Name, "kept");
  EXPECT_EQ(g.Blocks.size(), 2u);
}

TEST(Codec, OddButLegalValues) {
  // A header type outside the table decodes as it is.
  EXPECT_EQ(decoded<Header>(unhex("08 63")).Type, static_cast<MessageType>(99));
  // A device ID field of 40 bytes gives its first 32.
  Bytes forty = unhex("0A 28");
  // Numbering the bytes lets the check below see which ones were kept: byte 31 must hold 31. A
  // field shorter than 32 bytes is an error, as the table of decoder errors shows.
  for (int i = 0; i < 40; i++) forty.push_back(static_cast<uint8_t>(i));
  auto d = decoded<Device>(forty);
  EXPECT_EQ(d.ID.Bytes()[31], 31);
  // int32 members take the low 32 bits of a ten-byte value.
  auto b = decoded<BlockInfo>(unhex("10 FF FF FF FF FF FF FF FF FF 01"));
  EXPECT_EQ(b.Size, -1);
  // A bool is true for any non-zero varint.
  EXPECT_TRUE(decoded<Request>(unhex("38 80 01")).FromTemporary);
  // Bytes present with length 0 decode to an empty value.
  EXPECT_TRUE(decoded<Response>(unhex("12 00")).Data.empty());
  // Negative numbers take ten bytes each way.
  FileInfo neg{.Size = -1, .ModifiedS = -1, .ModifiedNs = -1};
  // Each of the three members takes a one-byte key and a ten-byte varint, 11 bytes in all. The
  // other 5 are the empty version (2) and signature (3).
  EXPECT_EQ(neg.ProtoSize(), 3 * 11 + 5u);
  EXPECT_EQ(decoded<FileInfo>(neg.Marshal().value()), neg);
}

// Every cut of a valid encoding either decodes (it ended at a field
// boundary) or fails with "unexpected EOF"; a record whose only field is one
// embedded record decodes from no proper prefix at all.
TEST(Codec, TruncatedInputsFailCleanly) {
  // The generic lambda decodes each prefix into a new record of the sample's own type, so nothing
  // is left over from the cut before. The cuts stop one byte short of the full encoding, which the
  // round-trip test covers.
  auto check = [](auto sample, bool singleField, const char* what) {
    using T = decltype(sample);
    Bytes full = sample.Marshal().value();
    for (size_t n = 0; n < full.size(); n++) {
      T t;
      auto err = t.Unmarshal(std::span(full).first(n));
      // With a single embedded record, its length prefix spans the rest of the input, so a cut
      // anywhere leaves it incomplete. The cut at 0 is excepted because empty input is a valid
      // record.
      if (singleField && n > 0) {
        ASSERT_TRUE(err) << what << " cut at " << n;
      }
      if (err) {
        // A length or overflow error here would mean that a cut field had been misread as a
        // complete one.
        EXPECT_EQ(err, base::ErrUnexpectedEOF) << what << " cut at " << n << ": " << err.Text();
      }
    }
  };
  // The folder name is left empty so that it is not written; otherwise a cut right after it would
  // decode and break the single-field rule.
  check(Index{.Files = {sampleFile()}}, true, "Index");
  check(ClusterConfig{{sampleClusterConfig().Folders[0]}}, true, "ClusterConfig");
  check(DownloadProgress{.Updates = {sampleUpdate()}}, true, "DownloadProgress");
  // These samples have several top-level fields, so a cut between two of them is a valid shorter
  // record and success is allowed.
  check(sampleFile(), false, "FileInfo");
  check(sampleDevice(), false, "Device");
  check(Request{.ID = 1, .Folder = "f", .Name = "n", .Hash = Bytes(32, 1)}, false, "Request");
}

TEST(Codec, DecodedRecordsOwnTheirBytes) {
  Bytes in = Request{.Folder = "folder", .Name = "name", .Hash = {1, 2, 3}}.Marshal().value();
  auto r = decoded<Request>(in);
  // Overwrites the input after decoding. Members that merely pointed into it would now read as
  // zeros, and the comparison would fail.
  std::fill(in.begin(), in.end(), 0);
  EXPECT_EQ(r, (Request{.Folder = "folder", .Name = "name", .Hash = {1, 2, 3}}));
}

}  // namespace
}  // namespace tw::protocol
