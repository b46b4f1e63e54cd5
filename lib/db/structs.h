// The index database's own stored records: the entries and lists of the
// global version lists, the per-device counts of a folder, and the file
// record without blocks and signature that listings and counts read. They
// use the Protocol Buffers encoding through the protocol's wire helpers, so
// a stored protocol FileInfo decodes as a FileInfoTruncated. Plain values:
// one thread at a time per record.
//
// Encoding (every record): fields in ascending number; zero numbers, false
// flags, empty texts and bytes left out; Version always written (an empty
// vector as key and length 0); list elements always written, one field
// each; signed 32-bit values sign-extended to 64 bits, no zig-zag.
//   FileVersion       = 1:Vector 2:bytes(device) 3:bool(invalid)
//   VersionList       = *1:FileVersion
//   FileInfoTruncated = 1:name 2:type 3:size 4:permissions 5:modified_s
//                       6:deleted 7:invalid 8:no_permissions 9:Vector
//                       10:sequence 11:modified_ns 12:modified_by
//                       13:block_size 17:symlink_target
//   Counts            = 1:files 2:directories 3:symlinks 4:deleted 5:bytes
//                       6:sequence 17:bytes(deviceID)
//   CountsSet         = *1:Counts 2:created
// Decoding merges into what the record holds (decode into a fresh record),
// skips unknown fields, and on a fault stops with the record partly filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"
#include "protocol/record.h"
#include "protocol/vector.h"

namespace tw::db {

// One device's entry in a global version list.
struct FileVersion {
  protocol::Vector Version;
  std::vector<uint8_t> Device;  // 32 bytes; the local device as LocalDeviceID
  bool Invalid = false;
  TW_RECORD_CODEC(FileVersion);
};

// The global version list of one file: one entry per device that has a
// record of it, the winner first.
struct VersionList {
  std::vector<FileVersion> Versions;
  // "{{version, device}, ...}"
  TW_RECORD_CODEC(VersionList);
};

// A FileInfo without its blocks and signature.
struct FileInfoTruncated {
  std::string Name;
  protocol::FileInfoType Type = protocol::FileInfoTypeFile;
  int64_t Size = 0;
  uint32_t Permissions = 0;
  int64_t ModifiedS = 0;
  int32_t ModifiedNs = 0;
  protocol::ShortID ModifiedBy;
  bool Deleted = false;
  bool Invalid = false;
  bool NoPermissions = false;
  protocol::Vector Version;
  int64_t Sequence = 0;
  int32_t RawBlockSize = 0;  // 0 stands for 128 KiB
  std::string SymlinkTarget;

  bool IsDeleted() const { return Deleted; }
  bool IsInvalid() const { return Invalid; }
  bool IsDirectory() const { return Type == protocol::FileInfoTypeDirectory; }
  bool IsSymlink() const;
  bool HasPermissionBits() const { return !NoPermissions; }
  // 0 when deleted, 128 for directories and symlinks, else Size.
  int64_t FileSize() const;
  int32_t BlockSize() const { return RawBlockSize == 0 ? 131072 : RawBlockSize; }
  const std::string& FileName() const { return Name; }
  int64_t SequenceNo() const { return Sequence; }
  // ModifiedS and ModifiedNs after the Unix epoch, in local time.
  base::Time ModTime() const;
  // The invalid full record of this file as made by `by`: name, type,
  // modification time, version and block size kept, everything else zero.
  protocol::FileInfo ConvertToInvalidFileInfo(protocol::ShortID by) const;
  // "File{Name:"a", Permissions:0644, Modified:..., Version:..., Length:1,
  // Deleted:false, Invalid:false, NoPermissions:false, BlockSize:0}"
  TW_RECORD_CODEC(FileInfoTruncated);
};

// The counts of one device (or of the global view) in one folder.
struct Counts {
  int32_t Files = 0;
  int32_t Directories = 0;
  int32_t Symlinks = 0;
  int32_t Deleted = 0;
  int64_t Bytes = 0;
  int64_t Sequence = 0;
  std::vector<uint8_t> DeviceID;
  TW_RECORD_CODEC(Counts);
};

// A folder's stored counts.
struct CountsSet {
  std::vector<db::Counts> Counts;
  int64_t Created = 0;  // nanoseconds since the Unix epoch
  TW_RECORD_CODEC(CountsSet);
};

// A file record as walks hand it out: the full FileInfo or the truncated
// form, with the accessors both share. A plain value.
class FileIntf {
 public:
  FileIntf() = default;
  FileIntf(protocol::FileInfo f) : v_(std::move(f)) {}  // NOLINT: a record is a FileIntf
  FileIntf(FileInfoTruncated f) : v_(std::move(f)) {}   // NOLINT

  int32_t BlockSize() const;
  const std::string& FileName() const;
  int64_t FileSize() const;
  bool HasPermissionBits() const;
  bool IsDeleted() const;
  bool IsDirectory() const;
  bool IsInvalid() const;
  bool IsSymlink() const;
  int64_t SequenceNo() const;

  // The record in the form it was made with; null for the other form.
  const protocol::FileInfo* Full() const { return std::get_if<protocol::FileInfo>(&v_); }
  const FileInfoTruncated* Truncated() const { return std::get_if<FileInfoTruncated>(&v_); }
  // The same, for moving the record out.
  protocol::FileInfo* Full() { return std::get_if<protocol::FileInfo>(&v_); }
  FileInfoTruncated* Truncated() { return std::get_if<FileInfoTruncated>(&v_); }
  std::string String() const;

 private:
  std::variant<FileInfoTruncated, protocol::FileInfo> v_;
};

// The bytes of a stored value.
inline std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// Bytes as a stored value or key part.
inline std::string_view bytesView(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Whether a record's device bytes are the device given as key bytes.
inline bool sameDevice(const std::vector<uint8_t>& a, std::string_view b) {
  return bytesView(a) == b;
}
// The device ID of stored device bytes (a numbering entry, a version list
// entry, a counts record); none for any length but 32, which only a damaged
// record has. Every conversion of stored bytes goes through here.
std::optional<protocol::DeviceID> storedDeviceID(std::span<const uint8_t> b);
inline std::optional<protocol::DeviceID> storedDeviceID(std::string_view b) {
  return storedDeviceID(asBytes(b));
}
// Stored device bytes as log lines show them: the device ID, or "0x" and the
// bytes in hexadecimal when they are not 32 long.
std::string storedDeviceText(std::span<const uint8_t> b);
inline std::string storedDeviceText(std::string_view b) { return storedDeviceText(asBytes(b)); }

// Decodes a stored device record: truncated when `truncate` is set, else
// the full FileInfo. The error is the decoder's.
base::Result<FileIntf> unmarshalTrunc(std::string_view bytes, bool truncate);
// Decodes a stored version list. An undecodable list ("unmarshal error:")
// or one without entries ("empty version list") is logged at debug level
// and gives nothing.
std::optional<VersionList> unmarshalVersionList(std::string_view bytes);

}  // namespace tw::db

TW_FORMAT_AS_STRING(tw::db::FileVersion);
TW_FORMAT_AS_STRING(tw::db::VersionList);
TW_FORMAT_AS_STRING(tw::db::FileInfoTruncated);
TW_FORMAT_AS_STRING(tw::db::Counts);
TW_FORMAT_AS_STRING(tw::db::CountsSet);
TW_FORMAT_AS_STRING(tw::db::FileIntf);
