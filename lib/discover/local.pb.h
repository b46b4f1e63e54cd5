// The local discovery announcement: the message "discover.Announce" of
// local.proto, encoded by hand over the protocol's wire-format helpers.
// Plain values and pure functions; any thread.
//
// Grammar (proto3):
//   Announce    = id *address [instance]
//   id          = 0x0A 0x20 32*byte          (field 1, always written)
//   address     = 0x12 varint(len) len*byte  (field 2, one per address)
//   instance    = 0x18 varint(instance_id)   (field 3, only when not 0;
//                                             negative: 10 bytes)
// Decoding takes fields in any order: addresses append, a later id or
// instance_id replaces the earlier one, unknown fields are skipped by wire
// type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/deviceid.h"

namespace tw::discover {

extern const base::Error ErrIntOverflowLocal;  // "proto: integer overflow"
extern const base::Error
    ErrInvalidLengthLocal;  // "proto: negative length found during unmarshaling"

struct Announce {
  protocol::DeviceID ID;
  std::vector<std::string> Addresses;
  int64_t InstanceID = 0;

  size_t ProtoSize() const;
  // Appends the encoding to out.
  void MarshalAppend(std::vector<uint8_t>& out) const;
  // Replaces *this; on error the value is unspecified.
  base::Error Unmarshal(std::span<const uint8_t> data);

  bool operator==(const Announce&) const = default;
};

}  // namespace tw::discover
