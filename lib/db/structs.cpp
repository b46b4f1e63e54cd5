// Each record's fields are described once, in field-number order, by
// Schema<R>::fields; sizing, encoding, decoding and the compact text form all
// walk that description with the protocol's record codec
// (protocol/recordcodec.h), so they agree field for field.
#include "db/structs.h"

#include <fmt/core.h>

#include "base/quote.h"
#include "db/debug.h"
#include "protocol/recordcodec.h"

namespace tw::db {

namespace {

// ---- Schemas ----
//
// Each member names itself as decode errors do and as the compact text form
// does.

template <typename R>
struct Schema;

// Version goes through Message, which writes the field even for an empty vector, so an encoded
// entry begins with the bytes 0a 00 when it has no counters. Device and Invalid are left out when
// empty or false.
TW_RECORD_SCHEMA(FileVersion) {
  v.Message(1, {"Version", "version"}, m.Version);
  v.Bytes(2, {"Device", "device"}, m.Device);
  v.Varint(3, {"Invalid", "invalid"}, m.Invalid);
}

TW_RECORD_SCHEMA(VersionList) { v.Messages(1, {"Versions", "versions"}, m.Versions); }

// The numbers must stay those of the protocol's FileInfo, because stored full records are decoded
// through this schema too. Blocks and signature have no line here, so the decoder passes over them
// as unknown fields.
TW_RECORD_SCHEMA(FileInfoTruncated) {
  v.String(1, {"Name", "name"}, m.Name);
  v.Varint(2, {"Type", "type"}, m.Type);
  v.Varint(3, {"Size", "size"}, m.Size);
  v.Varint(4, {"Permissions", "permissions"}, m.Permissions);
  v.Varint(5, {"ModifiedS", "modified_s"}, m.ModifiedS);
  v.Varint(6, {"Deleted", "deleted"}, m.Deleted);
  v.Varint(7, {"Invalid", "invalid"}, m.Invalid);
  v.Varint(8, {"NoPermissions", "no_permissions"}, m.NoPermissions);
  v.Message(9, {"Version", "version"}, m.Version);
  v.Varint(10, {"Sequence", "sequence"}, m.Sequence);
  v.Varint(11, {"ModifiedNs", "modified_ns"}, m.ModifiedNs);
  // The schema handles plain numbers, so the short ID is unwrapped to its value here.
  v.Varint(12, {"ModifiedBy", "modified_by"}, m.ModifiedBy.value);
  v.Varint(13, {"RawBlockSize", "block_size"}, m.RawBlockSize);
  v.String(17, {"SymlinkTarget", "symlink_target"}, m.SymlinkTarget);
}

TW_RECORD_SCHEMA(Counts) {
  v.Varint(1, {"Files", "files"}, m.Files);
  v.Varint(2, {"Directories", "directories"}, m.Directories);
  v.Varint(3, {"Symlinks", "symlinks"}, m.Symlinks);
  v.Varint(4, {"Deleted", "deleted"}, m.Deleted);
  v.Varint(5, {"Bytes", "bytes"}, m.Bytes);
  v.Varint(6, {"Sequence", "sequence"}, m.Sequence);
  // Number 17 puts the device last and makes its key two bytes long: 17 * 8 + 2 = 138, written as
  // 8a 01.
  v.Bytes(17, {"DeviceID", "deviceID"}, m.DeviceID);
}

TW_RECORD_SCHEMA(CountsSet) {
  v.Messages(1, {"Counts", "counts"}, m.Counts);
  v.Varint(2, {"Created", "created"}, m.Created);
}

// The compact text format: "name:value" pairs separated by blanks, embedded
// records as "name:<...>", bytes and texts quoted with octal escapes.
std::string textBytes(std::string_view b) {
  std::string out = "\"";
  // The unsigned type matters: a byte such as 0xff has to compare as 255 and print as \377, not as
  // a negative number.
  for (unsigned char c : b) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      // Padding to three digits keeps an escape apart from a digit that follows it: byte 1 before
      // the text "7" gives \0017.
      out += fmt::format("\\{:03o}", c);
    }
  }
  out.push_back('"');
  return out;
}

// Zero parts are left out as in the encoding, but the counter itself stays. {1:2} and {3:0} give
// "counters:<id:1 value:2> counters:<id:3>", and a counter with both parts zero gives
// "counters:<>".
std::string vectorText(const protocol::Vector& v) {
  std::string out;
  for (const auto& c : v.Counters) {
    if (!out.empty()) out.push_back(' ');
    out += "counters:<";
    if (c.ID.value != 0) out += fmt::format("id:{}", c.ID.value);
    if (c.Value != 0) out += fmt::format("{}value:{}", c.ID.value != 0 ? " " : "", c.Value);
    out += ">";
  }
  return out;
}

// Texts and bytes as above; a Vector as its counters.
struct textStyle {
  // For a Vector the plain overload of Nested wins over the template. Other embedded records print
  // through their own String, which is how a CountsSet shows each Counts inside "counts:<...>".
  static std::string Quote(std::string_view b) { return textBytes(b); }
  static std::string Nested(const protocol::Vector& v) { return vectorText(v); }
  template <typename M>
  static std::string Nested(const M& m) {
    return m.String();
  }
};

template <typename R>
std::string compactText(const R& r) {
  return protocol::codec::text<Schema<R>, textStyle>(r);
}

}  // namespace

std::optional<protocol::DeviceID> storedDeviceID(std::span<const uint8_t> b) {
  if (b.size() != protocol::DeviceID::kLength) return std::nullopt;
  return protocol::DeviceIDFromBytes(b);
}

// Works for bytes of any length, so a damaged record can still be logged: {1, 2} gives "0x0102"
// and no bytes give just "0x".
std::string storedDeviceText(std::span<const uint8_t> b) {
  if (auto id = storedDeviceID(b)) return id->String();
  std::string out = "0x";
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// These stand after the schemas they walk. String is not part of them; each record defines its own
// below, two of them in a form other than the compact text.
TW_DEFINE_RECORD_CODEC(FileVersion)
TW_DEFINE_RECORD_CODEC(VersionList)
TW_DEFINE_RECORD_CODEC(FileInfoTruncated)
TW_DEFINE_RECORD_CODEC(Counts)
TW_DEFINE_RECORD_CODEC(CountsSet)

// ---- Text forms ----

std::string FileVersion::String() const { return compactText(*this); }
std::string Counts::String() const { return compactText(*this); }
std::string CountsSet::String() const { return compactText(*this); }

std::string VersionList::String() const {
  std::string out = "{";
  for (size_t i = 0; i < Versions.size(); i++) {
    if (i > 0) out += ", ";
    // Doubled braces are fmt's escape for a literal one, so an entry prints as "{version,
    // device}".
    out += fmt::format("{{{}, {}}}", Versions[i].Version, storedDeviceText(Versions[i].Device));
  }
  out += "}";
  return out;
}

std::string FileInfoTruncated::String() const {
  // Size and RawBlockSize are printed as stored, not through FileSize and BlockSize: a deleted
  // file keeps its length here and an unset block size shows as 0. The modification time does go
  // through ModTime and its clamping.
  return fmt::format(
      "File{{Name:{}, Permissions:0{:o}, Modified:{}, Version:{}, Length:{}, Deleted:{}, "
      "Invalid:{}, NoPermissions:{}, BlockSize:{}}}",
      base::Quote(Name), Permissions, ModTime(), Version, Size, Deleted, Invalid, NoPermissions,
      RawBlockSize);
}

// ---- FileInfoTruncated ----

bool FileInfoTruncated::IsSymlink() const {
  return Type == protocol::FileInfoTypeSymlink ||
         Type == protocol::FileInfoTypeDeprecatedSymlinkFile ||
         Type == protocol::FileInfoTypeDeprecatedSymlinkDirectory;
}

int64_t FileInfoTruncated::FileSize() const {
  // Deletion is tested first, so a deleted directory counts 0 and not 128.
  if (Deleted) return 0;
  if (IsDirectory() || IsSymlink()) return 128;
  return Size;
}

base::Time FileInfoTruncated::ModTime() const {
  // A stored record may hold any 64-bit number of seconds. The clamp is the protocol's own, so
  // both record kinds give the same time for the same fields.
  return protocol::ClampedModTime(ModifiedS, ModifiedNs);
}

protocol::FileInfo FileInfoTruncated::ConvertToInvalidFileInfo(protocol::ShortID by) const {
  // Whatever is not assigned below keeps its default. Deleted, the size, the permissions and the
  // sequence number are therefore dropped, and a raw block size of 0 stays 0.
  protocol::FileInfo f;
  f.Name = Name;
  f.Type = Type;
  f.ModifiedS = ModifiedS;
  f.ModifiedNs = ModifiedNs;
  f.ModifiedBy = by;
  f.Invalid = true;
  f.Version = Version;
  f.RawBlockSize = RawBlockSize;
  return f;
}

// ---- FileIntf ----

int32_t FileIntf::BlockSize() const {
  // The lambda is instantiated for both alternatives, so an accessor used this way must exist
  // under the same name in both record types. A default-made FileIntf holds an empty truncated
  // record.
  return std::visit([](const auto& f) { return f.BlockSize(); }, v_);
}
const std::string& FileIntf::FileName() const {
  // The return type is spelled out because a plain lambda would return a copy, and the reference
  // handed out would then dangle. The name lives as long as the record held here.
  return std::visit([](const auto& f) -> const std::string& { return f.FileName(); }, v_);
}
int64_t FileIntf::FileSize() const {
  return std::visit([](const auto& f) { return f.FileSize(); }, v_);
}
bool FileIntf::HasPermissionBits() const {
  return std::visit([](const auto& f) { return f.HasPermissionBits(); }, v_);
}
bool FileIntf::IsDeleted() const {
  return std::visit([](const auto& f) { return f.IsDeleted(); }, v_);
}
bool FileIntf::IsDirectory() const {
  return std::visit([](const auto& f) { return f.IsDirectory(); }, v_);
}
bool FileIntf::IsInvalid() const {
  return std::visit([](const auto& f) { return f.IsInvalid(); }, v_);
}
bool FileIntf::IsSymlink() const {
  return std::visit([](const auto& f) { return f.IsSymlink(); }, v_);
}
int64_t FileIntf::SequenceNo() const {
  return std::visit([](const auto& f) { return f.SequenceNo(); }, v_);
}
std::string FileIntf::String() const {
  return std::visit([](const auto& f) { return f.String(); }, v_);
}

// ---- Shared decoding ----

base::Result<FileIntf> unmarshalTrunc(std::string_view bytes, bool truncate) {
  if (truncate) {
    FileInfoTruncated f;
    // The record is local, so what a failed decode had filled in is discarded and the caller gets
    // just the error.
    if (auto err = f.Unmarshal(asBytes(bytes))) return base::Fail(err);
    return FileIntf(std::move(f));
  }
  protocol::FileInfo f;
  if (auto err = f.Unmarshal(asBytes(bytes))) return base::Fail(err);
  return FileIntf(std::move(f));
}

std::optional<VersionList> unmarshalVersionList(std::string_view bytes) {
  VersionList vl;
  if (auto err = vl.Unmarshal(asBytes(bytes))) {
    l().Debugln("unmarshal error:", err);
    return std::nullopt;
  }
  // Empty input decodes without an error, so this needs its own check. Callers that get a list can
  // rely on a first entry.
  if (vl.Versions.empty()) {
    l().Debugln("empty version list");
    return std::nullopt;
  }
  return vl;
}

}  // namespace tw::db
