// Byte pools: named pools of scratch byte lists that count their traffic.
// Get hands out a list of the requested length (its bytes all zero), Put
// takes it back for the next user. Two process-wide pools serve GetBytes and
// PutBytes: "pool.10" for sizes up to 9 and "pool.65k" (lists of at least
// 65536 bytes) above. A list belongs to one user between Get and Put; every
// operation is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"

namespace tw::pool {

class BytePoolIntf {
 public:
  virtual ~BytePoolIntf() = default;
  // A list of length size, capacity at least max(size, the pool's minimum).
  virtual std::vector<uint8_t> Get(size_t size) = 0;
  // Gives a list back; it is zeroed over its whole capacity.
  virtual void Put(std::vector<uint8_t> b) = 0;
  // b resized to size when its capacity allows, else b given back and a list from Get.
  virtual std::vector<uint8_t> Upgrade(std::vector<uint8_t> b, size_t size) = 0;
  // "BufferPool@<name>{G·gets P·puts H·hits <·less M·misses}"
  virtual std::string String() const = 0;
};

// A pool whose new lists have at least minSize bytes of capacity. It writes
// its String as a debug line of the facility "pool" every 10 seconds of
// clock, which must outlive it, from a thread of its own.
std::unique_ptr<BytePoolIntf> NewBytePool(std::string name, size_t minSize,
                                          base::Clock& clock = base::RealClock());

// Get from "pool.65k" for sizes above 9, else from "pool.10".
std::vector<uint8_t> GetBytes(size_t size);
// Put into "pool.65k" for a capacity above 9, else into "pool.10".
void PutBytes(std::vector<uint8_t> b);

}  // namespace tw::pool
