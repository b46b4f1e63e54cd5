// DeviceID: a device's identity, the SHA-256 of its certificate, with the
// 63-character text form users see and type; ShortID: its first 8 bytes,
// naming a device inside version vectors. Plain immutable values, safe to
// share between threads.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace tw::protocol {

// The first 8 bytes of a device ID read big-endian.
struct ShortID {
  uint64_t value = 0;

  // "" for 0, else the first 7 characters of the padded base32 form of the
  // 8 big-endian bytes.
  std::string String() const;
  auto operator<=>(const ShortID&) const = default;
};

class DeviceID {
 public:
  static constexpr size_t kLength = 32;

  constexpr DeviceID() = default;
  constexpr explicit DeviceID(const std::array<uint8_t, kLength>& b) : b_(b) {}

  const std::array<uint8_t, kLength>& Bytes() const { return b_; }

  // "" for EmptyDeviceID, else 8 groups of 7 characters joined by "-":
  // base32 without padding with a check character after every 13.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Parses a typed text form (see DeviceIDFromString); on error the ID
  // keeps its previous value.
  base::Error UnmarshalText(std::string_view text);

  // -1, 0 or 1 by the unsigned bytes, first difference deciding.
  int Compare(const DeviceID& o) const;
  bool Equals(const DeviceID& o) const { return b_ == o.b_; }
  ShortID Short() const;

  // The 32-byte field form inside protocol records.
  size_t ProtoSize() const { return kLength; }
  // "destination too short" when dst has fewer than 32 bytes.
  base::Result<size_t> MarshalTo(std::span<uint8_t> dst) const;
  // Takes the first 32 bytes; "%q: not enough data" for fewer.
  base::Error Unmarshal(std::span<const uint8_t> data);

  auto operator<=>(const DeviceID&) const = default;

 private:
  std::array<uint8_t, kLength> b_{};
};

using DeviceIDs = std::vector<DeviceID>;

// No device.
inline constexpr DeviceID EmptyDeviceID{};
// The local device wherever its own records are filed under a device ID.
inline constexpr DeviceID LocalDeviceID{[] {
  std::array<uint8_t, DeviceID::kLength> b{};
  b.fill(0xFF);
  return b;
}()};

// The ID of a certificate given in DER form.
DeviceID NewDeviceID(std::span<const uint8_t> certDER);
// Parses typed text: "=" trimmed at both ends, upper-cased, 0/1/8 read as
// O/I/B, dashes and blanks removed; then 56 characters with check
// characters, 52 without, or empty for EmptyDeviceID.
base::Result<DeviceID> DeviceIDFromString(std::string_view text);
// The parser's error for a text of the wrong length; also the error of
// those that need a device named and so refuse the empty text.
base::Error DeviceIDLengthError(std::string_view text);
// Exactly 32 bytes; any other length is a programming error.
DeviceID DeviceIDFromBytes(std::span<const uint8_t> b);

}  // namespace tw::protocol

template <>
struct std::hash<tw::protocol::DeviceID> {
  size_t operator()(const tw::protocol::DeviceID& id) const noexcept {
    // The bytes are a hash already.
    size_t h = 0;
    for (size_t i = 0; i < sizeof h; i++) h = h << 8 | id.Bytes()[i];
    return h;
  }
};

template <>
struct std::hash<tw::protocol::ShortID> {
  size_t operator()(const tw::protocol::ShortID& id) const noexcept {
    return std::hash<uint64_t>()(id.value);
  }
};

TW_FORMAT_AS_STRING(tw::protocol::DeviceID);
TW_FORMAT_AS_STRING(tw::protocol::ShortID);
