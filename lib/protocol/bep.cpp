// The codec of the protocol records. Each record's fields are described
// once, in field-number order, by Schema<R>::fields; sizing, encoding,
// decoding and the diagnostic text form all walk that one description, so
// encoder, size and decoder agree field for field.
#include "protocol/bep.h"

#include <fmt/core.h>

#include <type_traits>

#include "base/quote.h"
#include "protocol/wireformat.h"

namespace tw::protocol {

namespace {

const base::Error errDestinationTooShort = base::NewError("destination too short");

// ---- Field visitors ----
//
// Kinds of members: Varint (numbers, bools and enumerations, left out when
// zero), String and Bytes (left out when empty), ID (a DeviceID, always 32
// bytes), Message (an embedded record, always written: all three in this
// schema are), Messages (a list of records), Strings (a list of texts,
// empty ones included) and Int32s (an unpacked list of numbers).

template <typename T>
uint64_t toVarint(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return varintOf(static_cast<int32_t>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return varintOf(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

struct Sizer {
  size_t n = 0;

  template <typename T>
  void Varint(uint32_t f, std::string_view, const T& v) {
    if (v != T{}) n += sizeVarintField(f, toVarint(v));
  }
  void String(uint32_t f, std::string_view, const std::string& s) {
    if (!s.empty()) n += sizeBytesField(f, s.size());
  }
  void Bytes(uint32_t f, std::string_view, std::span<const uint8_t> b) {
    if (!b.empty()) n += sizeBytesField(f, b.size());
  }
  void ID(uint32_t f, std::string_view, const DeviceID& id) {
    n += sizeBytesField(f, id.ProtoSize());
  }
  template <typename M>
  void Message(uint32_t f, std::string_view, const M& m) {
    n += sizeBytesField(f, m.ProtoSize());
  }
  template <typename M>
  void Messages(uint32_t f, std::string_view, const std::vector<M>& list) {
    for (const auto& m : list) n += sizeBytesField(f, m.ProtoSize());
  }
  void Strings(uint32_t f, std::string_view, const std::vector<std::string>& list) {
    for (const auto& s : list) n += sizeBytesField(f, s.size());
  }
  void Int32s(uint32_t f, std::string_view, const std::vector<int32_t>& list) {
    for (int32_t v : list) n += sizeVarintField(f, toVarint(v));
  }
};

struct Encoder {
  FieldWriter w;

  template <typename T>
  void Varint(uint32_t f, std::string_view, const T& v) {
    if (v != T{}) w.Varint(f, toVarint(v));
  }
  void String(uint32_t f, std::string_view, const std::string& s) {
    if (!s.empty()) w.String(f, s);
  }
  void Bytes(uint32_t f, std::string_view, std::span<const uint8_t> b) {
    if (!b.empty()) w.Bytes(f, b);
  }
  void ID(uint32_t f, std::string_view, const DeviceID& id) { w.Bytes(f, id.Bytes()); }
  template <typename M>
  void Message(uint32_t f, std::string_view, const M& m) {
    m.EncodeUnchecked(w.Embedded(f, m.ProtoSize()));
  }
  template <typename M>
  void Messages(uint32_t f, std::string_view, const std::vector<M>& list) {
    for (const auto& m : list) m.EncodeUnchecked(w.Embedded(f, m.ProtoSize()));
  }
  void Strings(uint32_t f, std::string_view, const std::vector<std::string>& list) {
    for (const auto& s : list) w.String(f, s);
  }
  void Int32s(uint32_t f, std::string_view, const std::vector<int32_t>& list) {
    for (int32_t v : list) w.Varint(f, toVarint(v));
  }
};

// Acts on the one member whose field number the reader is at. The checks
// are forced inline: a record's members are walked for every field read.
#define TW_INLINE [[gnu::always_inline]] inline
struct Decoder {
  FieldReader& r;
  uint32_t field;  // the field at hand; 0 once a member has taken it
  base::Error err;

  TW_INLINE bool mine(uint32_t f) {
    if (f != field) return false;
    field = 0;
    return true;
  }
  bool matched() const { return field == 0; }

  template <typename T>
  base::Error scalar(std::string_view name, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return r.Bool(name, &v);
    } else if constexpr (std::is_enum_v<T>) {
      return r.Enum(name, &v);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      return r.Int32(name, &v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      return r.Uint32(name, &v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return r.Int64(name, &v);
    } else {
      static_assert(std::is_same_v<T, uint64_t>);
      return r.Uint64(name, &v);
    }
  }

  template <typename T>
  TW_INLINE void Varint(uint32_t f, std::string_view name, T& v) {
    if (mine(f)) err = scalar(name, v);
  }
  TW_INLINE void String(uint32_t f, std::string_view name, std::string& s) {
    if (mine(f)) err = r.String(name, &s);
  }
  TW_INLINE void Bytes(uint32_t f, std::string_view name, std::vector<uint8_t>& b) {
    if (mine(f)) err = r.Bytes(name, &b);
  }
  TW_INLINE void Bytes(uint32_t f, std::string_view name, BlockHash& b) {
    if (mine(f)) err = r.Hash(name, &b);
  }
  TW_INLINE void ID(uint32_t f, std::string_view name, DeviceID& id) {
    if (mine(f)) err = r.Message(name, &id);
  }
  template <typename M>
  TW_INLINE void Message(uint32_t f, std::string_view name, M& m) {
    if (mine(f)) err = r.Message(name, &m);
  }
  template <typename M>
  TW_INLINE void Messages(uint32_t f, std::string_view name, std::vector<M>& list) {
    if (mine(f)) err = r.AppendMessage(name, &list);
  }
  TW_INLINE void Strings(uint32_t f, std::string_view name, std::vector<std::string>& list) {
    if (mine(f)) err = r.String(name, &list.emplace_back());
  }
  TW_INLINE void Int32s(uint32_t f, std::string_view name, std::vector<int32_t>& list) {
    if (mine(f)) err = r.AppendInt32s(name, &list);
  }
};
#undef TW_INLINE

// The compact text form for diagnostics: `Member:value` for each member
// the encoder would write, embedded records in <...>.
struct Texter {
  std::string out;

  void sep() {
    if (!out.empty()) out.push_back(' ');
  }
  template <typename T>
  void Varint(uint32_t, std::string_view name, const T& v) {
    if (v == T{}) return;
    sep();
    if constexpr (std::is_same_v<T, bool>) {
      out += fmt::format("{}:true", name);
    } else if constexpr (std::is_enum_v<T>) {
      out += fmt::format("{}:{}", name, protocol::String(v));
    } else {
      out += fmt::format("{}:{}", name, v);
    }
  }
  void String(uint32_t, std::string_view name, const std::string& s) {
    if (s.empty()) return;
    sep();
    out += fmt::format("{}:{}", name, base::Quote(s));
  }
  void Bytes(uint32_t, std::string_view name, std::span<const uint8_t> b) {
    if (b.empty()) return;
    sep();
    out += fmt::format("{}:{}", name,
                       base::Quote({reinterpret_cast<const char*>(b.data()), b.size()}));
  }
  void ID(uint32_t, std::string_view name, const DeviceID& id) {
    sep();
    out += fmt::format("{}:{}", name, id.String());
  }
  template <typename M>
  void Message(uint32_t, std::string_view name, const M& m) {
    sep();
    out += fmt::format("{}:<{}>", name, m.String());
  }
  template <typename M>
  void Messages(uint32_t, std::string_view name, const std::vector<M>& list) {
    for (const auto& m : list) Message(0, name, m);
  }
  void Strings(uint32_t, std::string_view name, const std::vector<std::string>& list) {
    for (const auto& s : list) {
      sep();
      out += fmt::format("{}:{}", name, base::Quote(s));
    }
  }
  void Int32s(uint32_t, std::string_view name, const std::vector<int32_t>& list) {
    for (int32_t v : list) {
      sep();
      out += fmt::format("{}:{}", name, v);
    }
  }
};

// ---- The schema: each record's members in field-number order ----

template <typename R>
struct Schema;

#define TW_SCHEMA(Record)                              \
  template <>                                          \
  struct Schema<Record> {                              \
    static constexpr std::string_view kName = #Record; \
    template <typename V, typename R>                  \
    static void fields(V& v, R& m);                    \
  };                                                   \
  template <typename V, typename R>                    \
  void Schema<Record>::fields([[maybe_unused]] V& v, [[maybe_unused]] R& m)

TW_SCHEMA(Hello) {
  v.String(1, "DeviceName", m.DeviceName);
  v.String(2, "ClientName", m.ClientName);
  v.String(3, "ClientVersion", m.ClientVersion);
}

TW_SCHEMA(Header) {
  v.Varint(1, "Type", m.Type);
  v.Varint(2, "Compression", m.Compression);
}

TW_SCHEMA(ClusterConfig) { v.Messages(1, "Folders", m.Folders); }

TW_SCHEMA(Folder) {
  v.String(1, "ID", m.ID);
  v.String(2, "Label", m.Label);
  v.Varint(3, "ReadOnly", m.ReadOnly);
  v.Varint(4, "IgnorePermissions", m.IgnorePermissions);
  v.Varint(5, "IgnoreDelete", m.IgnoreDelete);
  v.Varint(6, "DisableTempIndexes", m.DisableTempIndexes);
  v.Varint(7, "Paused", m.Paused);
  v.Messages(16, "Devices", m.Devices);
}

TW_SCHEMA(Device) {
  v.ID(1, "ID", m.ID);
  v.String(2, "Name", m.Name);
  v.Strings(3, "Addresses", m.Addresses);
  v.Varint(4, "Compression", m.Compression);
  v.String(5, "CertName", m.CertName);
  v.Varint(6, "MaxSequence", m.MaxSequence);
  v.Varint(7, "Introducer", m.Introducer);
  v.Varint(8, "IndexID", m.IndexID.value);
  v.Varint(9, "SkipIntroductionRemovals", m.SkipIntroductionRemovals);
}

TW_SCHEMA(Index) {
  v.String(1, "Folder", m.Folder);
  v.Messages(2, "Files", m.Files);
}

TW_SCHEMA(IndexUpdate) {
  v.String(1, "Folder", m.Folder);
  v.Messages(2, "Files", m.Files);
}

TW_SCHEMA(FileInfo) {
  v.String(1, "Name", m.Name);
  v.Varint(2, "Type", m.Type);
  v.Varint(3, "Size", m.Size);
  v.Varint(4, "Permissions", m.Permissions);
  v.Varint(5, "ModifiedS", m.ModifiedS);
  v.Varint(6, "Deleted", m.Deleted);
  v.Varint(7, "Invalid", m.Invalid);
  v.Varint(8, "NoPermissions", m.NoPermissions);
  v.Message(9, "Version", m.Version);
  v.Varint(10, "Sequence", m.Sequence);
  v.Varint(11, "ModifiedNs", m.ModifiedNs);
  v.Varint(12, "ModifiedBy", m.ModifiedBy.value);
  v.Varint(13, "RawBlockSize", m.RawBlockSize);
  v.Messages(16, "Blocks", m.Blocks);
  v.String(17, "SymlinkTarget", m.SymlinkTarget);
  v.Message(100, "Signature", m.Signature);
}

TW_SCHEMA(FileInfoSignagure) {
  v.Varint(1, "Version", m.Version);
  v.Bytes(2, "Sign", m.Sign);
}

TW_SCHEMA(BlockInfo) {
  v.Varint(1, "Offset", m.Offset);
  v.Varint(2, "Size", m.Size);
  v.Bytes(3, "Hash", m.Hash);
  v.Varint(4, "WeakHash", m.WeakHash);
}

TW_SCHEMA(Vector) { v.Messages(1, "Counters", m.Counters); }

TW_SCHEMA(Counter) {
  v.Varint(1, "ID", m.ID.value);
  v.Varint(2, "Value", m.Value);
}

TW_SCHEMA(Request) {
  v.Varint(1, "ID", m.ID);
  v.String(2, "Folder", m.Folder);
  v.String(3, "Name", m.Name);
  v.Varint(4, "Offset", m.Offset);
  v.Varint(5, "Size", m.Size);
  v.Bytes(6, "Hash", m.Hash);
  v.Varint(7, "FromTemporary", m.FromTemporary);
  v.Varint(8, "WeakHash", m.WeakHash);
}

TW_SCHEMA(Response) {
  v.Varint(1, "ID", m.ID);
  v.Bytes(2, "Data", m.Data);
  v.Varint(3, "Code", m.Code);
}

TW_SCHEMA(DownloadProgress) {
  v.String(1, "Folder", m.Folder);
  v.Messages(2, "Updates", m.Updates);
}

TW_SCHEMA(FileDownloadProgressUpdate) {
  v.Varint(1, "UpdateType", m.UpdateType);
  v.String(2, "Name", m.Name);
  v.Message(3, "Version", m.Version);
  v.Int32s(4, "BlockIndexes", m.BlockIndexes);
}

TW_SCHEMA(Ping) {}

TW_SCHEMA(Close) { v.String(1, "Reason", m.Reason); }

#undef TW_SCHEMA

// ---- Generic operations over a schema ----

template <typename R>
size_t protoSize(const R& m) {
  Sizer s;
  Schema<R>::fields(s, m);
  return s.n;
}

template <typename R>
uint8_t* encode(const R& m, uint8_t* out) {
  Encoder e{FieldWriter(out)};
  Schema<R>::fields(e, m);
  return e.w.Pos();
}

template <typename R>
base::Result<std::vector<uint8_t>> marshal(const R& m) {
  std::vector<uint8_t> out(m.ProtoSize());
  m.EncodeUnchecked(out.data());
  return out;
}

template <typename R>
base::Result<size_t> marshalTo(const R& m, std::span<uint8_t> buf) {
  const size_t n = m.ProtoSize();
  if (buf.size() < n) return base::Fail(errDestinationTooShort);
  m.EncodeUnchecked(buf.data());
  return n;
}

template <typename R>
base::Error unmarshal(R& m, std::span<const uint8_t> data) {
  FieldReader r(data, Schema<R>::kName);
  for (;;) {
    auto more = r.Next();
    if (!more) return more.error();
    if (!*more) return {};
    Decoder d{r, static_cast<uint32_t>(r.Field()), {}};
    Schema<R>::fields(d, m);
    if (d.err) return d.err;
    if (!d.matched()) {
      if (auto err = r.Skip()) return err;
    }
  }
}

template <typename R>
std::string text(const R& m) {
  Texter t;
  Schema<R>::fields(t, m);
  return t.out;
}

template <typename E, size_t N>
std::string enumText(E v, const std::string_view (&names)[N]) {
  auto i = static_cast<int32_t>(v);
  if (i >= 0 && static_cast<size_t>(i) < N) return std::string(names[i]);
  return std::to_string(i);
}

}  // namespace

// ---- Per-record entry points ----

#define TW_CODEC(Record)                                                                \
  size_t Record::ProtoSize() const { return protoSize(*this); }                         \
  uint8_t* Record::EncodeUnchecked(uint8_t* out) const { return encode(*this, out); }   \
  base::Result<std::vector<uint8_t>> Record::Marshal() const { return marshal(*this); } \
  base::Result<size_t> Record::MarshalTo(std::span<uint8_t> buf) const {                \
    return marshalTo(*this, buf);                                                       \
  }                                                                                     \
  base::Error Record::Unmarshal(std::span<const uint8_t> data) { return unmarshal(*this, data); }

TW_CODEC(Hello)
TW_CODEC(Header)
TW_CODEC(ClusterConfig)
TW_CODEC(Folder)
TW_CODEC(Device)
TW_CODEC(Index)
TW_CODEC(IndexUpdate)
TW_CODEC(FileInfo)
TW_CODEC(FileInfoSignagure)
TW_CODEC(BlockInfo)
TW_CODEC(Vector)
TW_CODEC(Counter)
TW_CODEC(Request)
TW_CODEC(Response)
TW_CODEC(DownloadProgress)
TW_CODEC(FileDownloadProgressUpdate)
TW_CODEC(Ping)
TW_CODEC(Close)

#undef TW_CODEC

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
