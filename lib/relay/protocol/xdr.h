// The XDR (RFC 4506) field kinds the relay messages use, as a running
// encoder over a byte buffer and a running decoder over a byte span. Only
// what the relay protocol needs: 32-bit integers, 16-bit values in a word,
// flags in a word, and length-prefixed byte strings padded to 4 bytes.
// Plain values; one thread each.
//
//   uint32 = 4 bytes big-endian
//   uint16 = uint32 whose upper two bytes are 0 (ignored on reading)
//   flag   = uint32, 1 or 0 (on reading only the last byte counts)
//   bytes  = uint32 length, the bytes, 0 to 3 zero bytes up to a multiple of 4
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::relay::protocol {

// Padding that follows n bytes of a byte string.
inline constexpr size_t xdrPadding(size_t n) { return (3 - (n + 3) % 4) % 4; }
// The encoded size of a byte string of n bytes.
inline constexpr size_t xdrBytesSize(size_t n) { return 4 + n + xdrPadding(n); }

// "<field> exceeds size limit; <n> > <max>", the one text of every
// over-long byte string, written or read.
base::Error xdrSizeError(std::string_view field, uint64_t n, uint64_t max);

class Marshaller {
 public:
  explicit Marshaller(std::vector<uint8_t>& out) : out_(out) {}
  void MarshalUint32(uint32_t v);
  void MarshalUint16(uint16_t v) { MarshalUint32(v); }
  void MarshalBool(bool v) { MarshalUint32(v ? 1 : 0); }
  void MarshalBytes(std::span<const uint8_t> b);
  void MarshalString(std::string_view s);

 private:
  std::vector<uint8_t>& out_;
};

// Reads fields in turn; the first failure sticks and every later read
// gives zero values, so a decoder reads all its fields and checks Error
// once.
class Unmarshaller {
 public:
  explicit Unmarshaller(std::span<const uint8_t> in) : in_(in) {}
  uint32_t UnmarshalUint32();
  uint16_t UnmarshalUint16() { return static_cast<uint16_t>(UnmarshalUint32()); }
  bool UnmarshalBool();
  // A byte string of at most max bytes ("bytes field exceeds size limit"
  // otherwise).
  std::vector<uint8_t> UnmarshalBytesMax(uint32_t max);
  // A text of any length the data holds; a length word of 2^31 or more is
  // refused with the limit 0.
  std::string UnmarshalString();
  const base::Error& Error() const { return err_; }

 private:
  // The next n bytes, or none (and an end-of-data failure).
  const uint8_t* take(size_t n);

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  base::Error err_;
};

}  // namespace tw::relay::protocol
