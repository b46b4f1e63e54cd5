// The one codec of the protocol records and the index database's stored
// records: sizing, encoding, decoding and the compact text form, each a
// visitor walking a record's schema. Internal to lib/protocol and lib/db;
// include it from .cpp files only. Stateless; safe from any thread.
//
// A schema S for record R has `static constexpr std::string_view kName`
// (named in decode errors) and
//   template <typename V, typename M> static void fields(V& v, M& m);
// which hands every member to the visitor in field-number order:
//   v.Varint(n, name, m.X)    numbers, bools and enumerations; left out when zero
//   v.String, v.Bytes         texts and bytes; left out when empty
//   v.ID                      a DeviceID, always 32 bytes
//   v.Message                 an embedded record, always written
//   v.Messages                a list of records, one field each
//   v.Strings                 a list of texts, empty ones included
//   v.Int32s                  a list of numbers, unpacked
// Each component declares `template <typename R> struct Schema;` in an
// unnamed namespace, writes its schemas with TW_RECORD_SCHEMA and defines
// the codec members with TW_DEFINE_RECORD_CODEC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "protocol/bep.h"
#include "protocol/blockhash.h"
#include "protocol/deviceid.h"
#include "protocol/wireformat.h"

namespace tw::protocol::codec {

// "destination too short": MarshalTo was given too little room.
extern const base::Error errDestinationTooShort;

// A member's names: member() in decode errors, text() in the text form (the
// member name unless a record's text form has its own). Made at compile
// time and held as two pointers, so that handing one to a visitor costs no
// more than a string_view: the decoder passes names for every field it reads.
class FieldName {
 public:
  consteval FieldName(const char* member) : member_(member), text_(member) {}  // NOLINT: implicit
  consteval FieldName(const char* member, const char* text) : member_(member), text_(text) {}
  std::string_view member() const { return member_; }
  std::string_view text() const { return text_; }

 private:
  const char* member_;
  const char* text_;
};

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

// ---- Visitors ----

struct Sizer {
  size_t n = 0;

  template <typename T>
  void Varint(uint32_t f, FieldName, const T& v) {
    if (v != T{}) n += sizeVarintField(f, toVarint(v));
  }
  void String(uint32_t f, FieldName, const std::string& s) {
    if (!s.empty()) n += sizeBytesField(f, s.size());
  }
  void Bytes(uint32_t f, FieldName, std::span<const uint8_t> b) {
    if (!b.empty()) n += sizeBytesField(f, b.size());
  }
  void ID(uint32_t f, FieldName, const DeviceID& id) { n += sizeBytesField(f, id.ProtoSize()); }
  template <typename M>
  void Message(uint32_t f, FieldName, const M& m) {
    n += sizeBytesField(f, m.ProtoSize());
  }
  template <typename M>
  void Messages(uint32_t f, FieldName, const std::vector<M>& list) {
    for (const auto& m : list) n += sizeBytesField(f, m.ProtoSize());
  }
  void Strings(uint32_t f, FieldName, const std::vector<std::string>& list) {
    for (const auto& s : list) n += sizeBytesField(f, s.size());
  }
  void Int32s(uint32_t f, FieldName, const std::vector<int32_t>& list) {
    for (int32_t v : list) n += sizeVarintField(f, toVarint(v));
  }
};

struct Encoder {
  FieldWriter w;

  template <typename T>
  void Varint(uint32_t f, FieldName, const T& v) {
    if (v != T{}) w.Varint(f, toVarint(v));
  }
  void String(uint32_t f, FieldName, const std::string& s) {
    if (!s.empty()) w.String(f, s);
  }
  void Bytes(uint32_t f, FieldName, std::span<const uint8_t> b) {
    if (!b.empty()) w.Bytes(f, b);
  }
  void ID(uint32_t f, FieldName, const DeviceID& id) { w.Bytes(f, id.Bytes()); }
  template <typename M>
  void Message(uint32_t f, FieldName, const M& m) {
    m.EncodeUnchecked(w.Embedded(f, m.ProtoSize()));
  }
  template <typename M>
  void Messages(uint32_t f, FieldName, const std::vector<M>& list) {
    for (const auto& m : list) m.EncodeUnchecked(w.Embedded(f, m.ProtoSize()));
  }
  void Strings(uint32_t f, FieldName, const std::vector<std::string>& list) {
    for (const auto& s : list) w.String(f, s);
  }
  void Int32s(uint32_t f, FieldName, const std::vector<int32_t>& list) {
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
  TW_INLINE void Varint(uint32_t f, FieldName name, T& v) {
    if (mine(f)) err = scalar(name.member(), v);
  }
  TW_INLINE void String(uint32_t f, FieldName name, std::string& s) {
    if (mine(f)) err = r.String(name.member(), &s);
  }
  TW_INLINE void Bytes(uint32_t f, FieldName name, std::vector<uint8_t>& b) {
    if (mine(f)) err = r.Bytes(name.member(), &b);
  }
  TW_INLINE void Bytes(uint32_t f, FieldName name, BlockHash& b) {
    if (mine(f)) err = r.Hash(name.member(), &b);
  }
  TW_INLINE void ID(uint32_t f, FieldName name, DeviceID& id) {
    if (mine(f)) err = r.Message(name.member(), &id);
  }
  template <typename M>
  TW_INLINE void Message(uint32_t f, FieldName name, M& m) {
    if (mine(f)) err = r.Message(name.member(), &m);
  }
  template <typename M>
  TW_INLINE void Messages(uint32_t f, FieldName name, std::vector<M>& list) {
    if (mine(f)) err = r.AppendMessage(name.member(), &list);
  }
  TW_INLINE void Strings(uint32_t f, FieldName name, std::vector<std::string>& list) {
    if (mine(f)) err = r.String(name.member(), &list.emplace_back());
  }
  TW_INLINE void Int32s(uint32_t f, FieldName name, std::vector<int32_t>& list) {
    if (mine(f)) err = r.AppendInt32s(name.member(), &list);
  }
};
#undef TW_INLINE

// The compact text form for diagnostics: `name:value` for each member the
// encoder would write, embedded records in <...>. The style says how texts
// and bytes are quoted and how an embedded record reads:
//   static std::string Quote(std::string_view bytes);
//   template <typename M> static std::string Nested(const M& m);
template <typename Style>
struct Texter {
  std::string out;

  void add(std::string_view name, std::string_view value) {
    if (!out.empty()) out.push_back(' ');
    out.append(name).push_back(':');
    out.append(value);
  }
  template <typename T>
  void Varint(uint32_t, FieldName name, const T& v) {
    if (v == T{}) return;
    if constexpr (std::is_same_v<T, bool>) {
      add(name.text(), "true");
    } else if constexpr (std::is_enum_v<T>) {
      add(name.text(), protocol::String(v));
    } else {
      add(name.text(), std::to_string(v));
    }
  }
  void String(uint32_t, FieldName name, const std::string& s) {
    if (!s.empty()) add(name.text(), Style::Quote(s));
  }
  void Bytes(uint32_t, FieldName name, std::span<const uint8_t> b) {
    if (!b.empty())
      add(name.text(), Style::Quote({reinterpret_cast<const char*>(b.data()), b.size()}));
  }
  void ID(uint32_t, FieldName name, const DeviceID& id) { add(name.text(), id.String()); }
  template <typename M>
  void Message(uint32_t, FieldName name, const M& m) {
    add(name.text(), "<" + Style::Nested(m) + ">");
  }
  template <typename M>
  void Messages(uint32_t f, FieldName name, const std::vector<M>& list) {
    for (const auto& m : list) Message(f, name, m);
  }
  void Strings(uint32_t, FieldName name, const std::vector<std::string>& list) {
    for (const auto& s : list) add(name.text(), Style::Quote(s));
  }
  void Int32s(uint32_t, FieldName name, const std::vector<int32_t>& list) {
    for (int32_t v : list) add(name.text(), std::to_string(v));
  }
};

// ---- Operations over a schema ----

template <typename S, typename R>
size_t protoSize(const R& m) {
  Sizer s;
  S::fields(s, m);
  return s.n;
}

template <typename S, typename R>
uint8_t* encode(const R& m, uint8_t* out) {
  Encoder e{FieldWriter(out)};
  S::fields(e, m);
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

template <typename S, typename R>
base::Error unmarshal(R& m, std::span<const uint8_t> data) {
  FieldReader r(data, S::kName);
  for (;;) {
    auto more = r.Next();
    if (!more) return more.error();
    if (!*more) return {};
    Decoder d{r, static_cast<uint32_t>(r.Field()), {}};
    S::fields(d, m);
    if (d.err) return d.err;
    if (!d.matched()) {
      if (auto err = r.Skip()) return err;
    }
  }
}

template <typename S, typename Style, typename R>
std::string text(const R& m) {
  Texter<Style> t;
  S::fields(t, m);
  return t.out;
}

}  // namespace tw::protocol::codec

// Opens the schema of Record, a specialisation of the Schema in scope where
// it is used; the body that follows calls the visitor v on the record m.
#define TW_RECORD_SCHEMA(Record)                       \
  template <>                                          \
  struct Schema<Record> {                              \
    static constexpr std::string_view kName = #Record; \
    template <typename V, typename M>                  \
    static void fields(V& v, M& m);                    \
  };                                                   \
  template <typename V, typename M>                    \
  void Schema<Record>::fields([[maybe_unused]] V& v, [[maybe_unused]] M& m)

// Defines the codec members of TW_RECORD_CODEC for Record from the
// Schema<Record> in scope where it is used.
#define TW_DEFINE_RECORD_CODEC(Record)                                    \
  size_t Record::ProtoSize() const {                                      \
    return ::tw::protocol::codec::protoSize<Schema<Record>>(*this);       \
  }                                                                       \
  uint8_t* Record::EncodeUnchecked(uint8_t* out) const {                  \
    return ::tw::protocol::codec::encode<Schema<Record>>(*this, out);     \
  }                                                                       \
  base::Result<std::vector<uint8_t>> Record::Marshal() const {            \
    return ::tw::protocol::codec::marshal(*this);                         \
  }                                                                       \
  base::Result<size_t> Record::MarshalTo(std::span<uint8_t> buf) const {  \
    return ::tw::protocol::codec::marshalTo(*this, buf);                  \
  }                                                                       \
  base::Error Record::Unmarshal(std::span<const uint8_t> data) {          \
    return ::tw::protocol::codec::unmarshal<Schema<Record>>(*this, data); \
  }
