// The property every record decoder's fuzzer checks: a record that decodes
// re-encodes to exactly ProtoSize bytes, which decode to the same record,
// and its text form does not fail. Traps otherwise.
#pragma once

#include <cstdint>
#include <span>

template <typename T>
void roundTrip(std::span<const uint8_t> in) {
  T first;
  if (first.Unmarshal(in)) return;
  auto bytes = first.Marshal();
  if (!bytes || bytes->size() != first.ProtoSize()) __builtin_trap();
  T second;
  if (second.Unmarshal(*bytes)) __builtin_trap();
  if (!(second == first)) __builtin_trap();
  (void)first.String();
}
