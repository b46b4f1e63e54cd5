// The codec of the protocol records. Each record's fields are described
// once, in field-number order, by Schema<R>::fields; sizing, encoding,
// decoding and the diagnostic text form all walk that one description
// (protocol/recordcodec.h), so encoder, size and decoder agree field for
// field.
#include "protocol/bep.h"

#include "base/quote.h"
#include "protocol/recordcodec.h"

namespace tw::protocol {

namespace codec {
const base::Error errDestinationTooShort = base::NewError("destination too short");
}  // namespace codec

namespace {

// Texts and bytes quoted by base::Quote; embedded records by their own text form.
struct textStyle {
  static std::string Quote(std::string_view b) { return base::Quote(b); }
  template <typename M>
  static std::string Nested(const M& m) {
    // FileInfo, BlockInfo and FileInfoSignagure have hand-written String methods, so an Index
    // prints its files in that form.
    return m.String();
  }
};

// ---- The schema: each record's members in field-number order ----

template <typename R>
struct Schema;

// A field number is part of the wire format. Renumbering one makes decoders that know the old
// number miss the value; a new member needs a free number, placed so the calls stay ascending.
TW_RECORD_SCHEMA(Hello) {
  v.String(1, "DeviceName", m.DeviceName);
  v.String(2, "ClientName", m.ClientName);
  v.String(3, "ClientVersion", m.ClientVersion);
}

// A Header for an uncompressed cluster config takes no bytes at all: both values are 0, zeros are
// left out, and the decoder's record keeps its defaults.
TW_RECORD_SCHEMA(Header) {
  v.Varint(1, "Type", m.Type);
  v.Varint(2, "Compression", m.Compression);
}

TW_RECORD_SCHEMA(ClusterConfig) { v.Messages(1, "Folders", m.Folders); }

TW_RECORD_SCHEMA(Folder) {
  v.String(1, "ID", m.ID);
  v.String(2, "Label", m.Label);
  v.Varint(3, "ReadOnly", m.ReadOnly);
  v.Varint(4, "IgnorePermissions", m.IgnorePermissions);
  v.Varint(5, "IgnoreDelete", m.IgnoreDelete);
  v.Varint(6, "DisableTempIndexes", m.DisableTempIndexes);
  v.Varint(7, "Paused", m.Paused);
  // Numbers from 16 up need a key of more than one byte: 16 << 3 | 2 is 130, above the 127 one
  // varint byte can hold.
  v.Messages(16, "Devices", m.Devices);
}

TW_RECORD_SCHEMA(Device) {
  // The one member of Device written whatever its value, so it has a call of its own.
  v.ID(1, "ID", m.ID);
  v.String(2, "Name", m.Name);
  v.Strings(3, "Addresses", m.Addresses);
  v.Varint(4, "Compression", m.Compression);
  v.String(5, "CertName", m.CertName);
  v.Varint(6, "MaxSequence", m.MaxSequence);
  v.Varint(7, "Introducer", m.Introducer);
  // Passes the raw number as a varint; the 8 big-endian bytes of IndexID::Marshal are a separate,
  // stored form.
  v.Varint(8, "IndexID", m.IndexID.value);
  v.Varint(9, "SkipIntroductionRemovals", m.SkipIntroductionRemovals);
}

TW_RECORD_SCHEMA(Index) {
  v.String(1, "Folder", m.Folder);
  v.Messages(2, "Files", m.Files);
}

// Field for field the same as Index, so equal contents give equal bytes and only the Type in the
// Header, 1 or 2, tells them apart.
TW_RECORD_SCHEMA(IndexUpdate) {
  v.String(1, "Folder", m.Folder);
  v.Messages(2, "Files", m.Files);
}

// Follows the field numbers, not the struct: ModifiedNs and ModifiedBy are declared right after
// ModifiedS but come at 11 and 12. These bytes are also stored in the index database, so a change
// here affects data already on disk.
TW_RECORD_SCHEMA(FileInfo) {
  v.String(1, "Name", m.Name);
  v.Varint(2, "Type", m.Type);
  v.Varint(3, "Size", m.Size);
  v.Varint(4, "Permissions", m.Permissions);
  v.Varint(5, "ModifiedS", m.ModifiedS);
  v.Varint(6, "Deleted", m.Deleted);
  v.Varint(7, "Invalid", m.Invalid);
  v.Varint(8, "NoPermissions", m.NoPermissions);
  // An empty Version still costs two bytes, the key 74 (9 << 3 | 2) and a length of 0.
  v.Message(9, "Version", m.Version);
  v.Varint(10, "Sequence", m.Sequence);
  v.Varint(11, "ModifiedNs", m.ModifiedNs);
  v.Varint(12, "ModifiedBy", m.ModifiedBy.value);
  v.Varint(13, "RawBlockSize", m.RawBlockSize);
  v.Messages(16, "Blocks", m.Blocks);
  v.String(17, "SymlinkTarget", m.SymlinkTarget);
  v.Message(100, "Signature", m.Signature);
}

TW_RECORD_SCHEMA(FileInfoSignagure) {
  v.Varint(1, "Version", m.Version);
  v.Bytes(2, "Sign", m.Sign);
}

TW_RECORD_SCHEMA(BlockInfo) {
  v.Varint(1, "Offset", m.Offset);
  v.Varint(2, "Size", m.Size);
  v.Bytes(3, "Hash", m.Hash);
  v.Varint(4, "WeakHash", m.WeakHash);
}

TW_RECORD_SCHEMA(Vector) { v.Messages(1, "Counters", m.Counters); }

TW_RECORD_SCHEMA(Counter) {
  v.Varint(1, "ID", m.ID.value);
  v.Varint(2, "Value", m.Value);
}

TW_RECORD_SCHEMA(Request) {
  v.Varint(1, "ID", m.ID);
  v.String(2, "Folder", m.Folder);
  v.String(3, "Name", m.Name);
  v.Varint(4, "Offset", m.Offset);
  v.Varint(5, "Size", m.Size);
  v.Bytes(6, "Hash", m.Hash);
  v.Varint(7, "FromTemporary", m.FromTemporary);
  v.Varint(8, "WeakHash", m.WeakHash);
}

// A successful answer carries no Code, as ErrorCodeNoError is 0; likewise an ID of 0 is left out
// and comes back as the default.
TW_RECORD_SCHEMA(Response) {
  v.Varint(1, "ID", m.ID);
  v.Bytes(2, "Data", m.Data);
  v.Varint(3, "Code", m.Code);
}

TW_RECORD_SCHEMA(DownloadProgress) {
  v.String(1, "Folder", m.Folder);
  v.Messages(2, "Updates", m.Updates);
}

TW_RECORD_SCHEMA(FileDownloadProgressUpdate) {
  v.Varint(1, "UpdateType", m.UpdateType);
  v.String(2, "Name", m.Name);
  v.Message(3, "Version", m.Version);
  // Each index gets its own key, 32 (4 << 3 | 0), so {1, 2, 3} becomes the six bytes 32 1 32 2 32
  // 3.
  v.Int32s(4, "BlockIndexes", m.BlockIndexes);
}

// No fields and so no bytes: the Type in the Header is all that says a Ping arrived.
TW_RECORD_SCHEMA(Ping) {}

TW_RECORD_SCHEMA(Close) { v.String(1, "Reason", m.Reason); }

// Finds the schema by the record's type. Schema has no general definition, so a record without one
// fails to compile.
template <typename R>
std::string text(const R& m) {
  return codec::text<Schema<R>, textStyle>(m);
}

// Uses the value as an index, so a table must start at 0 and have no gaps. With the eight
// MessageType names, 7 gives "CLOSE" while 8 and -1 give "8" and "-1".
template <typename E, size_t N>
std::string enumText(E v, const std::string_view (&names)[N]) {
  auto i = static_cast<int32_t>(v);
  if (i >= 0 && static_cast<size_t>(i) < N) return std::string(names[i]);
  return std::to_string(i);
}

}  // namespace

// ---- Per-record entry points ----

TW_DEFINE_RECORD_CODEC(Hello)
TW_DEFINE_RECORD_CODEC(Header)
TW_DEFINE_RECORD_CODEC(ClusterConfig)
TW_DEFINE_RECORD_CODEC(Folder)
TW_DEFINE_RECORD_CODEC(Device)
TW_DEFINE_RECORD_CODEC(Index)
TW_DEFINE_RECORD_CODEC(IndexUpdate)
TW_DEFINE_RECORD_CODEC(FileInfo)
TW_DEFINE_RECORD_CODEC(FileInfoSignagure)
TW_DEFINE_RECORD_CODEC(BlockInfo)
TW_DEFINE_RECORD_CODEC(Vector)
TW_DEFINE_RECORD_CODEC(Counter)
TW_DEFINE_RECORD_CODEC(Request)
TW_DEFINE_RECORD_CODEC(Response)
TW_DEFINE_RECORD_CODEC(DownloadProgress)
TW_DEFINE_RECORD_CODEC(FileDownloadProgressUpdate)
TW_DEFINE_RECORD_CODEC(Ping)
TW_DEFINE_RECORD_CODEC(Close)

// Records without a text form of their own print compactly.
std::string Hello::String() const { return text(*this); }
std::string Header::String() const { return text(*this); }
std::string ClusterConfig::String() const { return text(*this); }
std::string Folder::String() const { return text(*this); }
std::string Device::String() const { return text(*this); }
std::string Index::String() const { return text(*this); }
std::string IndexUpdate::String() const { return text(*this); }
std::string Vector::String() const { return text(*this); }
std::string Counter::String() const { return text(*this); }
std::string Request::String() const { return text(*this); }
std::string Response::String() const { return text(*this); }
std::string DownloadProgress::String() const { return text(*this); }
std::string FileDownloadProgressUpdate::String() const { return text(*this); }
std::string Ping::String() const { return text(*this); }
std::string Close::String() const { return text(*this); }

// ---- Enumeration names ----

std::string String(MessageType v) {
  static constexpr std::string_view names[] = {
      "CLUSTER_CONFIG",    "INDEX", "INDEX_UPDATE", "REQUEST", "RESPONSE",
      "DOWNLOAD_PROGRESS", "PING",  "CLOSE",
  };
  return enumText(v, names);
}

std::string String(MessageCompression v) {
  static constexpr std::string_view names[] = {"NONE", "LZ4"};
  return enumText(v, names);
}

// Value 1 is "NEVER" here but "LZ4" for MessageCompression: a device's setting and a message's
// state are different scales.
std::string String(Compression v) {
  static constexpr std::string_view names[] = {"METADATA", "NEVER", "ALWAYS"};
  return enumText(v, names);
}

std::string String(FileInfoType v) {
  static constexpr std::string_view names[] = {
      "FILE", "DIRECTORY", "SYMLINK_FILE", "SYMLINK_DIRECTORY", "SYMLINK",
  };
  return enumText(v, names);
}

std::string String(ErrorCode v) {
  static constexpr std::string_view names[] = {
      "NO_ERROR",
      "GENERIC",
      "NO_SUCH_FILE",
      "INVALID_FILE",
  };
  return enumText(v, names);
}

std::string String(FileDownloadProgressUpdateType v) {
  static constexpr std::string_view names[] = {"APPEND", "FORGET"};
  return enumText(v, names);
}

}  // namespace tw::protocol
