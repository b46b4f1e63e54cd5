/*
 * Turns an Announce into protobuf bytes and back, with no generated code. Encoding computes the
 * exact size first, grows the output once and writes the fields in number order into the new
 * space. Decoding walks the input key by key, moves one shared position past each value and stops
 * at the first error. Errors from the shared varint and skip helpers are exchanged for this
 * message's own values before they leave.
 */
#include "discover/local.pb.h"

#include <fmt/core.h>

#include "base/io.h"
#include "protocol/wireformat.h"

namespace tw::discover {

const base::Error ErrIntOverflowLocal = base::NewError("proto: integer overflow");
const base::Error ErrInvalidLengthLocal =
    base::NewError("proto: negative length found during unmarshaling");

namespace {

constexpr uint32_t kFieldID = 1;
constexpr uint32_t kFieldAddresses = 2;
constexpr uint32_t kFieldInstanceID = 3;

// The shared helpers name their own error values; this message has its own.
base::Error localError(const base::Error& err) {
  if (base::Is(err, protocol::ErrIntOverflowBep)) return ErrIntOverflowLocal;
  if (base::Is(err, protocol::ErrInvalidLengthBep)) return ErrInvalidLengthLocal;
  // Other errors, such as an unexpected EOF, pass through unchanged.
  return err;
}

// A length-delimited value at data[*pos]: its payload, *pos moved past it.
base::Error readBytes(std::span<const uint8_t> data, size_t* pos, std::span<const uint8_t>* out) {
  auto len = protocol::readVarint(data, pos);
  if (!len) return localError(len.error());
  const auto n = static_cast<int64_t>(*len);
  // Tested ahead of the bounds check, which would otherwise report such a length as an EOF. Nine
  // 0xFF bytes and a 0x01 read as 2^64 - 1, which is -1 here.
  if (n < 0) return ErrInvalidLengthLocal;
  // Compared with the bytes left, before the cast to size_t. For {5, 'a'} the length is 5 with one
  // byte left, so this fails.
  if (*len > data.size() - *pos) return base::ErrUnexpectedEOF;
  *out = data.subspan(*pos, static_cast<size_t>(n));
  *pos += static_cast<size_t>(n);
  return {};
}

}  // namespace

// Must count exactly what MarshalAppend writes, under the same conditions: the writer there gets a
// bare pointer into space of this size. An empty address still counts, as its key and a zero
// length.
size_t Announce::ProtoSize() const {
  size_t n = protocol::sizeBytesField(kFieldID, ID.ProtoSize());
  for (const auto& a : Addresses) n += protocol::sizeBytesField(kFieldAddresses, a.size());
  if (InstanceID != 0)
    n += protocol::sizeVarintField(kFieldInstanceID, protocol::varintOf(InstanceID));
  return n;
}

void Announce::MarshalAppend(std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  out.resize(at + ProtoSize());
  // The pointer is taken after the resize, which may move the buffer.
  protocol::FieldWriter w(out.data() + at);
  w.Bytes(kFieldID, ID.Bytes());
  for (const auto& a : Addresses) w.String(kFieldAddresses, a);
  if (InstanceID != 0) w.Varint(kFieldInstanceID, protocol::varintOf(InstanceID));
}

base::Error Announce::Unmarshal(std::span<const uint8_t> data) {
  *this = Announce{};
  size_t pos = 0;
  while (pos < data.size()) {
    // Kept because skipping an unknown field starts again from its key.
    const size_t keyStart = pos;
    auto key = protocol::readVarint(data, &pos);
    if (!key) return localError(key.error());
    const auto fieldNum = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
    const int wireType = static_cast<int>(*key & 7);
    // The end of a group inside an unknown field is consumed by skipBep, so one met here has no
    // start.
    if (wireType == protocol::kWireEndGroup) {
      return base::NewError("proto: Announce: wiretype end group for non-group");
    }
    if (fieldNum <= 0) {
      return base::NewError(
          fmt::format("proto: Announce: illegal tag {} (wire type {})", fieldNum, *key));
    }
    switch (fieldNum) {
      case kFieldID: {
        if (wireType != protocol::kWireBytes) {
          return base::NewError(fmt::format("proto: wrong wireType = {} for field ID", wireType));
        }
        std::span<const uint8_t> v;
        if (auto err = readBytes(data, &pos, &v)) return err;
        if (auto err = ID.Unmarshal(v)) return err;
        break;
      }
      case kFieldAddresses: {
        if (wireType != protocol::kWireBytes) {
          return base::NewError(
              fmt::format("proto: wrong wireType = {} for field Addresses", wireType));
        }
        std::span<const uint8_t> v;
        if (auto err = readBytes(data, &pos, &v)) return err;
        // Copies the bytes, so the address outlives data. They are not checked to be UTF-8.
        Addresses.emplace_back(reinterpret_cast<const char*>(v.data()), v.size());
        break;
      }
      case kFieldInstanceID: {
        if (wireType != protocol::kWireVarint) {
          return base::NewError(
              fmt::format("proto: wrong wireType = {} for field InstanceID", wireType));
        }
        auto v = protocol::readVarint(data, &pos);
        if (!v) return localError(v.error());
        InstanceID = static_cast<int64_t>(*v);
        break;
      }
      default: {
        auto n = protocol::skipBep(data.subspan(keyStart));
        if (!n) return localError(n.error());
        // The count from skipBep includes the key, hence keyStart and not pos.
        pos = keyStart + *n;
        break;
      }
    }
  }
  return {};
}

}  // namespace tw::discover
