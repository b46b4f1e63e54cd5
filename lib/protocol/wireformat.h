// The Protocol Buffers wire format as our records use it: varints, keys,
// length-delimited values and skipping of unknown fields. Shared by the
// protocol messages, the index database's stored records and discovery
// packets, each of which writes its own fields through these helpers.
// Stateless apart from the cursor objects; safe from any thread.
//
// Grammar:
//   record = *field
//   field  = key value
//   key    = varint(fieldNumber << 3 | wireType)
//   value  = varint                  (wire type 0)
//          | 8 bytes                 (wire type 1, only skipped)
//          | varint(len) len*byte    (wire type 2)
//          | *field endGroupKey      (wire type 3, only skipped)
//          | 4 bytes                 (wire type 5, only skipped)
//   varint = 1 to 10 bytes, 7 bits each, least significant group first,
//            high bit set on every byte but the last
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "protocol/blockhash.h"

namespace tw::protocol {

extern const base::Error ErrIntOverflowBep;  // "proto: integer overflow"
// "proto: block hash longer than 32 bytes"
extern const base::Error ErrHashTooLong;
extern const base::Error ErrInvalidLengthBep;  // "proto: negative length found during unmarshaling"

enum WireType : int {
  kWireVarint = 0,
  kWireFixed64 = 1,
  kWireBytes = 2,
  kWireStartGroup = 3,
  kWireEndGroup = 4,
  kWireFixed32 = 5,
};

// Length-delimited values of 2^31 bytes or more are refused.
inline constexpr uint64_t kMaxFieldLength = uint64_t{1} << 31;

// ---- Encoding ----

// The varint length of v: 1 to 10.
constexpr size_t sovBep(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// Writes the varint of v at buf[offset] and returns the offset after it.
// The caller guarantees the room (sovBep(v) bytes).
inline size_t encodeVarintBep(uint8_t* buf, size_t offset, uint64_t v) {
  while (v >= 0x80) {
    buf[offset++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[offset++] = static_cast<uint8_t>(v);
  return offset;
}

constexpr size_t sizeKey(uint32_t field) { return sovBep(uint64_t{field} << 3); }
// Size of a whole varint field: key and value.
constexpr size_t sizeVarintField(uint32_t field, uint64_t v) { return sizeKey(field) + sovBep(v); }
// Size of a whole length-delimited field: key, length and payload.
constexpr size_t sizeBytesField(uint32_t field, size_t len) {
  return sizeKey(field) + sovBep(len) + len;
}

// Signed values travel as their 64-bit two's complement (int32 sign-extended).
constexpr uint64_t varintOf(int64_t v) { return static_cast<uint64_t>(v); }

// Writes fields at a cursor into a buffer the caller sized beforehand (with
// the size helpers above). No bounds checks: callers check the total once.
class FieldWriter {
 public:
  explicit FieldWriter(uint8_t* out) : p_(out) {}

  void Key(uint32_t field, WireType wt) { put((uint64_t{field} << 3) | wt); }
  void Varint(uint32_t field, uint64_t v) {
    Key(field, kWireVarint);
    put(v);
  }
  void Bytes(uint32_t field, std::span<const uint8_t> b);
  void String(uint32_t field, std::string_view s) {
    Bytes(field, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  // Writes the key and the length of an embedded value and returns where its
  // `len` bytes go; the cursor moves past them.
  uint8_t* Embedded(uint32_t field, size_t len) {
    Key(field, kWireBytes);
    put(len);
    uint8_t* at = p_;
    p_ += len;
    return at;
  }
  uint8_t* Pos() const { return p_; }

 private:
  void put(uint64_t v) { p_ += encodeVarintBep(p_, 0, v); }
  uint8_t* p_;
};

// ---- Decoding ----

// The total length (key included) of the field that starts data. Groups
// are skipped without recursion, so no nesting depth can exhaust the stack.
base::Result<size_t> skipBep(std::span<const uint8_t> data);

// Reads a varint at data[*pos], moving *pos past it: ErrUnexpectedEOF when
// it runs past the end, ErrIntOverflowBep when it is longer than 10 bytes.
inline base::Result<uint64_t> readVarint(std::span<const uint8_t> data, size_t* pos) {
  uint64_t v = 0;
  size_t p = *pos;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p >= data.size()) return base::Fail(base::ErrUnexpectedEOF);
    const uint8_t b = data[p++];
    v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) {
      *pos = p;
      return v;
    }
  }
  return base::Fail(ErrIntOverflowBep);
}

// Walks the fields of one record. Next() reads a key; the typed readers
// then take the value, checking the wire type against the member's and
// naming the member (`member`) in the error. Every length is checked
// against the remaining input before anything is copied or allocated.
// Strings and bytes are copied out: nothing refers to the input afterwards.
class FieldReader {
 public:
  // `record` names the record in the end-group and illegal-tag errors.
  FieldReader(std::span<const uint8_t> data, std::string_view record)
      : data_(data), record_(record) {}

  // Reads the next key: false at the end of the input.
  base::Result<bool> Next() {
    if (pos_ >= data_.size()) return false;
    keyStart_ = pos_;
    const uint8_t b = data_[pos_];
    // Keys of one byte (fields 1 to 15) and two (up to 2047) are the
    // common case; the rest, and every error, take the long way.
    uint32_t key = b;
    size_t n = 1;
    if (b >= 0x80) {
      if (pos_ + 1 >= data_.size() || data_[pos_ + 1] >= 0x80) return nextSlow();
      key = (b & 0x7Fu) | uint32_t{data_[pos_ + 1]} << 7;
      n = 2;
    }
    if ((key >> 3) != 0 && (key & 7) != kWireEndGroup) {
      pos_ += n;
      field_ = static_cast<int32_t>(key >> 3);
      wireType_ = static_cast<int>(key & 7);
      return true;
    }
    return nextSlow();
  }
  int32_t Field() const { return field_; }
  int WireType() const { return wireType_; }

  base::Error Uint64(std::string_view member, uint64_t* out) { return scalar(member, out); }
  base::Error Int64(std::string_view member, int64_t* out) { return scalar(member, out); }
  base::Error Uint32(std::string_view member, uint32_t* out) { return scalar(member, out); }
  // 32-bit members take the low 32 bits of the value.
  base::Error Int32(std::string_view member, int32_t* out) { return scalar(member, out); }
  base::Error Bool(std::string_view member, bool* out) { return scalar(member, out); }
  template <typename E>
  base::Error Enum(std::string_view member, E* out) {
    int32_t v = 0;
    if (auto err = Int32(member, &v)) return err;
    *out = static_cast<E>(v);
    return {};
  }
  // A view of a length-delimited value, valid while the input is.
  base::Error View(std::string_view member, std::span<const uint8_t>* out) {
    if (wireType_ != kWireBytes) return wrongWireType(member);
    auto len = readVarint(data_, &pos_);
    if (!len) return len.error();
    if (*len >= kMaxFieldLength) return ErrInvalidLengthBep;
    if (*len > data_.size() - pos_) return base::ErrUnexpectedEOF;
    *out = data_.subspan(pos_, static_cast<size_t>(*len));
    pos_ += static_cast<size_t>(*len);
    return {};
  }
  base::Error String(std::string_view member, std::string* out);
  base::Error Bytes(std::string_view member, std::vector<uint8_t>* out);
  // A block hash: at most BlockHash::kMaxSize bytes, else ErrHashTooLong.
  base::Error Hash(std::string_view member, BlockHash* out);
  // Appends one element to a list of 32-bit numbers: one varint (wire type
  // 0) or a packed run of them (wire type 2).
  base::Error AppendInt32s(std::string_view member, std::vector<int32_t>* out);
  // Decodes an embedded record into *m, merging with what it holds.
  template <typename M>
  base::Error Message(std::string_view member, M* m) {
    std::span<const uint8_t> v;
    if (auto err = View(member, &v)) return err;
    return m->Unmarshal(v);
  }
  // Appends a new element to a list of records and decodes into it.
  template <typename M>
  base::Error AppendMessage(std::string_view member, std::vector<M>* list) {
    std::span<const uint8_t> v;
    if (auto err = View(member, &v)) return err;
    return list->emplace_back().Unmarshal(v);
  }
  // Skips the current field, which the record does not know.
  base::Error Skip();

 private:
  base::Result<bool> nextSlow();
  base::Error wrongWireType(std::string_view member) const;
  template <typename T>
  base::Error scalar(std::string_view member, T* out) {
    if (wireType_ != kWireVarint) return wrongWireType(member);
    auto v = readVarint(data_, &pos_);
    if (!v) return v.error();
    if constexpr (std::is_same_v<T, bool>) {
      *out = *v != 0;
    } else {
      *out = static_cast<T>(*v);  // two's complement: the low bits
    }
    return {};
  }

  std::span<const uint8_t> data_;
  std::string_view record_;
  size_t pos_ = 0;
  size_t keyStart_ = 0;
  int32_t field_ = 0;
  int wireType_ = 0;
};

}  // namespace tw::protocol
