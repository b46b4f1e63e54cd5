/*
 * Implements the parts of the codec that are too long to inline: writing byte payloads, measuring
 * unknown fields, and the rarer or copying paths of the field reader. A decoding loop calls Next()
 * for a key and then one typed reader or Skip() for its value; without that second call the cursor
 * stays on the value, whose bytes would be taken for the next key. The length-delimited readers
 * here get a checked slice from View() and copy or parse it afterwards. Failures are returned as
 * error values.
 */
#include "protocol/wireformat.h"

#include <fmt/core.h>

#include <cstring>

#include "base/io.h"

namespace tw::protocol {

const base::Error ErrIntOverflowBep = base::NewError("proto: integer overflow");
const base::Error ErrHashTooLong = base::NewError("proto: block hash longer than 32 bytes");
const base::Error ErrInvalidLengthBep =
    base::NewError("proto: negative length found during unmarshaling");

namespace {
const base::Error errUnexpectedEndOfGroup = base::NewError("proto: unexpected end of group");
}  // namespace

void FieldWriter::Bytes(uint32_t field, std::span<const uint8_t> b) {
  uint8_t* at = Embedded(field, b.size());
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes. The key
  // and a zero length are already written.
  if (!b.empty()) std::memcpy(at, b.data(), b.size());
}

namespace {

// Moves *pos past a length-delimited payload whose length varint starts
// there; returns the payload's start. The end is never computed by adding
// to *pos before the length is known to fit.
base::Result<size_t> skipLength(std::span<const uint8_t> data, size_t* pos) {
  auto len = readVarint(data, pos);
  if (!len) return base::Fail(len.error());
  // Checked before the cast below, so the length also fits a 32-bit size_t.
  if (*len >= kMaxFieldLength) return base::Fail(ErrInvalidLengthBep);
  // The subtraction cannot wrap: a successful readVarint leaves *pos at or before the end.
  if (*len > data.size() - *pos) return base::Fail(base::ErrUnexpectedEOF);
  size_t start = *pos;
  *pos += static_cast<size_t>(*len);
  return start;
}

}  // namespace

// Consumes key after key until no group is open. For 0B 08 01 0C, depth is 1 after the first byte,
// stays 1 over the varint field, and falls to 0 at 0C, giving 4.
base::Result<size_t> skipBep(std::span<const uint8_t> data) {
  size_t pos = 0;
  size_t depth = 0;  // open groups
  for (;;) {
    auto key = readVarint(data, &pos);
    if (!key) return base::Fail(key.error());
    int wt = static_cast<int>(*key & 7);
    switch (wt) {
      case kWireVarint:
        if (auto v = readVarint(data, &pos); !v) return base::Fail(v.error());
        break;
      case kWireFixed64:
        if (data.size() - pos < 8) return base::Fail(base::ErrUnexpectedEOF);
        pos += 8;
        break;
      case kWireBytes:
        if (auto s = skipLength(data, &pos); !s) return base::Fail(s.error());
        break;
      case kWireStartGroup:
        depth++;
        break;
      case kWireEndGroup:
        if (depth == 0) return base::Fail(errUnexpectedEndOfGroup);
        depth--;
        break;
      case kWireFixed32:
        if (data.size() - pos < 4) return base::Fail(base::ErrUnexpectedEOF);
        pos += 4;
        break;
      default:
        return base::Fail(base::NewError(fmt::format("proto: illegal wireType {}", wt)));
    }
    // A field outside a group ends on the first pass; inside one, the loop goes on to the next
    // key.
    if (depth == 0) return pos;
  }
}

// Next() leaves pos_ on the key when it comes here, so the key is read again from its first byte.
base::Result<bool> FieldReader::nextSlow() {
  auto key = readVarint(data_, &pos_);
  if (!key) return base::Fail(key.error());
  wireType_ = static_cast<int>(*key & 7);
  // Narrowing turns a field number of 2^31 into a negative one, which the test below refuses
  // together with 0.
  field_ = static_cast<int32_t>(static_cast<uint32_t>(*key >> 3));
  if (wireType_ == kWireEndGroup) {
    return base::Fail(
        base::NewError(fmt::format("proto: {}: wiretype end group for non-group", record_)));
  }
  if (field_ <= 0) {
    return base::Fail(base::NewError(
        fmt::format("proto: {}: illegal tag {} (wire type {})", record_, field_, wireType_)));
  }
  return true;
}

base::Error FieldReader::wrongWireType(std::string_view member) const {
  return base::NewError(fmt::format("proto: wrong wireType = {} for field {}", wireType_, member));
}

base::Error FieldReader::String(std::string_view member, std::string* out) {
  std::span<const uint8_t> v;
  if (auto err = View(member, &v)) return err;
  out->assign(reinterpret_cast<const char*>(v.data()), v.size());
  return {};
}

base::Error FieldReader::Bytes(std::string_view member, std::vector<uint8_t>* out) {
  std::span<const uint8_t> v;
  if (auto err = View(member, &v)) return err;
  out->assign(v.begin(), v.end());
  return {};
}

base::Error FieldReader::Hash(std::string_view member, BlockHash* out) {
  std::span<const uint8_t> v;
  if (auto err = View(member, &v)) return err;
  // Tested before the copy, so an overlong hash leaves *out as it was.
  if (v.size() > BlockHash::kMaxSize) return ErrHashTooLong;
  out->assign(v.begin(), v.end());
  return {};
}

// Accepts both encodings of a repeated number, so one record may mix them. Elements read before a
// failure stay in *out.
base::Error FieldReader::AppendInt32s(std::string_view member, std::vector<int32_t>* out) {
  if (wireType_ == kWireVarint) {
    int32_t v = 0;
    if (auto err = Int32(member, &v)) return err;
    out->push_back(v);
    return {};
  }
  std::span<const uint8_t> run;
  if (auto err = View(member, &run)) return err;
  // Each element is read within the run: a varint may not reach past it.
  size_t at = 0;
  while (at < run.size()) {
    auto v = readVarint(run, &at);
    if (!v) return v.error();
    out->push_back(static_cast<int32_t>(static_cast<uint32_t>(*v)));
  }
  return {};
}

base::Error FieldReader::Skip() {
  // skipBep needs the key to learn the wire type, so this measures from keyStart_, not pos_. It
  // therefore applies to the key that Next() took last.
  auto n = skipBep(data_.subspan(keyStart_));
  if (!n) return n.error();
  pos_ = keyStart_ + *n;
  return {};
}

}  // namespace tw::protocol
