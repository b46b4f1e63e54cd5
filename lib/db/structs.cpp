// Each record's fields are described once, in field-number order, by
// Schema<R>::fields; sizing, encoding, decoding and the compact text form all
// walk that description, so they agree field for field.
#include "db/structs.h"

#include <fmt/core.h>

#include <type_traits>

#include "base/quote.h"
#include "db/debug.h"
#include "protocol/wireformat.h"

namespace tw::db {

namespace {

using protocol::FieldReader;
using protocol::FieldWriter;

const base::Error errDestinationTooShort = base::NewError("destination too short");

// ---- Schemas ----

template <typename R>
struct Schema;

// Visitor calls: Varint (numbers, flags, enumerations, short IDs; left out
// when zero), Bytes and String (left out when empty), Message (an embedded
// record, always written) and Messages (a list, every element written).
// Each names the member (for decode errors) and the schema name (for text).

template <>
struct Schema<FileVersion> {
  static constexpr std::string_view record = "FileVersion";
  template <typename V, typename R>
  static void fields(V& v, R& r) {
    v.Message(1, "Version", "version", r.Version);
    v.Bytes(2, "Device", "device", r.Device);
    v.Varint(3, "Invalid", "invalid", r.Invalid);
  }
};

template <>
struct Schema<VersionList> {
  static constexpr std::string_view record = "VersionList";
  template <typename V, typename R>
  static void fields(V& v, R& r) {
    v.Messages(1, "Versions", "versions", r.Versions);
  }
};

template <>
struct Schema<FileInfoTruncated> {
  static constexpr std::string_view record = "FileInfoTruncated";
  template <typename V, typename R>
  static void fields(V& v, R& r) {
    v.String(1, "Name", "name", r.Name);
    v.Varint(2, "Type", "type", r.Type);
    v.Varint(3, "Size", "size", r.Size);
    v.Varint(4, "Permissions", "permissions", r.Permissions);
    v.Varint(5, "ModifiedS", "modified_s", r.ModifiedS);
    v.Varint(6, "Deleted", "deleted", r.Deleted);
    v.Varint(7, "Invalid", "invalid", r.Invalid);
    v.Varint(8, "NoPermissions", "no_permissions", r.NoPermissions);
    v.Message(9, "Version", "version", r.Version);
    v.Varint(10, "Sequence", "sequence", r.Sequence);
    v.Varint(11, "ModifiedNs", "modified_ns", r.ModifiedNs);
    v.Varint(12, "ModifiedBy", "modified_by", r.ModifiedBy);
    v.Varint(13, "RawBlockSize", "block_size", r.RawBlockSize);
    v.String(17, "SymlinkTarget", "symlink_target", r.SymlinkTarget);
  }
};

template <>
struct Schema<Counts> {
  static constexpr std::string_view record = "Counts";
  template <typename V, typename R>
  static void fields(V& v, R& r) {
    v.Varint(1, "Files", "files", r.Files);
    v.Varint(2, "Directories", "directories", r.Directories);
    v.Varint(3, "Symlinks", "symlinks", r.Symlinks);
    v.Varint(4, "Deleted", "deleted", r.Deleted);
    v.Varint(5, "Bytes", "bytes", r.Bytes);
    v.Varint(6, "Sequence", "sequence", r.Sequence);
    v.Bytes(17, "DeviceID", "deviceID", r.DeviceID);
  }
};

template <>
struct Schema<CountsSet> {
  static constexpr std::string_view record = "CountsSet";
  template <typename V, typename R>
  static void fields(V& v, R& r) {
    v.Messages(1, "Counts", "counts", r.Counts);
    v.Varint(2, "Created", "created", r.Created);
  }
};

// ---- Varint values ----

template <typename T>
uint64_t toVarint(const T& v) {
  if constexpr (std::is_same_v<T, protocol::ShortID>) {
    return v.value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return protocol::varintOf(static_cast<int32_t>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return protocol::varintOf(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <typename T>
bool isZero(const T& v) {
  return toVarint(v) == 0;
}

// ---- Visitors ----

struct Sizer {
  size_t n = 0;

  template <typename T>
  void Varint(uint32_t f, std::string_view, std::string_view, const T& v) {
    if (!isZero(v)) n += protocol::sizeVarintField(f, toVarint(v));
  }
  void String(uint32_t f, std::string_view, std::string_view, const std::string& s) {
    if (!s.empty()) n += protocol::sizeBytesField(f, s.size());
  }
  void Bytes(uint32_t f, std::string_view, std::string_view, const std::vector<uint8_t>& b) {
    if (!b.empty()) n += protocol::sizeBytesField(f, b.size());
  }
  template <typename M>
  void Message(uint32_t f, std::string_view, std::string_view, const M& m) {
    n += protocol::sizeBytesField(f, m.ProtoSize());
  }
  template <typename M>
  void Messages(uint32_t f, std::string_view, std::string_view, const std::vector<M>& list) {
    for (const auto& m : list) n += protocol::sizeBytesField(f, m.ProtoSize());
  }
};

struct Encoder {
  FieldWriter w;

  template <typename T>
  void Varint(uint32_t f, std::string_view, std::string_view, const T& v) {
    if (!isZero(v)) w.Varint(f, toVarint(v));
  }
  void String(uint32_t f, std::string_view, std::string_view, const std::string& s) {
    if (!s.empty()) w.String(f, s);
  }
  void Bytes(uint32_t f, std::string_view, std::string_view, const std::vector<uint8_t>& b) {
    if (!b.empty()) w.Bytes(f, b);
  }
  template <typename M>
  void Message(uint32_t f, std::string_view, std::string_view, const M& m) {
    m.EncodeUnchecked(w.Embedded(f, m.ProtoSize()));
  }
  template <typename M>
  void Messages(uint32_t f, std::string_view n, std::string_view s, const std::vector<M>& list) {
    for (const auto& m : list) Message(f, n, s, m);
  }
};

// Decodes the value of the current field into the member with its number.
struct Decoder {
  Decoder(FieldReader& reader, int32_t f) : r(reader), field(f) {}

  FieldReader& r;
  int32_t field;
  bool matched = false;
  base::Error err;

  bool take(uint32_t f) {
    if (matched || static_cast<int32_t>(f) != field) return false;
    matched = true;
    return true;
  }
  template <typename T>
  void Varint(uint32_t f, std::string_view member, std::string_view, T& v) {
    if (!take(f)) return;
    if constexpr (std::is_same_v<T, protocol::ShortID>) {
      err = r.Uint64(member, &v.value);
    } else if constexpr (std::is_enum_v<T>) {
      err = r.Enum(member, &v);
    } else if constexpr (std::is_same_v<T, bool>) {
      err = r.Bool(member, &v);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      err = r.Int32(member, &v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      err = r.Uint32(member, &v);
    } else {
      static_assert(std::is_same_v<T, int64_t>);
      err = r.Int64(member, &v);
    }
  }
  void String(uint32_t f, std::string_view member, std::string_view, std::string& s) {
    if (take(f)) err = r.String(member, &s);
  }
  void Bytes(uint32_t f, std::string_view member, std::string_view, std::vector<uint8_t>& b) {
    if (take(f)) err = r.Bytes(member, &b);
  }
  template <typename M>
  void Message(uint32_t f, std::string_view member, std::string_view, M& m) {
    if (take(f)) err = r.Message(member, &m);
  }
  template <typename M>
  void Messages(uint32_t f, std::string_view member, std::string_view, std::vector<M>& list) {
    if (take(f)) err = r.AppendMessage(member, &list);
  }
};

// The compact text format: "name:value" pairs separated by blanks, embedded
// records as "name:<...>", bytes and texts quoted with octal escapes.
std::string textBytes(std::string_view b) {
  std::string out = "\"";
  for (unsigned char c : b) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out.push_back('"');
  return out;
}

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

template <typename R>
std::string compactText(const R& r);

struct Texter {
  std::string out;

  void add(std::string_view name, const std::string& value) {
    if (!out.empty()) out.push_back(' ');
    out.append(name).push_back(':');
    out += value;
  }
  template <typename T>
  void Varint(uint32_t, std::string_view, std::string_view name, const T& v) {
    if (isZero(v)) return;
    if constexpr (std::is_same_v<T, bool>) {
      add(name, "true");
    } else if constexpr (std::is_same_v<T, protocol::ShortID>) {
      add(name, std::to_string(v.value));
    } else if constexpr (std::is_enum_v<T>) {
      add(name, protocol::String(v));
    } else {
      add(name, std::to_string(v));
    }
  }
  void String(uint32_t, std::string_view, std::string_view name, const std::string& s) {
    if (!s.empty()) add(name, textBytes(s));
  }
  void Bytes(uint32_t, std::string_view, std::string_view name, const std::vector<uint8_t>& b) {
    if (!b.empty()) add(name, textBytes({reinterpret_cast<const char*>(b.data()), b.size()}));
  }
  void Message(uint32_t, std::string_view, std::string_view name, const protocol::Vector& v) {
    add(name, "<" + vectorText(v) + ">");
  }
  template <typename M>
  void Messages(uint32_t, std::string_view, std::string_view name, const std::vector<M>& list) {
    for (const auto& m : list) add(name, "<" + compactText(m) + ">");
  }
};

template <typename R>
std::string compactText(const R& r) {
  Texter t;
  Schema<R>::fields(t, r);
  return t.out;
}

// ---- The codec every record shares ----

template <typename R>
size_t protoSize(const R& r) {
  Sizer s;
  Schema<R>::fields(s, r);
  return s.n;
}

template <typename R>
uint8_t* encodeUnchecked(const R& r, uint8_t* out) {
  Encoder e{FieldWriter(out)};
  Schema<R>::fields(e, r);
  return e.w.Pos();
}

template <typename R>
base::Result<std::vector<uint8_t>> marshal(const R& r) {
  std::vector<uint8_t> buf(r.ProtoSize());
  r.EncodeUnchecked(buf.data());
  return buf;
}

template <typename R>
base::Result<size_t> marshalTo(const R& r, std::span<uint8_t> buf) {
  size_t n = r.ProtoSize();
  if (buf.size() < n) return base::Fail(errDestinationTooShort);
  r.EncodeUnchecked(buf.data());
  return n;
}

template <typename R>
base::Error unmarshal(R& r, std::span<const uint8_t> data) {
  FieldReader reader(data, Schema<R>::record);
  for (;;) {
    auto more = reader.Next();
    if (!more) return more.error();
    if (!*more) return {};
    Decoder d(reader, reader.Field());
    Schema<R>::fields(d, r);
    if (!d.matched) d.err = reader.Skip();
    if (d.err) return d.err;
  }
}

// The 63-character ID of 32 device bytes; bytes of another length (only a
// damaged record has them) are shown in hexadecimal.
std::string deviceText(const std::vector<uint8_t>& b) {
  if (b.size() != protocol::DeviceID::kLength) {
    std::string out = "0x";
    for (uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
  }
  return protocol::DeviceIDFromBytes(b).String();
}

}  // namespace

#define TW_DB_RECORD_CODEC(Type)                                                             \
  size_t Type::ProtoSize() const { return protoSize(*this); }                                \
  uint8_t* Type::EncodeUnchecked(uint8_t* out) const { return encodeUnchecked(*this, out); } \
  base::Result<std::vector<uint8_t>> Type::Marshal() const { return marshal(*this); }        \
  base::Result<size_t> Type::MarshalTo(std::span<uint8_t> buf) const {                       \
    return marshalTo(*this, buf);                                                            \
  }                                                                                          \
  base::Error Type::Unmarshal(std::span<const uint8_t> data) { return unmarshal(*this, data); }

TW_DB_RECORD_CODEC(FileVersion)
TW_DB_RECORD_CODEC(VersionList)
TW_DB_RECORD_CODEC(FileInfoTruncated)
TW_DB_RECORD_CODEC(Counts)
TW_DB_RECORD_CODEC(CountsSet)

#undef TW_DB_RECORD_CODEC

// ---- Text forms ----

std::string FileVersion::String() const { return compactText(*this); }
std::string Counts::String() const { return compactText(*this); }
std::string CountsSet::String() const { return compactText(*this); }

std::string VersionList::String() const {
  std::string out = "{";
  for (size_t i = 0; i < Versions.size(); i++) {
    if (i > 0) out += ", ";
    out += fmt::format("{{{}, {}}}", Versions[i].Version, deviceText(Versions[i].Device));
  }
  out += "}";
  return out;
}

std::string FileInfoTruncated::String() const {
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
  if (Deleted) return 0;
  if (IsDirectory() || IsSymlink()) return 128;
  return Size;
}

base::Time FileInfoTruncated::ModTime() const { return base::Time::Unix(ModifiedS, ModifiedNs); }

protocol::FileInfo FileInfoTruncated::ConvertToInvalidFileInfo(protocol::ShortID by) const {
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
  return std::visit([](const auto& f) { return f.BlockSize(); }, v_);
}
const std::string& FileIntf::FileName() const {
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
  if (vl.Versions.empty()) {
    l().Debugln("empty version list");
    return std::nullopt;
  }
  return vl;
}

}  // namespace tw::db
