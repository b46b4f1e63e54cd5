// The hello exchange: the first bytes each side sends on an authenticated
// connection, before any frame, telling the peer's device name, client name
// and version. Recognises two older protocol generations by their magic so
// the connections layer can name such a peer. No time limit of its own:
// the caller bounds it with a deadline on the stream.
//
// Current hello (integers big-endian):
//   hello = magic(4) = 0x2EA7D90B  length(2, <= 32767)  Hello record
// v0.13 hello, only ever read:
//   hello = magic(4) = 0x9F79BC40  length(4, <= 1024)  XDR(Version13HelloMessage)
// v0.12: the magic 0x00010000 or 0x00010001 alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "protocol/bep.h"

namespace tw::protocol {

inline constexpr uint32_t Version13HelloMagic = 0x9F79BC40;

// Told apart by identity by the connections layer.
extern const base::Error ErrTooOldVersion12;
extern const base::Error ErrTooOldVersion13;
extern const base::Error ErrUnknownMagic;

// What the peer said.
struct HelloResult {
  std::string DeviceName;
  std::string ClientName;
  std::string ClientVersion;
  bool operator==(const HelloResult&) const = default;
};

// The v0.13 hello: three XDR strings of at most 64 bytes each.
// XDR string = length(4, big-endian) bytes zero-padding-to-a-multiple-of-4
struct Version13HelloMessage {
  static constexpr size_t kMaxString = 64;

  std::string DeviceName;
  std::string ClientName;
  std::string ClientVersion;

  size_t XDRSize() const;
  // Fails, naming the field, for a string longer than 64 bytes.
  base::Result<std::vector<uint8_t>> MarshalXDR() const;
  // Fails with ErrUnexpectedEOF for data cut short and, naming the field,
  // for a string longer than 64 bytes.
  base::Error UnmarshalXDR(std::span<const uint8_t> data);
};

// Writes our hello in one write, then reads the peer's. On success the
// peer's texts. A v0.13 peer gives its texts and ErrTooOldVersion13; v0.12
// and unknown magics give empty texts with their errors; any other failure
// empty texts and the error, unprefixed. An own hello above 32767 bytes is
// refused with "hello message too big" before anything is written.
std::pair<HelloResult, base::Error> ExchangeHello(base::Reader& r, base::Writer& w,
                                                  const Hello& hello);

// The two halves, for callers and tests that need only one.
base::Error writeHello(base::Writer& w, const Hello& hello);
std::pair<HelloResult, base::Error> readHello(base::Reader& r);

}  // namespace tw::protocol
