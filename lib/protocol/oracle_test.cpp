// The independent check of the codec: libprotobuf, compiled from a schema of
// the same messages, must parse what we write to the same values and write
// bytes that we parse to the same values. With unpacked lists and the
// embedded records set, its bytes are also exactly ours.
#include <gtest/gtest.h>

#include "oracle.pb.h"
#include "protocol/bep.h"
#include "protocol/testprint.h"
#include "protocol/testrandom.h"

namespace tw::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Random records (fixed seed), with edge values likely ----

class Gen : public testing::RandomValues {
 public:
  using RandomValues::RandomValues;

  // Braced initializers are evaluated from left to right, so the draws happen in field order and a
  // fixed seed gives the same record on each run. Moving or adding a field changes the values of
  // everything drawn after it.
  FileInfo file() {
    FileInfo f{.Name = text(),
               .Type = enumeration<FileInfoType>(5),
               .Size = i64(),
               .Permissions = u32(),
               .ModifiedS = i64(),
               .ModifiedNs = i32(),
               .ModifiedBy = ShortID{u64()},
               .Deleted = coin(),
               .Invalid = coin(),
               .NoPermissions = coin(),
               .Version = vector(),
               .Sequence = i64(),
               .RawBlockSize = i32(),
               .SymlinkTarget = text(),
               .Signature = {.Version = u32(), .Sign = bytes()}};
    // The count is drawn once, in the loop's initializer, and then runs down. Testing against
    // count(3) in the condition would draw again on each pass.
    for (size_t n = count(3); n > 0; n--) {
      f.Blocks.push_back(BlockInfo{
          .Offset = i64(), .Size = i32(), .Hash = BlockHash(bytes(32)), .WeakHash = u32()});
    }
    return f;
  }
  Device device() {
    // The bytes are drawn before the coin decides whether they are used, so a device with the
    // default ID consumes them from the random sequence as well.
    std::array<uint8_t, 32> id;
    for (auto& c : id) c = byte();
    Device d{.ID = coin() ? DeviceID(id) : DeviceID(),
             .Name = text(),
             .Compression = enumeration<Compression>(3),
             .CertName = text(),
             .MaxSequence = i64(),
             .Introducer = coin(),
             .IndexID = IndexID{u64()},
             .SkipIntroductionRemovals = coin()};
    for (size_t n = count(3); n > 0; n--) d.Addresses.push_back(text());
    return d;
  }
  ClusterConfig clusterConfig() {
    ClusterConfig cc;
    for (size_t n = count(3); n > 0; n--) {
      Folder f{.ID = text(),
               .Label = text(),
               .ReadOnly = coin(),
               .IgnorePermissions = coin(),
               .IgnoreDelete = coin(),
               .DisableTempIndexes = coin(),
               .Paused = coin()};
      for (size_t m = count(3); m > 0; m--) f.Devices.push_back(device());
      cc.Folders.push_back(std::move(f));
    }
    return cc;
  }
  // Serves both Index and IndexUpdate, which share the Folder and Files members. The type appears
  // only in the result, so the caller has to name it.
  template <typename I>
  I index() {
    I idx{.Folder = text()};
    for (size_t n = count(3); n > 0; n--) idx.Files.push_back(file());
    return idx;
  }
  Request request() {
    return Request{.ID = i32(),
                   .Folder = text(),
                   .Name = text(),
                   .Offset = i64(),
                   .Size = i32(),
                   .Hash = bytes(),
                   .FromTemporary = coin(),
                   .WeakHash = u32()};
  }
  Response response() {
    return Response{.ID = i32(), .Data = bytes(), .Code = enumeration<ErrorCode>(4)};
  }
  DownloadProgress downloadProgress() {
    DownloadProgress dp{.Folder = text()};
    for (size_t n = count(3); n > 0; n--) {
      FileDownloadProgressUpdate u{.UpdateType = enumeration<FileDownloadProgressUpdateType>(2),
                                   .Name = text(),
                                   .Version = vector()};
      // The indexes are drawn as signed 32-bit values, so negative ones can occur although they
      // make no sense as block positions; the codec has to carry them all the same.
      for (size_t m = count(4); m > 0; m--) u.BlockIndexes.push_back(i32());
      dp.Updates.push_back(std::move(u));
    }
    return dp;
  }
};

// ---- Ours -> oracle ----

std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// The C++ protobuf API holds bytes fields in std::string. The conversion from char to uint8_t is
// modulo 256, so bytes from 0x80 up keep their value even where char is signed.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Appends to the oracle's list and does not clear it first, so the target has to be a fresh
// message.
void fill(oracle::Vector* o, const Vector& v) {
  for (const auto& c : v.Counters) {
    auto* oc = o->add_counters();
    oc->set_id(c.ID.value);
    oc->set_value(c.Value);
  }
}

void fill(oracle::FileInfo* o, const FileInfo& f) {
  o->set_name(f.Name);
  // Enums cross by number, here and in the other conversions. The two sides need the same numeric
  // values, while the names of the enumerators play no part.
  o->set_type(static_cast<oracle::FileInfoType>(f.Type));
  o->set_size(f.Size);
  o->set_permissions(f.Permissions);
  o->set_modified_s(f.ModifiedS);
  o->set_modified_ns(f.ModifiedNs);
  o->set_modified_by(f.ModifiedBy.value);
  o->set_deleted(f.Deleted);
  o->set_invalid(f.Invalid);
  o->set_no_permissions(f.NoPermissions);
  // Calling mutable_version marks the field as present even when the vector has no counters. The
  // oracle then writes an empty embedded record instead of leaving the field out, which the byte
  // comparison in crossCheck depends on.
  fill(o->mutable_version(), f.Version);
  o->set_sequence(f.Sequence);
  o->set_block_size(f.RawBlockSize);
  for (const auto& b : f.Blocks) {
    auto* ob = o->add_blocks();
    ob->set_offset(b.Offset);
    ob->set_size(b.Size);
    ob->set_hash(str(b.Hash));
    ob->set_weak_hash(b.WeakHash);
  }
  o->set_symlink_target(f.SymlinkTarget);
  // As with the version, mutable_signature sets the field's presence, so a signature with version
  // 0 and no bytes is still written as an embedded record.
  o->mutable_signature()->set_version(f.Signature.Version);
  o->mutable_signature()->set_sign(str(f.Signature.Sign));
}

oracle::ClusterConfig toOracle(const ClusterConfig& cc) {
  oracle::ClusterConfig o;
  for (const auto& f : cc.Folders) {
    auto* of = o.add_folders();
    of->set_id(f.ID);
    of->set_label(f.Label);
    of->set_read_only(f.ReadOnly);
    of->set_ignore_permissions(f.IgnorePermissions);
    of->set_ignore_delete(f.IgnoreDelete);
    of->set_disable_temp_indexes(f.DisableTempIndexes);
    of->set_paused(f.Paused);
    // Devices and their addresses are added in list order, because the order of a repeated field
    // is part of both the bytes and the compared values.
    for (const auto& d : f.Devices) {
      auto* od = of->add_devices();
      od->set_id(std::string(d.ID.Bytes().begin(), d.ID.Bytes().end()));
      od->set_name(d.Name);
      for (const auto& a : d.Addresses) od->add_addresses(a);
      od->set_compression(static_cast<oracle::Compression>(d.Compression));
      od->set_cert_name(d.CertName);
      od->set_max_sequence(d.MaxSequence);
      od->set_introducer(d.Introducer);
      od->set_index_id(d.IndexID.value);
      od->set_skip_introduction_removals(d.SkipIntroductionRemovals);
    }
  }
  return o;
}

template <typename O, typename I>
O toOracleIndex(const I& idx) {
  O o;
  o.set_folder(idx.Folder);
  for (const auto& f : idx.Files) fill(o.add_files(), f);
  return o;
}

oracle::Request toOracle(const Request& r) {
  oracle::Request o;
  o.set_id(r.ID);
  o.set_folder(r.Folder);
  o.set_name(r.Name);
  o.set_offset(r.Offset);
  o.set_size(r.Size);
  o.set_hash(str(r.Hash));
  o.set_from_temporary(r.FromTemporary);
  o.set_weak_hash(r.WeakHash);
  return o;
}

oracle::Response toOracle(const Response& r) {
  oracle::Response o;
  o.set_id(r.ID);
  o.set_data(str(r.Data));
  o.set_code(static_cast<oracle::ErrorCode>(r.Code));
  return o;
}

oracle::DownloadProgress toOracle(const DownloadProgress& dp) {
  oracle::DownloadProgress o;
  o.set_folder(dp.Folder);
  for (const auto& u : dp.Updates) {
    auto* ou = o.add_updates();
    ou->set_update_type(static_cast<oracle::FileDownloadProgressUpdateType>(u.UpdateType));
    ou->set_name(u.Name);
    fill(ou->mutable_version(), u.Version);
    // Adds the indexes one by one in order; whether they are written packed or unpacked is decided
    // by the schema, not by this call.
    for (int32_t i : u.BlockIndexes) ou->add_block_indexes(i);
  }
  return o;
}

// ---- Oracle -> ours ----

Vector fromOracle(const oracle::Vector& o) {
  Vector v;
  for (const auto& c : o.counters()) v.Counters.push_back(Counter{ShortID{c.id()}, c.value()});
  return v;
}

FileInfo fromOracle(const oracle::FileInfo& o) {
  // Reading an embedded record that is not set yields protobuf's default instance, so version()
  // and signature() can be read without a presence check and then give empty values.
  FileInfo f{
      .Name = o.name(),
      .Type = static_cast<FileInfoType>(o.type()),
      .Size = o.size(),
      .Permissions = o.permissions(),
      .ModifiedS = o.modified_s(),
      .ModifiedNs = o.modified_ns(),
      .ModifiedBy = ShortID{o.modified_by()},
      .Deleted = o.deleted(),
      .Invalid = o.invalid(),
      .NoPermissions = o.no_permissions(),
      .Version = fromOracle(o.version()),
      .Sequence = o.sequence(),
      .RawBlockSize = o.block_size(),
      .SymlinkTarget = o.symlink_target(),
      .Signature = {.Version = o.signature().version(), .Sign = bytesOf(o.signature().sign())}};
  for (const auto& b : o.blocks()) {
    f.Blocks.push_back(BlockInfo{.Offset = b.offset(),
                                 .Size = b.size(),
                                 .Hash = BlockHash(bytesOf(b.hash())),
                                 .WeakHash = b.weak_hash()});
  }
  return f;
}

ClusterConfig fromOracle(const oracle::ClusterConfig& o) {
  ClusterConfig cc;
  for (const auto& of : o.folders()) {
    Folder f{.ID = of.id(),
             .Label = of.label(),
             .ReadOnly = of.read_only(),
             .IgnorePermissions = of.ignore_permissions(),
             .IgnoreDelete = of.ignore_delete(),
             .DisableTempIndexes = of.disable_temp_indexes(),
             .Paused = of.paused()};
    for (const auto& od : of.devices()) {
      Device d{.Name = od.name(),
               .Compression = static_cast<Compression>(od.compression()),
               .CertName = od.cert_name(),
               .MaxSequence = od.max_sequence(),
               .Introducer = od.introducer(),
               .IndexID = IndexID{od.index_id()},
               .SkipIntroductionRemovals = od.skip_introduction_removals()};
      // This must be EXPECT: a fatal ASSERT returns without a value, which does not compile in a
      // function that returns one. A wrong length is therefore recorded as a failure, and the next
      // line leaves the ID at its default rather than convert it.
      EXPECT_EQ(od.id().size(), 32u);
      if (od.id().size() == 32) d.ID = DeviceIDFromBytes(bytesOf(od.id()));
      for (const auto& a : od.addresses()) d.Addresses.push_back(a);
      f.Devices.push_back(std::move(d));
    }
    cc.Folders.push_back(std::move(f));
  }
  return cc;
}

// The mirror of toOracleIndex: the caller names our type and the oracle's type is deduced. The
// overload of fromOracle for a single file does the work.
template <typename I, typename O>
I fromOracleIndex(const O& o) {
  I idx{.Folder = o.folder()};
  for (const auto& f : o.files()) idx.Files.push_back(fromOracle(f));
  return idx;
}

Request fromOracle(const oracle::Request& o) {
  return Request{.ID = o.id(),
                 .Folder = o.folder(),
                 .Name = o.name(),
                 .Offset = o.offset(),
                 .Size = o.size(),
                 .Hash = bytesOf(o.hash()),
                 .FromTemporary = o.from_temporary(),
                 .WeakHash = o.weak_hash()};
}

Response fromOracle(const oracle::Response& o) {
  return Response{
      .ID = o.id(), .Data = bytesOf(o.data()), .Code = static_cast<ErrorCode>(o.code())};
}

DownloadProgress fromOracle(const oracle::DownloadProgress& o) {
  DownloadProgress dp{.Folder = o.folder()};
  for (const auto& ou : o.updates()) {
    // The inner braces build the vector from an iterator pair, copying the oracle's repeated field
    // in order.
    dp.Updates.push_back(FileDownloadProgressUpdate{
        .UpdateType = static_cast<FileDownloadProgressUpdateType>(ou.update_type()),
        .Name = ou.name(),
        .Version = fromOracle(ou.version()),
        .BlockIndexes = {ou.block_indexes().begin(), ou.block_indexes().end()}});
  }
  return dp;
}

// Both directions for one record: our bytes parse there to our values, its
// bytes parse here to the same values, and the two byte strings agree.
template <typename T, typename O, typename From>
void crossCheck(const T& ours, const O& theirs, From from, int iteration) {
  // Adds the message type and the iteration to each failure reported below, as the same lines run
  // for every kind of record.
  SCOPED_TRACE(::testing::Message() << O::descriptor()->name() << " #" << iteration);
  Bytes ourBytes = ours.Marshal().value();
  O parsed;
  ASSERT_TRUE(parsed.ParseFromArray(ourBytes.data(), static_cast<int>(ourBytes.size())));
  EXPECT_EQ(from(parsed), ours);

  std::string theirBytes = theirs.SerializeAsString();
  // Stricter than comparing values: field order, omitted defaults and the length of each number's
  // encoding have to match as well.
  EXPECT_EQ(bytesOf(theirBytes), ourBytes);
  // Starts from a fresh record, so a field that Unmarshal fails to fill keeps its default and
  // shows up in the comparison with ours.
  T back;
  auto err = back.Unmarshal(bytesOf(theirBytes));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back, ours);
  // The computed size is compared on its own, because a size that is wrong while the bytes are
  // right would not show in the checks above.
  EXPECT_EQ(ours.ProtoSize(), theirs.ByteSizeLong());
}

TEST(Oracle, RandomMessagesAgreeBothWays) {
  // One generator feeds all rounds, so a record depends on every draw before it. To reproduce a
  // failure in round 40, run from the start with this seed rather than from that round.
  Gen g(20260101);
  for (int i = 0; i < 300; i++) {
    auto cc = g.clusterConfig();
    crossCheck(
        cc, toOracle(cc), [](const auto& o) { return fromOracle(o); }, i);
    auto idx = g.index<Index>();
    crossCheck(
        idx, toOracleIndex<oracle::Index>(idx),
        [](const auto& o) { return fromOracleIndex<Index>(o); }, i);
    auto upd = g.index<IndexUpdate>();
    crossCheck(
        upd, toOracleIndex<oracle::IndexUpdate>(upd),
        [](const auto& o) { return fromOracleIndex<IndexUpdate>(o); }, i);
    auto req = g.request();
    crossCheck(
        req, toOracle(req), [](const auto& o) { return fromOracle(o); }, i);
    auto resp = g.response();
    crossCheck(
        resp, toOracle(resp), [](const auto& o) { return fromOracle(o); }, i);
    auto dp = g.downloadProgress();
    crossCheck(
        dp, toOracle(dp), [](const auto& o) { return fromOracle(o); }, i);
    // A failed ASSERT inside crossCheck does not end this loop. Stopping after the first bad round
    // keeps one disagreement from being reported up to 300 times.
    if (HasFatalFailure() || HasFailure()) return;
  }
}

TEST(Oracle, SmallMessagesAgreeBothWays) {
  // The last character of the device name takes two bytes in UTF-8, so the name has 8 characters
  // but 9 bytes; a length counted in characters would disagree with the oracle.
  Hello h{"device \xc3\xa9", "tarnwick", "v1.2.3"};
  oracle::Hello oh;
  oh.set_device_name(h.DeviceName);
  oh.set_client_name(h.ClientName);
  oh.set_client_version(h.ClientVersion);
  crossCheck(
      h, oh,
      [](const oracle::Hello& o) {
        return Hello{o.device_name(), o.client_name(), o.client_version()};
      },
      0);

  // The first element is spelled as a std::pair so that the list's type can be deduced; the bare
  // braces after it convert to the same type. The type number also serves as the iteration, so a
  // failure for the last pair is traced as #99.
  for (auto [t, c] : {std::pair{0, 0}, {1, 1}, {7, 0}, {99, 1}}) {
    Header hd{static_cast<MessageType>(t), static_cast<MessageCompression>(c)};
    oracle::Header ohd;
    ohd.set_type(static_cast<oracle::MessageType>(t));
    ohd.set_compression(static_cast<oracle::MessageCompression>(c));
    crossCheck(
        hd, ohd,
        [](const oracle::Header& o) {
          return Header{static_cast<MessageType>(o.type()),
                        static_cast<MessageCompression>(o.compression())};
        },
        t);
  }

  Close cl{"going away"};
  oracle::Close ocl;
  ocl.set_reason(cl.Reason);
  crossCheck(
      cl, ocl, [](const oracle::Close& o) { return Close{o.reason()}; }, 0);
  // A message without fields encodes to zero bytes, so this covers empty input in both parsers and
  // a size of 0.
  crossCheck(
      Ping{}, oracle::Ping{}, [](const oracle::Ping&) { return Ping{}; }, 0);
}

TEST(Oracle, PackedBlockIndexesFromAnotherWriterDecode) {
  // Other writers default to the packed form for repeated numbers in proto3
  // (the oracle's schema asks for unpacked, like ours); built here by hand.
  Bytes packed = {0x1A, 0x00, 0x22};
  Bytes run;
  for (int32_t i : {3, -2, 300}) {
    // Widening through int64_t extends the sign, as protobuf does for a negative int32. So -2
    // takes ten bytes, while 3 takes one.
    uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(i));
    do {
      // Emits the low seven bits first and sets the top bit while more follow: 300 becomes 0xAC,
      // 0x02. The do-while makes sure that a value of 0 would still give one byte.
      run.push_back(static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v != 0);
  }
  // One byte is enough for the length only while the run is shorter than 128 bytes. Here it is 1 +
  // 10 + 2 = 13; a much longer list would need the length itself encoded in several bytes.
  packed.push_back(static_cast<uint8_t>(run.size()));
  packed.insert(packed.end(), run.begin(), run.end());
  FileDownloadProgressUpdate u;
  ASSERT_FALSE(u.Unmarshal(packed));
  EXPECT_EQ(u.BlockIndexes, (std::vector<int32_t>{3, -2, 300}));
  // The oracle reads the packed form to the same list.
  oracle::FileDownloadProgressUpdate back;
  // Also confirms the hand-built bytes: if they were malformed, the oracle would refuse them or
  // read another list.
  ASSERT_TRUE(back.ParseFromArray(packed.data(), static_cast<int>(packed.size())));
  EXPECT_EQ(std::vector<int32_t>(back.block_indexes().begin(), back.block_indexes().end()),
            u.BlockIndexes);
}

}  // namespace
}  // namespace tw::protocol
