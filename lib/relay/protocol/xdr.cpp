/*
 * Encodes and decodes the big-endian, 4-byte aligned fields that relay messages are built from.
 * The encoder appends to the caller's buffer. The decoder moves one position through its input by
 * way of take, which does the bounds check for every read and keeps the first failure.
 */
#include "relay/protocol/xdr.h"

#include <fmt/core.h>

#include "base/io.h"

namespace tw::relay::protocol {

base::Error xdrSizeError(std::string_view field, uint64_t n, uint64_t max) {
  return base::NewError(fmt::format("{} exceeds size limit; {} > {}", field, n, max));
}

void Marshaller::MarshalUint32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
}

void Marshaller::MarshalBytes(std::span<const uint8_t> b) {
  MarshalUint32(static_cast<uint32_t>(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  // The zeros bring the field to a multiple of 4: three bytes get one, four get none.
  out_.resize(out_.size() + xdrPadding(b.size()), 0);
}

void Marshaller::MarshalString(std::string_view s) {
  MarshalBytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

const uint8_t* Unmarshaller::take(size_t n) {
  if (err_) return nullptr;
  // Subtracting cannot wrap, because pos_ stays within the input; adding n to pos_ might.
  if (in_.size() - pos_ < n) {
    err_ = base::ErrUnexpectedEOF;
    return nullptr;
  }
  const uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

uint32_t Unmarshaller::UnmarshalUint32() {
  const uint8_t* p = take(4);
  if (p == nullptr) return 0;
  // The first byte is widened before the shift, since a value of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool Unmarshaller::UnmarshalBool() {
  const uint8_t* p = take(4);
  return p != nullptr && p[3] != 0;
}

std::vector<uint8_t> Unmarshaller::UnmarshalBytesMax(uint32_t max) {
  const uint32_t n = UnmarshalUint32();
  if (err_) return {};
  // Checked before take, so an over-long field is reported as such even when the data is short
  // too.
  if (n > max) {
    err_ = xdrSizeError("bytes field", n, max);
    return {};
  }
  // The padding must be present as well, so a 3-byte field cut just before its zero byte fails.
  const uint8_t* p = take(n + xdrPadding(n));
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + n);
}

std::string Unmarshaller::UnmarshalString() {
  const uint32_t n = UnmarshalUint32();
  if (err_) return {};
  if (n >= uint32_t{1} << 31) {
    err_ = xdrSizeError("bytes field", n, 0);
    return {};
  }
  // The length is bounded by the bytes at hand, so a large claim fails here before any string is
  // allocated.
  const uint8_t* p = take(size_t{n} + xdrPadding(n));
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace tw::relay::protocol
