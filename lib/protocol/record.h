// The codec members every wire and stored record declares; the protocol's
// records and the index database's records are defined by the one codec in
// protocol/recordcodec.h. Declarations only: cheap to include.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

// Marshal allocates exactly ProtoSize bytes and never fails. MarshalTo
// writes at the start of buf and fails with "destination too short"
// (writing nothing) when buf has fewer than ProtoSize bytes. Unmarshal
// decodes into the record it is called on, merging with what it holds;
// decode into a fresh record. EncodeUnchecked writes exactly ProtoSize
// bytes at out, which must have room: framing and nested records use it
// after sizing once.
#define TW_RECORD_CODEC(Type)                                   \
  size_t ProtoSize() const;                                     \
  base::Result<std::vector<uint8_t>> Marshal() const;           \
  base::Result<size_t> MarshalTo(std::span<uint8_t> buf) const; \
  base::Error Unmarshal(std::span<const uint8_t> data);         \
  void Reset() { *this = Type{}; }                              \
  std::string String() const;                                   \
  uint8_t* EncodeUnchecked(uint8_t* out) const;                 \
  bool operator==(const Type&) const = default
