// The block exchange protocol's records: every message of the wire schema
// as a plain value struct with its hand-written codec, and the rules the
// rest of the system applies to file and block records. FileInfo's encoding
// is also the index database's stored value, and ProtoSize sizes index
// batches, so encodings are byte-exact and sizes exact. Records are plain
// values: one thread at a time per record, any number of records at once.
//
// Encoding (every record): fields in ascending field-number order; zero
// numbers, false flags, empty texts, bytes and lists left out, except the
// members marked "always written"; lists repeat their key per element,
// BlockIndexes unpacked. Decoding accepts any field order, merges repeated
// embedded records, appends to lists, accepts packed and unpacked
// BlockIndexes and skips unknown fields (which re-encoding drops).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "protocol/blockhash.h"
#include "protocol/deviceid.h"
#include "protocol/record.h"
#include "protocol/vector.h"

namespace tw::protocol {

// ---- Enumerations (held as signed 32-bit; values outside the table are
// kept as they come) ----

enum MessageType : int32_t {
  messageTypeClusterConfig = 0,
  messageTypeIndex = 1,
  messageTypeIndexUpdate = 2,
  messageTypeRequest = 3,
  messageTypeResponse = 4,
  messageTypeDownloadProgress = 5,
  messageTypePing = 6,
  messageTypeClose = 7,
};

enum MessageCompression : int32_t {
  MessageCompressionNone = 0,
  MessageCompressionLZ4 = 1,
};

// A device's compression setting.
enum Compression : int32_t {
  CompressMetadata = 0,  // every message but Response
  CompressNever = 1,
  CompressAlways = 2,
};

enum FileInfoType : int32_t {
  FileInfoTypeFile = 0,
  FileInfoTypeDirectory = 1,
  FileInfoTypeDeprecatedSymlinkFile = 2,
  FileInfoTypeDeprecatedSymlinkDirectory = 3,
  FileInfoTypeSymlink = 4,
};

enum ErrorCode : int32_t {
  ErrorCodeNoError = 0,
  ErrorCodeGeneric = 1,
  ErrorCodeNoSuchFile = 2,
  ErrorCodeInvalidFile = 3,
};

enum FileDownloadProgressUpdateType : int32_t {
  UpdateTypeAppend = 0,
  UpdateTypeForget = 1,
};

// The schema's value names ("INDEX_UPDATE"); decimal digits outside the table.
std::string String(MessageType v);
std::string String(MessageCompression v);
std::string String(Compression v);
std::string String(FileInfoType v);
std::string String(ErrorCode v);
std::string String(FileDownloadProgressUpdateType v);

// The identity of one incarnation of a device's index of a folder.
struct IndexID {
  uint64_t value = 0;

  // "0x" and 16 upper-case hexadecimal places, blank-filled.
  std::string String() const;
  // The stored form: 8 bytes big-endian.
  std::array<uint8_t, 8> Marshal() const;
  // Exactly 8 bytes, else "incorrect IndexID length" (value unchanged).
  base::Error Unmarshal(std::span<const uint8_t> data);
  auto operator<=>(const IndexID&) const = default;
};

// ---- Records, in schema order ----

// First message in each direction, framed by the hello exchange.
struct Hello {
  std::string DeviceName;
  std::string ClientName;
  std::string ClientVersion;

  // The magic that precedes it on the wire.
  uint32_t Magic() const { return 0x2EA7D90B; }
  TW_RECORD_CODEC(Hello);
};

// Precedes every message body after the hello.
struct Header {
  MessageType Type = messageTypeClusterConfig;
  MessageCompression Compression = MessageCompressionNone;
  TW_RECORD_CODEC(Header);
};

// One device of a shared folder, with the sender's view of its index.
struct Device {
  DeviceID ID;  // always written, 32 bytes
  std::string Name;
  std::vector<std::string> Addresses;
  protocol::Compression Compression = CompressMetadata;
  std::string CertName;
  int64_t MaxSequence = 0;
  bool Introducer = false;
  protocol::IndexID IndexID;
  bool SkipIntroductionRemovals = false;
  TW_RECORD_CODEC(Device);
};

// One shared folder as the sender's configuration has it.
struct Folder {
  std::string ID;
  std::string Label;
  bool ReadOnly = false;
  bool IgnorePermissions = false;
  bool IgnoreDelete = false;
  bool DisableTempIndexes = false;
  bool Paused = false;
  std::vector<Device> Devices;  // field 16

  // For logs: the ID, or "label" (ID) when there is a label.
  std::string Description() const;
  TW_RECORD_CODEC(Folder);
};

struct ClusterConfig {
  std::vector<protocol::Folder> Folders;
  TW_RECORD_CODEC(ClusterConfig);
};

// One block of a file's content.
struct BlockInfo {
  int64_t Offset = 0;
  int32_t Size = 0;
  BlockHash Hash;         // SHA-256 of the block
  uint32_t WeakHash = 0;  // Adler-32; 0 when not computed

  // True when Size is one of BlockSizes and Hash that of as many zero bytes.
  bool IsEmpty() const;
  // "Block{offset/size/weakhash/hexhash}"
  TW_RECORD_CODEC(BlockInfo);
};

// The name is written exactly so in the schema.
struct FileInfoSignagure {
  uint32_t Version = 0;  // 0 in a record that was never signed
  std::vector<uint8_t> Sign;
  // "Signature{version hexbytes}"
  TW_RECORD_CODEC(FileInfoSignagure);
};

// The modification time of a file record's seconds and nanoseconds, the
// seconds clamped far beyond any calendar: whatever number a peer or a
// damaged store holds keeps the time arithmetic in range. Shared by every
// form of the record.
base::Time ClampedModTime(int64_t modifiedS, int32_t modifiedNs);

// One file, directory or symbolic link of a folder.
struct FileInfo {
  std::string Name;  // "/"-separated, relative to the folder root
  FileInfoType Type = FileInfoTypeFile;
  int64_t Size = 0;
  uint32_t Permissions = 0;
  int64_t ModifiedS = 0;
  int32_t ModifiedNs = 0;  // field 11
  ShortID ModifiedBy;      // field 12
  bool Deleted = false;
  bool Invalid = false;
  bool NoPermissions = false;
  protocol::Vector Version;  // always written
  int64_t Sequence = 0;
  int32_t RawBlockSize = 0;  // 0 stands for 128 KiB
  std::vector<BlockInfo> Blocks;
  std::string SymlinkTarget;
  FileInfoSignagure Signature;  // field 100, always written

  bool IsDeleted() const { return Deleted; }
  bool IsInvalid() const { return Invalid; }
  bool IsDirectory() const { return Type == FileInfoTypeDirectory; }
  bool IsSymlink() const;
  bool HasPermissionBits() const { return !NoPermissions; }
  // 0 when deleted, 128 for directories and symlinks, else Size.
  int64_t FileSize() const;
  int32_t BlockSize() const { return RawBlockSize == 0 ? 131072 : RawBlockSize; }
  const std::string& FileName() const { return Name; }
  int64_t SequenceNo() const { return Sequence; }
  base::Time ModTime() const;
  // No counters in the version vector.
  bool IsEmpty() const { return Version.Counters.empty(); }
  // True when this record is the one to keep against other.
  bool WinsConflict(const FileInfo& other) const;
  // Same name, type, flags, permissions (unless ignored) and content.
  bool IsEquivalent(const FileInfo& other, bool ignorePerms, bool ignoreBlocks) const;
  // Marks the record invalid as made by `by`: no blocks, sequence 0.
  void Invalidate(ShortID by);
  TW_RECORD_CODEC(FileInfo);
};

// A device's whole index of a folder.
struct Index {
  std::string Folder;
  std::vector<FileInfo> Files;
  TW_RECORD_CODEC(Index);
};

// The records changed since the last index or update.
struct IndexUpdate {
  std::string Folder;
  std::vector<FileInfo> Files;
  TW_RECORD_CODEC(IndexUpdate);
};

// Asks the peer for one block of a file.
struct Request {
  int32_t ID = 0;
  std::string Folder;
  std::string Name;
  int64_t Offset = 0;
  int32_t Size = 0;
  std::vector<uint8_t> Hash;
  bool FromTemporary = false;
  uint32_t WeakHash = 0;
  TW_RECORD_CODEC(Request);
};

// The answer to one Request.
struct Response {
  int32_t ID = 0;
  std::vector<uint8_t> Data;
  ErrorCode Code = ErrorCodeNoError;
  TW_RECORD_CODEC(Response);
};

// The change for one file being downloaded.
struct FileDownloadProgressUpdate {
  FileDownloadProgressUpdateType UpdateType = UpdateTypeAppend;
  std::string Name;
  protocol::Vector Version;           // always written
  std::vector<int32_t> BlockIndexes;  // written unpacked
  TW_RECORD_CODEC(FileDownloadProgressUpdate);
};

// What the sender already holds of files it is downloading in one folder.
struct DownloadProgress {
  std::string Folder;
  std::vector<FileDownloadProgressUpdate> Updates;
  TW_RECORD_CODEC(DownloadProgress);
};

// Keeps an idle connection alive.
struct Ping {
  TW_RECORD_CODEC(Ping);
};

// The sender is closing the connection.
struct Close {
  std::string Reason;
  TW_RECORD_CODEC(Close);
};

// ---- Rules of file and block records ----

// 128 KiB doubling up to 16 MiB.
inline constexpr std::array<int32_t, 8> BlockSizes = {
    131072, 262144, 524288, 1048576, 2097152, 4194304, 8388608, 16777216,
};
// The block size for a file of that many bytes: the smallest that gives it
// fewer than 2000 blocks, 16 MiB when none does.
int32_t BlockSize(int64_t fileSize);
// Same length and, position by position, byte-equal hashes.
bool BlocksEqual(const std::vector<BlockInfo>& a, const std::vector<BlockInfo>& b);

// A random IndexID from the secure random source.
IndexID NewIndexID();

}  // namespace tw::protocol

TW_FORMAT_AS_STRING(tw::protocol::FileInfo);
TW_FORMAT_AS_STRING(tw::protocol::BlockInfo);
TW_FORMAT_AS_STRING(tw::protocol::IndexID);
