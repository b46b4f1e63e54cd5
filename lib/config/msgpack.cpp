// The MessagePack form of the configuration ("setting.dat"), driven by the
// records' field tables.
//
//   record  = map(n) { str(stored key) value }   every stored field, in
//                                                declaration order
//   value   = int | bool | float64 | str | record | list | params | id
//   int     = shortest integer form; also FolderType, PullOrder,
//             Compression and the filesystem type
//   float64 = 0xCB and 8 bytes
//   id      = bin8 of 32 bytes (0xC4 0x20 ...)
//   list    = nil (absent) | array(n) { value }
//   params  = nil (absent) | map(n) { str str }
//
// Reading is lenient: a record may also be an array of its stored fields in
// order (surplus skipped) or, below the root, nil (zero values); unknown
// keys are skipped; integers take nil as 0; texts take bin and nil; a
// device ID takes up to 32 bytes of bin or str.
#include <fmt/core.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <stdexcept>

#include "base/io.h"
#include "config/fieldkinds.h"
#include "config/foldertype.h"
#include "config/pullorder.h"
#include "config/storedforms_internal.h"
#include "config/versioningconfiguration.h"
#include "fs/filesystem.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"

namespace tw::config {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Nesting deeper than this is no configuration (a folder's versioning
// parameters sit at depth 5); the parser refuses it. Every open container
// may reserve room for as many elements as the input has bytes, so the
// depth also bounds what a hostile file can make the parser allocate.
constexpr size_t kMaxDepth = 16;

void packStr(Packer& pk, std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("text too long");
  pk.pack_str(static_cast<uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void packRecord(Packer& pk, const util::Schema& schema, const void* rec);

void packValue(Packer& pk, const util::FieldType& t, const void* v) {
  switch (KindOf(t)) {
    case ValueKind::kString:
      packStr(pk, *static_cast<const std::string*>(v));
      return;
    case ValueKind::kInt:
      pk.pack_int32(*static_cast<const int*>(v));
      return;
    case ValueKind::kFloat64:
      pk.pack_double(*static_cast<const double*>(v));
      return;
    case ValueKind::kBool:
      if (*static_cast<const bool*>(v)) {
        pk.pack_true();
      } else {
        pk.pack_false();
      }
      return;
    case ValueKind::kRecord:
      packRecord(pk, t.schema(), v);
      return;
    case ValueKind::kList: {
      if (!t.list->present(v)) {
        pk.pack_nil();
        return;
      }
      size_t n = t.list->size(v);
      pk.pack_array(static_cast<uint32_t>(n));
      for (size_t i = 0; i < n; i++) packValue(pk, *t.elem, t.list->at(const_cast<void*>(v), i));
      return;
    }
    case ValueKind::kFolderType:
      pk.pack_int32(static_cast<int32_t>(*static_cast<const FolderType*>(v)));
      return;
    case ValueKind::kPullOrder:
      pk.pack_int32(static_cast<int32_t>(*static_cast<const PullOrder*>(v)));
      return;
    case ValueKind::kCompression:
      pk.pack_int32(static_cast<int32_t>(*static_cast<const protocol::Compression*>(v)));
      return;
    case ValueKind::kFilesystemType:
      pk.pack_int32(static_cast<const fs::FilesystemType*>(v)->value);
      return;
    case ValueKind::kDeviceID: {
      const auto& b = static_cast<const protocol::DeviceID*>(v)->Bytes();
      pk.pack_bin(static_cast<uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
      return;
    }
    case ValueKind::kParams: {
      const auto& p = *static_cast<const VersioningParams*>(v);
      if (!p) {
        pk.pack_nil();
        return;
      }
      pk.pack_map(static_cast<uint32_t>(p->size()));
      for (const auto& [key, val] : *p) {
        packStr(pk, key);
        packStr(pk, val);
      }
      return;
    }
  }
}

bool stored(const util::Field& f) { return !f.tags.msgpack.empty() && f.tags.msgpack != "-"; }

void packRecord(Packer& pk, const util::Schema& schema, const void* rec) {
  uint32_t n = 0;
  for (const auto& f : schema.fields) n += stored(f) ? 1 : 0;
  pk.pack_map(n);
  for (const auto& f : schema.fields) {
    if (!stored(f)) continue;
    packStr(pk, f.tags.msgpack);
    packValue(pk, *f.type, f.Addr(rec));
  }
}

// Decoding.

std::string_view typeName(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return "nil";
    case msgpack::type::BOOLEAN:
      return "bool";
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
      return "integer";
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return "float";
    case msgpack::type::STR:
      return "str";
    case msgpack::type::BIN:
      return "bin";
    case msgpack::type::ARRAY:
      return "array";
    case msgpack::type::MAP:
      return "map";
    default:
      return "ext";
  }
}

base::Error packedMismatch(std::string_view want, const msgpack::object& o) {
  return base::NewError(fmt::format("expected {}, got {}", want, typeName(o)));
}

base::Result<std::string_view> text(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return std::string_view();
    case msgpack::type::STR:
      return std::string_view(o.via.str.ptr, o.via.str.size);
    case msgpack::type::BIN:
      return std::string_view(o.via.bin.ptr, o.via.bin.size);
    default:
      return base::Fail(packedMismatch("a text", o));
  }
}

base::Result<int32_t> int32(const msgpack::object& o) {
  int64_t v = 0;
  switch (o.type) {
    case msgpack::type::NIL:
      return 0;
    case msgpack::type::POSITIVE_INTEGER:
      if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return base::Fail(base::NewError(fmt::format("integer {} out of range", o.via.u64)));
      }
      return static_cast<int32_t>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      v = o.via.i64;
      if (v < std::numeric_limits<int32_t>::min()) {
        return base::Fail(base::NewError(fmt::format("integer {} out of range", v)));
      }
      return static_cast<int32_t>(v);
    default:
      return base::Fail(packedMismatch("an integer", o));
  }
}

// Stores an integer into an int or one of the enumerations over int32.
void setInteger(const util::FieldType& t, void* v, int32_t i) {
  switch (KindOf(t)) {
    case ValueKind::kFolderType:
      *static_cast<FolderType*>(v) = static_cast<FolderType>(i);
      return;
    case ValueKind::kPullOrder:
      *static_cast<PullOrder*>(v) = static_cast<PullOrder>(i);
      return;
    case ValueKind::kCompression:
      *static_cast<protocol::Compression*>(v) = static_cast<protocol::Compression>(i);
      return;
    default:
      *static_cast<int*>(v) = i;
  }
}

base::Error decodePackedRecord(const util::Schema& schema, void* rec, const msgpack::object& o);

base::Error decodePackedValue(const util::FieldType& t, void* v, const msgpack::object& o) {
  switch (KindOf(t)) {
    case ValueKind::kString: {
      auto s = text(o);
      if (!s) return s.error();
      *static_cast<std::string*>(v) = std::string(*s);
      return {};
    }
    case ValueKind::kInt:
    case ValueKind::kFolderType:
    case ValueKind::kPullOrder:
    case ValueKind::kCompression: {
      auto i = int32(o);
      if (!i) return i.error();
      setInteger(t, v, *i);
      return {};
    }
    case ValueKind::kFilesystemType: {
      auto i = int32(o);
      if (!i) return i.error();
      static_cast<fs::FilesystemType*>(v)->value = *i;
      return {};
    }
    case ValueKind::kFloat64:
      switch (o.type) {
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64:
          *static_cast<double*>(v) = o.via.f64;
          return {};
        case msgpack::type::POSITIVE_INTEGER:
          *static_cast<double*>(v) = static_cast<double>(o.via.u64);
          return {};
        case msgpack::type::NEGATIVE_INTEGER:
          *static_cast<double*>(v) = static_cast<double>(o.via.i64);
          return {};
        default:
          return packedMismatch("a number", o);
      }
    case ValueKind::kBool:
      if (o.type != msgpack::type::BOOLEAN) return packedMismatch("a bool", o);
      *static_cast<bool*>(v) = o.via.boolean;
      return {};
    case ValueKind::kRecord:
      if (o.type == msgpack::type::NIL) {
        t.reset(v);
        return {};
      }
      return decodePackedRecord(t.schema(), v, o);
    case ValueKind::kList: {
      if (o.type == msgpack::type::NIL) {
        t.list->reset(v);
        return {};
      }
      if (o.type != msgpack::type::ARRAY) return packedMismatch("an array", o);
      t.list->clear(v);
      for (uint32_t i = 0; i < o.via.array.size; i++) {
        if (auto err = decodePackedValue(*t.elem, t.list->append(v), o.via.array.ptr[i]))
          return err;
      }
      return {};
    }
    case ValueKind::kDeviceID: {
      if (o.type == msgpack::type::NIL) return {};
      auto s = text(o);
      if (!s) return s.error();
      if (s->size() > protocol::DeviceID::kLength) {
        return base::NewError(fmt::format("device ID: expected at most {} bytes, got {}",
                                          protocol::DeviceID::kLength, s->size()));
      }
      auto* id = static_cast<protocol::DeviceID*>(v);
      auto bytes = id->Bytes();
      // An empty text may come with no bytes at all (a null pointer).
      if (!s->empty()) std::memcpy(bytes.data(), s->data(), s->size());
      *id = protocol::DeviceID(bytes);
      return {};
    }
    case ValueKind::kParams: {
      auto& p = *static_cast<VersioningParams*>(v);
      if (o.type == msgpack::type::NIL) {
        p.reset();
        return {};
      }
      if (o.type != msgpack::type::MAP) return packedMismatch("a map", o);
      p.emplace();
      for (uint32_t i = 0; i < o.via.map.size; i++) {
        auto key = text(o.via.map.ptr[i].key);
        if (!key) return key.error();
        auto val = text(o.via.map.ptr[i].val);
        if (!val) return val.error();
        (*p)[std::string(*key)] = std::string(*val);
      }
      return {};
    }
  }
  return {};
}

base::Error decodeField(const util::Schema& schema, const util::Field& f, void* rec,
                        const msgpack::object& o) {
  if (auto err = decodePackedValue(*f.type, f.Addr(rec), o)) {
    return base::Wrap(err, fmt::format("{}.{}", schema.name, f.name));
  }
  return {};
}

base::Error decodePackedRecord(const util::Schema& schema, void* rec, const msgpack::object& o) {
  if (o.type == msgpack::type::ARRAY) {
    uint32_t i = 0;
    for (const auto& f : schema.fields) {
      if (!stored(f)) continue;
      if (i == o.via.array.size) break;
      if (auto err = decodeField(schema, f, rec, o.via.array.ptr[i++])) return err;
    }
    return {};
  }
  if (o.type != msgpack::type::MAP) {
    return base::Wrap(packedMismatch("a map", o), std::string(schema.name));
  }
  for (uint32_t i = 0; i < o.via.map.size; i++) {
    const msgpack::object_kv& kv = o.via.map.ptr[i];
    auto key = text(kv.key);
    if (!key) return base::Wrap(key.error(), fmt::format("{} key", schema.name));
    for (const auto& f : schema.fields) {
      if (!stored(f) || f.tags.msgpack != *key) continue;
      if (auto err = decodeField(schema, f, rec, kv.val)) return err;
      break;
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> EncodeMsgPack(const Configuration& cfg) {
  try {
    msgpack::sbuffer buf;
    Packer pk(buf);
    packRecord(pk, Configuration::Describe(), &cfg);
    return std::string(buf.data(), buf.size());
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(std::string("encoding configuration: ") + e.what()));
  }
}

namespace {

// The root value of data decoded over the defaults; the bytes after it are
// counted in *trailingBytes when asked.
base::Result<Configuration> decodeRoot(std::string_view data, size_t* trailingBytes) {
  Configuration cfg = newDocument();
  try {
    // No length may exceed the input, so nothing is allocated beyond a
    // small multiple of its size.
    const size_t n = data.size();
    msgpack::unpack_limit limit(n, n, n, n, n, kMaxDepth);
    size_t off = 0;
    msgpack::object_handle oh = msgpack::unpack(data.data(), n, off, nullptr, nullptr, limit);
    if (auto err = decodePackedRecord(Configuration::Describe(), &cfg, oh.get())) {
      return base::Fail(base::Wrap(err, "decoding configuration"));
    }
    if (trailingBytes) *trailingBytes = n - off;
  } catch (const msgpack::depth_size_overflow& e) {
    return base::Fail(base::NewError(std::string("decoding configuration: ") + e.what()));
  } catch (const msgpack::insufficient_bytes&) {
    // An empty or cut-off file: start-up tells it apart from other damage.
    return base::Fail(base::Wrap(base::ErrUnexpectedEOF, "decoding configuration"));
  } catch (const msgpack::size_overflow&) {
    // A length beyond the whole input: the input ends before what it announces.
    return base::Fail(base::Wrap(base::ErrUnexpectedEOF, "decoding configuration"));
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(std::string("decoding configuration: ") + e.what()));
  }
  return cfg;
}

}  // namespace

base::Result<Configuration> decodeMsgPack(std::string_view data) {
  return decodeRoot(data, nullptr);
}

base::Result<Configuration> DecodeMsgPack(std::string_view data, const protocol::DeviceID& myID,
                                          size_t* trailingBytes) {
  auto cfg = decodeRoot(data, trailingBytes);
  if (!cfg) return cfg;
  return finishRead(std::move(*cfg), myID);
}

}  // namespace tw::config
